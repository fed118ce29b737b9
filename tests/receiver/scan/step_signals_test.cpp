/*
 * Feeds hand-built level rows, flat at 0 dB with one raised run of bins, to the step signal finder
 * and the carrier measure, and checks what they report. A run wholly inside the half span may
 * become a hump, and one crossing a single span edge a cut. Frequencies are offsets from the
 * step's centre, so the expected values come from bin arithmetic at 40 MS/s.
 */
#include "receiver/scan/step_signals.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 40e6;
constexpr double kBin = kRate / 1024;  // 39,062.5 Hz
// 16.5 MHz is 422.4 bins, so bins 90 to 934 have their offsets inside the span.
constexpr double kHalfSpan = 16.5e6;

// Lower edge of bin k, with bin 512 at 0 Hz. A run's exclusive end is therefore the offset of its
// last bin plus one.
double offset_of(int k) { return (k - 512) * kBin; }

// 1024 levels at 0 dB with bins [from, to] raised to `level`.
std::vector<float> block(int from, int to, float level = 20.0f) {
  std::vector<float> v(1024, 0.0f);
  for (int k = from; k <= to; ++k) v[static_cast<size_t>(k)] = level;
  return v;
}

TEST(FindStepSignals, HumpWidthLimits) {
  struct Case {
    int bins;
    bool hump;
  };
  // 90 bins are 3.516 MHz and 89 are 3.477; 614 are 23.98 MHz and 615 are 24.02. In the 614 case
  // more than half the row is raised and still found, so the floor cannot be the median.
  for (auto c : {Case{90, true}, Case{89, false}, Case{614, true}, Case{615, false}}) {
    SCOPED_TRACE(c.bins);
    const int from = 100;
    const auto found = find_step_signals(block(from, from + c.bins - 1), kRate, kHalfSpan);
    EXPECT_TRUE(found.cuts.empty());
    ASSERT_EQ(found.humps.size(), c.hump ? 1u : 0u);
    if (c.hump) {
      EXPECT_DOUBLE_EQ(found.humps[0].width, c.bins * kBin);
      EXPECT_FLOAT_EQ(found.humps[0].level, 20.0f);
      EXPECT_FLOAT_EQ(found.humps[0].peak, 20.0f);
    }
  }
}

TEST(FindStepSignals, ThresholdIsSixDbOverTheFloorExclusive) {
  // 200 bins are 7.8 MHz, well within the width limits, so the level alone decides here.
  EXPECT_TRUE(find_step_signals(block(300, 499, 6.0f), kRate, kHalfSpan).humps.empty());
  EXPECT_EQ(find_step_signals(block(300, 499, 6.01f), kRate, kHalfSpan).humps.size(), 1u);
}

TEST(FindStepSignals, SignalsCutByTheSpanEdges) {
  struct Case {
    int from, to;
    bool cut;
    double lo, hi;
    bool high_edge;
  };
  // The cut end takes the span edge itself, the free end a bin edge: bin 200 ends at (201 - 512) *
  // 39062.5 = -12.1484375 MHz.
  const Case cases[] = {
      {60, 200, true, -16.5e6, -12.1484375e6, false},  // reaches the lower edge
      {800, 1023, true, offset_of(800), 16.5e6, true},  // the upper edge
      {0, 150, false, 0, 0, false},                     // clipped part only 2.4 MHz
      {0, 1023, false, 0, 0, false},                    // both edges: nothing
      {80, 950, false, 0, 0, false},                    // both edges inside the band
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.from << ".." << c.to);
    const auto found = find_step_signals(block(c.from, c.to), kRate, kHalfSpan);
    EXPECT_TRUE(found.humps.empty());
    ASSERT_EQ(found.cuts.size(), c.cut ? 1u : 0u);
    if (c.cut) {
      EXPECT_DOUBLE_EQ(found.cuts[0].lo, c.lo);
      EXPECT_DOUBLE_EQ(found.cuts[0].hi, c.hi);
      EXPECT_EQ(found.cuts[0].high_edge, c.high_edge);
      EXPECT_FLOAT_EQ(found.cuts[0].level, 20.0f);
    }
  }
}

TEST(FindStepSignals, CentroidFollowsThePower) {
  // Bins 400..599: symmetric about 499.5, then the upper half 10 dB higher.
  auto even = block(400, 599);
  const auto a = find_step_signals(even, kRate, kHalfSpan);
  ASSERT_EQ(a.humps.size(), 1u);
  EXPECT_NEAR(a.humps[0].centre, (offset_of(400) + offset_of(599)) / 2, 1.0);

  auto tilted = even;
  for (int k = 500; k < 600; ++k) tilted[static_cast<size_t>(k)] = 30.0f;
  const auto b = find_step_signals(tilted, kRate, kHalfSpan);
  ASSERT_EQ(b.humps.size(), 1u);
  // Weighted by linear power, the 10 dB step moves the centre about 41 bins, or 1.6 MHz. Weighting
  // by the dB values would move it only 10 bins, or 0.4 MHz, and fail.
  EXPECT_GT(b.humps[0].centre, a.humps[0].centre + 1e6);
  EXPECT_FLOAT_EQ(b.humps[0].peak, 30.0f);
}

TEST(FindStepSignals, FlatShortAndBadInputsFindNothing) {
  for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u, 1024u}) {
    SCOPED_TRACE(n);
    const std::vector<float> flat(n, -40.0f);
    const auto found = find_step_signals(flat, kRate, kHalfSpan);
    EXPECT_TRUE(found.humps.empty());
    EXPECT_TRUE(found.cuts.empty());
    EXPECT_TRUE(find_humps(flat, kRate, kHalfSpan).empty());
    EXPECT_EQ(carrier_snr(flat, kRate, 8e6, 0, 16.5e6), 0.0f);
  }
  for (double rate : {0.0, -40e6, double(NAN), double(INFINITY)}) {
    // At 40 MS/s this run would be a valid hump 7.9 MHz wide, so the empty result is due to the
    // rate.
    const auto found = find_step_signals(block(100, 300), rate, kHalfSpan);
    EXPECT_TRUE(found.humps.empty() && found.cuts.empty()) << rate;
    EXPECT_EQ(carrier_snr(block(100, 300), rate, 8e6, 0, 0), 0.0f) << rate;
  }
}

TEST(CarrierSnr, WindowAndLimit) {
  // A 20 dB carrier around +7.3 MHz.
  const auto v = block(700, 720);
  struct Case {
    double window, centre, limit;
    float snr;
  };
  for (auto c : {Case{8e6, 7.5e6, 16.5e6, 20.0f},  // carrier inside window and limit
                 Case{8e6, 7.5e6, 5e6, 0.0f},      // the limit cuts it away: flat remainder
                 Case{8e6, 7.5e6, 0.0, 20.0f},     // no limit: the window alone decides
                 Case{1e6, 100e6, 0.0, 0.0f}}) {   // window holds no bin
    SCOPED_TRACE(testing::Message() << c.window << " " << c.centre << " " << c.limit);
    EXPECT_FLOAT_EQ(carrier_snr(v, kRate, c.window, c.centre, c.limit), c.snr);
  }
}

}  // namespace
}  // namespace zk
