/*
 * Checks a receive filter in two steps: steer() turns sync measurements into a requested width and
 * centre, and retune() makes that request the applied shape whose taps run() works with. The
 * request is held packed in `shape`, so some tests store one there directly instead of steering
 * towards it. The steering tests look at the request alone and need no retune(), while the
 * convolution test must call it before run(). Both run() tests feed consecutive blocks, because
 * the output has to continue across calls.
 */
#include "receiver/analog/channel_filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 20e6;

// A measured block whose sync depth (and so deviation) is `depth` MHz, with
// the video's centre `centre` MHz off the channel.
ChannelFilter::Sync measured(float depth, float centre = 0, float snr = 100) {
  ChannelFilter::Sync s;
  s.snr = snr;
  // centre = tip + 1.75 depth
  s.tip_mhz = centre - 1.75f * depth;
  s.blank_mhz = s.tip_mhz + depth;
  s.depth_mhz = depth;
  s.sign = 1;
  return s;
}

TEST(ChannelFilterSteer, WidthIsSixTimesTheDeviationWithinSevenToThirteen) {
  struct Case {
    float deviation;
    // 1.6 gives 9.6, which becomes 10; 2.5 gives 15, held to 13; 1.1 gives 6.6, raised to 7. The
    // 0.9 row is expected at 13, not at the lower limit.
    float width;
  } const cases[] = {{1.6f, 10}, {0.9f, 13}, {2.5f, 13}, {1.1f, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.deviation);
    ChannelFilter f(kRate, true);
    f.steer(measured(c.deviation), 0.01);
    EXPECT_EQ(f.requested_shape().width_mhz, c.width);
  }
}

TEST(ChannelFilterSteer, WidthChangesOfLessThanTwoAreIgnored) {
  ChannelFilter f(kRate, true);
  f.steer(measured(1.6f), 0.01);
  ASSERT_EQ(f.requested_shape().width_mhz, 10);
  f.steer(measured(11.0f / 6), 0.01);  // wants 11
  EXPECT_EQ(f.requested_shape().width_mhz, 10);
  // A difference of exactly 2 already counts as a change, and it is taken from the held 10, not
  // from the ignored 11.
  f.steer(measured(2.0f), 0.01);  // wants 12
  EXPECT_EQ(f.requested_shape().width_mhz, 12);
}

TEST(ChannelFilterSteer, CentreMovesOnlyWhenMoreThanHalfAMegahertzOff) {
  struct Case {
    float centre_before;
    float centre_after;
  } const cases[] = {{0.0f, 0.5f}, {0.25f, 0.25f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.centre_before);
    ChannelFilter f(kRate, true);
    f.shape.store(ChannelFilter::pack({10, c.centre_before}));
    f.steer(measured(1.6f, 0.62f), 0.01);  // first update: smoothed = target
    EXPECT_EQ(f.requested_shape().centre_mhz, c.centre_after);
    EXPECT_EQ(f.requested_shape().width_mhz, 10);
  }
}

TEST(ChannelFilterSteer, OneSecondOfSearchingWithoutSnrTurnsTheFilterOff) {
  ChannelFilter f(kRate, true);
  f.steer(measured(1.6f, 0.62f), 0.01);
  ASSERT_GT(f.requested_shape().width_mhz, 0);
  ChannelFilter::Sync searching;
  searching.searching = true;
  // Nine blocks make 0.9 s, just short of the limit; the tenth completes the second.
  for (int k = 0; k < 9; ++k) f.steer(searching, 0.1);
  EXPECT_GT(f.requested_shape().width_mhz, 0);
  f.steer(searching, 0.1);
  EXPECT_EQ(f.requested_shape().width_mhz, 0);
  EXPECT_EQ(f.requested_shape().centre_mhz, 0.5f);  // the centre is kept
  EXPECT_FALSE(f.active);
  EXPECT_EQ(f.updates, 0u);
}

TEST(ChannelFilterSteer, AlwaysSwitchesOnAtTheFirstMeasuredBlock) {
  struct Case {
    bool always;
    float snr;
    // With `always` the SNR does not matter; without it, only the poor SNR of 5 switches the
    // filter on.
    bool on;
  } const cases[] = {{true, 100, true}, {false, 100, false}, {false, 5, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.always << " " << c.snr);
    ChannelFilter f(kRate, c.always);
    // A poor SNR needs the fast share above one half: blocks of 0.1 s.
    f.steer(measured(1.6f, 0, c.snr), 0.1);
    EXPECT_EQ(f.requested_shape().width_mhz > 0, c.on);
  }
}

TEST(ChannelFilterRetune, UnchangedShapeReturnsFalseAndCountsNothing) {
  ChannelFilter f(kRate, true);
  EXPECT_FALSE(f.retune());
  EXPECT_EQ(f.changes.load(), 0u);
  f.shape.store(ChannelFilter::pack({10, 0.5f}));
  EXPECT_TRUE(f.retune());
  EXPECT_EQ(f.changes.load(), 1u);
  EXPECT_FALSE(f.retune());
  EXPECT_EQ(f.changes.load(), 1u);
  EXPECT_EQ(f.applied_shape().width_mhz, 10);
  EXPECT_EQ(f.applied_shape().centre_mhz, 0.5f);
  // Off: the applied centre goes back to the channel.
  f.shape.store(ChannelFilter::pack({0, 0.5f}));
  EXPECT_TRUE(f.retune());
  EXPECT_EQ(f.applied_shape().centre_mhz, 0.0f);
}

TEST(ChannelFilterTaps, UnitSumAndSymmetric) {
  for (float width : {7.0f, 10.0f, 13.0f}) {
    SCOPED_TRACE(width);
    float h[ChannelFilter::kTaps];
    ChannelFilter::taps(width, kRate, h);
    // The 0.0 start value makes the sum run in double, so float rounding does not eat into the
    // 1e-6 tolerance.
    EXPECT_NEAR(std::accumulate(h, h + ChannelFilter::kTaps, 0.0), 1.0, 1e-6);
    for (int k = 0; k < ChannelFilter::kTaps; ++k) EXPECT_EQ(h[k], h[ChannelFilter::kTaps - 1 - k]);
  }
}

TEST(ChannelFilterRun, OffDelaysByExactlyElevenSamples) {
  ChannelFilter f(kRate, false);
  std::vector<float> in, out;
  // Counting from 1 keeps real samples distinct from the zeros expected at the start.
  int counter = 1;
  // The first block is shorter than the delay, so its samples come out only in the next call.
  for (int n : {5, 40, 17, 64}) {
    // New samples go behind kHistory leading slots. These are zero in every fresh buffer, so the
    // earlier samples must come from what the filter itself kept.
    std::vector<float> i(size_t(ChannelFilter::kHistory + n)), q(i.size());
    for (int k = 0; k < n; ++k) {
      i[size_t(ChannelFilter::kHistory + k)] = float(counter);
      q[size_t(ChannelFilter::kHistory + k)] = float(-counter);
      in.push_back(float(counter++));
    }
    auto [ri, rq] = f.run(i.data(), q.data(), n);
    for (int k = 0; k < n; ++k) {
      out.push_back(ri[k]);
      EXPECT_EQ(rq[k], -ri[k]);
    }
  }
  for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(out[k], k < 11 ? 0.0f : in[k - 11]);
}

TEST(ChannelFilterRun, OnMatchesADirectConvolution) {
  ChannelFilter f(kRate, true);
  f.shape.store(ChannelFilter::pack({8, 0}));
  ASSERT_TRUE(f.retune());
  std::vector<float> in;
  for (int k = 0; k < 300; ++k) in.push_back(std::sin(0.3f * k) + 0.1f * float(k % 7));
  std::vector<float> out;
  for (size_t at = 0; at < in.size(); at += 100) {
    std::vector<float> i(ChannelFilter::kHistory + 100), q(i.size(), 0.0f);
    std::copy(in.begin() + long(at), in.begin() + long(at) + 100, i.begin() + ChannelFilter::kHistory);
    auto [ri, rq] = f.run(i.data(), q.data(), 100);
    out.insert(out.end(), ri, ri + 100);
  }
  // The reference runs over the whole input as one piece, so a break at samples 100 or 200 would
  // show. Terms before the first sample are left out, which matches a history of zeros.
  for (size_t k = 0; k < in.size(); ++k) {
    double ref = 0;
    for (int t = 0; t < ChannelFilter::kTaps; ++t) {
      const long j = long(k) - ChannelFilter::kHistory + t;
      if (j >= 0) ref += double(f.tap[t]) * in[size_t(j)];
    }
    EXPECT_NEAR(out[k], ref, 1e-5);
  }
}

}  // namespace
}  // namespace zk
