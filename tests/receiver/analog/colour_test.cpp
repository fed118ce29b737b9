#include "receiver/analog/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <numbers>

namespace zk {
namespace {

constexpr float kPi = std::numbers::pi_v<float>;

Burst burst_at(float phase, float amplitude = 0.3f) {
  Burst b;
  b.phasor = std::polar(amplitude, phase);
  b.valid = true;
  return b;
}

TEST(BurstLock, FirstBurstTakesItsOwnPhase) {
  BurstLock lock;
  bool vswitch = true;
  lock.line(burst_at(2.0f), 100, 1.6f, vswitch);
  EXPECT_NEAR(lock.phase, 2.0, 1e-6);
  EXPECT_EQ(lock.drift, 0.0);
  EXPECT_EQ(lock.last_line, 100);
  EXPECT_FALSE(vswitch);
}

TEST(BurstLock, KillerNeedsFortyGoodLinesAndStepsDownByTwo) {
  BurstLock lock;
  for (int k = 1; k <= 39; ++k) EXPECT_FALSE(lock.killer(true)) << k;
  BurstLock after_bad = lock;
  EXPECT_TRUE(lock.killer(true));
  after_bad.killer(false);
  EXPECT_EQ(after_bad.count, 37);
  EXPECT_FALSE(after_bad.colour);
  // Colour, once on, lasts until the counter reaches 0.
  for (int k = 0; k < 19; ++k) lock.killer(false);
  EXPECT_TRUE(lock.colour);
  lock.killer(false);
  EXPECT_FALSE(lock.colour);
}

TEST(BurstLock, CleanBurstsSwitchColourOnOnceTheAveragesSettle) {
  BurstLock lock;
  bool vswitch = false;
  int first_good = -1, on_at = -1;
  for (int n = 0; n < 200 && on_at < 0; ++n) {
    const int before = lock.count;
    if (lock.line(burst_at(1.0f + 0.01f * n), n, 1.6f, vswitch)) on_at = n;
    if (first_good < 0 && lock.count > before) first_good = n;
  }
  ASSERT_GE(first_good, 0);
  EXPECT_EQ(on_at, first_good + 39);
  EXPECT_NEAR(lock.level, 0.3f, 0.05f);
}

TEST(BurstLock, PalBurstsEitherSideOfTheMeanAlternateTheSwitch) {
  BurstLock lock;
  lock.set_std(true);
  lock.phase = 1.0;
  lock.last_line = 10;
  lock.average[1] = 0.5f;
  bool vswitch = false;
  for (int n = 11; n < 15; ++n) {
    const bool plus = n % 2;
    lock.line(burst_at(1.0f + (plus ? 1 : -1) * kPi / 4), n, 1.6f, vswitch);
    EXPECT_EQ(vswitch, plus);
    EXPECT_NEAR(lock.phase, 1.0, 1e-5);  // corrected error 0
    EXPECT_NEAR(lock.drift, 0.0, 1e-7);
  }
  EXPECT_LT(lock.average[1], 0.5f);
}

TEST(BurstLock, AJumpOfLinesSpreadsTheDriftCorrection) {
  for (int k : {1, 2, 5}) {
    SCOPED_TRACE(k);
    BurstLock lock;
    lock.last_line = 10;
    bool vswitch = false;
    lock.line(burst_at(0.1f), 10 + k, 1.6f, vswitch);
    EXPECT_NEAR(lock.drift, 0.01 * 0.1 / k, 1e-8);
    EXPECT_NEAR(lock.phase, 0.2 * 0.1, 1e-6);
  }
}

// Lines of a PAL burst swinging either side of mean, line n on the +45
// degree side when odd; returns the colour killer state after the last one.
bool pal_lines(BurstLock& lock, int64_t& n, int lines, float mean) {
  bool vswitch = false;
  bool on = false;
  for (int k = 0; k < lines; ++k, ++n) on = lock.line(burst_at(mean + (n % 2 ? 1 : -1) * kPi / 4), n, 1.6f, vswitch);
  return on;
}

TEST(BurstLock, PalColourComesBackAfterAJumpOfTheSubcarrierPhase) {
  // Lost blocks shift the subcarrier by any amount. Around half a turn the
  // lock first falls onto the point where the corrected error swings +-90
  // degrees line by line; it must not stay there with colour off.
  for (int degrees : {30, 90, 150, 170, 180, 200, 220, 270}) {
    SCOPED_TRACE(degrees);
    BurstLock lock;
    lock.set_std(true);
    int64_t n = 0;
    ASSERT_TRUE(pal_lines(lock, n, 200, 0.7f));
    const float jumped = 0.7f + float(degrees) * kPi / 180;
    pal_lines(lock, n, 300, jumped);
    EXPECT_TRUE(lock.colour);
    EXPECT_LT(lock.average[1], 0.1f);
    EXPECT_NEAR(std::remainder(lock.phase - jumped, 2 * kPi), 0.0, 0.05);
  }
}

TEST(BurstLock, WeakPalCountsEveryLineBad) {
  BurstLock lock;
  lock.set_std(true);
  lock.weak = true;
  lock.colour = true;
  lock.count = 50;
  lock.average[0] = 0.3f;
  lock.average[1] = 0.0f;
  bool vswitch = false;
  for (int n = 0; n < 5; ++n) lock.line(burst_at(0.0f), n, 1.6f, vswitch);
  EXPECT_EQ(lock.count, 40);
  EXPECT_FALSE(lock.mean_mode);
}

TEST(BurstLock, MeanFollowingFreezesTheKillerForItsFirst31Lines) {
  BurstLock lock;
  lock.weak = true;
  lock.count = 20;
  lock.level = 0.123f;
  bool vswitch = false;
  for (int n = 0; n < 31; ++n) lock.line(burst_at(0.5f), n, 1.6f, vswitch);
  EXPECT_TRUE(lock.mean_mode);
  EXPECT_EQ(lock.count, 20);
  EXPECT_EQ(lock.level, 0.123f);
  lock.line(burst_at(0.5f), 31, 1.6f, vswitch);
  EXPECT_EQ(lock.count, 21);  // a coherent mean is good
  EXPECT_NE(lock.level, 0.123f);
  // Leaving the weak state clears the running means.
  lock.weak = false;
  lock.line(burst_at(0.5f), 32, 1.6f, vswitch);
  EXPECT_FALSE(lock.mean_mode);
  EXPECT_EQ(lock.mean_count, 0);
}

TEST(BurstLock, CalmFollowsTheSyncSnr) {
  struct Case {
    float snr;
    bool mean_mode;
    float gain;
    int radius;
  } const cases[] = {
      {0, false, 0, 0},    {20, false, 0.3f, 2}, {30, false, 0.3f, 2}, {40, false, 0.65f, 1},
      {45, false, 0.825f, 1}, {46, false, 0.86f, 0}, {50, false, 0, 0},  {80, false, 0, 0},
      {30, true, 0.1f, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.snr << (c.mean_mode ? " mode 2" : ""));
    BurstLock lock;
    lock.snr = c.snr;
    lock.mean_mode = c.mean_mode;
    const Calm calm = lock.calm();
    EXPECT_NEAR(calm.gain, c.gain, 1e-5);
    EXPECT_EQ(calm.radius, c.radius);
  }
  BurstLock pal;
  pal.set_std(true);
  pal.snr = 30;
  EXPECT_EQ(pal.calm().gain, 0);
}

TEST(BurstLock, WeakStateHasHysteresis) {
  BurstLock lock;
  int n = 0;
  while (!lock.weak && n < 1000) lock.weak_update(10), ++n;
  EXPECT_EQ(n, 35);  // the first share passes one half after 35 measurements
  EXPECT_NEAR(lock.snr, 10, 1e-4);
  // It stays while the second share is at least 0.2.
  while (lock.weak) lock.weak_update(40);
  EXPECT_LT(lock.weak_share[1], 0.2f);
}

TEST(FilterColour, TableKeptForWidthZeroAndForANewCentre) {
  FilterColour fc(20e6);
  fc.set_std(kNtsc);
  fc.set_filter({8, 0});
  float before[FilterColour::kEntries];
  std::copy(fc.gain, fc.gain + FilterColour::kEntries, before);
  EXPECT_NE(before[100], 1.0f);  // an 8 MHz filter does shape the table
  fc.set_filter({0, 0});
  EXPECT_TRUE(std::equal(before, before + FilterColour::kEntries, fc.gain));
  fc.set_filter({0, 0.75f});
  fc.set_filter({8, 0.75f});
  EXPECT_TRUE(std::equal(before, before + FilterColour::kEntries, fc.gain));
  fc.set_filter({10, 0.75f});
  EXPECT_FALSE(std::equal(before, before + FilterColour::kEntries, fc.gain));
}

TEST(FilterColour, LookupIndexByDistanceFromTheCentre) {
  FilterColour fc(20e6);
  fc.set_filter({0, 1.0f});
  struct Case {
    float mhz;
    int index;
  } const cases[] = {
      {1.0f, 0},    {1.02f, 0},   {0.97f, 1},  {2.0f, 40},  {7.3f, 252},
      {7.5f, 255},  {-9.0f, 255}, {1e30f, 255}, {std::numeric_limits<float>::quiet_NaN(), 255},
      {std::numeric_limits<float>::infinity(), 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mhz);
    EXPECT_EQ(fc.index(c.mhz), c.index);
  }
}

TEST(FilterColour, NarrowFiltersCutTheSidebandsAndTheTableRestoresThem) {
  // At the centre both PAL sidebands (4.43 MHz either side) pass a 13 MHz
  // filter nearly whole, but an 8 MHz filter cuts them to well under a half.
  FilterColour wide(20e6), narrow(20e6);
  for (FilterColour* fc : {&wide, &narrow}) fc->set_std(kPal);
  wide.set_filter({13, 0});
  narrow.set_filter({8, 0});
  EXPECT_NEAR(wide.gain[0], 1.0f, 0.1f);
  EXPECT_GT(narrow.gain[0], 1.5f);
  for (float g : narrow.gain) {
    EXPECT_GE(g, 0.125f);
    EXPECT_LE(g, 8.0f);
  }
}

}  // namespace
}  // namespace zk
