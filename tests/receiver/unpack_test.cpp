/*
 * Checks how Radio turns a bank of 64-bit words into complex float samples, one per whole word for
 * each of two paths, against a plainly written reference. The tests build banks from known or
 * random words, unpack them through RadioTestAccess and compare the results with reference_sample.
 * The PathB tests follow the state that unpack and path_b share: unpacking path A into the radio's
 * own iq_a marks a new bank, and the next path_b call converts path B and sets iq_b_ready.
 */
#include "receiver/radio.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace zk {

class RadioTestAccess {
 public:
  using IQ = std::vector<std::complex<float>>;
  static void unpack(Radio& r, Radio::Bank const& bank, Radio::Path path, IQ& out) {
    r.unpack(bank, path, out);
  }
  static IQ const& path_b(Radio& r, Radio::Bank const& bank) { return r.path_b(bank); }
  // Handed out by reference so a test can unpack into the radio's own buffer; the same unpack into
  // another vector leaves iq_b_ready as it was.
  static IQ& iq_a(Radio& r) { return r.iq_a; }
  static IQ& iq_b(Radio& r) { return r.iq_b; }
  static bool iq_b_ready(Radio const& r) { return r.iq_b_ready; }
};

}  // namespace zk

namespace {

using Access = zk::RadioTestAccess;
using IQ = std::vector<std::complex<float>>;
using Path = zk::Radio::Path;

// The conversion written out plainly: take the path's 12-bit fields and
// read each as two's complement.
int reference_count(uint64_t word, int first_bit) {
  const int raw = static_cast<int>((word >> first_bit) & 0xFFF);
  // 0x7FF stays 2047, 0x800 becomes 2048 - 4096 = -2048, and 0xFFF becomes -1.
  return raw >= 2048 ? raw - 4096 : raw;
}

std::complex<float> reference_sample(uint64_t word, Path path) {
  // Path A takes bits 0-23 and path B bits 24-47; within each, the low 12 bits are the real part
  // and the high 12 the imaginary part.
  const int base = path == Path::A ? 0 : 24;
  return {static_cast<float>(reference_count(word, base)),
          static_cast<float>(reference_count(word, base + 12))};
}

zk::Radio::Bank bank_of(std::vector<uint64_t> const& words, size_t extra_bytes = 0) {
  zk::Radio::Bank bank;
  bank.bytes.resize(words.size() * 8 + extra_bytes, 0xA5);
  std::memcpy(bank.bytes.data(), words.data(), words.size() * 8);
  return bank;
}

uint64_t word_at(zk::Radio::Bank const& bank, size_t k) {
  uint64_t w;
  // memcpy reads the word without needing the byte buffer to be aligned for uint64_t, and in the
  // same byte order bank_of wrote it.
  std::memcpy(&w, bank.bytes.data() + 8 * k, 8);
  return w;
}

std::unique_ptr<zk::Radio> make_radio() { return std::make_unique<zk::Radio>(); }

TEST(Unpack, EveryPatternOfBothPathsMatchesTheReference) {
  auto radio = make_radio();
  std::mt19937_64 rng(12345);
  // 2^24 covers every pairing of the two 12-bit fields; in chunks of 2^16 words that is 256 banks
  // per path.
  constexpr uint64_t kPatterns = 1u << 24;
  constexpr size_t kChunk = 1u << 16;
  IQ out;
  for (Path path : {Path::A, Path::B}) {
    const int base = path == Path::A ? 0 : 24;
    const uint64_t field = uint64_t{0xFFFFFF} << base;
    std::vector<uint64_t> words(kChunk);
    for (uint64_t first = 0; first < kPatterns; first += kChunk) {
      for (size_t k = 0; k < kChunk; ++k) {
        // Everything outside the path's 24 bits (the other path, bits
        // 48-63) is random and must not matter.
        words[k] = (rng() & ~field) | ((first + k) << base);
      }
      const zk::Radio::Bank bank = bank_of(words);
      Access::unpack(*radio, bank, path, out);
      ASSERT_EQ(out.size(), kChunk);
      size_t mismatches = 0, first_bad = 0;
      for (size_t k = 0; k < kChunk; ++k) {
        // mismatches++ runs only for a differing sample, so first_bad keeps the first one and a
        // broken conversion gives one message per path, not thousands.
        if (out[k] != reference_sample(words[k], path) && mismatches++ == 0) first_bad = k;
      }
      ASSERT_EQ(mismatches, 0u) << "path " << int(path) << " pattern 0x" << std::hex
                                << (first + first_bad);
    }
  }
}

TEST(Unpack, KnownWords) {
  struct Case {
    uint64_t word;
    std::complex<float> a, b;
  };
  // In 0x800'801'000'000, bits 24-35 hold 0x801, so path B's real part is 2049 - 4096 = -2047, and
  // bits 36-47 hold 0x800, its imaginary part -2048.
  const std::vector<Case> cases = {
      {0x7FF, {2047, 0}, {0, 0}},
      {0x800, {-2048, 0}, {0, 0}},
      {0xFFF, {-1, 0}, {0, 0}},
      {0x800FFF, {-1, -2048}, {0, 0}},
      {0x7FF'000'000, {0, 0}, {2047, 0}},
      {0x7FF'000'000'000, {0, 0}, {0, 2047}},
      {0x800'801'000'000, {0, 0}, {-2047, -2048}},
      {0xFFFF'0000'0000'0000, {0, 0}, {0, 0}},
      {~uint64_t{0}, {-1, -1}, {-1, -1}},
  };
  auto radio = make_radio();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.word);
    const zk::Radio::Bank bank = bank_of({c.word});
    IQ a, b;
    Access::unpack(*radio, bank, Path::A, a);
    Access::unpack(*radio, bank, Path::B, b);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a[0], c.a);
    EXPECT_EQ(b[0], c.b);
  }
}

TEST(Unpack, BanksOfAnyLengthGiveWholeWordsOnly) {
  // The bank's buffer ends exactly at its last byte, so a read past it is a
  // heap overflow the sanitizer build reports.
  struct Case {
    size_t bytes;
    size_t samples;
  };
  // The sample count is bytes / 8 rounded down: 13 bytes give one sample and leave 5 unread, and
  // 65543 is 8192 words plus 7 bytes.
  const std::vector<Case> cases = {{0, 0}, {7, 0}, {8, 1}, {13, 1}, {31, 3},
                                   {39, 4}, {47, 5}, {65536, 8192}, {65543, 8192}};
  std::mt19937_64 rng(7);
  auto radio = make_radio();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    zk::Radio::Bank bank;
    bank.bytes.resize(c.bytes);
    bank.bytes.shrink_to_fit();
    for (auto& byte : bank.bytes) byte = static_cast<uint8_t>(rng());
    // Path A must go into iq_a before path_b is called; otherwise path_b would still hold the
    // previous case's samples.
    Access::unpack(*radio, bank, Path::A, Access::iq_a(*radio));
    IQ const& b = Access::path_b(*radio, bank);
    IQ const& a = Access::iq_a(*radio);
    ASSERT_EQ(a.size(), c.samples);
    ASSERT_EQ(b.size(), c.samples);
    for (size_t k = 0; k < c.samples; ++k) {
      EXPECT_EQ(a[k], reference_sample(word_at(bank, k), Path::A));
      EXPECT_EQ(b[k], reference_sample(word_at(bank, k), Path::B));
    }
  }
}

TEST(PathB, ConvertsOncePerBank) {
  auto radio = make_radio();
  zk::Radio::Bank first = bank_of({0x123'456'000'000, 0x7FF'001'000'000});
  zk::Radio::Bank second = bank_of({0x800'800'000'000});

  Access::unpack(*radio, first, Path::A, Access::iq_a(*radio));
  // Held as a copy, because path_b returns a reference and the later comparison would otherwise
  // set the buffer against itself.
  const IQ before = Access::path_b(*radio, first);
  EXPECT_TRUE(Access::iq_b_ready(*radio));
  ASSERT_EQ(before, (IQ{{0x456, 0x123}, {1, 2047}}));

  // A second call for the same bank must not convert again.
  std::fill(first.bytes.begin(), first.bytes.end(), 0);
  // The bytes are all zero by now, so a fresh conversion would give zeros; equal values show that
  // the stored samples were returned.
  EXPECT_EQ(Access::path_b(*radio, first), before);

  // The next bank's path A starts a new bank: path B is converted afresh.
  Access::unpack(*radio, second, Path::A, Access::iq_a(*radio));
  EXPECT_FALSE(Access::iq_b_ready(*radio));
  EXPECT_EQ(Access::path_b(*radio, second), (IQ{{-2048, -2048}}));
}

TEST(PathB, UnpackingIntoAnotherBufferKeepsTheBanksPathB) {
  // A path-A unpack for someone else (a recorder's copy, say) is not a new
  // bank for the antenna paths.
  auto radio = make_radio();
  const zk::Radio::Bank bank = bank_of({0x001'002'000'000});
  Access::unpack(*radio, bank, Path::A, Access::iq_a(*radio));
  Access::path_b(*radio, bank);
  IQ other;
  Access::unpack(*radio, bank, Path::A, other);
  EXPECT_TRUE(Access::iq_b_ready(*radio));
}

}  // namespace
