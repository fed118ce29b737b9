#include "receiver/analog/pulses.h"

#include "tests/receiver/analog/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace zk {
namespace {

using test::kRate;

// A train of `count` pulses, `period` samples apart, ending 200 samples after
// the last pulse starts.
std::vector<float> pulses(int count, double period, double width_samples) {
  test::SyncTrain train;
  train.period = period;
  train.sync_samples = width_samples;
  return train.samples(size_t(train.offset + (count - 1) * period + 200));
}

TEST(ScorePulses, NeedsThirtyPulses) {
  EXPECT_FALSE(score_pulses(pulses(29, 1271, 94), 1u << 30, kRate, 1).ok);
  const PulseScore s = score_pulses(pulses(30, 1271, 94), 1u << 30, kRate, 1);
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.pulses, 30u);
  EXPECT_FLOAT_EQ(s.score, 1.0f);
  EXPECT_NEAR(s.line_us, 63.55, 1e-9);
}

TEST(ScorePulses, NoSpacingOfALineGivesScoreZero) {
  const PulseScore s = score_pulses(pulses(30, 1200, 94), 1u << 30, kRate, 1);  // 60 us apart
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.score, 0.0f);
  EXPECT_EQ(s.line_us, 0.0);
}

TEST(ScorePulses, PulseWidthLimitsAreExclusive) {
  struct Case {
    int width_samples;  // at 20 MS/s, 20 samples a microsecond
    bool counted;
  } const cases[] = {{60, false}, {61, true}, {129, true}, {130, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.width_samples);
    const PulseScore s = score_pulses(pulses(40, 1271, c.width_samples), 1u << 30, kRate, 1);
    EXPECT_EQ(s.pulses, c.counted ? 40u : 0u);
    EXPECT_EQ(s.ok, c.counted);
  }
}

TEST(ScorePulses, ReadsTheSignWanted) {
  std::vector<float> buf = pulses(100, 1280, 94);
  for (float& x : buf) x = -x;
  const PulseScore wrong = score_pulses(buf, buf.size(), kRate, 1);
  EXPECT_FALSE(wrong.ok && wrong.score > 0.5f);
  const PulseScore s = score_pulses(buf, buf.size(), kRate, -1);
  ASSERT_TRUE(s.ok);
  EXPECT_GT(s.score, 0.9f);
  EXPECT_NEAR(s.line_us, 64.0, 1e-9);
}

TEST(ScorePulses, EmptyOrShortBuffersAreNotOk) {
  const std::vector<float> empty;
  EXPECT_FALSE(score_pulses(empty, 100, kRate, 1).ok);
  const std::vector<float> buf = pulses(40, 1271, 94);
  EXPECT_FALSE(score_pulses(buf, 0, kRate, 1).ok);
}

// The runs below the slice as the obvious sample-by-sample loop counts them,
// over trains that start inside a pulse, end inside one, carry samples that
// are not numbers, have lengths that are not whole vectors and are read with
// either sign.
TEST(ScorePulses, CountsThePulsesOfTheSampleBySampleLoop) {
  auto reference = [](std::vector<float> const& buf, size_t n, float sign, float slice) {
    size_t counted = 0, start = 0;
    bool in_pulse = false;
    for (size_t i = 0; i < n; ++i) {
      const bool below = buf[i] * sign < slice;
      if (!in_pulse && below) {
        in_pulse = true;
        start = i;
      } else if (in_pulse && !below) {
        in_pulse = false;
        const double width_us = double(i - start) * 1e6 / kRate;
        counted += width_us > 3.0 && width_us < 6.5;
      }
    }
    return counted;
  };
  struct Case {
    double offset;
    size_t length;
    bool nans;
    float sign;
  } const cases[] = {
      {-20, 60'003, false, 1},   // starts inside a pulse
      {100, 60'001, true, 1},    // a sample that is not a number inside pulses and between them
      {300, 64'058, false, 1},   // ends 30 samples into a pulse
      {37, 50'002, true, -1},    // the other way up
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.offset);
    test::SyncTrain train;
    train.period = 1271;
    train.offset = c.offset;
    std::vector<float> buf(c.length);
    for (size_t i = 0; i < buf.size(); ++i) buf[i] = c.sign * train.at(double(i) + (c.offset < 0 ? 1271 : 0));
    if (c.nans) {
      for (size_t i = 5; i < buf.size(); i += 997) buf[i] = std::nanf("");
    }
    const PulseScore s = score_pulses(buf, buf.size(), kRate, c.sign);
    ASSERT_TRUE(s.ok);
    const float slice = (s.levels.tip + s.levels.blank) / 2;
    EXPECT_EQ(s.pulses, reference(buf, buf.size(), c.sign, slice));
    EXPECT_GT(s.score, 0.9f);
  }
}

// 60 ms at 20 MS/s; parts at or after `quiet_from` carry no sync at all.
struct FoldScene {
  double period = kNtsc.line_us * 1e-6 * kRate;
  int quiet_from = 8;
  double offset = 337.25;

  std::vector<float> buffer() const {
    test::SyncTrain train;
    train.period = period;
    train.offset = offset;
    const size_t n = size_t(kRate * 0.06);
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) {
      const bool quiet = int(i / (n / 8)) >= quiet_from;
      out[i] = quiet ? train.blank : train.at(double(i));
    }
    return out;
  }
};

TEST(AcquireByFold, NeedsFivePartsWithAPulse) {
  struct Case {
    int parts_with_sync;
    bool ok;
  } const cases[] = {{4, false}, {5, true}, {8, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts_with_sync);
    FoldScene scene;
    scene.quiet_from = c.parts_with_sync;
    const std::vector<float> buf = scene.buffer();
    const FoldLock lock = acquire_by_fold(buf, buf.size(), kRate, 1, 0, &kNtsc, std::nullopt);
    EXPECT_EQ(lock.ok, c.ok);
    if (!lock.ok) continue;
    EXPECT_EQ(lock.std, &kNtsc);
    EXPECT_EQ(lock.parts, c.parts_with_sync);
    EXPECT_NEAR(lock.line_len, scene.period, 0.5);
    // The phase names a sync edge, the last one at or before the buffer's end.
    const double edge = std::remainder(lock.phase - scene.offset, scene.period);
    EXPECT_NEAR(edge, 0.0, 0.5e-6 * kRate);
    EXPECT_LE(lock.phase, double(buf.size()));
    EXPECT_GT(lock.phase + scene.period, double(buf.size()));
    EXPECT_NEAR(lock.tip, -1.6, 0.1);
    EXPECT_NEAR(lock.blank, 0.0, 0.1);
  }
}

TEST(AcquireByFold, PicksTheStandardOfTheLines) {
  FoldScene scene;
  scene.period = kPal.line_us * 1e-6 * kRate;
  const std::vector<float> buf = scene.buffer();
  const FoldLock lock = acquire_by_fold(buf, buf.size(), kRate, 1, 0, &kNtsc, std::nullopt);
  ASSERT_TRUE(lock.ok);
  EXPECT_EQ(lock.std, &kPal);
  EXPECT_EQ(lock.parts, 8);
  EXPECT_FALSE(acquire_by_fold(buf, buf.size(), kRate, 1, 1, &kNtsc, std::nullopt).ok);
}

TEST(AcquireByFold, RefusesADriftAboveOneAndAHalfMicrosecondsPerPart) {
  // A part is 150,000 samples, about 118 lines: the per-line period error
  // times 118 is the drift per part; 1.5 us is 30 samples.
  const double nominal = kNtsc.line_us * 1e-6 * kRate;
  struct Case {
    double error_per_line;
    bool ok;
  } const cases[] = {{0.17, true}, {-0.17, true}, {0.34, false}, {-0.34, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_per_line);
    FoldScene scene;
    scene.period = nominal + c.error_per_line;
    const std::vector<float> buf = scene.buffer();
    const FoldLock lock = acquire_by_fold(buf, buf.size(), kRate, 1, 1, &kNtsc, std::nullopt);
    EXPECT_EQ(lock.ok, c.ok);
    if (lock.ok) {
      EXPECT_NEAR(lock.line_len, scene.period, 0.05);
    }
  }
}

TEST(AcquireByFold, KnownPeriodIsUsedForTheCurrentStandardOnly) {
  FoldScene scene;
  scene.period = kNtsc.line_us * 1e-6 * kRate + 2.0;
  const std::vector<float> buf = scene.buffer();
  struct Case {
    char const* what;
    VideoStd const* current;
    int standard_option;
    std::optional<double> known;
    VideoStd const* taken;  // null: no lock
  } const cases[] = {
      {"known period, NTSC current", &kNtsc, 0, scene.period, &kNtsc},
      {"no known period", &kNtsc, 0, std::nullopt, nullptr},
      {"known period, PAL current, NTSC only", &kPal, 1, scene.period, nullptr},
      {"known period, PAL current", &kPal, 0, scene.period, &kPal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FoldLock lock =
        acquire_by_fold(buf, buf.size(), kRate, 1, c.standard_option, c.current, c.known);
    EXPECT_EQ(lock.ok, c.taken != nullptr);
    if (lock.ok) {
      EXPECT_EQ(lock.std, c.taken);
      EXPECT_NEAR(lock.line_len, scene.period, 0.05);
    }
  }
}

TEST(AcquireByFold, ShortBuffersAreNotOk) {
  FoldScene scene;
  const std::vector<float> buf = scene.buffer();
  // An eighth must hold 32 lines.
  const size_t too_short = size_t(8 * 32 * scene.period) - 8;
  EXPECT_FALSE(acquire_by_fold(buf, too_short, kRate, 1, 0, &kNtsc, std::nullopt).ok);
  const std::vector<float> tiny(5, 0.0f);
  EXPECT_FALSE(acquire_by_fold(tiny, 1000000, kRate, 1, 0, &kNtsc, std::nullopt).ok);
}

TEST(Fold, FindsTheLeadingEdgeOfAFoldedPulse) {
  // A line of 300 bins at 5 MS/s (one sample a bin), the pulse's edge at bin 100.5.
  Fold fold;
  fold.shape(300, 5e6, 1, true);
  for (int b = 0; b < 300; ++b) fold.sums[size_t(b)] = (b > 100 && b < 124) ? -1.0f : 0.0f;
  fold.sums[100] = -0.5f;
  const Fold::Pulse p = fold.pulse(0, 299);
  ASSERT_TRUE(p.found);
  EXPECT_NEAR(p.edge, 100.0, 1.0);
  EXPECT_NEAR(p.depth, 1.0, 0.05);
  EXPECT_NEAR(p.tip, -1.0, 0.05);
  EXPECT_NEAR(p.porch, 0.0, 0.05);
}

}  // namespace
}  // namespace zk
