#include "receiver/analog/line_hold.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 8e6;
constexpr double kLine = 512;  // 64 us

TEST(LineHold, ThePeriodNeedsABaselineOf2000Lines) {
  struct Case {
    uint64_t lines;
    bool known;
  } const cases[] = {{1999, false}, {2000, true}, {40000, true}};
  for (auto const& c : cases) {
    LineHold h(kRate, 5);
    h.sure(1000, 100);
    h.sure(1000 + double(c.lines) * 512.25, 100 + c.lines);
    EXPECT_EQ(h.knows_period(), c.known) << c.lines;
    if (c.known) {
      EXPECT_DOUBLE_EQ(h.period, 512.25);
    }
  }
}

TEST(LineHold, ThePeriodSurvivesARestartNotAStandardChange) {
  LineHold h(kRate, 5);
  h.sure(0, 0);
  h.sure(2000 * kLine, 2000);
  h.restart();
  EXPECT_TRUE(h.knows_period());
  h.set_std(kLine);
  EXPECT_FALSE(h.knows_period());
}

LineHold::Line plain_line(int64_t index, float snr32) {
  LineHold::Line l;
  l.start = 10000 + double(index) * kLine;
  l.next = l.start + kLine;
  l.line_index = index;
  l.lines = uint64_t(index);
  l.line_len = kLine;
  l.tip = 0;
  l.blank = 1;
  l.snr32 = snr32;
  return l;
}

TEST(LineHold, LettingGoOfTheHold) {
  struct Case {
    double limit_s;
    float snr32;
    int32_t unconfirmed;
    bool still_holding;
  } const cases[] = {
      {0, 1.0f, 500, false},  // no limit: 60 of 64 good is enough
      {5, 1.0f, 0, true},     // a poor SNR keeps it held
      {5, 0.0f, 0, false},    // no SNR measured
      {5, 5.0f, 128, true},   // long unconfirmed
      {5, 5.0f, 127, false},
  };
  std::vector<float> ring(SyncSamples::kSize, 1.0f);
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.limit_s << " " << c.snr32 << " " << c.unconfirmed);
    LineHold h(kRate, c.limit_s);
    h.acquired();
    h.unconfirmed = c.unconfirmed;
    h.hsync_marks = (uint64_t(1) << 60) - 1;
    h.line({ring.data(), 0}, plain_line(500, c.snr32));
    EXPECT_EQ(h.holding, c.still_holding);
  }
}

TEST(LineHold, EnteringTheHoldPutsTheGridBackOnlyNearAnAnchor) {
  struct Case {
    int64_t line;  // the closing line; the anchor is for line 100
    bool put_back;
  } const cases[] = {{355, true}, {356, false}, {120, true}};
  std::vector<float> ring(SyncSamples::kSize, 1.0f);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.line);
    LineHold h(kRate, 5);
    h.sure(0, 0);
    h.sure(3000 * 512.5, 3000);  // period 512.5
    h.sure(777.0, 100);
    LineHold::Line l = plain_line(c.line, 0);
    l.lines = 1000;
    h.hsync_marks = 0;
    h.grace_marks = 0;
    const LineHold::Verdict v = h.line({ring.data(), 0}, l);
    EXPECT_TRUE(h.holding);
    EXPECT_EQ(h.holds, 1u);
    EXPECT_DOUBLE_EQ(v.line_len, 512.5);
    const double expected = c.put_back ? 777.0 + double(c.line + 1 - 100) * 512.5 : l.next;
    EXPECT_DOUBLE_EQ(v.next, expected);
  }
}

TEST(LineHold, FractionalShiftsMoveTheSyncFold) {
  LineHold h(kRate, 5);
  auto& bins = h.sync_fold.sums;
  for (size_t i = 0; i < bins.size(); ++i) bins[i] = float(i);
  h.sync_fill = 20;
  h.fold_moved(0.6);
  EXPECT_EQ(bins[0], 0.0f);
  h.fold_moved(0.4);  // one whole sample in all
  EXPECT_EQ(bins[0], 1.0f);
  EXPECT_EQ(bins[bins.size() - 1], float(bins.size() - 1));  // the end repeats
  EXPECT_EQ(bins[bins.size() - 2], float(bins.size() - 1));
  h.fold_moved(-2.0);
  EXPECT_EQ(bins[0], 1.0f);
  EXPECT_EQ(bins[2], 1.0f);
  EXPECT_EQ(bins[3], 2.0f);
  EXPECT_EQ(h.sync_fill, 20);
  h.fold_moved(double(bins.size()));
  EXPECT_EQ(h.sync_fill, 0);
}

// Held lines whose sync pulse lies `offset_us(line)` after the grid, so the
// sync fold never confirms the grid and the line fold shows the pulse.
struct HeldRun {
  std::vector<float> ring = std::vector<float>(SyncSamples::kSize, 1.0f);
  LineHold hold{kRate, 5};
  int64_t jumped_at = -1;
  double jump = 0;

  template <typename Offset>
  void run(int64_t lines, Offset offset_us) {
    hold.set_std(kLine);
    hold.acquired();
    for (int64_t k = 0; k < lines && jumped_at < 0; ++k) {
      LineHold::Line l = plain_line(k, 0);
      const double pulse = l.start + offset_us(k) * 8;
      for (double s = l.start; s < l.next + 64; s += 1) {
        const double t = s - pulse;
        const double u = t < 0 ? t + kLine : t;  // the pulse of every line
        ring[uint64_t(s) & (SyncSamples::kSize - 1)] = u < 4.7 * 8 ? 0.0f : (u < 10 * 8 ? 1.0f : 1.3f);
      }
      const LineHold::Verdict v = hold.line({ring.data(), uint64_t(l.next) + 64}, l);
      if (v.jumped) {
        jumped_at = k;
        jump = (v.next - l.next) / 8;
      }
    }
  }
};

TEST(LineHold, TheLineFoldRephasesOnlyAPersistentOffset) {
  HeldRun steady;
  steady.run(400, [](int64_t) { return 20.0; });
  // First seen at the 128th held line without confirmation, again 16 and
  // 32 lines later: the third sighting re-phases.
  EXPECT_EQ(steady.jumped_at, 159);
  EXPECT_NEAR(steady.jump, 20.0, 0.6);

  // A pulse that wanders 1 us every 16 lines never shows the same offset twice.
  HeldRun moving;
  moving.run(400, [](int64_t k) { return 20.0 + double(k) / 16; });
  EXPECT_EQ(moving.jumped_at, -1);

  HeldRun small;
  small.run(400, [](int64_t) { return 4.0; });
  EXPECT_EQ(small.jumped_at, -1);
}

}  // namespace
}  // namespace zk
