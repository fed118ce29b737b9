// Which HDZero channels a scan tries, and how one try reads its capture.

#include "receiver/scan/hdz_tries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "receiver/scan/channels.h"

namespace zk {
namespace {

constexpr float kU = BandMap::kUnknown;

BandMap band() { return BandMap(5300e6, 6000e6, 500e3); }

// Writes values into the map's bins from lo_hz on, as a step would have.
void write(BandMap& m, double lo_hz, std::vector<float> const& values) {
  const int first = static_cast<int>(std::lround((lo_hz - m.start) / m.step));
  for (size_t k = 0; k < values.size(); ++k) {
    m.levels[static_cast<size_t>(first) + k] = values[k];
    m.times[static_cast<size_t>(first) + k] = 1000;
  }
}

// 41 values with `strong` of them at 6 dB and the rest at 5.9 dB.
std::vector<float> with_strong(int strong) {
  std::vector<float> v(41, 5.9f);
  for (int k = 0; k < strong; ++k) v[static_cast<size_t>(2 * k % 41)] = 6.0f;
  return v;
}

std::vector<std::string> names(std::vector<HdzTry> const& tries) {
  std::vector<std::string> out;
  for (auto const& t : tries) out.push_back(t.name);
  return out;
}

TEST(HdzTries, ChannelNeverSeenIsTriedAtLevelZero) {
  const std::vector<HdzTry> tries = hdz_tries(band());
  ASSERT_EQ(tries.size(), kHdzChannels.size());
  for (size_t k = 0; k < tries.size(); ++k) {
    EXPECT_EQ(tries[k].name, kHdzChannels[k].name);
    EXPECT_EQ(tries[k].hz, kHdzChannels[k].hz);
    EXPECT_EQ(tries[k].level, 0.0f);
  }
}

TEST(HdzTries, QuietBandGivesNoTries) {
  BandMap m = band();
  write(m, m.start, std::vector<float>(m.levels.size(), 1.5f));
  EXPECT_TRUE(hdz_tries(m).empty());
}

TEST(HdzTries, SixtyPercentOfTheKnownValuesMustBeStrong) {
  const struct {
    int strong;
    bool tried;
  } cases[] = {{24, false}, {25, true}, {41, true}, {0, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.strong);
    BandMap m = band();
    write(m, m.start, std::vector<float>(m.levels.size(), 0.0f));
    write(m, 5648e6, with_strong(c.strong));  // R1's +-10 MHz, nothing else
    EXPECT_EQ(hdz_tries(m).size(), c.tried ? 1u : 0u);
    EXPECT_EQ(hdz_worth_trying(with_strong(c.strong)), c.tried);
  }
}

TEST(HdzTries, LevelIsTheUpperMedianOfTheKnownValues) {
  BandMap m = band();
  write(m, m.start, std::vector<float>(m.levels.size(), 0.0f));
  // R1 (5658 MHz): 41 values 7..47 dB, shuffled; the median is 27.
  std::vector<float> r1(41);
  for (int k = 0; k < 41; ++k) r1[static_cast<size_t>(k)] = static_cast<float>(7 + (k * 17) % 41);
  write(m, 5648e6, r1);
  // L1 (5362 MHz): only its lowest 8 bins known, 13..6 dB, the other 33
  // never seen; of an even count the higher of the middle two, 10 dB.
  const size_t l1 = static_cast<size_t>(std::lround((5352e6 - m.start) / m.step));
  for (size_t k = 0; k < 41; ++k) m.times[l1 + k] = 0;
  for (size_t k = 0; k < 8; ++k) {
    m.levels[l1 + k] = static_cast<float>(13 - static_cast<int>(k));
    m.times[l1 + k] = 1000;
  }
  const std::vector<HdzTry> tries = hdz_tries(m);
  ASSERT_EQ(names(tries), (std::vector<std::string>{"L1", "R1"}));
  EXPECT_EQ(tries[0].level, 10.0f);
  EXPECT_EQ(tries[1].level, 27.0f);
  EXPECT_EQ(tries[1].hz, 5658e6);
}

TEST(HdzTries, RuleOnLevelVectors) {
  const struct {
    std::vector<float> levels;
    bool tried;
  } cases[] = {
      {{}, true},
      {{kU, kU, kU}, true},
      {{kU, 6.0f, kU, 5.0f}, false},  // 1 of 2 known is 50 %
      {{kU, 6.0f, kU, 7.0f, 0.0f}, true},
      {{std::numeric_limits<float>::quiet_NaN(), 8.0f}, true},  // a NaN counts as unknown
  };
  for (size_t k = 0; k < std::size(cases); ++k) EXPECT_EQ(hdz_worth_trying(cases[k].levels), cases[k].tried) << k;
}

TEST(HdzTryBand, NarrowOnlyWhenItStandsClearlyAbove) {
  const struct {
    double wide, narrow;
    hdz::Band band;
  } cases[] = {
      {0.30, 0.45, hdz::Band::narrow},
      {0.30, 0.40, hdz::Band::wide},  // difference 0.10
      {0.10, 0.23, hdz::Band::wide},  // neither reaches 0.24
      {0.45, 0.30, hdz::Band::wide},
      {0.10, 0.25, hdz::Band::narrow},
      {0.0, 0.0, hdz::Band::wide},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(hdz_try_band(c.wide, c.narrow), c.band) << c.wide << " / " << c.narrow;
  }
}

TEST(HdzTrySamples, WholeCountsShiftedIntoSixteenBits) {
  const struct {
    float in;
    int16_t out;
  } cases[] = {
      {-2048.0f, -32768}, {2047.0f, 32752}, {2.5f, 48}, {-2.5f, -48}, {0.4f, 0}, {-0.5f, -16},
      {0.49999997f, 0},  // just under a half: adding 0.5 in float would give 1
      // Beyond the 12-bit counts: held at the ends, not wrapped; not a number: 0.
      {2047.6f, 32752}, {-2048.4f, -32768}, {5000.0f, 32752}, {-1e9f, -32768},
      {std::numeric_limits<float>::infinity(), 32752}, {-std::numeric_limits<float>::infinity(), -32768},
      {std::numeric_limits<float>::quiet_NaN(), 0},
  };
  for (auto const& c : cases) {
    const std::vector<int16_t> w = hdz_try_samples({{c.in, 0.0f}, {0.0f, c.in}});
    EXPECT_EQ(w, (std::vector<int16_t>{c.out, 0, 0, c.out})) << c.in;
  }
}

// The obvious loop, over values of every sort and a length that leaves the
// converter's vector loop a tail of six values.
TEST(HdzTrySamples, MatchesTheScalarReference) {
  auto reference = [](float v) -> int16_t {
    if (std::isnan(v)) return 0;
    return static_cast<int16_t>(std::clamp(std::round(v), -2048.0f, 2047.0f) * 16.0f);
  };
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> any(-2100.0f, 2100.0f);
  std::uniform_int_distribution<int> whole(-2100, 2100);
  std::vector<std::complex<float>> iq(5003);
  for (size_t i = 0; i < iq.size(); ++i) {
    const float half = static_cast<float>(whole(rng)) + 0.5f;
    const float values[] = {any(rng), static_cast<float>(whole(rng)), half, std::nextafter(half, 0.0f),
                            std::nextafter(half, 3000.0f)};
    iq[i] = {values[i % 5], values[(i + 2) % 5]};
  }
  iq[17] = {std::numeric_limits<float>::quiet_NaN(), -std::numeric_limits<float>::infinity()};
  iq[5001] = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
  const std::vector<int16_t> w = hdz_try_samples(iq);
  ASSERT_EQ(w.size(), 2 * iq.size());
  for (size_t i = 0; i < iq.size(); ++i) {
    ASSERT_EQ(w[2 * i], reference(iq[i].real())) << i << ": " << iq[i].real();
    ASSERT_EQ(w[2 * i + 1], reference(iq[i].imag())) << i << ": " << iq[i].imag();
  }
}

}  // namespace
}  // namespace zk
