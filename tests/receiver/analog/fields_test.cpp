#include "receiver/analog/fields.h"
#include "receiver/analog/sync_noise.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace zk {
namespace {

// A sync-path ring at 1 MS/s (one sample a microsecond): lines of 64
// samples whose half lines are at blanking (1) or at the tip (0) for the
// broad pulses.  Returns the field starts VertSync reports.
struct VsyncRig {
  static constexpr double kRate = 1e6;
  static constexpr double kLine = 64;
  std::vector<float> ring = std::vector<float>(SyncSamples::kSize, 1.0f);
  VertSync vsync;
  uint64_t written = 0;
  int64_t line_index = 0;
  std::vector<FieldStart> found;

  void half(bool broad) {
    for (int i = 0; i < 32; ++i) ring[(written + uint64_t(i)) & (SyncSamples::kSize - 1)] = broad ? 0.0f : 1.0f;
    written += 32;
  }
  // A line of two half lines; the line is closed once both are written.
  void line(bool first_broad, bool second_broad, bool pal) {
    const double start = double(written);
    half(first_broad);
    half(second_broad);
    const SyncSamples s{ring.data(), written + 8};
    for (int i = 0; i < 8; ++i) ring[(written + uint64_t(i)) & (SyncSamples::kSize - 1)] = 1.0f;
    if (auto f = vsync.line(s, start, kLine, kRate, 1.0f, {0.0f, 1.0f}, pal, line_index))
      found.push_back(*f);
    ++line_index;
  }
  // `broad` broad half lines from a line start (offset 0) or from mid-line (1).
  void field(int broad, int offset, bool pal) {
    std::vector<bool> halves(40, false);
    for (int k = 0; k < broad; ++k) halves[size_t(10 + offset + k)] = true;
    for (size_t k = 0; k < halves.size(); k += 2) line(halves[k], halves[k + 1], pal);
  }
};

TEST(VertSync, BroadHalfLinesStartFields) {
  struct Case {
    bool pal;
    int broad, offset;
    int parity;  // -1: no field
  } const cases[] = {
      {true, 5, 0, 0}, {true, 5, 1, 1}, {true, 6, 0, -1}, {true, 4, 0, -1},
      {false, 6, 0, 0}, {false, 6, 1, 1}, {false, 5, 0, -1}, {false, 5, 1, -1}, {false, 7, 0, -1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << (c.pal ? "PAL " : "NTSC ") << c.broad << " broad, offset " << c.offset);
    VsyncRig rig;
    rig.field(c.broad, c.offset, c.pal);
    if (c.parity < 0) {
      EXPECT_TRUE(rig.found.empty());
      continue;
    }
    ASSERT_EQ(rig.found.size(), 1u);
    EXPECT_EQ(rig.found[0].parity, c.parity);
    // The broad pulses begin on line 5; the field begins there.
    EXPECT_EQ(rig.found[0].line, 5);
  }
}

TEST(VertSync, FlatLevelsReadAsBlanking) {
  VsyncRig rig;
  std::vector<float> zeros(SyncSamples::kSize, 0.0f);
  const SyncSamples s{zeros.data(), 4096};
  VertSync v;
  for (int i = 0; i < 10; ++i) v.line(s, 64.0 * i, 64, 1e6, 1, {0.5f, 0.51f}, true, i);
  EXPECT_EQ(v.count, 20u);
  EXPECT_EQ(v.half(0), 1.0f);
}

constexpr int64_t kLpf = 312;

FieldRhythm learnt() {
  FieldRhythm r;
  r.learn({0, 1000}, {1, 1312}, kLpf);
  return r;
}

TEST(FieldRhythm, LearnsTheStandardRhythm) {
  FieldRhythm r = learnt();
  EXPECT_EQ(r.after[0].gap, kLpf);
  EXPECT_EQ(r.after[0].next_parity, 1);
  EXPECT_EQ(r.after[1].gap, kLpf + 1);
  EXPECT_EQ(r.after[1].next_parity, 0);
  EXPECT_EQ(r.confidence(0), 2);
}

TEST(FieldRhythm, ALoneVerticalSyncOffTheRhythmChangesNothing) {
  FieldRhythm r = learnt();
  EXPECT_FALSE(r.seen({0, 1000}, {1, 1322}, kLpf, FieldRhythm::kPlain));
  // The due one is taken.
  EXPECT_EQ(r.seen({0, 1000}, {1, 1312}, kLpf, FieldRhythm::kPlain), (FieldStart{1, 1312}));
}

TEST(FieldRhythm, VerticalSyncsOneFieldApartMoveTheFields) {
  struct Case {
    FieldRhythm::Signal s;
    int needed;
  } const cases[] = {{FieldRhythm::kPlain, 3}, {FieldRhythm::kJustReleased, 2}, {FieldRhythm::kHeld, 2}};
  for (auto const& c : cases) {
    SCOPED_TRACE(int(c.s));
    FieldRhythm r = learnt();
    // The fields coast on the old rhythm; the vertical syncs come 10 lines later.
    FieldStart current{0, 1000};
    FieldStart found{1, 1322};
    int given_at = 0;
    for (int k = 1; k <= 3 && given_at == 0; ++k) {
      auto answer = r.seen(current, found, kLpf, c.s);
      if (answer && *answer == found) given_at = k;
      current = {1 - current.parity, current.line + kLpf + current.parity};
      found = {1 - found.parity, found.line + kLpf + found.parity};
    }
    EXPECT_EQ(given_at, c.needed);
  }
}

TEST(FieldRhythm, HeldTakesTheDueStartForANearVerticalSync) {
  FieldRhythm r = learnt();
  EXPECT_EQ(r.seen({0, 1000}, {1, 1314}, kLpf, FieldRhythm::kHeld), (FieldStart{1, 1312}));
  EXPECT_FALSE(r.seen({0, 1000}, {1, 1315}, kLpf, FieldRhythm::kHeld));
}

TEST(FieldRhythm, PendingStartsNearTheDueLine) {
  struct Case {
    int64_t d;
    bool given;  // the due start
    int32_t misses;
  } const cases[] = {
      {0, true, 0}, {1, true, 0}, {2, true, 0}, {-1, true, 1}, {-2, true, 1}, {3, false, 1}, {-3, false, 1}, {40, false, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.d);
    FieldRhythm r = learnt();
    auto answer = r.found({0, 1000}, {1, 1312 + c.d}, kLpf);
    EXPECT_EQ(answer.has_value(), c.given);
    if (answer) {
      EXPECT_EQ(*answer, (FieldStart{1, 1312}));
    }
    EXPECT_EQ(r.misses, c.misses);
  }
}

TEST(FieldRhythm, TheThirdMissForgetsTheRhythm) {
  FieldRhythm r = learnt();
  EXPECT_FALSE(r.found({0, 1000}, {1, 1320}, kLpf));
  EXPECT_TRUE(r.found({0, 1000}, {1, 1311}, kLpf));  // a miss, still moved onto due
  const auto third = r.found({0, 1000}, {1, 1320}, kLpf);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, (FieldStart{1, 1320}));
  EXPECT_TRUE(r.relearn);
  EXPECT_EQ(r.confidence(0), 0);
  // An exact fit in between clears the count.
  FieldRhythm s = learnt();
  s.found({0, 1000}, {1, 1320}, kLpf);
  s.found({0, 1000}, {1, 1312}, kLpf);
  EXPECT_FALSE(s.found({0, 1000}, {1, 1320}, kLpf).has_value());
  EXPECT_FALSE(s.relearn);
}

TEST(FieldRhythm, ProgressiveFieldsAreRelearnt) {
  // 312 whole lines, every field the same parity.
  FieldRhythm r;
  r.learn({0, 0}, {0, 312}, kLpf);  // a start with no rhythm: the standard one
  r.forget();
  r.relearn = true;
  r.learn({0, 312}, {0, 624}, kLpf);
  EXPECT_EQ(r.confidence(0), 1);
  r.learn({0, 624}, {0, 936}, kLpf);
  EXPECT_EQ(r.confidence(0), 2);
  EXPECT_EQ(r.after[0].gap, 312);
  EXPECT_EQ(r.after[0].next_parity, 0);
}

TEST(FieldRhythm, OverdueTwoLinesAfterDue) {
  FieldRhythm r = learnt();
  EXPECT_FALSE(r.overdue({0, 1000}, 1313));
  EXPECT_EQ(r.overdue({0, 1000}, 1314), (FieldStart{1, 1312}));
  FieldRhythm none;
  EXPECT_FALSE(none.overdue({0, 1000}, 5000));
}

TEST(SyncNoise, TheBurstIsCancelledOnTheBackPorch) {
  // 20 MS/s with a 2.5 MHz subcarrier: half a period is exactly 4 samples.
  const double rate = 20e6, fsc = 2.5e6;
  std::vector<float> ring(SyncSamples::kSize, 0.0f);
  const double start = 1000;
  for (int i = 0; i < 400; ++i) {
    const double t = double(i);
    float v = 0;
    if (t >= 30 && t < 84) v = (i % 2) ? 0.5f : -0.5f;                 // tip: variance 0.25
    if (t >= 112 && t < 160) v = float(std::sin(2 * M_PI * fsc * t / rate));  // burst
    ring[size_t(start) + size_t(i)] = v;
  }
  SyncNoise noise;
  EXPECT_TRUE(noise.line({ring.data(), 1400}, start, rate, fsc));
  EXPECT_NEAR(noise.values[0], 0.0f, 1e-6);
  // Without cancellation the burst would count as noise.
  EXPECT_FALSE(noise.line({ring.data(), 1100}, start, rate, fsc));  // not all there yet
  EXPECT_EQ(noise.count, 1);
}

TEST(SyncNoise, MedianOfTheLastValues) {
  SyncNoise noise;
  EXPECT_EQ(noise.median(256), 0.0f);
  for (int v = 1; v <= 300; ++v) noise.record(float(v));
  EXPECT_EQ(noise.count, 256);
  EXPECT_EQ(noise.median(3), 299.0f);
  EXPECT_EQ(noise.median(256), 45.0f + 128);
}

// Sync at the low end: 4.7 us pulses at -2.8 MHz on a -1.2 MHz blanking
// level, every 64 us.
std::vector<float> pulses(double rate, double seconds) {
  std::vector<float> x(size_t(rate * seconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = std::fmod(double(i) / rate * 1e6, 64.0);
    x[i] = t < 4.7 ? -2.8f : (t < 10 ? -1.2f : -0.5f);
  }
  return x;
}

TEST(UpsideDown, CollectsOnlyWhenSuspect) {
  const double rate = 20e6;
  const auto x = pulses(rate, 0.1);
  UpsideDown u(rate);
  EXPECT_FALSE(u.feed(x.data(), 512, false, 1));
  EXPECT_EQ(u.fill, 0u);
  EXPECT_FALSE(u.feed(x.data(), 512, true, 1));
  EXPECT_EQ(u.fill, 128u);
  EXPECT_FALSE(u.feed(x.data() + 512, 511, true, 1));
  EXPECT_EQ(u.fill, 256u);  // the 4-sample stride carries over
  EXPECT_EQ(u.carry, 1u);
  EXPECT_FALSE(u.feed(x.data(), 512, false, 1));
  EXPECT_EQ(u.fill, 0u);
}

TEST(UpsideDown, AnInvertedLockIsNoticedThenWaitsHalfASecond) {
  const double rate = 20e6;
  const auto x = pulses(rate, 0.07);
  UpsideDown u(rate);
  std::optional<UpsideDown::Scores> answer;
  size_t at = 0;
  for (; at + 512 <= x.size() && !answer; at += 512) answer = u.feed(x.data() + at, 512, true, -1);
  ASSERT_TRUE(answer.has_value());
  EXPECT_GE(answer->other_way, 0.8f);
  EXPECT_LT(answer->as_acquired, answer->other_way);
  EXPECT_EQ(u.holdoff, uint64_t(rate / 2));
  // Half a second of samples is skipped before it collects again.
  for (int k = 0; k < 19; ++k) u.feed(x.data(), 512, true, -1);
  EXPECT_EQ(u.fill, 0u);
  // The right way up scores no better the other way.
  UpsideDown right(rate);
  answer.reset();
  for (at = 0; at + 512 <= x.size(); at += 512)
    if (auto a = right.feed(x.data() + at, 512, true, 1)) answer = a;
  EXPECT_FALSE(answer.has_value());
}

}  // namespace
}  // namespace zk
