#include "receiver/bank_word.h"
#include "sim/air/air.h"
#include "sim/air/pack.h"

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
  EXPECT_GT(distinct_from_next, kBankSamples - 10);
}

TEST(PackBank, NoPathBPacksZeros) {
  const Bank in = every_value();
  std::vector<uint8_t> bytes(kBankBytes);
  pack_bank(in.a.data(), nullptr, bytes.data(), TopBits::zero);
  for (int k = 0; k < kBankSamples; ++k) {
    uint64_t w;
    std::memcpy(&w, bytes.data() + 8 * k, 8);
    ASSERT_EQ(w >> 24, 0u);
  }
}

TEST(PackBank, CounterCountsUpByOneAcrossBanks) {
  Air air(Scene::parse(nlohmann::json::parse(R"({"noise_db": -40})")));
  air.begin_run(5.8e9, 1);
  std::vector<uint8_t> bytes(kBankBytes);
  uint16_t expected = 0;
  for (int bank = 0; bank < 10; ++bank) {
    air.render_bank(bytes.data());
    for (int k = 0; k < kBankSamples; ++k, ++expected) ASSERT_EQ(top_of(bytes, k), expected);
  }
}

}  // namespace
}  // namespace sim
