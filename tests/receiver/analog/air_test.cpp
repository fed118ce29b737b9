// The decoder's stages on the synthetic air's FM video.
#include "receiver/analog/picture_filters.h"
#include "receiver/analog/pulses.h"
#include "receiver/analog/sync_levels.h"
#include "tests/receiver/analog/line_bench.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string>

namespace zk::test {
namespace {

std::string name_of(AirVideo const& s) {
  std::ostringstream o;
  o << s.std->name << " " << s.rate / 1e6 << " MS/s";
  if (s.polarity < 0) o << " inverted";
  if (s.carrier_off_mhz != 0) o << " carrier " << s.carrier_off_mhz << " MHz off";
  return o.str();
}

AirVideo clean(VideoStd const& std, double rate) {
  AirVideo s;
  s.std = &std;
  s.rate = rate;
  s.cnr_db = 1000;
  return s;
}

// What the decoder hands the survey: the sync path of the picture filters
// (1 MHz low-pass and median), which leaves the bars' chroma out.
std::vector<float> sync_path(std::vector<float> const& mhz, double rate) {
  PictureFilters filters(rate, true);
  SampleRings rings;
  std::vector<float> sync(mhz.size());
  for (size_t at = 0; at < mhz.size(); at += 512) {
    const size_t m = std::min<size_t>(512, mhz.size() - at);
    filters.run(rings, mhz.data() + at, m, sync.data() + at, false);
  }
  return sync;
}

TEST(AirLevels, SurveyOfTheSyncPathFindsTipAndBlank) {
  std::vector<AirVideo> scenes;
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    for (double rate : {40e6, 20e6}) {
      for (int polarity : {1, -1}) {
        AirVideo s = clean(*std, rate);
        s.polarity = polarity;
        scenes.push_back(s);
      }
    }
  }
  for (AirVideo off : {clean(kNtsc, 40e6), clean(kPal, 20e6)}) {
    off.carrier_off_mhz = 0.7;
    scenes.push_back(off);
  }
  for (AirVideo const& s : scenes) {
    SCOPED_TRACE(name_of(s));
    const std::vector<float> sync = sync_path(demodulate(s, 0.062), s.out_rate());
    const size_t n = size_t(s.out_rate() * 0.06);
    SyncLevels levels(s.out_rate(), true);
    const auto found = levels.survey(sync, n, float(s.polarity));
    ASSERT_TRUE(found.has_value());
    const double shift = s.polarity * s.carrier_off_mhz;
    EXPECT_NEAR(found->tip, -2.80 + shift, 0.05);
    EXPECT_NEAR(found->blank, (s.std == &kPal ? -1.12 : -1.20) + shift, 0.05);
  }
}

// The raw discriminator output is not what the survey is for: the bars'
// chroma swings below the blanking level and makes peaks of its own there.
TEST(AirLevels, SurveyOfTheRawBarsTakesAChromaSwingForTheBlank) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    const AirVideo s = clean(*std, 20e6);
    SCOPED_TRACE(name_of(s));
    const std::vector<float> mhz = demodulate(s, 0.062);
    const auto found = SyncLevels(s.out_rate(), true).survey(mhz, size_t(s.out_rate() * 0.06), 1);
    ASSERT_TRUE(found.has_value());
    EXPECT_NEAR(found->tip, -2.80, 0.05);
    EXPECT_LT(found->blank, (std == &kPal ? -1.12 : -1.20) - 0.3);
  }
}

// A PAL line is exactly 1280 samples at 20 MS/s: every line's sync edges
// fall on the same few levels, and the survey (every 4th sample) sees each
// of them once per line. Depending on where the buffer starts, such an edge
// level passes for the blanking level's peak. NTSC lines (1271.1 samples)
// spread their edges and never do. The decoder's line measurements correct
// the levels after acquisition either way.
TEST(AirLevels, SurveyOfALineLockedPalSignal) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    for (double rate : {40e6, 20e6}) {
      const AirVideo s = clean(*std, rate);
      SCOPED_TRACE(name_of(s));
      const std::vector<float> sync = sync_path(demodulate(s, 0.062), s.out_rate());
      const size_t n = size_t(s.out_rate() * 0.06);
      const float blank = std == &kPal ? -1.12f : -1.20f;
      int right = 0, edge = 0;
      for (size_t start = 0; start < 4; ++start) {
        const std::vector<float> buf(sync.begin() + std::ptrdiff_t(start), sync.begin() + std::ptrdiff_t(start + n));
        const auto found = SyncLevels(s.out_rate(), true).survey(buf, n, 1);
        ASSERT_TRUE(found.has_value());
        EXPECT_NEAR(found->tip, -2.80, 0.07);
        if (std::fabs(found->blank - blank) <= 0.05f) ++right;
        if (found->blank < blank - 0.3f && found->blank > found->tip + 0.5f) ++edge;
      }
      EXPECT_GE(right, 1);
      EXPECT_EQ(right + edge, 4);
      EXPECT_EQ(edge > 0, std == &kPal);
    }
  }
}

TEST(AirLinePeriod, PulseScoreGivesTheStandard) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    for (double rate : {40e6, 20e6}) {
      const AirVideo s = clean(*std, rate);
      SCOPED_TRACE(name_of(s));
      const std::vector<float> mhz = demodulate(s, 0.062);
      const PulseScore score = score_pulses(mhz, size_t(s.out_rate() * 0.06), s.out_rate(), 1);
      ASSERT_TRUE(score.ok);
      EXPECT_GT(score.score, 0.9f);
      EXPECT_NEAR(score.line_us, std->line_us, 0.05);
      const bool pal = std::fabs(score.line_us - 64.0) <= std::fabs(score.line_us - 63.5556);
      EXPECT_EQ(pal, std == &kPal);
    }
  }
}

struct BarCheck {
  int worst_bar = -1;
  double worst = 0;  // largest |decoded - model| of R, G, B over the bars
};

BarCheck check_bars(LineBench const& bench, AirVideo const& s) {
  BarCheck out;
  const int y0 = bench.rows() / 4, y1 = 3 * bench.rows() / 4;
  for (int bar = 0; bar < 8; ++bar) {
    const auto mean = bench.recorder.mean_rgb(90 * bar + 20, y0, 90 * bar + 70, y1);
    const Rgb want = expected_bar(*s.std, bar, s.setup);
    const double err = std::max({std::fabs(mean[0] - want.r), std::fabs(mean[1] - want.g),
                                 std::fabs(mean[2] - want.b)});
    if (err > out.worst) {
      out.worst = err;
      out.worst_bar = bar;
    }
  }
  return out;
}

// The scenes whose colours the decoder is held to.  NTSC at 40 MS/s runs
// without the chip's DC blocker (its ripple at the carrier's distance from
// DC falls on the NTSC burst; PAL's line averaging cancels it).
std::vector<AirVideo> colour_scenes() {
  std::vector<AirVideo> out;
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    for (double rate : {40e6, 20e6}) {
      AirVideo s = clean(*std, rate);
      if (std == &kNtsc && rate == 40e6) s.dc_blocker = 0;
      out.push_back(s);
    }
  }
  return out;
}

std::string path_name(bool comb) { return comb ? " comb" : " notch"; }

TEST(AirColour, CleanBarsOnBothPaths) {
  for (AirVideo const& s : colour_scenes()) {
    const std::vector<float> mhz = demodulate(s, 0.08);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      EXPECT_TRUE(bench.colour);
      EXPECT_GT(bench.colour_after, 0);
      EXPECT_LE(bench.colour_after, 70);
      const BarCheck c = check_bars(bench, s);
      EXPECT_LE(c.worst, 12) << "bar " << c.worst_bar;
    }
  }
}

// PAL's sync is 300 mV under 700 mV of picture: full white decodes as
// white on both paths, not as NTSC's 100 IRE over 40 IRE of sync would
// have it (238).
TEST(AirColour, PalFullWhiteIsWhite) {
  for (double rate : {40e6, 20e6}) {
    AirVideo s = clean(kPal, rate);
    s.content = "bars100";
    const std::vector<float> mhz = demodulate(s, 0.08);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      const auto white = bench.recorder.mean_rgb(20, bench.rows() / 4, 70, 3 * bench.rows() / 4);
      for (double c : white) EXPECT_GE(c, 255 - 12);
      const auto black = bench.recorder.mean_rgb(7 * 90 + 20, bench.rows() / 4, 7 * 90 + 70, 3 * bench.rows() / 4);
      for (double c : black) EXPECT_LE(c, 12);
    }
  }
}

TEST(AirColour, RotatedAndOffsetSubcarrierIsCarriedByTheBurstLock) {
  for (AirVideo s : colour_scenes()) {
    s.subcarrier_deg = 90;
    s.subcarrier_offset_hz = 50;
    const std::vector<float> mhz = demodulate(s, 0.08);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      const BarCheck c = check_bars(bench, s);
      EXPECT_LE(c.worst, 12) << "bar " << c.worst_bar;
    }
  }
}

TEST(AirColour, NoBurstNoColour) {
  for (AirVideo s : colour_scenes()) {
    s.colour = false;
    const std::vector<float> mhz = demodulate(s, 0.06);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      EXPECT_FALSE(bench.colour);
      for (int bar = 0; bar < 8; ++bar) {
        const auto m = bench.recorder.mean_rgb(90 * bar + 20, bench.rows() / 4, 90 * bar + 70,
                                               3 * bench.rows() / 4);
        EXPECT_LE(std::max({m[0], m[1], m[2]}) - std::min({m[0], m[1], m[2]}), 2) << bar;
      }
    }
  }
}

TEST(AirColour, DifferentialPhaseCancelsInPalOnly) {
  for (AirVideo s : colour_scenes()) {
    s.chroma_deg = 10;
    const std::vector<float> mhz = demodulate(s, 0.08);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      const BarCheck c = check_bars(bench, s);
      if (s.std == &kPal) {
        EXPECT_LE(c.worst, 12) << "bar " << c.worst_bar;
      } else {
        EXPECT_GT(c.worst, 25);
      }
    }
  }
}

TEST(AirGeometry, BarEdgesLieOnTheirColumns) {
  for (AirVideo const& s : colour_scenes()) {
    const std::vector<float> mhz = demodulate(s, 0.08);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      const sim::Picture pic = bench.recorder.last_picture();
      ASSERT_FALSE(pic.empty());
      std::vector<double> luma(size_t(pic.width), 0.0);
      const int y0 = pic.height / 4, y1 = 3 * pic.height / 4;
      for (int y = y0; y < y1; ++y) {
        for (int x = 0; x < pic.width; ++x) {
          const uint32_t px = pic.rgba[size_t(y) * size_t(pic.width) + size_t(x)];
          const double r = px & 0xFF, g = (px >> 8) & 0xFF, b = (px >> 16) & 0xFF;
          luma[size_t(x)] += (0.299 * r + 0.587 * g + 0.114 * b) / (y1 - y0);
        }
      }
      auto bar_luma = [&](int bar) {
        double sum = 0;
        for (int x = 90 * bar + 20; x < 90 * bar + 70; ++x) sum += luma[size_t(x)];
        return sum / 50;
      };
      for (int k = 1; k < 8; ++k) {
        const double half = (bar_luma(k - 1) + bar_luma(k)) / 2;
        // The bars' luma falls from left to right: the first column at or below half.
        int x = 90 * k - 30;
        while (x < 90 * k + 30 && luma[size_t(x)] > half) ++x;
        const double frac = x > 0 ? (luma[size_t(x - 1)] - half) / (luma[size_t(x - 1)] - luma[size_t(x)]) : 0;
        EXPECT_NEAR(x - 1 + frac, 90 * k, 4) << "edge " << k;
      }
    }
  }
}


// Mean R, G, B of one picture row over columns x0..x1-1.
std::array<double, 3> row_rgb(sim::Picture const& pic, int y, int x0, int x1) {
  std::array<double, 3> m{};
  for (int x = x0; x < x1; ++x) {
    const uint32_t px = pic.rgba[size_t(y) * size_t(pic.width) + size_t(x)];
    m[0] += px & 0xFF;
    m[1] += (px >> 8) & 0xFF;
    m[2] += (px >> 16) & 0xFF;
  }
  for (double& v : m) v /= (x1 - x0);
  return m;
}

TEST(AirComb, MultiburstLeavesLittleFalseColourOnTheCombPath) {
  for (AirVideo s : colour_scenes()) {
    s.multiburst_mhz = s.std == &kPal ? 4.3 : 3.5;
    const std::vector<float> mhz = demodulate(s, 0.08);
    // Rows of the multiburst (field lines 100..159, counted from the end of
    // the vertical interval a dozen lines later), inner part.
    const int y0 = 125, y1 = 150;
    double magnitude[2] = {};
    for (bool comb : {false, true}) {
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      const sim::Picture pic = bench.recorder.last_picture();
      ASSERT_FALSE(pic.empty());
      double sum = 0;
      int count = 0;
      for (int y = y0; y < y1; ++y) {
        for (int x = 60; x < 660; ++x) {
          const uint32_t px = pic.rgba[size_t(y) * size_t(pic.width) + size_t(x)];
          const double r = px & 0xFF, g = (px >> 8) & 0xFF, b = (px >> 16) & 0xFF;
          const double yl = 0.299 * r + 0.587 * g + 0.114 * b;
          sum += std::hypot((b - yl) / 2.032, (r - yl) / 1.14);
          ++count;
        }
      }
      magnitude[comb] = sum / count;
      if (comb) {
        // The region does hold the multiburst: a luma that swings along the row.
        double lo = 255, hi = 0;
        for (int x = 100; x < 600; ++x) {
          const double l = row_rgb(pic, (y0 + y1) / 2, x, x + 1)[1];
          lo = std::min(lo, l);
          hi = std::max(hi, l);
        }
        EXPECT_GT(hi - lo, 60);
      }
    }
    SCOPED_TRACE(name_of(s));
    EXPECT_GT(magnitude[0], 5.0);  // the notch path takes much of it for colour
    EXPECT_LE(magnitude[1], 0.3 * magnitude[0]);
  }
}

TEST(AirComb, ColourEdgeBlursNoFartherThanTheCombReaches) {
  for (AirVideo s : colour_scenes()) {
    s.content = "split";
    const std::vector<float> mhz = demodulate(s, 0.08);
    const Rgb red = expected_bar(*s.std, 5, s.setup), green = expected_bar(*s.std, 3, s.setup);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      LineBench bench(s.out_rate(), *s.std, comb, 1);
      bench.run(mhz);
      const sim::Picture pic = bench.recorder.last_picture();
      ASSERT_FALSE(pic.empty());
      const int d = s.std == &kPal ? 2 : 1;
      int edge = -1, first_red = -1, last_green = -1;
      for (int y = 0; y < pic.height; ++y) {
        const auto m = row_rgb(pic, y, 100, 620);
        if (m[0] > m[1] + 50 && first_red < 0) first_red = y;
        if (m[1] > m[0] + 50) {
          if (edge < 0 && first_red >= 0) edge = y;
          last_green = y;
        }
      }
      ASSERT_GE(first_red, 0);
      ASSERT_GT(edge, first_red);
      for (int y = first_red + 2; y <= last_green - 2; ++y) {
        if (std::abs(y - edge) <= d + 1) continue;
        const Rgb want = y < edge ? red : green;
        const auto m = row_rgb(pic, y, 100, 620);
        const double err = std::max({std::fabs(m[0] - want.r), std::fabs(m[1] - want.g),
                                     std::fabs(m[2] - want.b)});
        EXPECT_LE(err, 12) << "row " << y << ", edge at " << edge;
      }
    }
  }
}

TEST(AirLinePeriod, FoldLocksWherePulsesFail) {
  // Carrier-to-noise ratios (dB in 20 MHz) found by stepping down from 30 dB
  // in 1 dB steps to the first where the pulse score is 0.3 or less.
  struct Case {
    VideoStd const* std;
    double cnr_db;
  } const cases[] = {{&kNtsc, 13}, {&kPal, 9}};
  for (const Case& c : cases) {
    AirVideo s = clean(*c.std, 20e6);
    s.setup = false;
    SCOPED_TRACE(name_of(s));
    const size_t n = size_t(s.out_rate() * 0.06);
    const std::vector<float> clean_mhz = demodulate(s, 0.061);
    const FoldLock reference = acquire_by_fold(clean_mhz, n, s.out_rate(), 1, 0, &kNtsc, std::nullopt);
    ASSERT_TRUE(reference.ok);
    s.cnr_db = c.cnr_db;
    const std::vector<float> mhz = demodulate(s, 0.061);
    const PulseScore score = score_pulses(mhz, n, s.out_rate(), 1);
    EXPECT_LE(score.ok ? score.score : 0.0f, 0.3f);
    const FoldLock lock = acquire_by_fold(mhz, n, s.out_rate(), 1, 0, &kNtsc, std::nullopt);
    ASSERT_TRUE(lock.ok);
    EXPECT_GE(lock.parts, 5);
    EXPECT_EQ(lock.std, c.std);
    EXPECT_NEAR(lock.line_len, c.std->line_us * 1e-6 * s.out_rate(), 0.5);
    EXPECT_NEAR(lock.phase, reference.phase, 0.5e-6 * s.out_rate());
  }
}

TEST(AirColour, FilterCorrectionEvensOutChromaAcrossBrightness) {
  // Decoded over source chroma amplitude of a coloured bar.
  auto chroma = [](double r, double g, double b) {
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    return std::hypot((b - y) / 2.032, (r - y) / 1.14);
  };
  for (AirVideo const& s : colour_scenes()) {
    const std::vector<float> mhz = demodulate(s, 0.08, 8.0f);
    for (bool comb : {false, true}) {
      SCOPED_TRACE(name_of(s) + path_name(comb));
      double spread[2] = {};
      for (bool corrected : {false, true}) {
        LineBench bench(s.out_rate(), *s.std, comb, 1,
                        corrected ? ChannelFilter::Shape{8, 0} : ChannelFilter::Shape{});
        bench.run(mhz);
        double lo = 1e9, hi = 0;
        for (int bar = 1; bar <= 6; ++bar) {
          const auto m = bench.recorder.mean_rgb(90 * bar + 20, bench.rows() / 4, 90 * bar + 70,
                                                 3 * bench.rows() / 4);
          const Rgb w = expected_bar(*s.std, bar, s.setup);
          const double ratio = chroma(m[0], m[1], m[2]) / chroma(w.r, w.g, w.b);
          lo = std::min(lo, ratio);
          hi = std::max(hi, ratio);
        }
        spread[corrected] = hi / lo;
      }
      EXPECT_LT(spread[1], spread[0]);
    }
  }
}

}  // namespace
}  // namespace zk::test
