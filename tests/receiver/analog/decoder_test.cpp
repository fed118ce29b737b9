#include "receiver/analog/decoder.h"

#include "receiver/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 20e6;
constexpr float kTip = -2.8f, kBlank = -1.2f;

DecoderOpts plain_opts(bool hold = false) {
  DecoderOpts o;
  o.hold = hold;
  o.channel_filter = false;
  return o;
}

// A decoder on a grid of `line_len` samples, tracking, as after a fold lock
// at the buffer's start.
void put_on_grid(Decoder& d, double line_len, VideoStd const& std = kPal) {
  FoldLock lock;
  lock.std = &std;
  lock.parts = 8;
  lock.line_len = line_len;
  lock.tip = kTip;
  lock.blank = kBlank;
  lock.ok = true;
  d.acquired_by_fold(lock);
  d.line_start = -1;
}

// Sync-path samples given to track() one by one: blanking, with sync pulses
// of `width` samples at the given positions.
struct Tracker {
  Decoder& d;
  uint64_t at = 0;
  void until(uint64_t end, std::vector<uint64_t> const& pulses = {}, uint64_t width = 94) {
    for (; at < end; ++at) {
      bool low = false;
      for (uint64_t p : pulses) low |= at >= p && at < p + width;
      d.track(low ? kTip : kBlank);
    }
  }
};

TEST(Decoder, ZeroSamplesChangeNothing) {
  std::atomic<PictureOpts> picture{0};
  Decoder d(kRate, nullptr, plain_opts(), picture);
  const std::vector<float> block(5000, kBlank);
  d.push_block(block.data(), block.size(), 1.0);
  const Decoder::Stats before = d.stats();
  d.push_block(block.data(), 0, 7.0);
  const Decoder::Stats after = d.stats();
  EXPECT_EQ(d.samples(), 5000u);
  EXPECT_EQ(before.searching, after.searching);
  EXPECT_EQ(before.lines, after.lines);
  EXPECT_STREQ(after.std, "NTSC");
  EXPECT_EQ(after.line_start, -1.0);
  EXPECT_EQ(after.field, -1);
}

TEST(Decoder, MidwayBetweenTheLinePeriodsIsPal) {
  struct Case {
    double line_us;
    VideoStd const* std;
  } const cases[] = {{(63.5556 + 64.0) / 2, &kPal}, {63.7777, &kNtsc}, {63.55, &kNtsc}, {64.2, &kPal}};
  for (auto const& c : cases) EXPECT_EQ(&Decoder::standard_of_line(c.line_us), c.std) << c.line_us;
}

TEST(Decoder, HsyncWidthsAreOpenAtBothEnds) {
  struct Case {
    uint64_t width;  // samples at 20 MS/s: 60 = 3 us, 130 = 6.5 us
    bool hsync;
  } const cases[] = {{60, false}, {61, true}, {129, true}, {130, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.width);
    std::atomic<PictureOpts> picture{0};
    Decoder d(kRate, nullptr, plain_opts(), picture);
    put_on_grid(d, 1280);
    std::vector<uint64_t> pulses;
    for (uint64_t k = 0; k < 10; ++k) pulses.push_back(200 + 1280 * k);
    Tracker{d}.until(13000, pulses, c.width);
    EXPECT_EQ(d.lines_with_hsync > 0, c.hsync);
    EXPECT_EQ(d.line_start >= 0, c.hsync);
  }
}

TEST(Decoder, TheFlywheelClosesALineOnlyPastItsLimit) {
  std::atomic<PictureOpts> picture{0};
  Decoder d(kRate, nullptr, plain_opts(), picture);
  put_on_grid(d, 1280);
  d.line_start = 1000.3;  // limit floor(1000.3 + 1382.4) = 2382
  Tracker t{d};
  t.until(2383);  // samples 0 .. 2382
  EXPECT_EQ(d.lines, 0u);
  t.until(2384);
  EXPECT_EQ(d.lines, 1u);
  EXPECT_EQ(d.missed, 1);
  EXPECT_DOUBLE_EQ(d.line_start, 1000.3 + 1280);
}

TEST(Decoder, OffGridHsyncsRephaseOnTheSixthAfterFourFlywheelLines) {
  struct Case {
    bool clear_missed;  // before the sixth
    uint64_t rephases;
  } const cases[] = {{false, 1}, {true, 0}};
  for (auto const& c : cases) {
    std::atomic<PictureOpts> picture{0};
    Decoder d(kRate, nullptr, plain_opts(), picture);
    put_on_grid(d, 1280);
    Tracker t{d};
    t.until(300, {100});  // the grid: a line starts at 100
    std::vector<uint64_t> off;  // 25 us later in every line from now on
    for (uint64_t k = 1; k <= 6; ++k) off.push_back(100 + 500 + 1280 * k);
    t.until(off[4] + 200, off);
    EXPECT_EQ(d.off_grid_run, 5);
    EXPECT_EQ(d.rephases, 0u);
    EXPECT_GE(d.missed, 4);
    if (c.clear_missed) d.missed = 2;  // the next flywheel line makes it 3
    t.until(off[5] + 200, off);
    EXPECT_EQ(d.rephases, c.rephases) << c.clear_missed;
    if (c.rephases) {
      EXPECT_DOUBLE_EQ(d.line_start, double(off[5]));
    }
  }
}

// A clean sync train through push_block: blanking and picture with 4.7 us
// pulses, `line` samples apart.
std::vector<float> pulse_train(double line, double seconds, float sign = 1) {
  std::vector<float> x(size_t(kRate * seconds));
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = std::fmod(double(i), line);
    const float v = t < 94 ? kTip : (t < 220 ? kBlank : -0.3f);
    x[i] = sign * v;
  }
  return x;
}

// Searching gathers samples for the next acquisition whatever the blocks:
// a train that starts after a stretch of blanking, given in one block and
// in blocks of awkward sizes, acquires at the same sample and tracks the
// same lines.
TEST(Decoder, AcquisitionIsTheSameWhateverTheBlocks) {
  std::vector<float> x(30'001, kBlank);
  const std::vector<float> train = pulse_train(1271, 0.25);
  x.insert(x.end(), train.begin(), train.end());
  std::atomic<PictureOpts> picture{0};
  Decoder whole(kRate, nullptr, plain_opts(), picture);
  whole.push_block(x.data(), x.size(), 1.0);
  const Decoder::Stats want = whole.stats();
  ASSERT_GE(want.acquisitions, 1u);
  ASSERT_GT(want.lines, 100u);
  for (size_t block : {size_t{1}, size_t{7}, size_t{4097}, size_t{400'003}}) {
    SCOPED_TRACE(block);
    Decoder parts(kRate, nullptr, plain_opts(), picture);
    for (size_t at = 0; at < x.size(); at += block) {
      parts.push_block(x.data() + at, std::min(block, x.size() - at), 1.0);
    }
    const Decoder::Stats got = parts.stats();
    EXPECT_EQ(parts.samples(), whole.samples());
    EXPECT_EQ(got.acquisitions, want.acquisitions);
    EXPECT_EQ(got.searching, want.searching);
    EXPECT_EQ(got.lines, want.lines);
    EXPECT_EQ(got.lines_with_hsync, want.lines_with_hsync);
    EXPECT_EQ(got.line_start, want.line_start);
    EXPECT_STREQ(got.std, want.std);
  }
}

TEST(Decoder, FixedPolarityNeverAcquiresTheLowEnd) {
  for (bool fixed : {false, true}) {
    std::atomic<PictureOpts> picture{0};
    DecoderOpts o = plain_opts();
    o.fixed_polarity = fixed;
    Decoder d(kRate, nullptr, o, picture);
    const auto x = pulse_train(1280, 0.1);
    d.push_block(x.data(), x.size(), 0);
    EXPECT_EQ(d.is_searching(), fixed);
    if (!fixed) {
      EXPECT_EQ(d.levels().sign, 1.0f);
    }
  }
}

// Sync pulses at both ends, half a line apart: each sign finds a clean
// train. Every `skip_low`-th low pulse is left out (0: none), which costs
// the low end its score.
std::vector<float> two_way_train(double seconds, int skip_low) {
  std::vector<float> x(size_t(kRate * seconds), 0.0f);
  for (size_t i = 0; i < x.size(); ++i) {
    const size_t line = i / 1280, t = i % 1280;
    const bool skipped = skip_low > 0 && line % size_t(skip_low) == 0;
    if (t < 94 && !skipped) x[i] = -2.8f;
    if (t >= 640 && t < 734) x[i] = 2.8f;
  }
  return x;
}

TEST(Decoder, TheLowEndWinsEqualScores) {
  struct Case {
    int skip_low;
    float sign;
  } const cases[] = {{0, 1.0f}, {10, -1.0f}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.skip_low);
    std::atomic<PictureOpts> picture{0};
    Decoder d(kRate, nullptr, plain_opts(), picture);
    const auto x = two_way_train(0.065, c.skip_low);
    d.push_block(x.data(), size_t(kRate * 0.06) + 1, 0);
    ASSERT_FALSE(d.is_searching());
    EXPECT_EQ(d.levels().sign, c.sign);
    EXPECT_NEAR(d.levels().tip, -2.8, 0.1);
    EXPECT_NEAR(d.levels().blank, 0.0, 0.1);
  }
}

TEST(Decoder, AcquisitionTakesTheHeldPeriodWhenClose) {
  struct Case {
    double period;
    double line_us;  // after acquisition
    bool known;
  } const cases[] = {{1280.2, 1280.2 / 20, true}, {1280.3, 64.0, false}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.period);
    std::atomic<PictureOpts> picture{0};
    DecoderOpts o = plain_opts(true);
    o.standard = 2;
    Decoder d(kRate, nullptr, o, picture);
    d.line_hold().sure(0, 0);
    d.line_hold().sure(2000 * c.period, 2000);
    d.reset();  // a loss keeps the period
    ASSERT_TRUE(d.line_hold().knows_period());
    // Up to the sample that completes the acquisition buffer.
    const auto x = pulse_train(1280, 0.065);
    d.push_block(x.data(), size_t(kRate * 0.06) + 1, 0);
    ASSERT_FALSE(d.is_searching());
    EXPECT_NEAR(d.stats().line_us, c.line_us, 1e-9);
    EXPECT_EQ(d.line_hold().knows_period(), c.known);
  }
}

TEST(Decoder, AFixedStandardStaysAtAcquisition) {
  struct Case {
    uint32_t option;
    char const* name;
  } const cases[] = {{0, "PAL"}, {1, "NTSC"}, {2, "PAL"}};
  for (auto const& c : cases) {
    std::atomic<PictureOpts> picture{0};
    DecoderOpts o = plain_opts();
    o.standard = c.option;
    Decoder d(kRate, nullptr, o, picture);
    const auto x = pulse_train(1280, 0.065);
    d.push_block(x.data(), x.size(), 0);
    ASSERT_FALSE(d.is_searching());
    EXPECT_STREQ(d.stats().std, c.name);
    EXPECT_NEAR(d.stats().line_us, 64.0, 1e-9);  // the scored line all the same
  }
}

TEST(Decoder, ACombSwitchRefiltersTheRestOfTheChunk) {
  std::atomic<PictureOpts> picture{0};
  Decoder d(kRate, nullptr, plain_opts(), picture);
  const auto x = pulse_train(1280, 0.07);
  d.push_block(x.data(), 1'250'000, 0);
  ASSERT_FALSE(d.is_searching());
  picture = kPictureComb;
  // A chunk that holds a line end: from there on the ring holds the comb's
  // samples (the input as it is), before it the notch path's.
  const uint64_t from = d.samples();
  d.push_block(x.data() + from, 1280, 0);
  ASSERT_TRUE(d.comb_in_use);
  SampleRings const& r = d.rings();
  size_t first_raw = 1280;
  while (first_raw > 0 && r.composite[SampleRings::index(int64_t(from + first_raw - 1))] == x[from + first_raw - 1])
    --first_raw;
  EXPECT_GT(first_raw, 0u);
  EXPECT_NE(first_raw % Decoder::kChunk, 0u);
}

std::vector<std::string> g_video_lines;
void keep_video_line(LogLevel, char const* text) { g_video_lines.push_back(text); }

// A decoder falling behind: its line grid jumps over and over (here 25 us
// every 12 lines, so it re-phases some 1300 times a second). The log keeps
// ten of those lines a second and one line on the rest; the count of
// re-phases in the statistics keeps them all.
TEST(DecoderLog, ARephaseStormWritesTenLinesASecondAndOneOnTheRest) {
  g_video_lines.clear();
  set_log_sink(keep_video_line);
  std::atomic<PictureOpts> picture{0};
  Decoder d(kRate, nullptr, plain_opts(), picture);
  constexpr double kLine = 1280;
  constexpr uint64_t kJumpEvery = 12;
  std::vector<float> block(4096);
  const uint64_t total = uint64_t(kRate * 1.3);
  for (uint64_t at = 0; at < total; at += block.size()) {
    for (size_t i = 0; i < block.size(); ++i) {
      const uint64_t n = at + i;
      const uint64_t line = uint64_t(double(n) / kLine);
      const double shift = double(line / kJumpEvery % 2) * 500;  // 25 us, on and off
      const double t = std::fmod(double(n) - shift + 2 * kLine, kLine);
      block[i] = t < 94 ? kTip : (t < 220 ? kBlank : -0.3f);
    }
    d.push_block(block.data(), block.size(), 0);
  }
  set_log_sink(nullptr);

  size_t rephase_lines = 0;
  std::vector<unsigned long long> left_out;
  for (std::string const& line : g_video_lines) {
    if (line.rfind("video: re-phased the line grid by ", 0) == 0) ++rephase_lines;
    unsigned long long n = 0;
    if (std::sscanf(line.c_str(), "video: re-phased the line grid: %llu more such lines left out in that second",
                    &n) == 1) {
      left_out.push_back(n);
    }
  }
  EXPECT_GT(d.rephases, 1000u);
  // Just over a second of signal after the lock: one whole second and the
  // start of the next.
  EXPECT_GE(rephase_lines, 10u);
  EXPECT_LE(rephase_lines, 20u);
  ASSERT_EQ(left_out.size(), 1u);
  EXPECT_GT(left_out[0], 1000u);
  EXPECT_LE(rephase_lines + left_out[0], d.rephases);
}

TEST(DecoderBadInput, HugeAndNonFiniteBlocks) {
  std::atomic<PictureOpts> picture{PictureOpts(0xF8 | kPictureComb)};  // unknown bits set
  Decoder d(kRate, nullptr, DecoderOpts{}, picture);
  EXPECT_TRUE(d.comb_in_use);
  std::vector<float> x(10'000'000);
  uint32_t state = 1;
  for (float& v : x) {
    state = state * 1664525u + 1013904223u;
    v = float(int32_t(state >> 8) % 4000) * 1e-3f - 2.0f;
  }
  d.push_block(x.data(), x.size(), 1.0);
  EXPECT_EQ(d.samples(), x.size());
  const float odd[] = {NAN, INFINITY, -INFINITY, 1e30f, -1e30f, NAN};
  std::vector<float> y;
  for (int k = 0; k < 400000; ++k) y.push_back(odd[k % 6]);
  d.push_block(y.data(), y.size(), NAN);
  const auto train = pulse_train(1280, 0.08);
  d.push_block(train.data(), train.size(), -1);
  d.push_block(y.data(), y.size(), 0);
  EXPECT_FALSE(d.low_latency);
  SUCCEED();
}

// Rows and parts: the sink's calls for a field whose rows are drawn one by one.
struct Parts {
  std::vector<Frame> calls;
  std::function<void(Frame const&)> sink() {
    return [this](Frame const& f) { calls.push_back(f); };
  }
};

TEST(DecoderFields, LowLatencyPartsFollowTheRows) {
  struct Case {
    bool smooth;
    int32_t parity;
    int first_part;  // frame rows of the first part
  } const cases[] = {{true, 1, 65}, {true, 0, 64}, {false, 1, 64}};
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.smooth << " parity " << c.parity);
    std::atomic<PictureOpts> picture{
        PictureOpts(kPictureLowLatency | (c.smooth ? kPictureSmooth : 0))};
    Parts parts;
    DecoderOpts o = plain_opts();
    o.standard = 2;
    Decoder d(kRate, parts.sink(), o, picture);
    d.start_field({c.parity, 100});
    for (int k = 0; k < 200; ++k) d.row_drawn(k);
    ASSERT_FALSE(parts.calls.empty());
    EXPECT_EQ(parts.calls[0].row_from, 0);
    EXPECT_EQ(parts.calls[0].row_to, c.first_part);
    d.start_field({1 - c.parity, 500});  // ends early: flushed whole
    int covered = 0;
    for (Frame const& f : parts.calls) {
      EXPECT_EQ(f.row_from, covered);
      if (&f != &parts.calls.back()) {
        EXPECT_GE(f.row_to - f.row_from, 64);
      }
      covered = f.row_to;
    }
    EXPECT_EQ(covered, 576);
    EXPECT_EQ(d.frames, 1u);
  }
}

TEST(DecoderFields, FramesAreCountedWithoutASink) {
  std::atomic<PictureOpts> picture{0};
  Decoder d(kRate, nullptr, plain_opts(), picture);
  d.start_field({0, 10});  // the first field: nothing to flush
  EXPECT_EQ(d.frames, 0u);
  EXPECT_FALSE(d.field_done[0] || d.field_done[1]);
  d.start_field({1, 272});
  d.start_field({0, 535});
  EXPECT_EQ(d.frames, 2u);
  EXPECT_EQ(d.fields, 3u);
}

TEST(DecoderFields, WovenFramesNeedBothParities) {
  std::atomic<PictureOpts> picture{0};
  Parts parts;
  DecoderOpts o = plain_opts();
  o.per_field = false;
  Decoder d(kRate, parts.sink(), o, picture);
  d.start_field({0, 10});
  d.start_field({0, 272});  // the same parity again
  d.start_field({1, 534});
  EXPECT_TRUE(parts.calls.empty());
  d.start_field({0, 797});
  ASSERT_EQ(parts.calls.size(), 1u);
  EXPECT_EQ(parts.calls[0].row_from, 0);
  EXPECT_EQ(parts.calls[0].row_to, 484);
  EXPECT_EQ(parts.calls[0].t_first, 0.0);
  EXPECT_EQ(parts.calls[0].t_last, 0.0);
}

TEST(DecoderFields, PartsCarryTheirRowTimes) {
  std::atomic<PictureOpts> picture{kPictureLowLatency};
  Parts parts;
  Decoder d(kRate, parts.sink(), plain_opts(), picture);
  const std::vector<float> block(2000, kBlank);
  d.start_field({0, 10});
  for (int k = 0; k < 240; ++k) {
    d.push_block(block.data(), block.size(), 100 + double(d.samples() + block.size()) / kRate);
    d.row_drawn(k);
  }
  d.start_field({1, 272});
  double last = 0;
  for (Frame const& f : parts.calls) {
    EXPECT_GT(f.t_first, 0);
    EXPECT_LE(f.t_first, f.t_last);
    EXPECT_GE(f.t_first, last);
    last = f.t_last;
  }
}

}  // namespace
}  // namespace zk
