/*
 * Checks the path from one step's spectrum to the list of digital signals: the verdict on a
 * region, its texts, the scan that joins regions cut at a step's edge, the map that keeps results
 * over time, and the lookup from a carrier to a signal. The scan tests pass smoothed levels and a
 * power grid together; the grid is alike at every position, so a region's edges can come from the
 * levels alone. A DigitalScan carries state from one step to the next, so the order of the calls
 * is part of those cases.
 */
#include "receiver/scan/digital.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/receiver/scan/log_capture.h"

namespace zk {
namespace {

constexpr double M = 1e6;

// Centre and width come in MHz and are stored as edges in Hz: 5680 and 20 give 5670e6 to 5690e6.
// The frame is in seconds, and 0 means that none was found.
WideRegion region(double centre_mhz, double width_mhz, float level, float flatness, float duty, double frame) {
  WideRegion r;
  r.lo = (centre_mhz - width_mhz / 2) * M;
  r.hi = (centre_mhz + width_mhz / 2) * M;
  r.level = level;
  r.flatness = flatness;
  r.duty = duty;
  r.frame = frame;
  return r;
}

TEST(Judge, DecisionTable) {
  struct Case {
    char const* what;
    WideRegion r;
    DigitalKind kind;
  };
  // Most rows change one value across a limit. A DJI frame passes at flatness 0.5, while a 2.7 ms
  // frame fails at 0.79 and passes at 0.85. Without a frame the channel and width decide: on R8
  // (5917 MHz) 20 MHz is narrow HDZero and 22 MHz is wide, and 3 MHz off the channel only plain
  // digital is left.
  const Case cases[] = {
      {"DJI frame", region(5680, 20, 12, 0.5f, 0.6f, 2.496e-3), DigitalKind::dji},
      {"DJI frame, ragged", region(5680, 20, 12, 0.29f, 0.6f, 2.496e-3), DigitalKind::none},
      {"other frame", region(5680, 20, 12, 0.85f, 0.6f, 2.7e-3), DigitalKind::digital},
      {"other frame, not flat", region(5680, 20, 12, 0.79f, 0.6f, 2.7e-3), DigitalKind::none},
      {"R8, 20 MHz", region(5917, 20, 12, 0.85f, 0.95f, 0), DigitalKind::hdzero_narrow},
      {"R8, 26 MHz", region(5917, 26, 12, 0.85f, 0.95f, 0), DigitalKind::hdzero},
      {"R8, 22 MHz", region(5917, 22, 12, 0.85f, 0.95f, 0), DigitalKind::hdzero},
      {"R8, 13 MHz", region(5917, 13, 12, 0.85f, 0.95f, 0), DigitalKind::digital},
      {"R8 + 2 MHz", region(5919, 20, 12, 0.85f, 0.95f, 0), DigitalKind::hdzero_narrow},
      {"3 MHz off every channel", region(5920, 25, 12, 0.85f, 0.95f, 0), DigitalKind::digital},
      {"11.9 MHz", region(5917, 11.9, 12, 0.85f, 0.95f, 0), DigitalKind::none},
      {"31.1 MHz", region(5917, 31.1, 12, 0.85f, 0.95f, 0), DigitalKind::none},
      {"12 MHz", region(5780, 12, 12, 0.85f, 0.95f, 0), DigitalKind::digital},
      {"31 MHz", region(5780, 31, 12, 0.85f, 0.95f, 0), DigitalKind::digital},
      {"7.9 dB", region(5917, 20, 7.9f, 0.85f, 0.95f, 0), DigitalKind::none},
      {"8 dB", region(5917, 20, 8, 0.85f, 0.95f, 0), DigitalKind::hdzero_narrow},
      {"duty 0.89", region(5917, 20, 12, 0.85f, 0.89f, 0), DigitalKind::none},
  };
  for (auto const& c : cases) EXPECT_EQ(judge(c.r), c.kind) << c.what;
}

TEST(DigitalTexts, CodesAndLabels) {
  struct Case {
    int kind;
    char const* code;
    char const* label;
  };
  // Kinds 7 and -1 must give empty strings, not null: EXPECT_STREQ tells the two apart.
  for (auto c : {Case{0, "", ""}, Case{1, "hdzero", "HDZero"}, Case{2, "hdzero_narrow", "HDZero narrow"},
                 Case{3, "dji", "DJI"}, Case{4, "digital", "Digital"}, Case{7, "", ""}, Case{-1, "", ""}}) {
    EXPECT_STREQ(digital_code(static_cast<DigitalKind>(c.kind)), c.code);
    EXPECT_STREQ(digital_label(static_cast<DigitalKind>(c.kind)), c.label);
  }
}

// ---- DigitalScan on hand-built steps ----

constexpr double kRate = 40e6;
// A step at 5650 MHz therefore uses 5633.5 to 5666.5 MHz, and one at 5680 MHz uses 5663.5 to
// 5696.5 MHz.
constexpr double kHalfSpan = 16.5e6;

// Smoothed levels of a step at centre_mhz with a 15 dB block from lo to hi MHz.
std::vector<float> step_levels(double centre_mhz, double lo_mhz, double hi_mhz) {
  std::vector<float> v(1024, 0.0f);
  for (int k = 0; k < 1024; ++k) {
    // Bin 512 is the step's centre and bins are 39.0625 kHz apart, so a 20 MHz block that fits
    // fills 512 bins. With the centre at 5650, a block from 5655 starts at bin 640.
    const double mhz = centre_mhz + (k - 512) * kRate / 1024 / M;
    if (mhz >= lo_mhz && mhz < hi_mhz) v[static_cast<size_t>(k)] = 15.0f;
  }
  return v;
}

// A grid whose every position switches with a 2.5 ms frame, 60 % on.
StepGrid dji_grid() {
  StepGrid g;
  g.rate = kRate;
  g.half_span = kHalfSpan;
  g.rows = 1875;
  // 1875 rows hold 117 whole groups of 16, with 3 rows left over.
  g.blocks = 117;
  g.power.resize(g.rows * 256);
  for (size_t r = 0; r < g.rows; ++r) {
    const double t = static_cast<double>(r) * 256 / kRate;
    // A row lasts 6.4 us, so rows 0 to 234 are on, 235 to 390 are off, and row 391 starts the next
    // frame.
    const float p = std::fmod(t, 2.5e-3) < 1.5e-3 ? 100.0f : 1.0f;
    for (size_t k = 0; k < 256; ++k) g.power[r * 256 + k] = p;
  }
  return g;
}

TEST(DigitalScan, HalvesAcrossStepsAreJoinedWithinAPass) {
  // A DJI link at 5655..5675 MHz: the 5650 MHz step sees it cut at its upper
  // edge, the 5680 MHz step cut at its lower edge.
  const StepGrid g = dji_grid();
  DigitalScan scan;
  // The region runs past 5666.5 MHz, so it is held back for the next step and not judged yet.
  EXPECT_TRUE(scan.step(step_levels(5650, 5655, 5675), g, 5650 * M, kHalfSpan).empty());
  ASSERT_EQ(scan.previous.size(), 1u);
  EXPECT_TRUE(scan.previous[0].cut_high);
  // The frame is a whole number of 12.8 us units: 195 of them make 2.496 ms, not the 2.5 ms the
  // grid was built with.
  EXPECT_NEAR(scan.previous[0].frame, 2.496e-3, 1e-9);
  const auto found = scan.step(step_levels(5680, 5655, 5675), g, 5680 * M, kHalfSpan);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, DigitalKind::dji);
  EXPECT_NEAR(found[0].centre / M, 5665, 0.1);
  // Each step sees 11.5 MHz of the link and the two views overlap by 3 MHz. The joined width must
  // run from edge to edge, 20 MHz, and not be the sum, 23 MHz.
  EXPECT_NEAR(found[0].width / M, 20, 0.1);
  // The scan leaves the time at 0; DigitalMap::add stamps it.
  EXPECT_EQ(found[0].t_ms, 0);
  EXPECT_EQ(scan.previous_centre, 5680 * M);
}

TEST(DigitalScan, NothingJoinsAtTheWrapOfAPass) {
  const StepGrid g = dji_grid();
  DigitalScan scan;
  scan.step(step_levels(5650, 5655, 5675), g, 5650 * M, kHalfSpan);
  // A step at 5680 MHz after one at 5710 MHz goes back down the band, so the kept half must not
  // join although its frequencies would fit.
  scan.previous_centre = 5710 * M;  // as if the pass had gone on past 5680 MHz
  EXPECT_TRUE(scan.step(step_levels(5680, 5655, 5675), g, 5680 * M, kHalfSpan).empty());

  DigitalScan emptied;
  emptied.step(step_levels(5650, 5655, 5675), g, 5650 * M, kHalfSpan);
  emptied.previous.clear();  // what a sweep's start does
  EXPECT_TRUE(emptied.step(step_levels(5680, 5655, 5675), g, 5680 * M, kHalfSpan).empty());
}

TEST(DigitalScan, WholeRegionsAreJudgedInTheStep) {
  const StepGrid g = dji_grid();
  DigitalScan scan;
  // 5670 to 5690 MHz lies inside the step's span, so neither edge is cut and one call is enough.
  const auto found = scan.step(step_levels(5680, 5670, 5690), g, 5680 * M, kHalfSpan);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].kind, DigitalKind::dji);
  EXPECT_NEAR(found[0].centre / M, 5680, 0.1);
}

TEST(DigitalScan, ShortInputsFindNothing) {
  StepGrid g;
  for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u}) {
    // A new scan for each length, so that no half kept from the one before can take part.
    DigitalScan scan;
    EXPECT_TRUE(scan.step(std::vector<float>(n, 0.0f), g, 5650 * M, kHalfSpan).empty()) << n;
  }
}

// ---- DigitalMap ----

DigitalSignal sig(double mhz, DigitalKind kind, double width_mhz = 20) {
  return {mhz * M, width_mhz * M, 12.0f, kind, 0};
}

// Same kind 3 MHz away replaces the entry silently; another kind there replaces it and is
// announced again. At exactly 4 MHz both entries stand, so the limit itself is outside.
TEST(DigitalMap, NewcomersReplaceWhatStandsWithinFourMegahertz) {
  struct Case {
    double second_mhz;
    DigitalKind kind;
    size_t entries;
    size_t announced;
  };
  for (auto c : {Case{5683, DigitalKind::dji, 1, 1}, Case{5683, DigitalKind::digital, 1, 2},
                 Case{5684, DigitalKind::dji, 2, 2}}) {
    SCOPED_TRACE(testing::Message() << c.second_mhz << " " << digital_code(c.kind));
    // Made anew in each round, which empties the list of lines, so the count covers this case
    // alone.
    test_log::Capture log;
    DigitalMap map;
    map.add({sig(5680, DigitalKind::dji)}, 1000);
    map.add({sig(c.second_mhz, c.kind)}, 2000);
    ASSERT_EQ(map.signals.size(), c.entries);
    EXPECT_EQ(map.signals.back().centre, c.second_mhz * M);
    EXPECT_EQ(map.signals.back().t_ms, 2000);
    const auto lines = log.at(kInfo);
    ASSERT_EQ(lines.size(), c.announced);
    EXPECT_EQ(lines[0], "digital: dji at 5680.0 MHz, 20.0 MHz wide, 12.0 dB");
  }
}

TEST(DigitalMap, ForgetDropsOnlyStaleSignalsInTheSpan) {
  DigitalMap map;
  map.add({sig(5650, DigitalKind::dji)}, 1000);      // in the span, stale
  map.add({sig(5660, DigitalKind::digital)}, 9500);  // in the span, fresh
  map.add({sig(5700, DigitalKind::hdzero)}, 1000);   // outside, stale
  const int64_t now = 10000;
  // The cut-off is 2000 ms: the entry of 1000 goes and that of 9500 stays. The one at 5700 MHz is
  // just as old but outside the span, so it must survive.
  map.forget(5633.5 * M, 5666.5 * M, now - 8000);
  ASSERT_EQ(map.signals.size(), 2u);
  EXPECT_EQ(map.signals[0].kind, DigitalKind::digital);
  EXPECT_EQ(map.signals[1].kind, DigitalKind::hdzero);
}

TEST(DigitalFor, NearAndOfSimilarWidth) {
  const std::vector<DigitalSignal> sigs = {sig(5683, DigitalKind::dji, 20), sig(5681, DigitalKind::digital, 20)};
  struct Case {
    double centre, width;
    int index;  // -1: none
  };
  // The carrier is in MHz, the signals in Hz. Index 1 wins at 5680 because it is 1 MHz away
  // against 3, though it comes second in the list. The width ratio must lie strictly between a
  // half and two.
  for (auto c : {Case{5680, 20, 1},    // the nearer one
                 Case{5677.5, 20, 1},  // 3.5 MHz from 5681, 5.5 from 5683
                 Case{5676, 20, -1},   // 5 MHz: too far
                 Case{5680, 10, -1},   // half as wide
                 Case{5680, 10.1, 1},
                 Case{5680, 40, -1},   // twice as wide
                 Case{5680, 39.9, 1}}) {
    SCOPED_TRACE(testing::Message() << c.centre << " " << c.width);
    DigitalSignal const* d = digital_for(sigs, Carrier{c.centre, c.width, 10});
    if (c.index < 0) {
      EXPECT_EQ(d, nullptr);
    } else {
      // Compared by address: the result points into the caller's vector and is valid only as long
      // as that is.
      EXPECT_EQ(d, &sigs[static_cast<size_t>(c.index)]);
    }
  }
}

}  // namespace
}  // namespace zk
