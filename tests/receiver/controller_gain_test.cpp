// The gain control on its own, with the times given as arguments.

#include "receiver/gain_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <vector>

namespace zk {
namespace {

using Samples = std::vector<std::complex<float>>;

constexpr size_t kBank = 8192;

// A constant-envelope signal: every eighth sample (the ones looked at)
// walks round the circle in 64 steps.
Samples circle(float radius) {
  Samples s(kBank);
  for (size_t k = 0; k < kBank; ++k) {
    const double phase = 2 * M_PI * double(k / 8) / 64.0 + 0.1;
    s[k] = {float(radius * std::cos(phase)), float(radius * std::sin(phase))};
  }
  return s;
}

// Squared off by the converter's rails: only the corners are left.
Samples corners(float a) {
  Samples s(kBank);
  for (size_t k = 0; k < kBank; ++k) s[k] = {(k / 8) % 2 ? a : -a, (k / 16) % 2 ? a : -a};
  return s;
}

// Exactly these samples are looked at, once each.
Samples pattern(std::vector<std::complex<float>> const& looked_at) {
  Samples s(8 * looked_at.size());
  for (size_t k = 0; k < s.size(); ++k) s[k] = looked_at[k / 8];
  return s;
}

// Feeds one bank and closes the window it completes; returns watch's answer.
// The clock moves 50 ms per window, and past a hold after each change.
class Feeder {
 public:
  explicit Feeder(GainControl& gain) : g(gain) {}
  bool window(Samples const& s) {
    if (t < g.hold_until) t = g.hold_until;
    if (g.window_start == -1) g.watch(s.data(), s.size(), t);  // opens the window
    t += 50;
    return g.watch(s.data(), s.size(), t);
  }
  void later(int64_t ms) { t += ms; }

  GainControl& g;
  int64_t t = 1000;
};

TEST(GainForTune, FollowsTheSettingAndTheMode) {
  struct Case {
    double setting;
    bool watching;
    bool hdz_mode;
    bool backed_off;
    double gain;
  };
  for (Case c : {Case{7, false, false, false, 7}, Case{7, true, true, true, 7}, Case{0, true, false, true, 0},
                 Case{-1, false, true, true, 15}, Case{-1, true, true, true, 12}, Case{-1, true, false, true, 0},
                 Case{-1, true, false, false, 15}}) {
    GainControl g;
    g.setting_db = c.setting;
    g.hdz_mode = c.hdz_mode;
    g.hdz_db = 12;
    g.backed_off = c.backed_off;
    EXPECT_EQ(g.for_tune(c.watching), c.gain) << c.setting << c.watching << c.hdz_mode << c.backed_off;
    EXPECT_EQ(g.gain_db.load(), c.gain);
  }
}

TEST(GainWatch, MeasuresHowRoundTheSignalIs) {
  GainControl g;
  Feeder f(g);
  f.window(circle(1000));
  EXPECT_NEAR(g.shape, 0, 1e-4);
  EXPECT_NEAR(g.size, 1000, 0.5);
  f.window(corners(2000));
  EXPECT_FLOAT_EQ(g.shape, -0.25f);
  EXPECT_NEAR(g.size, 2000 * std::sqrt(2.0), 0.5);
}

TEST(GainWatch, TheClippingLimitsThemselvesAreNotClipped) {
  // On a circle of exactly 250 counts, but far from round.
  const Samples size_250 = pattern({{150, 200}, {-200, 150}, {-150, -200}, {200, -150}, {250, 0}});
  // 48 samples on the axes and 13 on the diagonals: shape exactly -0.01.
  std::vector<std::complex<float>> mix(48, {300, 0});
  mix.insert(mix.end(), 13, {300, 300});
  const Samples shape_edge = pattern(mix);
  for (Samples const* s : {&size_250, &shape_edge}) {
    GainControl g;
    Feeder f(g);
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.window(*s));
    EXPECT_FALSE(g.backed_off);
  }
  GainControl g;
  Feeder f(g);
  f.window(size_250);
  EXPECT_EQ(g.size, 250.0f);
  EXPECT_LT(g.shape, -0.01f);
  f.window(shape_edge);
  EXPECT_EQ(g.shape, -0.01f);
  EXPECT_GT(g.size, 250.0f);
}

TEST(GainWatch, BacksOffOnTheSecondClippedWindowInARow) {
  GainControl g;
  Feeder f(g);
  EXPECT_FALSE(f.window(corners(2000)));
  EXPECT_FALSE(f.window(circle(1000)));
  EXPECT_FALSE(f.window(corners(2000)));
  EXPECT_FALSE(g.backed_off);
  EXPECT_TRUE(f.window(corners(2000)));
  EXPECT_TRUE(g.backed_off);
  EXPECT_EQ(g.for_tune(true), 0);
}

TEST(GainWatch, RestoresAfterEightRoomyWindowsInARow) {
  GainControl g;
  Feeder f(g);
  f.window(corners(2000));
  ASSERT_TRUE(f.window(corners(2000)));
  // Roomy: 15 dB more would still leave half the clipped size's room.
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(f.window(circle(30)));
  EXPECT_FALSE(f.window(corners(2000)));  // clipped: counting starts again
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(f.window(circle(30)));
  EXPECT_FALSE(f.window(circle(1000)));  // merely not roomy: again
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(f.window(circle(30)));
  EXPECT_TRUE(f.window(circle(30)));
  EXPECT_FALSE(g.backed_off);
  EXPECT_EQ(g.for_tune(true), 15);
}

TEST(GainWatch, BackingOffSoonAfterARestoreAsksForMoreRoom) {
  GainControl g;
  Feeder f(g);
  auto back_off = [&] {
    f.window(corners(2000));
    return f.window(corners(2000));
  };
  auto restore = [&] {
    for (int i = 0; i < 7; ++i) f.window(circle(30));
    return f.window(circle(30));
  };
  std::vector<float> margins;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(back_off());
    margins.push_back(g.margin);
    ASSERT_TRUE(restore());
  }
  EXPECT_EQ(margins, (std::vector<float>{0.5f, 0.25f, 0.125f, 0.125f}));
  f.later(5000);
  ASSERT_TRUE(back_off());
  EXPECT_EQ(g.margin, 0.125f);
}

TEST(GainWatch, AManualGainIsMeasuredButNeverChanged) {
  GainControl g;
  g.setting_db = 20;
  Feeder f(g);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(f.window(corners(2000)));
  EXPECT_FLOAT_EQ(g.shape, -0.25f);
  EXPECT_GT(g.size, 2000);
  EXPECT_FALSE(g.backed_off);
}

TEST(GainWatch, ComingBackToTheSameChannelKeepsTheBackedOffGain) {
  struct Case {
    double hz;
    bool kept;
  };
  for (Case c : {Case{5.801e9, true}, Case{5.799e9, true}, Case{5.801000001e9, false}, Case{5.74e9, false}}) {
    GainControl g;
    g.watch_started(5.8e9);
    Feeder f(g);
    f.window(corners(2000));
    ASSERT_TRUE(f.window(corners(2000)));
    g.hdz_mode = true;
    g.watch_started(c.hz);
    EXPECT_FALSE(g.hdz_mode);
    EXPECT_EQ(g.backed_off, c.kept) << c.hz;
    EXPECT_EQ(g.margin, 0.5f);
  }
}

}  // namespace
}  // namespace zk
