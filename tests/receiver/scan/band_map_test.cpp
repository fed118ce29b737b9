/*
 * Checks the map that gathers the spectra of single tuning steps into one grid of levels over 5300
 * to 6000 MHz, and the search for carriers in such levels. A step goes in through add, which
 * subtracts a noise floor, averages step bins into map bins and stamps them with a time; get reads
 * a range back and bridges short holes. A time of 0 marks a bin that was not written, so many
 * tests look at times rather than levels. Frequencies go in as Hz, while carriers come out in MHz.
 */
#include "receiver/scan/band_map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 40e6;
constexpr double kBin = kRate / 1024;
// This is 422.4 step bins of 39062.5 Hz, so 422 bins on each side and the centre bin make the 845
// bins used below.
constexpr double kHalfSpan = 16.5e6;
constexpr float kU = BandMap::kUnknown;

BandMap band() { return BandMap(5300e6, 6000e6, 500e3); }

// Rounds, because a truncated quotient could land one bin low. Nothing is clamped: hz has to lie
// within the band.
int bin_at(BandMap const& m, double hz) { return static_cast<int>(std::lround((hz - m.start) / m.step)); }

TEST(BandMap, GridOfTheBand) {
  const BandMap m = band();
  // 700 MHz in steps of 0.5 MHz is 1400 intervals, and both ends have a bin.
  EXPECT_EQ(m.count(), 1401);
  double first = 0;
  const auto v = m.get(5300e6, 6000e6, &first);
  EXPECT_EQ(v.size(), 1401u);
  EXPECT_EQ(first, 5300e6);
  for (float x : v) EXPECT_EQ(x, kU);
}

TEST(BandMap, StepWritesItsSpanExceptNearTheCentre) {
  // Every level distinct, so each map bin shows which step bins it averaged.
  std::vector<float> levels(1024);
  for (size_t k = 0; k < levels.size(); ++k) levels[k] = static_cast<float>(k);
  BandMap m = band();
  // Step bins 90 to 934 lie within the half span and their levels rise with the index, so the
  // sorted entry 845 / 4 = 211 is 90 + 211 = 301, the floor taken off every level.
  m.add(levels, kRate, 5652e6, kHalfSpan, 1000);

  // The floor is the 25th percentile of the 845 bins within the half span.
  const double noise = 90 + 845 / 4;
  for (int j = 0; j < m.count(); ++j) {
    const double hz = m.freq_of(j);
    // The extra 1 Hz keeps the two end bins inside despite rounding in freq_of.
    const bool in_span = hz >= 5635.5e6 - 1 && hz <= 5668.5e6 + 1;
    const bool near_centre = std::fabs(hz - 5652e6) < 750e3;
    SCOPED_TRACE(hz);
    if (!in_span || near_centre) {
      EXPECT_EQ(m.times[static_cast<size_t>(j)], 0);
      continue;
    }
    EXPECT_EQ(m.times[static_cast<size_t>(j)], 1000);
    // Reference: the mean of the step bins within +-250 kHz of the map bin.
    double sum = 0;
    int count = 0;
    for (int k = 0; k < 1024; ++k) {
      // Step bin 512 sits on the tuned frequency. 250 kHz is 6.4 step bins, which gives 12 or 13
      // bins a map bin; at the ends of the span the average reaches that far beyond it.
      if (std::fabs((k - 512) * kBin - (hz - 5652e6)) <= 250e3) {
        sum += k;
        ++count;
      }
    }
    EXPECT_TRUE(count == 12 || count == 13) << count;
    EXPECT_NEAR(m.levels[static_cast<size_t>(j)], sum / count - noise, 1e-3);
  }
  // Bins 0.5 MHz from the centre are left out, bins 1 MHz away are written.
  EXPECT_EQ(m.times[static_cast<size_t>(bin_at(m, 5651.5e6))], 0);
  EXPECT_EQ(m.times[static_cast<size_t>(bin_at(m, 5653.0e6))], 1000);
}

TEST(BandMap, InputsThatChangeNothing) {
  struct Case {
    size_t n;
    double rate, half_span;
  };
  for (auto c : {Case{0, kRate, kHalfSpan}, Case{1, kRate, kHalfSpan}, Case{15, kRate, kHalfSpan},
                 Case{1024, 0, kHalfSpan}, Case{1024, -kRate, kHalfSpan}, Case{1024, double(NAN), kHalfSpan},
                 Case{1024, kRate, 100e3} /* 5 bins inside the half span */}) {
    SCOPED_TRACE(testing::Message() << c.n << " " << c.rate << " " << c.half_span);
    BandMap m = band();
    m.add(std::vector<float>(c.n, 3.0f), c.rate, 5652e6, c.half_span, 1000);
    for (auto t : m.times) ASSERT_EQ(t, 0);
  }
  // 16 is the shortest accepted step, one more than the 15 refused above. Its bins are 2.5 MHz
  // wide, so none is centred within 250 kHz of 5660 MHz, yet that map bin must still be written.
  for (size_t n : {16u, 63u, 64u}) {
    BandMap m = band();
    m.add(std::vector<float>(n, 3.0f), kRate, 5652e6, kHalfSpan, 1000);
    EXPECT_EQ(m.times[static_cast<size_t>(bin_at(m, 5660e6))], 1000) << n;
  }
}

TEST(BandMap, SecondWriteWithinFiveSecondsAverages) {
  // The 100 raised bins are far fewer than three quarters of the span, so the floor stays 0 and
  // the stored level equals the raw one.
  auto shape = [](float inside) {
    std::vector<float> v(1024, 0.0f);
    for (int k = 600; k < 700; ++k) v[static_cast<size_t>(k)] = inside;
    return v;
  };
  struct Case {
    int64_t later_ms;
    float expect;
  };
  // After 4999 ms the two levels are averaged, (10 + 20) / 2 = 15; from 5000 ms on the new level
  // replaces the old.
  for (auto c : {Case{4999, 15.0f}, Case{5000, 20.0f}}) {
    SCOPED_TRACE(c.later_ms);
    BandMap m = band();
    m.add(shape(10), kRate, 5652e6, kHalfSpan, 10000);
    m.add(shape(20), kRate, 5652e6, kHalfSpan, 10000 + c.later_ms);
    // Map bin 5657 MHz: offset 5 MHz, step bins 634..647, all inside the block.
    EXPECT_FLOAT_EQ(m.levels[static_cast<size_t>(bin_at(m, 5657e6))], c.expect);
  }
}

TEST(BandMap, FloorTakenFromRecentNeighboursWhenItIsLower) {
  // Step 2 at 5678 MHz overlaps step 1 from 5661.5 to 5668.5 MHz (step bins
  // up to 268), where its raw level stands `overlap` dB over what step 1
  // stored (0); the rest of step 2 lies at 20 dB, its own 25th percentile.
  struct Case {
    float overlap;
    float far_level;  // the level stored at 5685 MHz
  };
  // Step 2's own floor is 20. With an overlap of 15 the neighbour's floor of 15 is used and 20 -
  // 15 = 5 is stored; at 18 the difference of 2 dB is too small to count, so the own floor stands
  // and 0 is stored.
  for (auto c : {Case{15, 5}, Case{18, 0}}) {
    SCOPED_TRACE(c.overlap);
    BandMap m = band();
    m.add(std::vector<float>(1024, 0.0f), kRate, 5652e6, kHalfSpan, 1000);
    std::vector<float> second(1024, 20.0f);
    // Bins 90 to 268 are 179 of the 845 in the span, about 21 %, so the 25th percentile still
    // falls on 20.
    for (int k = 0; k <= 268; ++k) second[static_cast<size_t>(k)] = c.overlap;
    m.add(second, kRate, 5678e6, kHalfSpan, 2000);
    EXPECT_NEAR(m.levels[static_cast<size_t>(bin_at(m, 5685e6))], c.far_level, 1e-4);
  }
}

TEST(BandMap, GapsOfUpToThreeMegahertzAreFilled) {
  struct Case {
    int gap;
    bool filled;
  };
  // Six missing bins of 0.5 MHz make exactly 3 MHz.
  for (auto c : {Case{6, true}, Case{7, false}, Case{1, true}}) {
    SCOPED_TRACE(c.gap);
    BandMap m = band();
    const int a = 100, b = a + c.gap + 1;
    m.levels[a] = 2.0f;
    m.times[a] = 5;
    // The level rises by 1 dB a bin from a to b, so linear filling must give 2 + k at the k-th
    // missing bin.
    m.levels[static_cast<size_t>(b)] = 2.0f + static_cast<float>(c.gap + 1);
    m.times[static_cast<size_t>(b)] = 5;
    // Two unknown bins on each side are asked for as well, so v[2] is bin a and the size is gap +
    // 6.
    const auto v = m.get(m.freq_of(a - 2), m.freq_of(b + 2));
    ASSERT_EQ(v.size(), static_cast<size_t>(c.gap + 6));
    EXPECT_EQ(v[0], kU);  // unknown ends stay unknown
    EXPECT_EQ(v.back(), kU);
    for (int k = 1; k <= c.gap; ++k) {
      EXPECT_FLOAT_EQ(v[static_cast<size_t>(2 + k)], c.filled ? 2.0f + k : kU) << k;
    }
  }
}

TEST(BandMap, GetOfStrangeRangesStaysInsideTheGrid) {
  const BandMap m = band();
  struct Case {
    double lo, hi;
    size_t size;
    double first;
  };
  // A reversed range yields the bin at lo, ranges outside are clamped to the nearest end, and NaN
  // counts as the lower end, so get returns at least one bin.
  for (auto c : {Case{5640e6, 5635e6, 1, 5640e6}, Case{0, 0, 1, 5300e6}, Case{1e12, 1e12, 1, 6000e6},
                 Case{double(NAN), double(NAN), 1, 5300e6}, Case{-1e300, 1e300, 1401, 5300e6}}) {
    SCOPED_TRACE(testing::Message() << c.lo << " " << c.hi);
    double first = -1;
    EXPECT_EQ(m.get(c.lo, c.hi, &first).size(), c.size);
    EXPECT_EQ(first, c.first);
  }
}

TEST(TimedBins, InsideAndForget) {
  TimedBins g(5300e6, 5310e6, 500e3);  // 21 bins
  int first = 0, last = 0;
  // Bounds are rounded inwards: 0.4 and 2.0 bins give 1 to 2. A range between two bins, or one
  // with NaN, gives first > last, so a loop over it does nothing.
  g.inside(5300.2e6, 5301.0e6, &first, &last);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(last, 2);
  g.inside(5305.2e6, 5305.3e6, &first, &last);
  EXPECT_GT(first, last);
  g.inside(double(NAN), 5305e6, &first, &last);
  EXPECT_GT(first, last);

  const int64_t now = 100000;
  for (auto& t : g.times) t = now - 70000;  // written 70 s ago
  g.times[3] = now - 1000;                  // written since
  g.times[4] = 0;                           // never
  // [5300.8, 5302.2] MHz touches bins 1..5; the forget takes those older than 60 s.
  g.forget(5300.8e6, 5302.2e6, now - 60000);
  const std::vector<int64_t> want = {now - 70000, 0, 0, now - 1000, 0, 0, now - 70000};
  // Forgetting rounds outwards, 1.6 to 1 and 4.4 to 5. Bins 0 and 6 are just as old but lie
  // outside and keep their times; bin 3 is recent and survives.
  EXPECT_EQ(std::vector<int64_t>(g.times.begin(), g.times.begin() + 7), want);
}

TEST(FindCarriers, RunsAndBridges) {
  struct Case {
    std::vector<int> up;  // runs of up bins (positive) and down bins (negative)
    size_t carriers;
    double width;
  };
  // A carrier needs at least four bins. Up to three down bins are bridged and count towards the
  // width, so 3 + 3 + 3 bins give 4.5 MHz; four down bins leave two runs of three, each too short.
  const Case cases[] = {
      {{4}, 1, 2.0},
      {{3}, 0, 0},
      {{3, -3, 3}, 1, 4.5},
      {{3, -4, 3}, 0, 0},
      {{}, 0, 0},
  };
  for (auto const& c : cases) {
    std::vector<float> v(5, 0.0f);
    for (int r : c.up) v.insert(v.end(), static_cast<size_t>(std::abs(r)), r > 0 ? 10.0f : 6.0f);
    // Unknown bins after the last run must end it just as low ones do.
    v.insert(v.end(), 5, kU);
    const auto found = find_carriers(v, 5600e6, 500e3);
    ASSERT_EQ(found.size(), c.carriers);
    if (c.carriers) {
      EXPECT_DOUBLE_EQ(found[0].width, c.width);
    }
  }
  EXPECT_TRUE(find_carriers({}, 5600e6, 500e3).empty());
  EXPECT_TRUE(find_carriers({10, 10, 10, 10, 10}, 5600e6, 0).empty());
}

TEST(FindCarriers, CentreIsPowerWeightedOverUpBins) {
  // Bins 10..13 up: 10, 10, 20, 10 dB; the 20 dB bin pulls the centre.
  std::vector<float> v(20, 0.0f);
  v[10] = 10;
  v[11] = 10;
  v[12] = 20;
  v[13] = 10;
  const auto found = find_carriers(v, 5600e6, 500e3);
  ASSERT_EQ(found.size(), 1u);
  // 10 dB is a power of 10 and 20 dB one of 100, so k = 1540 / 130 = 11.85 and the centre is about
  // 5605.92 MHz; the plain mean of 11.5 would give 5605.75.
  const double k = (10 * 10 + 11 * 10 + 12 * 100 + 13 * 10) / 130.0;
  EXPECT_NEAR(found[0].centre, 5600 + k * 0.5, 1e-9);
  EXPECT_FLOAT_EQ(found[0].peak, 20.0f);
}

}  // namespace
}  // namespace zk
