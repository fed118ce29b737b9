// The picture contents and the variations the analog decoder's tests ask
// of the generator, each measured on the generator's output.
#include "tests/sim/video/video_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace sim {
namespace {

using probe::Fit;
using probe::Source;
using probe::Trace;

constexpr double kNtscLine = 286 / 4.5e6;

// Fit over a stretch of line n, us after its start.
Fit fit_on_line(Source& s, int64_t n, double from_us, double to_us, double f_hz) {
  const double h = s.composite().timing().line_s;
  const double line = double(n) * h;
  const Trace t = s.capture(line + from_us * 1e-6 - 0.1e-6, line + to_us * 1e-6 + 0.1e-6);
  return probe::fit_subcarrier(t, f_hz, line + from_us * 1e-6, line + to_us * 1e-6);
}

double degrees(const Fit& f) { return std::atan2(f.c, f.s) * 180 / probe::kPi; }

CompositeOptions ntsc(const char* content = "bars75") {
  CompositeOptions o;
  o.content = content;
  return o;
}

// Middle half of bar k of the standard NTSC picture, us.
std::pair<double, double> bar_us(int k) {
  const double w = (kNtscLine * 1e6 - 1.5 - 9.4) / 8;
  return {9.4 + (k + 0.25) * w, 9.4 + (k + 0.75) * w};
}

const double kFsc = 455.0 / 2 * 4.5e6 / 286;

TEST(CompositeVariations, ContentTableHoldsTheEightBars) {
  struct Case {
    const char* content;
    double level;
  };
  const std::array<std::array<double, 3>, 8> colours{{{1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0},
                                                      {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};
  for (const Case c : {Case{"bars75", 0.75}, Case{"bars100", 1.0}}) {
    for (VideoStandard std : {VideoStandard::ntsc, VideoStandard::pal}) {
      CompositeOptions o;
      o.standard = std;
      o.content = c.content;
      const double from = std == VideoStandard::pal ? 10.5 : 9.4;
      const double to = std == VideoStandard::pal ? 62.5 : 286 / 4.5 - 1.5;
      const std::vector<ContentBar> bars = content_table(o);
      ASSERT_EQ(bars.size(), 8u);
      for (int k = 0; k < 8; ++k) {
        EXPECT_NEAR(bars[k].start_us, from + k * (to - from) / 8, 1e-9);
        EXPECT_NEAR(bars[k].end_us, from + (k + 1) * (to - from) / 8, 1e-9);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(bars[k].rgb[i], colours[k][i] * c.level);
      }
    }
  }
  CompositeOptions flat;
  flat.content = "flat";
  flat.rgb = {0.1, 0.2, 0.3};
  ASSERT_EQ(content_table(flat).size(), 1u);
  EXPECT_EQ(content_table(flat)[0].rgb, flat.rgb);
  flat.content = "ramp";
  EXPECT_TRUE(content_table(flat).empty());
}

TEST(CompositeVariations, WithoutColourNoBurstAndNoChroma) {
  CompositeOptions o = ntsc();
  o.colour = false;
  Source s(o, false);
  EXPECT_LT(std::hypot(fit_on_line(s, 40, 5.6, 7.6, kFsc).s, fit_on_line(s, 40, 5.6, 7.6, kFsc).c),
            1e-9);
  const auto [from, to] = bar_us(5);  // red
  const Fit red = fit_on_line(s, 40, from, to, kFsc);
  EXPECT_NEAR(red.y, 0.299 * 0.75, 1e-6);
  EXPECT_LT(std::hypot(red.s, red.c), 1e-9);
}

TEST(CompositeVariations, TurnedSubcarrierOffNominalTurnsBurstAndChroma) {
  CompositeOptions o = ntsc();
  o.subcarrier_deg = 90;
  o.subcarrier_offset_hz = 50;
  Source s(o, false);
  const double f = kFsc + 50;
  // Far from the start, against the moved subcarrier, the burst sits at
  // 180 + 90 degrees and the chroma keeps its angle to the burst.
  const int64_t n = 20000;  // 1.27 s: 64 cycles of the offset
  EXPECT_NEAR(std::remainder(degrees(fit_on_line(s, n, 5.6, 7.6, f)) - 270, 360), 0, 0.1);
  const auto [from, to] = bar_us(5);
  const double y = 0.299 * 0.75;
  const double u = 0.492 * -y, v = 0.877 * (0.75 - y);
  const double chroma = std::atan2(v, u) * 180 / probe::kPi + 90;
  EXPECT_NEAR(std::remainder(degrees(fit_on_line(s, n, from, to, f)) - chroma, 360), 0, 0.1);
}

TEST(CompositeVariations, ChromaTurnLeavesTheBurst) {
  CompositeOptions o = ntsc();
  o.chroma_deg = 10;
  Source s(o, false);
  EXPECT_NEAR(std::remainder(degrees(fit_on_line(s, 40, 5.6, 7.6, kFsc)) - 180, 360), 0, 0.1);
  for (int k = 1; k < 7; ++k) {  // the coloured bars
    const auto [from, to] = bar_us(k);
    CompositeOptions plain = ntsc();
    Source reference(plain, false);
    const double turned = degrees(fit_on_line(s, 40, from, to, kFsc));
    const double before = degrees(fit_on_line(reference, 40, from, to, kFsc));
    EXPECT_NEAR(std::remainder(turned - before - 10, 360), 0, 0.1) << "bar " << k;
  }
}

TEST(CompositeVariations, MultiburstOnItsLinesOnly) {
  CompositeOptions o = ntsc();
  o.multiburst_mhz = 3.5;
  o.multiburst_line = 100;
  o.multiburst_lines = 60;
  Source s(o, false);
  const int first = 21 + 99;  // frame line of active line 100, field 1
  for (int line : {first, first + 30, first + 59}) {
    const Fit f = fit_on_line(s, line - 1, 12, 60, 3.5e6);
    EXPECT_NEAR(f.y, 0.5, 1e-3) << line;
    EXPECT_NEAR(std::hypot(f.s, f.c), 0.4, 1e-3) << line;
    // Nothing but the burst on its level: no chroma, nothing else.
    const double at = (line - 1) * kNtscLine;
    const Trace t = s.capture(at + 12e-6, at + 60e-6);
    double worst = 0;
    for (size_t i = 0; i < t.v.size(); ++i) {
      const double th = 2 * probe::kPi * 3.5e6 * t.time(i);
      worst = std::max(worst, std::fabs(t.v[i] - (f.y + f.s * std::sin(th) + f.c * std::cos(th))));
    }
    EXPECT_LT(worst, 1e-6) << line;
  }
  for (int line : {first - 1, first + 60}) {
    const auto [from, to] = bar_us(0);
    EXPECT_NEAR(fit_on_line(s, line - 1, from, to, kFsc).y, 0.75, 1e-6) << line;
  }
}

TEST(CompositeVariations, SplitIsRedAboveGreenBelow) {
  Source s(ntsc("split"), false);
  // Field 1 active line 50 is picture row 98 of 484; line 200 is row 398.
  EXPECT_NEAR(fit_on_line(s, 21 + 49 - 1, 20, 50, kFsc).y, 0.299 * 0.75, 1e-6);
  EXPECT_NEAR(fit_on_line(s, 21 + 199 - 1, 20, 50, kFsc).y, 0.587 * 0.75, 1e-6);
  // Field 2 holds the rows between: row 241 is still red, row 243 green.
  EXPECT_NEAR(fit_on_line(s, 284 + 120 - 1, 20, 50, kFsc).y, 0.299 * 0.75, 1e-6);
  EXPECT_NEAR(fit_on_line(s, 284 + 121 - 1, 20, 50, kFsc).y, 0.587 * 0.75, 1e-6);
}

TEST(CompositeVariations, SetupLiftsBlackToSevenAndAHalfIre) {
  CompositeOptions o = ntsc();
  o.setup = true;
  Source s(o, false);
  const auto [wf, wt] = bar_us(0);
  const auto [bf, bt] = bar_us(7);
  EXPECT_NEAR(fit_on_line(s, 40, wf, wt, kFsc).y, 0.075 + 0.925 * 0.75, 1e-6);
  EXPECT_NEAR(fit_on_line(s, 40, bf, bt, kFsc).y, 0.075, 1e-6);
  // Blanking stays at 0.
  EXPECT_NEAR(fit_on_line(s, 40, 8.0, 8.8, kFsc).y, 0, 1e-9);
  // PAL has no setup.
  o.standard = VideoStandard::pal;
  Source pal(o, false);
  EXPECT_NEAR(fit_on_line(pal, 40, 58, 61, 4433618.75).y, 0, 1e-9);
}

TEST(CompositeVariations, RampAndDiagonal) {
  Composite ramp(ntsc("ramp"));
  const double h = kNtscLine;
  const double w = h - 1.5e-6 - 9.4e-6;
  for (double share : {0.1, 0.25, 0.5, 0.9}) {
    EXPECT_NEAR(ramp.value_at(40 * h + 9.4e-6 + share * w), share, 1e-9);
  }
  // The diagonal's edge moves right by 3/4 of the width over the picture.
  Composite diagonal(ntsc("diagonal"));
  auto edge_at = [&](int frame_line, int row) {
    const double expected = 9.4e-6 + w * (0.125 + 0.75 * (row + 0.5) / 484);
    const double t = (frame_line - 1) * h + expected;
    EXPECT_NEAR(diagonal.value_at(t), 0.5, 1e-9) << "row " << row;
    EXPECT_GT(diagonal.value_at(t - 0.3e-6), 0.99);
    EXPECT_LT(diagonal.value_at(t + 0.3e-6), 0.01);
  };
  edge_at(21, 0);
  edge_at(284, 1);
  edge_at(262, 482);
}

TEST(CompositeVariations, ProgressiveFieldsAreWholeLines) {
  for (VideoStandard std : {VideoStandard::ntsc, VideoStandard::pal}) {
    CompositeOptions o = ntsc();
    o.standard = std;
    o.interlaced = false;
    Composite c(o);
    const int lines = std == VideoStandard::pal ? 312 : 262;
    EXPECT_EQ(c.lines_per_frame(), lines);
    // Every field starts with its vertical interval at a line start.
    for (int field = 0; field < 3; ++field) {
      EXPECT_TRUE(c.place(int64_t(field) * lines).vertical);
      EXPECT_EQ(c.place(int64_t(field) * lines + 1).field, 0);
      EXPECT_FALSE(c.place(int64_t(field) * lines - 1).vertical);
    }
  }
}

TEST(CompositeVariations, PictureWindowMovesTheBars) {
  CompositeOptions o;
  o.standard = VideoStandard::pal;
  o.active_start_us = 9.287777777777778;
  o.active_end_us = 9.287777777777778 + 54.10333333333334;
  const std::vector<ContentBar> bars = content_table(o);
  ASSERT_EQ(bars.size(), 8u);
  EXPECT_DOUBLE_EQ(bars[0].start_us, o.active_start_us);
  EXPECT_NEAR(bars[7].end_us, o.active_end_us, 1e-9);
  Composite c(o);
  const double line = 100 * 64e-6;
  EXPECT_NEAR(c.value_at(line + o.active_start_us * 1e-6), 0.75 / 2, 1e-9);  // white's edge
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

// Every edge is raised-cosine shaped, centred on its nominal time, with its
// standard's 10-90 % time: the sync's leading and trailing edges, the
// picture's edges and a bar edge.
TEST(CompositeVariations, EdgesHaveTheirRiseTime) {
  struct Case {
    VideoStandard standard;
    double edge_ns;
    double h_s;
  };
  for (const Case c : {Case{VideoStandard::ntsc, 140, kNtscLine}, Case{VideoStandard::pal, 200, 64e-6}}) {
    CompositeOptions o = ntsc();
    o.standard = c.standard;
    o.colour = false;  // plain levels on both sides of each edge
    Composite v(o);
    const double line = 40 * c.h_s;
    const double picture = c.standard == VideoStandard::pal ? 10.5e-6 : 9.4e-6;
    const double bar = picture + (c.h_s - 1.5e-6 - picture) / 8;  // white to yellow
    // Finds where v crosses a level between a and b (v monotonic there).
    auto crossing = [&](double a, double b, double level) {
      const bool rising = v.value_at(b) > v.value_at(a);
      for (int k = 0; k < 80; ++k) {
        const double m = 0.5 * (a + b);
        ((v.value_at(m) < level) == rising ? a : b) = m;
      }
      return 0.5 * (a + b);
    };
    struct Edge {
      double at, from, to;
    };
    const double tip = c.standard == VideoStandard::pal ? -3.0 / 7 : -0.4;
    const double yellow = 0.75 * (0.299 + 0.587);
    for (const Edge e : {Edge{line, 0, tip}, Edge{line + 4.7e-6, tip, 0},
                         Edge{line + picture, 0, 0.75}, Edge{line + bar, 0.75, yellow}}) {
      SCOPED_TRACE(e.at - line);
      const double a = e.at - 0.5e-6, b = e.at + 0.5e-6;
      const double t10 = crossing(a, b, e.from + 0.1 * (e.to - e.from));
      const double t50 = crossing(a, b, e.from + 0.5 * (e.to - e.from));
      const double t90 = crossing(a, b, e.from + 0.9 * (e.to - e.from));
      EXPECT_NEAR((t90 - t10) * 1e9, c.edge_ns, 0.01);
      EXPECT_NEAR(t50, e.at, 1e-12);
    }
  }
}

}  // namespace
}  // namespace sim
