// Burst duty and TDD frame period of a region, on hand-built step grids.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "receiver/scan/digital.h"
#include "receiver/scan/step_grid.h"

namespace zk {
namespace {

constexpr double kRate = 40e6;
constexpr double kUnit = 512 / kRate;  // 12.8 us, two rows

// A grid of `rows` rows at 40 MS/s whose every position carries power(r).
StepGrid grid_of(size_t rows, std::function<float(size_t)> const& power) {
  StepGrid g;
  g.rate = kRate;
  g.half_span = 16.5e6;
  g.rows = rows;
  g.blocks = rows / 16;
  g.power.assign(rows * 256, 0.0f);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t k = 0; k < 256; ++k) g.power[r * 256 + k] = power(r);
  }
  return g;
}

// On for the first on_share of every period, at 20 dB over the off level.
std::function<float(size_t)> tdd(double period_s, double on_share) {
  return [=](size_t r) {
    const double t = static_cast<double>(r) * 256 / kRate;
    return std::fmod(t, period_s) < on_share * period_s ? 100.0f : 1.0f;
  };
}

double frame_of_grid(StepGrid const& g) { return tdd_frame(g, 2e6, 10e6); }

TEST(TddFrame, DjiFrameIsLag195) {
  // minlag 79 and maxlag 312 at 40 MS/s: 2.5 ms is 195.3 units.
  EXPECT_DOUBLE_EQ(frame_of_grid(grid_of(1875, tdd(2.5e-3, 0.6))), 195 * kUnit);
}

TEST(TddFrame, FirstNearBestLagNotItsMultiple) {
  EXPECT_NEAR(frame_of_grid(grid_of(1875, tdd(1.2e-3, 0.5))), 1.2e-3, 2 * kUnit);
}

TEST(TddFrame, NeedsThreeMilliseconds) {
  // 469 rows are 234 units (2.995 ms); 470 rows are 235 units.
  EXPECT_EQ(frame_of_grid(grid_of(469, tdd(1.2e-3, 0.5))), 0.0);
  EXPECT_NEAR(frame_of_grid(grid_of(470, tdd(1.2e-3, 0.5))), 1.2e-3, 2 * kUnit);
}

TEST(TddFrame, NoFrameWithoutContrastOrOffTime) {
  struct Case {
    char const* what;
    std::function<float(size_t)> power;
  };
  const Case cases[] = {
      {"always on", [](size_t) { return 100.0f; }},
      {"7 dB contrast", [](size_t r) { return tdd(2.5e-3, 0.6)(r) > 50 ? 5.0f : 1.0f; }},
      {"on 97 %", tdd(2.5e-3, 0.97)},
      {"on 10 %", tdd(2.5e-3, 0.10)},
      {"frame of 5 ms", tdd(5e-3, 0.5)},
  };
  for (auto const& c : cases) EXPECT_EQ(frame_of_grid(grid_of(1875, c.power)), 0.0) << c.what;
}

TEST(TddFrame, ShortDipsInsideBurstsAreClosed) {
  // Dips every 7 units. Closed, one- and two-unit dips leave a continuous
  // signal (no frame) and a clean 2.5 ms frame; three-unit dips are off time,
  // and their own 7-unit rhythm shows as a frame at lag 84 (7 x 12).
  struct Case {
    int dip;
    bool tdd;
    double frame;
  };
  for (auto c : {Case{1, false, 0}, Case{2, false, 0}, Case{3, false, 84 * kUnit},
                 Case{1, true, 195 * kUnit}, Case{2, true, 195 * kUnit}}) {
    SCOPED_TRACE(testing::Message() << c.dip << (c.tdd ? " tdd" : " continuous"));
    const auto base = c.tdd ? tdd(2.5e-3, 0.6) : [](size_t) { return 100.0f; };
    const auto g = grid_of(1875, [&](size_t r) {
      return (r / 2) % 7 < static_cast<size_t>(c.dip) ? 1.0f : base(r);
    });
    EXPECT_NEAR(frame_of_grid(g), c.frame, 1e-12);
  }
}

TEST(BandDuty, SharesOfSixteenRowGroups) {
  // 1875 rows make 117 groups; the first 58 on.
  const auto g = grid_of(1875, [](size_t r) { return r < 58 * 16 ? 100.0f : 1.0f; });
  EXPECT_FLOAT_EQ(band_duty(g, 2e6, 10e6), 58.0f / 117.0f);
  EXPECT_EQ(band_duty(grid_of(127, [](size_t) { return 1.0f; }), 2e6, 10e6), 0.0f);
  EXPECT_FLOAT_EQ(band_duty(grid_of(128, [](size_t) { return 1.0f; }), 2e6, 10e6), 1.0f);
}

TEST(BandDuty, RegionWithoutGridPositions) {
  const auto g = grid_of(1875, tdd(2.5e-3, 0.6));
  // 1.0 MHz lies between positions (156.25 kHz apart).
  EXPECT_EQ(band_duty(g, 1e6, 1e6), 0.0f);
  EXPECT_EQ(tdd_frame(g, 1e6, 1e6), 0.0);
  StepGrid empty;
  EXPECT_EQ(band_duty(empty, 2e6, 10e6), 0.0f);
  EXPECT_EQ(tdd_frame(empty, 2e6, 10e6), 0.0);
}

}  // namespace
}  // namespace zk
