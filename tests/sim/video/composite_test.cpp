// The composite signal measured as a scope would, once straight from the
// generator and once after FM and a discriminator, for both standards.
#include "tests/sim/video/video_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace sim {
namespace {

using probe::Pulse;
using probe::Source;
using probe::Trace;

struct Case {
  VideoStandard standard;
  bool fm;
};

// Test names may hold just letters, digits and underscores and must differ within the suite, so
// both parameters go in: {pal, true} gives "PalAfterFm".
std::string case_name(const testing::TestParamInfo<Case>& info) {
  return std::string(info.param.standard == VideoStandard::pal ? "Pal" : "Ntsc") +
         (info.param.fm ? "AfterFm" : "Generator");
}

// The standards' own numbers, as a scope would be set up for them.
struct Expected {
  double line_s;
  double fsc_hz;
  double v_sync;
  double hsync_s, equalising_s, broad_s;
  // Counts the equalising, broad and equalising pulses of one field together, in three equal
  // groups: 18 makes 6 + 6 + 6 and 15 makes 5 + 5 + 5.
  int vi_half_lines;
  int lines_per_frame;
  // Frame lines counted from 1, index 0 for field one and index 1 for field two.
  std::array<int, 2> first_active_line;
  double active_start_s, active_end_s;
  double burst_start_s;
  int burst_cycles;
  double burst_amplitude;
  bool pal;
};

// The initialisers follow the member order of Expected. A broad pulse is half a line less one sync
// width: 31.78 us - 4.7 us = 27.08 us. Levels are in units where blanking is 0 and peak white 1.
const Expected kNtsc{286 / 4.5e6, 3'579'545.4545454546, -0.4, 4.7e-6, 2.3e-6,
                     286 / 4.5e6 / 2 - 4.7e-6, 18, 525, {21, 284}, 9.4e-6,
                     286 / 4.5e6 - 1.5e-6, 5.3e-6, 9, 0.2, false};
// PAL puts 0.3 V of sync under 0.7 V of picture, hence -3/7 for the tip. Its burst is 0.3 V peak
// to peak, an amplitude of 0.15 / 0.7 = 3/14.
const Expected kPal{64e-6, 4'433'618.75, -3.0 / 7, 4.7e-6, 2.35e-6, 32e-6 - 4.7e-6, 15, 625,
                    {24, 336}, 10.5e-6, 62.5e-6, 5.6e-6, 10, 3.0 / 14, true};

class CompositeSignal : public testing::TestWithParam<Case> {
 protected:
  CompositeOptions options() const {
    CompositeOptions o;
    o.standard = GetParam().standard;
    o.content = "bars75";
    return o;
  }
  const Expected& timing() const { return GetParam().standard == VideoStandard::pal ? kPal : kNtsc; }
  double line_s() const { return timing().line_s; }
  int frame_lines() const { return timing().lines_per_frame; }
  // Start of frame line (from 1) of frame f.
  double line_start(int64_t frame, int frame_line) const {
    return (double(frame) * frame_lines() + frame_line - 1) * line_s();
  }
};

TEST_P(CompositeSignal, MeanLinePeriodOverAThousandLinesIsH) {
  Source source(options(), GetParam().fm);
  const double h = line_s();
  std::vector<double> starts;
  // The leading edge of each line's sync, captured line by line (the FM
  // source skips the time between).
  for (int n = 30; n < 1130; ++n) {
    // The window holds the whole 4.7 us pulse with both its edges, so its width can be measured as
    // well as its start.
    const Trace t = source.capture(n * h - 1e-6, n * h + 6e-6);
    for (const Pulse& p : probe::pulses(t, timing().v_sync)) {
      // Equalising and broad pulses fail the width check, so lines in the vertical intervals add
      // no point. The 1100 lines tried leave room for that above the 1000 required.
      if (std::fabs(p.width - timing().hsync_s) < 50e-9) starts.push_back(p.start);
    }
  }
  ASSERT_GT(starts.size(), 1000u);
  // Least-squares slope of edge time against line count.
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (double s : starts) {
    // The line count comes from the time itself and not from the index, so skipped lines leave a
    // gap in x without bending the slope: after nine missing lines x goes up by 10.
    const double x = std::round((s - starts[0]) / h);
    sx += x;
    sy += s - starts[0];
    sxx += x * x;
    sxy += x * (s - starts[0]);
  }
  const double m = double(starts.size());
  const double period = (m * sxy - sx * sy) / (m * sxx - sx * sx);
  EXPECT_NEAR(period, h, 1e-9);
}

// The vertical interval of one field: pulses at half-line spacing from the
// field start, equalising, broad, equalising, then ordinary line syncs.
struct Field {
  double start = 0;
  std::vector<Pulse> vertical;
};

std::vector<Field> fields_in(const Trace& t, const Expected& timing) {
  std::vector<Field> out;
  const std::vector<Pulse> all = probe::pulses(t, timing.v_sync);
  // One group of the interval in pulses. The search below finds the first broad pulse and reaches
  // back this many to the field start.
  const int third = timing.vi_half_lines / 3;
  for (size_t i = 0; i < all.size(); ++i) {
    // 20 us lies well between the line sync's 4.7 us and the broad pulse's 27 us or so, so small
    // width errors can't change the class.
    const bool broad = all[i].width > 20e-6;
    const bool first_broad = broad && (i == 0 || all[i - 1].width < 20e-6);
    // An interval cut off by either end of the trace is dropped. With groups of 6, a first broad
    // pulse at index 6 needs at least 18 pulses in the trace.
    if (!first_broad || i < size_t(third) || i + 2 * third > all.size()) continue;
    Field f;
    f.start = all[i - third].start;
    f.vertical.assign(all.begin() + long(i - third), all.begin() + long(i + 2 * third));
    if (i + 2 * third < all.size()) f.vertical.push_back(all[i + 2 * third]);  // the line sync after
    out.push_back(f);
  }
  return out;
}

TEST_P(CompositeSignal, FieldsAreHalfALineLongerThanTheirWholeLines) {
  Source source(options(), GetParam().fm);
  // Starting ten lines in skips the interval that opens frame 0. What remains is field two of
  // frame 0, both fields of frame 1 and field one of frame 2, hence four.
  const Trace t = source.capture(10 * line_s(), line_start(2, 1) + 20 * line_s());
  const std::vector<Field> fields = fields_in(t, timing());
  ASSERT_EQ(fields.size(), 4u);
  for (size_t k = 1; k < fields.size(); ++k) {
    // An odd line count split in two gives 262.5 or 312.5 lines, which is what interlaces the
    // fields.
    EXPECT_NEAR((fields[k].start - fields[k - 1].start) / line_s(), frame_lines() / 2.0, 1e-4);
  }
}

TEST_P(CompositeSignal, VerticalIntervalHasItsPulsePatternAndWidths) {
  Source source(options(), GetParam().fm);
  const Expected& tm = timing();
  const Trace t = source.capture(line_start(1, 1) - 10 * line_s(), line_start(2, 1) + 20 * line_s());
  const std::vector<Field> fields = fields_in(t, tm);
  ASSERT_EQ(fields.size(), 3u);
  const int vi = tm.vi_half_lines;
  for (const Field& f : fields) {
    ASSERT_EQ(f.vertical.size(), size_t(vi) + 1);
    for (int k = 0; k < vi; ++k) {
      // For 18 pulses, 0 to 5 and 12 to 17 are equalising and 6 to 11 broad; for 15, the broad
      // ones are 5 to 9.
      const bool equalising = k < vi / 3 || k >= 2 * vi / 3;
      SCOPED_TRACE(k);
      // Measured from the field start, not from the previous pulse, so a small spacing error would
      // add up and show.
      EXPECT_NEAR(f.vertical[k].start - f.start, k * line_s() / 2, 2e-9);
      EXPECT_NEAR(f.vertical[k].width, equalising ? tm.equalising_s : tm.broad_s, 5e-9);
    }
    // After the interval the line syncs resume at the next line start.
    const Pulse& after = f.vertical[vi];
    EXPECT_NEAR(after.width, tm.hsync_s, 5e-9);
    const double lines = after.start / line_s();
    EXPECT_NEAR(lines, std::round(lines), 1e-6);
    // The gap is half a line when the interval ends at a line start and a whole line when it ends
    // mid-line, which alternates between the fields. The bounds admit both.
    EXPECT_GT(after.start - f.vertical[vi - 1].start, 0.4 * line_s());
    EXPECT_LT(after.start - f.vertical[vi - 1].start, 1.01 * line_s());
  }
}

TEST_P(CompositeSignal, BurstHasItsFrequencyCyclesAndPhase) {
  Source source(options(), GetParam().fm);
  const Expected& tm = timing();
  const double burst_s = tm.burst_cycles / tm.fsc_hz;
  for (int n = 40; n < 44; ++n) {
    SCOPED_TRACE(n);
    const double line = n * line_s();
    // Lies between the sync's trailing edge and the picture, so the burst is the one signal the
    // envelope can find.
    const Trace t = source.capture(line + tm.hsync_s + 0.2e-6, line + tm.active_start_s - 0.3e-6);
    // Frequency from the zero crossings in the burst's middle.
    std::vector<double> zeros;
    for (size_t i = 0; i + 1 < t.v.size(); ++i) {
      const double ti = t.time(i) - line;
      // Leaves out 0.4 us at each end, where the burst is still rising or already falling and
      // crossings are less certain.
      if (ti < tm.burst_start_s + 0.4e-6 || ti > tm.burst_start_s + burst_s - 0.4e-6) continue;
      if ((t.v[i] < 0) != (t.v[i + 1] < 0)) {
        // Straight-line interpolation between the samples around the crossing: 0.1 followed by
        // -0.1 puts it half a sample after the first.
        zeros.push_back(t.time(i) + t.dt * t.v[i] / (t.v[i] - t.v[i + 1]));
      }
    }
    ASSERT_GT(zeros.size(), 6u);
    // N crossings enclose N - 1 half periods.
    const double half_period = (zeros.back() - zeros.front()) / double(zeros.size() - 1);
    EXPECT_NEAR(1 / (2 * half_period), tm.fsc_hz, 2e3);

    // Cycles between the envelope's half-amplitude points.
    const auto env = probe::subcarrier_envelope(t, tm.fsc_hz);
    double rise = 0, fall = 0;
    for (size_t i = 1; i < env.size(); ++i) {
      const double a = std::abs(env[i - 1]) - tm.burst_amplitude / 2;
      const double b = std::abs(env[i]) - tm.burst_amplitude / 2;
      // Means something just where a and b differ in sign. The conditions below use it in no other
      // case, so equal neighbours, which divide by zero, do no harm.
      const double at = t.time(i - 1) + t.dt * a / (a - b);
      // The first rise and the last fall are kept, so a dip inside the burst would not shorten the
      // measured length.
      if (a < 0 && b >= 0 && rise == 0) rise = at;
      if (a >= 0 && b < 0) fall = at;
    }
    EXPECT_NEAR((fall - rise) * tm.fsc_hz, tm.burst_cycles, 0.1);

    // Phase against the free-running subcarrier, A sin(theta + phi).
    const probe::Fit f = probe::fit_subcarrier(t, tm.fsc_hz, line + tm.burst_start_s + 0.5e-6,
                                               line + tm.burst_start_s + burst_s - 0.5e-6);
    // A sin(theta + phi) expands to A cos(phi) sin(theta) + A sin(phi) cos(theta), so the fit's s
    // is the cosine part of phi and c the sine part.
    const double phi = std::atan2(f.c, f.s) * 180 / probe::kPi;
    // The PAL burst swings 45 degrees to either side of 180 from line to line, while NTSC's stays
    // put.
    const double expected = tm.pal ? (n % 2 == 0 ? 135 : 225) : 180;
    // Folds the difference into -180 to 180, so a reading of -179.8 against 180 counts as 0.2 off,
    // not 359.8.
    EXPECT_NEAR(std::remainder(phi - expected, 360.0), 0, 0.5);
    EXPECT_NEAR(std::hypot(f.s, f.c), tm.burst_amplitude, 2e-3);
  }
}

TEST_P(CompositeSignal, EveryBarHasItsYuvWithinOnePercent) {
  CompositeOptions o = options();
  Source source(o, GetParam().fm);
  const Expected& tm = timing();
  for (int n : {60, 61}) {  // both PAL V phases
    const double line = n * line_s();
    const Trace t = source.capture(line, line + line_s() - 0.2e-6);
    const double v_sign = (tm.pal && n % 2 == 1) ? -1 : 1;
    for (const ContentBar& bar : content_table(o)) {
      // Fitting the middle half keeps the bar edges and their chroma transitions out. The table is
      // in microseconds, the trace in seconds.
      const double quarter = (bar.end_us - bar.start_us) / 4 * 1e-6;
      const probe::Fit f = probe::fit_subcarrier(t, tm.fsc_hz, line + bar.start_us * 1e-6 + quarter,
                                                 line + bar.end_us * 1e-6 - quarter);
      const auto& c = bar.rgb;
      const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
      SCOPED_TRACE(testing::Message() << "line " << n << " bar at " << bar.start_us << " us");
      EXPECT_NEAR(f.y, y, 0.01);
      // U rides on the sine and V on the cosine. For 75 % red, y is 0.224, so s is -0.110 and c
      // 0.461, or -0.461 on odd PAL lines.
      EXPECT_NEAR(f.s, 0.492 * (c[2] - y), 0.01);
      EXPECT_NEAR(f.c, v_sign * 0.877 * (c[0] - y), 0.01);
    }
  }
}

// Mean level over the middle of the active line.
double picture_mean(Source& source, const Expected& tm, double line) {
  const Trace t = source.capture(line + tm.active_start_s + 1e-6, line + tm.active_end_s - 1e-6);
  double sum = 0;
  for (double v : t.v) sum += v;
  return sum / double(t.v.size());
}

TEST_P(CompositeSignal, FieldMarkerOnlyInFieldOne) {
  CompositeOptions o = options();
  o.field_marker = true;
  Source source(o, GetParam().fm);
  const Expected& tm = timing();
  for (int frame = 0; frame < 2; ++frame) {
    // Active line 10 of each field, and line 11 below it.
    for (int field = 0; field < 2; ++field) {
      const int line = tm.first_active_line[field] + 9;
      const double marked = picture_mean(source, tm, line_start(frame, line));
      const double below = picture_mean(source, tm, line_start(frame, line + 1));
      SCOPED_TRACE(testing::Message() << "frame " << frame << " field " << field + 1);
      if (field == 0) {
        EXPECT_NEAR(marked, 1.0, 0.01);
      } else {
        EXPECT_NEAR(marked, below, 0.01);
      }
      // The 75 % bars average about 0.375, so a marker that spilled onto this line would show
      // clearly.
      EXPECT_LT(below, 0.6);
    }
  }
}

TEST_P(CompositeSignal, CounterReadsTheFrameNumber) {
  CompositeOptions o = options();
  o.counter = true;
  Source source(o, GetParam().fm);
  const Expected& tm = timing();
  const double width = tm.active_end_s - tm.active_start_s;
  for (int frame = 0; frame < 4; ++frame) {
    for (int field = 0; field < 2; ++field) {
      const double line = line_start(frame, tm.first_active_line[field] + 209);
      const Trace t = source.capture(line, line + line_s() - 0.2e-6);
      int number = 0;
      for (int b = 0; b < 16; ++b) {
        // The number is drawn as 16 equal cells across the picture; the middle 40 % of a cell
        // stays clear of its neighbours.
        const double from = line + tm.active_start_s + (b + 0.3) * width / 16;
        const double to = line + tm.active_start_s + (b + 0.7) * width / 16;
        const probe::Fit f = probe::fit_subcarrier(t, tm.fsc_hz, from, to);
        // A grey cell fails here instead of being silently rounded to a bit by the 0.5 threshold
        // below.
        EXPECT_TRUE(f.y < 0.02 || f.y > 0.98) << f.y;
        // The leftmost cell is the highest bit: frame 3 ends in two white cells, giving 0, then 1,
        // then 1 * 2 + 1 = 3.
        number = number * 2 + (f.y > 0.5 ? 1 : 0);
      }
      EXPECT_EQ(number, frame) << "field " << field + 1;
    }
  }
}

TEST_P(CompositeSignal, TestCardHasBarsGreyStepsAndACheckerboard) {
  CompositeOptions o = options();
  o.content = "test_card";
  Source source(o, GetParam().fm);
  const Expected& tm = timing();
  const double width = tm.active_end_s - tm.active_start_s;
  // Field 1's active lines at a quarter, 62 % and 90 % of the picture's
  // height (its 288 PAL or about 240 NTSC lines).
  const int rows = tm.pal ? 288 : 240;
  auto line_at = [&](double share) { return line_start(0, tm.first_active_line[0] + int(share * rows)); };
  auto luma = [&](double line, double from, double to) {
    const Trace t = source.capture(line, line + line_s() - 0.2e-6);
    // Taking y from a subcarrier fit separates brightness from chroma, which a plain mean over a
    // short stretch would not fully cancel.
    return probe::fit_subcarrier(t, tm.fsc_hz, line + from, line + to).y;
  };
  // Bar edges and colours come from the plain bars' table under the same standard, so the card's
  // upper part must match that picture.
  CompositeOptions bars = o;
  bars.content = "bars75";
  for (const ContentBar& bar : content_table(bars)) {
    const double quarter = (bar.end_us - bar.start_us) / 4 * 1e-6;
    const auto& c = bar.rgb;
    EXPECT_NEAR(luma(line_at(0.25), bar.start_us * 1e-6 + quarter, bar.end_us * 1e-6 - quarter),
                0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2], 0.01)
        << "bar at " << bar.start_us << " us";
  }
  for (int k = 0; k < 6; ++k) {
    const double from = tm.active_start_s + (k + 0.3) * width / 6, to = tm.active_start_s + (k + 0.7) * width / 6;
    // Six steps from black to white in fifths: 0, 0.2, 0.4, 0.6, 0.8 and 1.
    EXPECT_NEAR(luma(line_at(0.62), from, to), k / 5.0, 0.01) << "grey step " << k;
  }
  for (int k = 0; k < 8; ++k) {
    const double from = tm.active_start_s + (k + 0.3) * width / 8, to = tm.active_start_s + (k + 0.7) * width / 8;
    // Squares alternate from white at the left.
    EXPECT_NEAR(luma(line_at(0.9), from, to), k % 2 == 0 ? 1.0 : 0.0, 0.02) << "square " << k;
  }
}

INSTANTIATE_TEST_SUITE_P(Standards, CompositeSignal,
                         testing::Values(Case{VideoStandard::ntsc, false},
                                         Case{VideoStandard::pal, false},
                                         Case{VideoStandard::ntsc, true},
                                         Case{VideoStandard::pal, true}),
                         case_name);

}  // namespace
}  // namespace sim
