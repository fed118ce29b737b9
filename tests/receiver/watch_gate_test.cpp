// The frame gate: which pictures reach the sink around gaps in the stream.

#include "receiver/frame_gate.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace zk {
namespace {

constexpr int kHeight = 576;

Frame part(int from, int to) {
  Frame f;
  f.width = 720;
  f.height = kHeight;
  f.row_from = from;
  f.row_to = to;
  return f;
}

Frame whole() { return part(0, kHeight); }

struct GapCase {
  char const* name;
  bool conceal;
  std::vector<int64_t> gaps_ms;  // all before the pictures
  uint64_t hidden;               // of the pictures that follow
};

class GateGapTest : public ::testing::TestWithParam<GapCase> {};

// A run of complete pictures after the gaps: how many never reach the sink.
TEST_P(GateGapTest, HidesTheCompletePicturesThatFollowTheGaps) {
  GapCase const& c = GetParam();
  uint64_t shown = 0;
  FrameGate gate([&](Frame const&) { ++shown; });
  gate.conceal.store(c.conceal);
  for (int64_t t : c.gaps_ms) gate.gap(t);
  FrameGate::Sink sink = gate.sink();
  for (int i = 0; i < 10; ++i) sink(whole());
  EXPECT_EQ(gate.hidden.load(), c.hidden);
  EXPECT_EQ(shown, 10 - c.hidden);
  EXPECT_EQ(gate.hide.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, GateGapTest,
                         ::testing::Values(GapCase{"OneGap", true, {1000}, 2},
                                           GapCase{"TwoGaps300msApart", true, {1000, 1300}, 2},
                                           GapCase{"TwoGaps499msApart", true, {1000, 1499}, 2},
                                           // Both count, but the second only restarts the count of two.
                                           GapCase{"TwoGaps500msApart", true, {1000, 1500}, 2},
                                           GapCase{"ConcealOff", false, {1000, 2000}, 0},
                                           // The first gap counts whatever the clock reads.
                                           GapCase{"FirstGapAtZero", true, {0}, 2},
                                           GapCase{"FirstGapAtTheClocksLowEnd",
                                                   true,
                                                   {std::numeric_limits<int64_t>::min() / 2},
                                                   2}),
                         [](auto const& info) { return info.param.name; });

// Pictures between the gaps: a second gap 600 ms later hides two more.
TEST(GateTest, GapsFarApartHideUpToFourPicturesInAll) {
  uint64_t shown = 0;
  FrameGate gate([&](Frame const&) { ++shown; });
  gate.gap(1000);
  gate.frame(whole());
  gate.gap(1600);
  for (int i = 0; i < 5; ++i) gate.frame(whole());
  EXPECT_EQ(gate.hidden.load(), 3u);  // one before the second gap, two after
  EXPECT_EQ(shown, 3u);

  FrameGate apart([&](Frame const&) {});
  apart.gap(1000);
  apart.frame(whole());
  apart.frame(whole());
  apart.gap(1600);
  for (int i = 0; i < 5; ++i) apart.frame(whole());
  EXPECT_EQ(apart.hidden.load(), 4u);

  // Inside 500 ms of a counted gap, a later one does not refill the count.
  FrameGate near([&](Frame const&) {});
  near.gap(1000);
  near.frame(whole());
  near.gap(1300);
  for (int i = 0; i < 5; ++i) near.frame(whole());
  EXPECT_EQ(near.hidden.load(), 2u);
}

TEST(GateTest, APartialPictureIsDroppedWithoutUsingUpTheCount) {
  std::vector<int> shown_to;
  FrameGate gate([&](Frame const& f) { shown_to.push_back(f.row_to); });
  gate.gap(5000);
  gate.frame(whole());
  ASSERT_EQ(gate.hide.load(), 1);

  gate.frame(part(0, 64));
  EXPECT_EQ(gate.hide.load(), 1);
  EXPECT_EQ(gate.hidden.load(), 1u);
  EXPECT_TRUE(shown_to.empty());

  gate.frame(part(64, kHeight));  // completes a picture: hidden
  EXPECT_EQ(gate.hide.load(), 0);
  EXPECT_EQ(gate.hidden.load(), 2u);
  gate.frame(part(0, 64));
  gate.frame(whole());
  EXPECT_EQ(shown_to, (std::vector<int>{64, kHeight}));
}

TEST(GateTest, ResetClearsTheCountsButKeepsTheGapSpacing) {
  FrameGate gate([](Frame const&) {});
  gate.gap(1000);
  gate.frame(whole());
  gate.reset();
  EXPECT_EQ(gate.hide.load(), 0);
  EXPECT_EQ(gate.hidden.load(), 0u);
  uint64_t shown = 0;
  gate.out = [&](Frame const&) { ++shown; };
  gate.frame(whole());
  EXPECT_EQ(shown, 1u);
}

TEST(GateTest, WithoutASinkPicturesStillPassQuietly) {
  FrameGate gate{FrameGate::Sink{}};
  gate.frame(whole());
  gate.gap(0);
  gate.frame(whole());
  EXPECT_EQ(gate.hidden.load(), 1u);
}

}  // namespace
}  // namespace zk
