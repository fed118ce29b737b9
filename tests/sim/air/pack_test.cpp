/*
 * Checks how pack_bank lays two paths of 12-bit sample pairs and 16 top bits into 64-bit words.
 * The samples are read back with the receiver's own unpack, the top bits with top_of. An Air is
 * rendered as well, to see its counter run on from one bank to the next. The last test forces the
 * portable loop through a switch that outlives the call, so it turns AVX2 back on before it
 * compares.
 */
#include "receiver/bank_word.h"
#include "sim/air/air.h"
#include "sim/air/pack.h"
#include "sim/air/rng.h"
#include "sim/air/simd.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstring>
#include <vector>

namespace sim {
namespace {

struct Bank {
  std::vector<int16_t> a = std::vector<int16_t>(2 * kBankSamples);
  std::vector<int16_t> b = std::vector<int16_t>(2 * kBankSamples);
};

// Every 12-bit value on every part of both paths, the rails included.
Bank every_value() {
  Bank bank;
  for (int k = 0; k < 2 * kBankSamples; ++k) {
    bank.a[k] = int16_t(-2048 + (k % 4096));
    // 7 shares no factor with 4096, so b also meets each 12-bit value once per 4096 entries, but
    // in another order: a starts -2048, -2047 while b starts 2047, 2040. Swapped paths would
    // therefore show.
    bank.b[k] = int16_t(2047 - ((k * 7) % 4096));
  }
  return bank;
}

TEST(PackBank, RoundTripThroughTheReceiversUnpacking) {
  const Bank in = every_value();
  for (TopBits top : {TopBits::zero, TopBits::counter, TopBits::random}) {
    std::vector<uint8_t> bytes(kBankBytes);
    pack_bank(in.a.data(), in.b.data(), bytes.data(), top, 65530, 99);
    std::vector<std::complex<float>> a(kBankSamples), b(kBankSamples);
    zk::bank_word::unpack(bytes.data(), kBankSamples, zk::bank_word::Path::A, a.data());
    zk::bank_word::unpack(bytes.data(), kBankSamples, zk::bank_word::Path::B, b.data());
    for (int k = 0; k < kBankSamples; ++k) {
      ASSERT_EQ(a[k], std::complex<float>(in.a[2 * k], in.a[2 * k + 1])) << "word " << k;
      ASSERT_EQ(b[k], std::complex<float>(in.b[2 * k], in.b[2 * k + 1])) << "word " << k;
    }
  }
}

uint16_t top_of(const std::vector<uint8_t>& bytes, int word) {
  uint64_t w;
  std::memcpy(&w, bytes.data() + 8 * word, 8);
  return uint16_t(w >> 48);
}

TEST(PackBank, TopBitsAsChosen) {
  const Bank in = every_value();
  std::vector<uint8_t> bytes(kBankBytes);
  pack_bank(in.a.data(), in.b.data(), bytes.data(), TopBits::zero, 5, 1);
  for (int k = 0; k < kBankSamples; ++k) ASSERT_EQ(top_of(bytes, k), 0);
  pack_bank(in.a.data(), in.b.data(), bytes.data(), TopBits::counter, 65534, 1);
  EXPECT_EQ(top_of(bytes, 0), 65534);
  EXPECT_EQ(top_of(bytes, 1), 65535);
  EXPECT_EQ(top_of(bytes, 2), 0);  // wraps at 16 bits
  pack_bank(in.a.data(), in.b.data(), bytes.data(), TopBits::random, 0, 1);
  int distinct_from_next = 0;
  for (int k = 0; k + 1 < kBankSamples; ++k) distinct_from_next += top_of(bytes, k) != top_of(bytes, k + 1);
  // Two neighbouring random 16-bit values agree by chance about once in 65536 pairs. The bound
  // lets 8 of the kBankSamples - 1 pairs be equal.
  EXPECT_GT(distinct_from_next, kBankSamples - 10);
}

TEST(PackBank, NoPathBPacksZeros) {
  const Bank in = every_value();
  std::vector<uint8_t> bytes(kBankBytes);
  pack_bank(in.a.data(), nullptr, bytes.data(), TopBits::zero);
  for (int k = 0; k < kBankSamples; ++k) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + 8 * k, 8);
    // Path A fills the low 24 bits, so what the shift leaves is path B and the top bits.
    ASSERT_EQ(w >> 24, 0u);
  }
}

TEST(PackBank, CounterCountsUpByOneAcrossBanks) {
  Air air(Scene::parse(nlohmann::json::parse(R"({"noise_db": -40})")));
  air.begin_run(5.8e9, 1);
  std::vector<uint8_t> bytes(kBankBytes);
  // Wraps from 65535 to 0 together with the packed counter, so the count may run past 65536 words.
  uint16_t expected = 0;
  for (int bank = 0; bank < 10; ++bank) {
    air.render_bank(bytes.data());
    for (int k = 0; k < kBankSamples; ++k, ++expected) ASSERT_EQ(top_of(bytes, k), expected);
  }
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// The AVX2 copy against the portable loop, for every kind of top bits and
// counters near both ends of their range; the random bits also against the
// hash they are defined by.
TEST(PackBank, Avx2CopyPacksTheSameWords) {
  if (!air_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const Bank in = every_value();
  for (TopBits top : {TopBits::zero, TopBits::counter, TopBits::random}) {
    // The last start overflows 64 bits inside the bank: word 5000 has the largest counter and word
    // 5001 has 0.
    for (uint64_t counter : {uint64_t(0), uint64_t(65530), ~uint64_t(0) - 5000}) {
      std::vector<uint8_t> wide(kBankBytes), plain(kBankBytes);
      pack_bank(in.a.data(), in.b.data(), wide.data(), top, counter, 42);
      allow_air_avx2(false);
      pack_bank(in.a.data(), in.b.data(), plain.data(), top, counter, 42);
      allow_air_avx2(true);
      ASSERT_EQ(wide, plain) << "top bits " << int(top) << ", counter " << counter;
      if (top != TopBits::random) continue;
      const uint64_t key = mix64(42 ^ 0x70B1u);
      for (int k = 0; k < kBankSamples; ++k) {
        ASSERT_EQ(top_of(wide, k), uint16_t(hash2(key, counter + uint64_t(k)))) << "word " << k;
      }
    }
  }
}

}  // namespace
}  // namespace sim
