/*
 * Checks the time and frequency grid of a step and the search for wide signals in its smoothed
 * spectrum. StepGrid cuts the samples into rows of 256, turns each into shifted powers, averages
 * every 16 rows into a block and derives a noise level from the usable positions; the tests
 * recompute these from white noise or a direct DFT. find_wide_regions needs no grid: it gets
 * hand-built levels of 0 dB with raised blocks, placed just inside or outside its limits on gap,
 * width and span.
 */
#include "receiver/scan/step_grid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "tests/receiver/scan/air.h"

namespace zk {
namespace {

constexpr double kRate = 40e6;
constexpr double kHalfSpan = 16.5e6;

TEST(StepGrid, RowsBlocksAndTheRowsLeftOver) {
  const auto x = test_air::white(480000, 100, 1);
  StepGrid g;
  g.build(x.data(), x.size(), kRate, kHalfSpan);
  // 480000 / 256 = 1875 rows, and 1875 / 16 gives 117 whole blocks covering 1872 rows. Code that
  // walks blocks therefore never sees the last three rows.
  EXPECT_EQ(g.rows, 1875u);
  EXPECT_EQ(g.blocks, 117u);
  EXPECT_EQ(g.power.size(), 1875u * 256);
  EXPECT_EQ(g.means.size(), 117u * 256);
  // Block 116 holds rows 1856..1871; rows 1872..1874 are in no block.
  for (size_t k : {0u, 77u, 200u}) {
    double sum = 0;
    for (size_t r = 1856; r < 1872; ++r) sum += g.row(r)[k];
    EXPECT_NEAR(g.block(116)[k], sum / 16, 1e-4 * sum) << k;
  }
}

TEST(StepGrid, RowIsTheShiftedPowerOfTheWindowedRow) {
  // Reference: a direct DFT in double of the Hann-windowed last row.
  const auto x = test_air::white(4096 * 8 + 300, 100, 2);
  StepGrid g;
  g.build(x.data(), x.size(), kRate, kHalfSpan);
  // 33,068 samples make 129 rows, so this is row 128: it lies beyond the 8 whole blocks and has 44
  // unused samples after it.
  const size_t r = g.rows - 1;
  for (int k = 0; k < 256; k += 17) {
    std::complex<double> acc = 0;
    // Position 0 holds DFT bin 128, the lowest frequency, and position 128 holds bin 0, the step's
    // centre.
    const int bin = (k + 128) % 256;
    for (int t = 0; t < 256; ++t) {
      const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * t / 256);
      acc += std::complex<double>(x[r * 256 + static_cast<size_t>(t)]) * w *
             std::polar(1.0, -2 * std::numbers::pi * bin * t / 256);
    }
    EXPECT_NEAR(g.row(r)[k], std::norm(acc), 1e-4 * std::norm(acc) + 1e-2) << k;
  }
}

TEST(StepGrid, UsablePositions) {
  StepGrid g;
  // Even without samples, build sets up the rate and span that in_span relies on. One position is
  // 156.25 kHz, so position 132 is 625 kHz from the centre and 133 is 781 kHz.
  g.build(nullptr, 0, kRate, kHalfSpan);
  for (int k = 124; k <= 132; ++k) EXPECT_FALSE(g.in_span(k)) << k;  // within 750 kHz
  EXPECT_TRUE(g.in_span(123));
  EXPECT_TRUE(g.in_span(133));
  EXPECT_TRUE(g.in_span(23));   // 105 positions: 16.41 MHz
  EXPECT_FALSE(g.in_span(22));  // 106 positions: 16.56 MHz
  EXPECT_TRUE(g.in_span(233));
  EXPECT_FALSE(g.in_span(234));
}

TEST(StepGrid, NoiseIsTheMeanCellOfWhiteNoise) {
  const auto x = test_air::white(480000, 100, 3);
  StepGrid g;
  g.build(x.data(), x.size(), kRate, kHalfSpan);
  double sum = 0;
  int n = 0;
  for (size_t b = 0; b < g.blocks; ++b) {
    for (int k = 0; k < 256; ++k) {
      if (g.in_span(k)) {
        sum += g.block(b)[k];
        ++n;
      }
    }
  }
  // The noise level has to match the mean power of a cell, within 5 percent. Only in-span
  // positions enter the mean, so the centre and the outer edges are left out.
  EXPECT_NEAR(g.noise, sum / n, 0.05 * sum / n);
}

TEST(StepGrid, ShortRuns) {
  struct Case {
    size_t n, rows;
  };
  // 4095 samples give 15 full rows, one short of a block. Without a block there is nothing to
  // estimate from and the noise is exactly 0, so it must not be used as a divisor unchecked.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{255, 0}, Case{256, 1}, Case{4095, 15}}) {
    const auto x = test_air::white(c.n, 100, 4);
    StepGrid g;
    g.build(x.data(), x.size(), kRate, kHalfSpan);
    EXPECT_EQ(g.rows, c.rows) << c.n;
    EXPECT_EQ(g.blocks, 0u);
    EXPECT_EQ(g.noise, 0.0f);
  }
}

// ---- wide regions, on hand-built smoothed levels ----

constexpr double kBin = kRate / 1024;

// Levels of 0 dB with raised blocks; both ends of each pair are included, so {300, 760} raises 461
// bins.
std::vector<float> levels_with(std::initializer_list<std::pair<int, int>> blocks, float level = 15.0f) {
  std::vector<float> v(1024, 0.0f);
  for (auto [from, to] : blocks) {
    for (int k = from; k <= to; ++k) v[static_cast<size_t>(k)] = level;
  }
  return v;
}

TEST(FindWideRegions, FlatBlockInTheMiddle) {
  // The span is bins 90..934; outside it the levels would pull the floor
  // down. 84 low bins inside it leave the floor (rank 84) at 0 dB.
  auto v = levels_with({{300, 760}});
  for (size_t k = 0; k < 90; ++k) v[k] = -50;
  for (size_t k = 935; k < 1024; ++k) v[k] = -50;
  for (size_t k = 100; k < 184; ++k) v[k] = -20;
  const auto r = find_wide_regions(v, kRate, kHalfSpan);
  ASSERT_EQ(r.size(), 1u);
  // Region edges are the outer borders of the end bins, half a bin beyond their centres: 461 bins
  // of 39,062.5 Hz make 18.008 MHz.
  EXPECT_DOUBLE_EQ(r[0].lo, (300 - 512) * kBin - kBin / 2);
  EXPECT_DOUBLE_EQ(r[0].hi, (760 - 512) * kBin + kBin / 2);
  EXPECT_NEAR(r[0].hi - r[0].lo, 18e6, 0.01e6);
  EXPECT_FLOAT_EQ(r[0].level, 15.0f);
  EXPECT_FLOAT_EQ(r[0].flatness, 1.0f);
  EXPECT_FALSE(r[0].cut_low);
  EXPECT_FALSE(r[0].cut_high);
  // The search sees levels only, no samples over time, so it leaves these two fields at zero.
  EXPECT_EQ(r[0].duty, 0.0f);
  EXPECT_EQ(r[0].frame, 0.0);

  // One more low bin and the floor drops to -20 dB.
  v[184] = -20;
  // Now 85 low bins fill ranks 0 to 84, so the level is 15 - (-20) = 35 dB: it is measured from
  // the floor, not from 0 dB.
  EXPECT_FLOAT_EQ(find_wide_regions(v, kRate, kHalfSpan)[0].level, 35.0f);
}

TEST(FindWideRegions, GapsUpToFiveHundredKilohertzAreBridged) {
  struct Case {
    int gap_bins;
    size_t regions;
  };
  for (auto c : {Case{10, 1} /* 390 kHz */, Case{12, 1} /* 469 kHz */, Case{13, 2} /* 508 kHz */,
                 Case{16, 2} /* 625 kHz */}) {
    SCOPED_TRACE(c.gap_bins);
    const int a_end = 399, b_start = a_end + 1 + c.gap_bins;
    const auto r = find_wide_regions(levels_with({{200, a_end}, {b_start, b_start + 199}}), kRate, kHalfSpan);
    ASSERT_EQ(r.size(), c.regions);
    if (c.regions == 1) {
      // Bridged bins count in the median and the flatness.
      EXPECT_NEAR(r[0].flatness, 400.0f / (400 + c.gap_bins), 1e-6);
    }
  }
  // Blocks under 6 MHz are dropped: 153 bins = 5.98 MHz, 154 = 6.02 MHz.
  EXPECT_TRUE(find_wide_regions(levels_with({{300, 452}}), kRate, kHalfSpan).empty());
  EXPECT_EQ(find_wide_regions(levels_with({{300, 453}}), kRate, kHalfSpan).size(), 1u);
}

TEST(FindWideRegions, BlocksRunningOffTheSpanAreCut) {
  const auto high = find_wide_regions(levels_with({{700, 1023}}), kRate, kHalfSpan);
  ASSERT_EQ(high.size(), 1u);
  EXPECT_TRUE(high[0].cut_high);
  EXPECT_FALSE(high[0].cut_low);
  // The last bin inside the span, 934, is centred at 16.484 MHz and its outer border lies at
  // 16.504 MHz, hence the extra half bin.
  EXPECT_LE(high[0].hi, kHalfSpan + kBin / 2);

  const auto low = find_wide_regions(levels_with({{0, 300}}), kRate, kHalfSpan);
  ASSERT_EQ(low.size(), 1u);
  EXPECT_TRUE(low[0].cut_low);
  EXPECT_GE(low[0].lo, -kHalfSpan - kBin / 2);
}

TEST(FindWideRegions, ShortLevelsOrSpansFindNothing) {
  for (size_t n : {0u, 1u, 15u, 16u, 63u}) {
    EXPECT_TRUE(find_wide_regions(std::vector<float>(n, 0.0f), kRate, kHalfSpan).empty()) << n;
  }
  std::vector<float> v64(64, 0.0f);
  for (size_t k = 20; k < 44; ++k) v64[k] = 15;  // 15 MHz at 625 kHz a bin
  EXPECT_EQ(find_wide_regions(v64, kRate, kHalfSpan).size(), 1u);
  // 15 bins in the span (|k - 512| < 8): too few.
  EXPECT_TRUE(find_wide_regions(levels_with({{505, 519}}), kRate, 312500).empty());
  // No bin width can be derived from a rate that is zero, negative or NaN, so even a clear block
  // gives an empty result.
  for (double rate : {0.0, -1.0, double(NAN)}) {
    EXPECT_TRUE(find_wide_regions(levels_with({{300, 760}}), rate, kHalfSpan).empty()) << rate;
  }
}

}  // namespace
}  // namespace zk
