/*
 * Exercises the finding and following of a video signal's sync tip and blank levels, in MHz. The
 * histogram tests feed hand-made bins to from_hist; the survey tests run whole buffers of a
 * synthetic sync train, either way up. The later tests follow levels already held: look and
 * measure read one line at a time from the sample rings, while track takes the stream sample by
 * sample. A line must be in the rings, with now moved past it, before look or measure is called,
 * and these tests call acquired() first to give the levels a starting point.
 */
#include "receiver/analog/sync_levels.h"

#include "tests/receiver/analog/signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

namespace zk {
namespace {

using test::kRate;

// Centre of a histogram bin in MHz. Bins are 0.02 wide and bin 0 is centred on -7.99, so bin 200
// is -3.99 and bin 300 is -1.99.
float level_of(int bin) { return float(bin * 0.02 - 7.99); }

// Builds a sparse histogram and overwrites entries with its total. A bin listed twice adds up, so
// the total stays equal to the sum of the bins.
std::vector<uint32_t> hist_of(std::initializer_list<std::pair<int, uint32_t>> bins,
                              uint32_t& entries) {
  std::vector<uint32_t> h(SyncLevels::kBins, 0);
  entries = 0;
  for (auto [bin, count] : bins) {
    h[size_t(bin)] += count;
    entries += count;
  }
  return h;
}

// Each limit is tried from both sides: 400 + 599 = 999 entries fail and 1000 pass; populated bins
// 300 and 319 fail, 300 and 320 pass.
TEST(SyncLevelsFromHist, TooFewEntriesOrTooNarrowGiveNothing) {
  struct Case {
    char const* what;
    std::initializer_list<std::pair<int, uint32_t>> bins;
    bool found;
  };
  const Case cases[] = {
      {"999 entries", {{300, 400}, {380, 599}}, false},
      {"1000 entries", {{300, 400}, {380, 600}}, true},
      {"edges 19 bins apart", {{300, 500}, {319, 500}}, false},
      {"edges 20 bins apart", {{300, 500}, {320, 500}}, true},
      {"one peak only", {{300, 2000}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    uint32_t entries = 0;
    auto h = hist_of(c.bins, entries);
    EXPECT_EQ(SyncLevels::from_hist(h, entries).has_value(), c.found);
  }
}

TEST(SyncLevelsFromHist, BlankSkipsAPeakTooCloseToTheTip) {
  // Spread about 205 bins: the blank must lie more than 24 bins (12 %) above the tip.
  std::vector<uint32_t> h(SyncLevels::kBins, 0);
  uint32_t entries = 0;
  // Triangular bumps, so that each peak has one top bin.
  for (auto [centre, count] : {std::pair{200, 3000}, {215, 1000}, {300, 2000}, {400, 500}}) {
    for (int d = -4; d <= 4; ++d) {
      // The weights 1 to 5 and back sum to 25, so a bump keeps its full count. The tip's shoulder
      // at bin 201 gets 3000 * 4 / 25 = 480, more than the 400 at the top of bin 300; without the
      // minimum distance the shoulder could pass for the blank.
      const uint32_t part = uint32_t(count * (5 - std::abs(d)) / 25);
      h[size_t(centre + d)] += part;
      entries += part;
    }
  }
  auto levels = SyncLevels::from_hist(h, entries);
  ASSERT_TRUE(levels.has_value());
  EXPECT_FLOAT_EQ(levels->tip, level_of(200));
  EXPECT_FLOAT_EQ(levels->blank, level_of(300));
}

TEST(SyncLevelsSurvey, FindsTipAndBlankOfASyncTrainWithEitherSign) {
  test::SyncTrain train;
  train.tip = -2.8f;
  train.blank = -1.2f;
  std::vector<float> buf = train.samples(200000);
  SyncLevels levels(kRate, true);
  auto up = levels.survey(buf, buf.size(), +1);
  ASSERT_TRUE(up.has_value());
  EXPECT_NEAR(up->tip, -2.8, 0.02);
  EXPECT_NEAR(up->blank, -1.2, 0.02);

  // Negated samples read with sign -1 must give the same levels as before: results are always
  // stated with the tip as the low level.
  for (float& x : buf) x = -x;
  auto down = levels.survey(buf, buf.size(), -1);
  ASSERT_TRUE(down.has_value());
  EXPECT_NEAR(down->tip, -2.8, 0.02);
  EXPECT_NEAR(down->blank, -1.2, 0.02);
}

TEST(SyncLevelsSurvey, NonFiniteSamplesAreSkipped) {
  test::SyncTrain train;
  std::vector<float> buf = train.samples(100000);
  for (size_t i = 0; i < buf.size(); i += 3) {
    buf[i] = (i % 2) ? std::numeric_limits<float>::quiet_NaN()
                     : std::numeric_limits<float>::infinity();
  }
  SyncLevels levels(kRate, true);
  // The count is 100 more than the buffer holds, so this also covers a count beyond the end. The
  // result is not checked, since a third of the samples are unusable.
  EXPECT_NO_FATAL_FAILURE(levels.survey(buf, buf.size() + 100, 1));
}

// Both ways up in one pass give what the two surveys give, for a train
// either way up, samples out of range or not numbers, and counts that are
// not a multiple of four.
TEST(SyncLevelsSurvey, BothWaysUpInOnePassMatchTheTwoSurveys) {
  test::SyncTrain train;
  std::vector<float> buf = train.samples(40000);
  for (size_t i = 0; i < buf.size(); i += 97) buf[i] = 9.0f;
  buf[4 * 1234] = std::numeric_limits<float>::quiet_NaN();
  std::vector<float> flipped = buf;
  for (float& x : flipped) x = -x;
  const SyncLevels levels(kRate, true);
  int found = 0;
  for (auto const* b : {&buf, &flipped}) {
    for (size_t n : {size_t(40000), size_t(39999), size_t(4001), size_t(100)}) {
      SCOPED_TRACE(testing::Message() << (b == &buf) << " " << n);
      const auto [up, down] = levels.survey_both(*b, n);
      // The comparison is exact, not within a tolerance: both routes must end in the same bins.
      for (auto [got, want] : {std::pair{up, levels.survey(*b, n, +1)}, std::pair{down, levels.survey(*b, n, -1)}}) {
        ASSERT_EQ(got.has_value(), want.has_value());
        if (!want) continue;
        ++found;
        EXPECT_EQ(got->tip, want->tip);
        EXPECT_EQ(got->blank, want->blank);
      }
    }
  }
  // Two empty results also count as a match, so this makes sure that some of the 16 comparisons
  // had real levels to compare.
  EXPECT_GE(found, 4);
}

// Held levels tip -2.8, blank -1.2 (span 1.6); the jumped lines sit 0.8 MHz higher.
class LevelJump : public ::testing::Test {
 protected:
  static constexpr float kTip = -2.8f, kBlank = -1.2f, kJump = 0.8f;
  SyncLevels levels{kRate, true};
  SampleRings rings;
  int64_t start = 1000;

  void SetUp() override {
    levels.acquired(1, kTip, kBlank);
    levels.set(kTip, kBlank);
  }
  // Writes the next line, shifted as a whole, and looks at it. The step of 1271 samples is about
  // one line period (63.5556 us at 20 MS/s), and it comes before the write so that no two calls
  // share a start.
  SyncLevels::Look line(float shift) {
    start += 1271;
    test::write_sync_line(rings, start, kTip + shift, kBlank + shift);
    return levels.look(rings, double(start));
  }
};

// Levels are reported from the first sighting but adopted only at the third in a row. The ordinary
// line must restart the count; if it did not, the next shifted line would be the third and would
// move them.
TEST_F(LevelJump, TwoSightingsThenAnOrdinaryLineLeaveTheLevels) {
  EXPECT_TRUE(line(kJump).levels.has_value());
  EXPECT_TRUE(line(kJump).levels.has_value());
  EXPECT_FALSE(line(0).levels.has_value());
  EXPECT_FALSE(line(kJump).moved);
  EXPECT_FALSE(line(kJump).moved);
  EXPECT_FLOAT_EQ(levels.tip, kTip);
  EXPECT_FLOAT_EQ(levels.blank, kBlank);
  EXPECT_EQ(levels.jumps, 0u);
}

TEST_F(LevelJump, ThirdSightingMovesTheLevelsAndSpeedsUpTheNext128Measurements) {
  line(kJump);
  line(kJump);
  const SyncLevels::Look third = line(kJump);
  ASSERT_TRUE(third.moved);
  EXPECT_EQ(levels.jumps, 1u);
  EXPECT_NEAR(levels.tip, kTip + kJump, 1e-4);
  EXPECT_NEAR(levels.blank, kBlank + kJump, 1e-4);
  EXPECT_EQ(levels.fast_lines, 128);

  // Lines alternately 0.04 MHz above and below: the levels do not slide, so
  // only the jump's fast lines change the gain.
  for (int k = 1; k <= 130; ++k) {
    const float off = (k % 2) ? 0.04f : -0.04f;
    start += 1271;
    const float target = levels.tip + off;
    test::write_sync_line(rings, start, target, levels.blank + off);
    const float before = levels.tip;
    levels.measure(rings, double(start));
    const float gain = (levels.tip - before) / (target - before);
    SCOPED_TRACE(k);
    EXPECT_NEAR(gain, k <= 128 ? 0.25f : 1.0f / 64, 1e-3);
  }
}

// Five lines in a row sit 0.8 MHz above the held levels, more than the three that move them when
// watching is on.
TEST(SyncLevelsLook, WithWatchOffNeverGivesLevels) {
  SyncLevels levels(kRate, false);
  levels.acquired(1, -2.8f, -1.2f);
  levels.set(-2.8f, -1.2f);
  SampleRings rings;
  for (int k = 1; k <= 5; ++k) {
    test::write_sync_line(rings, 1271 * k, -2.0f, -0.4f);
    const auto look = levels.look(rings, 1271.0 * k);
    EXPECT_FALSE(look.levels.has_value());
    EXPECT_FALSE(look.moved);
  }
  EXPECT_FLOAT_EQ(levels.tip, -2.8f);
}

TEST(SyncLevelsMeasure, UnusableWindowsChangeNothing) {
  SyncLevels levels(kRate, true);
  levels.acquired(1, -2.8f, -1.2f);
  SampleRings rings;
  test::write_sync_line(rings, 20000, -2.0f, -0.4f);
  // The only line written is 0.8 MHz above the held levels, so a window wrongly accepted on it
  // would show up as a changed tip.
  struct Case {
    char const* what;
    double start;
  } const cases[] = {
      {"window reaches now", double(rings.now - 100)},
      {"window older than 8191 samples", double(rings.now - 9000)},
      {"not a number", std::numeric_limits<double>::quiet_NaN()},
      {"infinite", std::numeric_limits<double>::infinity()},
      {"before the stream", -5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    levels.measure(rings, c.start);
    EXPECT_EQ(levels.updates, 0u);
    EXPECT_FLOAT_EQ(levels.tip, -2.8f);
  }
}

// The line lies 0.2 MHz above the acquired levels, so a tenth of the way takes the tip to -2.78,
// the blank to -1.18 and the slice, midway between them, to -1.98.
TEST(SyncLevelsMeasure, UnsettledLevelsUseGainOneTenth) {
  SyncLevels levels(kRate, true);
  levels.acquired(1, -2.8f, -1.2f);
  SampleRings rings;
  test::write_sync_line(rings, 5000, -2.6f, -1.0f);
  levels.measure(rings, 5000);
  EXPECT_NEAR(levels.tip, -2.8f + 0.1f * 0.2f, 1e-5);
  EXPECT_NEAR(levels.blank, -1.2f + 0.1f * 0.2f, 1e-5);
  EXPECT_NEAR(levels.slice, (levels.tip + levels.blank) / 2, 1e-6);
  EXPECT_EQ(levels.updates, 1u);
}

TEST(SyncLevelsTrack, HistogramsPullTheLevelsAFifthOfTheWay) {
  test::SyncTrain train;
  train.tip = -2.0f;
  train.blank = -0.4f;
  SyncLevels levels(kRate, true);  // starts at tip -1, blank 0
  // rate x 0.005 entries, one every 8th sample.
  const size_t n = size_t(kRate * 0.005) * 8;
  // Exactly one histogram's worth: 100000 entries from 800000 samples. The last one triggers a
  // single pull, to tip -1.2 and blank -0.08, and empties the histogram, hence entries is 0 below.
  for (size_t i = 0; i < n; ++i) levels.track(train.at(double(i)));
  EXPECT_NEAR(levels.tip, 0.8f * -1.0f + 0.2f * -2.0f, 0.01);
  EXPECT_NEAR(levels.blank, 0.2f * -0.4f, 0.01);
  EXPECT_EQ(levels.entries, 0u);
}

}  // namespace
}  // namespace zk
