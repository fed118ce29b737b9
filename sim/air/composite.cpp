/*
 * Gives the composite video level, or its integral, at any moment from closed formulas instead of
 * stored samples. A line is a sum of level steps, each a change against what came before, with
 * raised-cosine edges. Composite turns a time into a line number and an offset u, builds that
 * line's steps and keeps the latest line in a cache. CompositeLine::finish then cuts the line into
 * segments, so that a lookup needs one settled sum and the few edges still moving. Steps and line
 * limits must be in place before finish, and finish before a lookup.
 */
#include "sim/air/composite.h"

#include "sim/air/composite_sincos.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim {

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kTicksPerSecondD = 80'000'000.0;

// A raised-cosine edge 0.5 + 0.5 sin(pi x / T) spans T in all; its 10 %
// and 90 % points lie 2 asin(0.8) / pi of T apart.
double full_edge_s(double ten_to_ninety_s) {
  // asin(0.8) is 0.927, so the 10 to 90 % part is 0.59 of the whole: 140 ns becomes about 237 ns.
  return ten_to_ninety_s * kPi / (2 * std::asin(0.8));
}

// Values follow the field order of CompositeTiming. Levels count blanking as 0 and white as 1. A
// line is 5084.44 ticks, not a whole number, so its length is also kept as a ratio of integers.
const CompositeTiming kNtscTiming{
    "NTSC",
    45760, 9,  // 286 / 4.5 us = 45,760 / 9 ticks
    286.0 / 4.5e6,
    525,
    455.0 / 2.0 * 4.5e6 / 286.0,  // 455/2 x line rate
    -0.4,
    4.7e-6, 2.3e-6, 286.0 / 4.5e6 / 2 - 4.7e-6,
    18,
    {21, 284},
    9.4e-6, 286.0 / 4.5e6 - 1.5e-6,
    5.3e-6, 9, 0.2,
    {180.0, 180.0},
    140e-9,
    false};

// A line is exactly 5120 ticks. The two burst phases are for even and odd lines, and sync is 3/7
// of the picture's span.
const CompositeTiming kPalTiming{
    "PAL",
    5120, 1,
    64e-6,
    625,
    4'433'618.75,
    -3.0 / 7.0,
    4.7e-6, 2.35e-6, 32e-6 - 4.7e-6,
    15,
    {24, 336},
    10.5e-6, 64e-6 - 1.5e-6,
    5.6e-6, 10, 3.0 / 14.0,
    {135.0, 225.0},
    200e-9,
    true};

// White, yellow, cyan, green, magenta, red, blue, black: luma falls from left to right.
const std::array<std::array<double, 3>, 8> kBarColours{{
    {1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0}}};

// x is a copy, so the caller's value stays; k = -1 gives a difference.
LevelCoef add(LevelCoef x, const LevelCoef& y, double k = 1.0) {
  x.a += k * y.a;
  x.q += k * y.q;
  x.su += k * y.su;
  x.cu += k * y.cu;
  x.sm += k * y.sm;
  x.cm += k * y.cm;
  return x;
}

// Exact comparison suffices: two equal neighbouring levels differ by exactly zero.
bool is_zero(const LevelCoef& c) {
  return c.a == 0 && c.q == 0 && c.su == 0 && c.cu == 0 && c.sm == 0 && c.cm == 0;
}

// Stays within 0..1 for negative input as well: -0.25 gives 0.75.
double frac(double x) { return x - std::floor(x); }

// Marked noreturn, which lets video_standard end without a return value.
[[noreturn]] void bad(const std::string& key, const std::string& what) {
  throw std::invalid_argument(key + ": " + what);
}

}  // namespace

const CompositeTiming& composite_timing(VideoStandard standard) {
  return standard == VideoStandard::pal ? kPalTiming : kNtscTiming;
}

VideoStandard video_standard(const std::string& name) {
  if (name == "NTSC") return VideoStandard::ntsc;
  if (name == "PAL") return VideoStandard::pal;
  bad("standard", "must be \"NTSC\" or \"PAL\"");
}

bool is_composite_content(const std::string& name) {
  return name == "bars75" || name == "bars100" || name == "ramp" || name == "flat" ||
         name == "diagonal" || name == "split" || name == "test_card";
}

void check_composite_options(const CompositeOptions& o) {
  if (!is_composite_content(o.content)) {
    bad("content", "unknown content \"" + o.content + "\"");
  }
  for (double c : o.rgb) {
    // Written as "not within", so a NaN is refused too.
    if (!(c >= 0 && c <= 1)) bad("rgb", "each of R, G, B must lie within 0..1");
  }
  if (!std::isfinite(o.subcarrier_deg)) bad("subcarrier_deg", "must be finite");
  if (!std::isfinite(o.chroma_deg)) bad("chroma_deg", "must be finite");
  // Far off nominal it would no longer be a subcarrier of this standard (and
  // the edge shaping assumes it stays well above the edges' own rate).
  if (!(std::fabs(o.subcarrier_offset_hz) <= 100'000)) {
    bad("subcarrier_offset_hz", "must lie within -100000..100000");
  }
  if (!(o.multiburst_mhz == 0 || (o.multiburst_mhz >= 0.1 && o.multiburst_mhz <= 6))) {
    bad("multiburst_mhz", "must be 0 or lie within 0.1..6");
  }
  if (o.multiburst_line < 1) bad("multiburst_line", "must be 1 or more");
  if (o.multiburst_lines < 1) bad("multiburst_lines", "must be 1 or more");
  const CompositeTiming& t = composite_timing(o.standard);
  // Both ends at zero mean the standard's own window; one nonzero end makes the pair count and be
  // checked.
  if (o.active_start_us != 0 || o.active_end_us != 0) {
    // For NTSC 5.3 us + 9 cycles of 0.279 us, so the picture may start from about 7.8 us.
    const double burst_end_us = t.burst_start_s * 1e6 + t.burst_cycles / t.fsc_hz * 1e6;
    if (!(o.active_start_us >= burst_end_us && o.active_end_us > o.active_start_us + 1 &&
          o.active_end_us <= t.line_s * 1e6 - 0.5)) {
      bad("active_us", "the picture must lie after the burst and before the line's end");
    }
  }
}

namespace {

struct Window {
  double start_s, end_s;
};

Window active_window(const CompositeOptions& o) {
  const CompositeTiming& t = composite_timing(o.standard);
  if (o.active_start_us != 0 || o.active_end_us != 0) {
    return {o.active_start_us * 1e-6, o.active_end_us * 1e-6};
  }
  return {t.active_start_s, t.active_end_s};
}

}  // namespace

// Only bars and flat have a table; other contents return an empty list and are drawn in build.
std::vector<ContentBar> content_table(const CompositeOptions& o) {
  const Window w = active_window(o);
  std::vector<ContentBar> bars;
  if (o.content == "bars75" || o.content == "bars100") {
    const double level = o.content == "bars75" ? 0.75 : 1.0;
    // The standard NTSC window is about 52.66 us wide, which makes each bar about 6.58 us.
    const double width = (w.end_s - w.start_s) / 8;
    for (int k = 0; k < 8; ++k) {
      ContentBar b;
      b.start_us = (w.start_s + k * width) * 1e6;
      b.end_us = (w.start_s + (k + 1) * width) * 1e6;
      for (int c = 0; c < 3; ++c) b.rgb[c] = kBarColours[k][c] * level;
      bars.push_back(b);
    }
  } else if (o.content == "flat") {
    bars.push_back({w.start_s * 1e6, w.end_s * 1e6, o.rgb});
  }
  return bars;
}

// ---------------------------------------------------------------------------
// One line

void CompositeLine::psi_at(double u, double& s, double& c) const {
  sincos_cycles()(psi0_ + fmb_ * u, s, c);
}

// Antiderivative of d(u) sin(phi), phi = Omega (u - tc).  Shaped steps carry
// no multiburst terms (the multiburst switches at its zero crossings).
double CompositeLine::r_of(const Step& s, double u, double s_theta, double c_theta) const {
  // The level is rewritten around the edge's centre: a + q u becomes b + q x with b = a + q tc,
  // which leaves the simple integrals of sin and x sin.
  const double x = u - s.tc;
  double sp, cp;
  sincos_cycles()(edge_cycles_ * x, sp, cp);
  const double b = s.d.a + s.d.q * s.tc;
  double r = -b * cp * inv_edge_ + s.d.q * (-x * cp * inv_edge_ + sp * inv_edge_ * inv_edge_);
  // The products sin theta sin phi and cos theta sin phi are split into waves at the difference
  // and the sum of both frequencies, each divided by its own frequency when integrated.
  if (s.d.su != 0 || s.d.cu != 0) {
    const double sin_minus = s_theta * cp - c_theta * sp;
    const double sin_plus = s_theta * cp + c_theta * sp;
    const double cos_minus = c_theta * cp + s_theta * sp;
    const double cos_plus = c_theta * cp - s_theta * sp;
    r += 0.5 * s.d.su * (sin_minus * inv_lo_ - sin_plus * inv_hi_);
    r += 0.5 * s.d.cu * (cos_minus * inv_lo_ - cos_plus * inv_hi_);
  }
  return r;
}

double CompositeLine::step_integral(const Step& s, double u, double s_theta,
                                    double c_theta) const {
  // The edge's weight is 0.5 + 0.5 sin(phi), hence half of Q and half of R. Subtracting both at
  // the edge's start makes the integral begin at zero there.
  return 0.5 * (q_of(s.d, u, s_theta, c_theta) - s.q_x0) +
         0.5 * (r_of(s, u, s_theta, c_theta) - s.r_x0);
}

double CompositeLine::step_value(const Step& s, double u, double s_theta, double c_theta) const {
  double v = s.d.a + s.d.q * u + s.d.su * s_theta + s.d.cu * c_theta;
  if (s.d.sm != 0 || s.d.cm != 0) {
    double sp, cp;
    psi_at(u, sp, cp);
    v += s.d.sm * sp + s.d.cm * cp;
  }
  double se, ce;
  sincos_cycles()(edge_cycles_ * (u - s.tc), se, ce);
  // Holds within the edge only: the weight is 0 at its start, 0.5 at the centre and 1 at its end,
  // and would swing back beyond it.
  return v * (0.5 + 0.5 * se);
}

// Call last, once u_begin, u_end and the steps are set. The constants come first because the
// integrals below use them, then each step's totals, then the segments, and finally the line's
// whole integral.
void CompositeLine::finish(double omega_sc, double theta0_cycles, double omega_mb,
                           double psi0_cycles, double edge_omega) {
  omega_ = omega_sc;
  inv_omega_ = 1 / omega_sc;
  fsc_ = omega_sc / (2 * kPi);
  theta0_ = theta0_cycles;
  omega_mb_ = omega_mb;
  // Zero when the line has no multiburst, which avoids a division by zero.
  inv_omega_mb_ = omega_mb > 0 ? 1 / omega_mb : 0;
  fmb_ = omega_mb / (2 * kPi);
  psi0_ = psi0_cycles;
  edge_omega_ = edge_omega;
  edge_cycles_ = edge_omega / (2 * kPi);
  inv_edge_ = 1 / edge_omega;
  // Needs the subcarrier above the edge's own frequency: for NTSC about 3.58 against 2.1 MHz. If
  // the two met, this would divide by zero.
  inv_lo_ = 1 / (omega_sc - edge_omega);
  inv_hi_ = 1 / (omega_sc + edge_omega);

  std::stable_sort(steps_.begin(), steps_.end(),
                   [](const Step& x, const Step& y) { return x.tc - x.half < y.tc - y.half; });
  std::vector<double> bounds{u_begin};
  for (Step& s : steps_) {
    const double x0 = s.tc - s.half, x1 = s.tc + s.half;
    double st, ct;
    theta_at(x0, st, ct);
    s.q_x0 = q_of(s.d, x0, st, ct);
    // A jump of zero width has no edge to integrate.
    if (s.half > 0) {
      s.r_x0 = r_of(s, x0, st, ct);
      theta_at(x1, st, ct);
      s.full = 0.5 * (q_of(s.d, x1, st, ct) - s.q_x0) + 0.5 * (r_of(s, x1, st, ct) - s.r_x0);
    }
    // Once complete, a step adds Q(u) and this constant to the integral.
    theta_at(x1, st, ct);
    // For height 1 centred at 5 with half width 0.1, the edge's area is 0.1 and Q at its end is
    // 5.1, so settle is -5 and the integral at u is u - 5.
    s.settle = s.full - q_of(s.d, x1, st, ct);
    bounds.push_back(x0);
    bounds.push_back(x1);
  }
  std::sort(bounds.begin(), bounds.end());
  // Edges that start or end together share one bound, so no segment is empty.
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());

  segments_.clear();
  for (double b : bounds) {
    // Bounds outside the line open no segment, but a step that began earlier still counts in the
    // segments after it.
    if (b < u_begin || b >= u_end) continue;
    Segment seg;
    seg.from = b;
    int moving = 0;
    for (size_t k = 0; k < steps_.size(); ++k) {
      const Step& s = steps_[k];
      const double x0 = s.tc - s.half, x1 = s.tc + s.half;
      // Every edge's start and end is a bound, so a step cannot change between waiting, moving and
      // settled inside a segment.
      if (x1 <= b) {
        seg.settled = add(seg.settled, s.d);
        seg.constant += s.settle;
      } else if (x0 <= b) {
        if (moving == int(seg.moving.size())) {
          throw std::logic_error("composite: more than four edges overlap");
        }
        // Slots fill from the front and unused ones stay negative, which plain and value rely on.
        // A fifth overlapping edge throws.
        seg.moving[moving++] = int(k);
      }
    }
    seg.subcarrier = seg.settled.su != 0 || seg.settled.cu != 0;
    seg.multiburst = seg.settled.sm != 0 || seg.settled.cm != 0;
    segments_.push_back(seg);
  }
  // Works only now that the segments exist, since integral looks them up.
  total_ = integral(u_end);
}

CompositeLine::Plain CompositeLine::plain(size_t segment) const {
  const Segment& seg = segments_[segment];
  Plain p;
  p.until = segment + 1 < segments_.size() ? segments_[segment + 1].from : u_end;
  // True where the few coefficients returned here describe the whole integral; a moving edge or a
  // multiburst needs the full calculation.
  p.plain = seg.moving[0] < 0 && !seg.multiburst;
  p.c0 = seg.constant;
  p.a = seg.settled.a;
  // Half, because q u integrates to q u^2 / 2.
  p.half_q = 0.5 * seg.settled.q;
  p.su_w = seg.settled.su * inv_omega_;
  p.cu_w = seg.settled.cu * inv_omega_;
  return p;
}

size_t CompositeLine::segment_of(double u) const {
  auto it = std::upper_bound(segments_.begin(), segments_.end(), u,
                             [](double x, const Segment& s) { return x < s.from; });
  // The last segment starting at or before u. Earlier times use the first segment and later ones
  // the last.
  return it == segments_.begin() ? 0 : size_t(it - segments_.begin()) - 1;
}

double CompositeLine::value(double u) const {
  const Segment& seg = segments_[segment_of(u)];
  double st, ct;
  theta_at(u, st, ct);
  const LevelCoef& c = seg.settled;
  double v = c.a + c.q * u + c.su * st + c.cu * ct;
  if (c.sm != 0 || c.cm != 0) {
    double sp, cp;
    psi_at(u, sp, cp);
    v += c.sm * sp + c.cm * cp;
  }
  for (int k : seg.moving) {
    // A moving step is not in the settled sum yet, so its partial value is added here.
    if (k >= 0) v += step_value(steps_[k], u, st, ct);
  }
  return v;
}

double CompositeLine::integral(double u) const {
  size_t segment = segment_of(u);
  return integral_from(u, segment);
}

// ---------------------------------------------------------------------------
// The stream

Composite::Composite(const CompositeOptions& options)
    : options_(options), timing_(composite_timing(options.standard)) {
  // Refuses bad options before line counts and edges are derived from them.
  check_composite_options(options_);
  half_edge_ = full_edge_s(timing_.edge_s) / 2;
  if (options_.interlaced) {
    lines_per_frame_ = timing_.lines_per_frame;
    last_active_line_ = {lines_per_frame_ / 2, lines_per_frame_};
  } else {
    // Without interlace each frame is one field of whole lines: 262 for NTSC, 312 for PAL. The
    // second entries of the per-field arrays are then not used by place.
    lines_per_frame_ = timing_.lines_per_frame / 2;
    last_active_line_ = {lines_per_frame_, lines_per_frame_};
  }
  for (int f = 0; f < 2; ++f) {
    // Interlaced NTSC has 242 picture lines in each field; PAL has 289 and 290.
    active_count_[f] = last_active_line_[f] - timing_.first_active_line[f] + 1;
  }
}

int64_t Composite::line_of_tick(int64_t tick, double& u) const {
  const int64_t num = timing_.line_ticks_num, den = timing_.line_ticks_den;
  const long double x =
      ((long double)tick * den + (long double)half_edge_ * kTicksPerSecondD * den) / num;
  int64_t n = static_cast<int64_t>(std::floor(x));
  for (;;) {
    // The difference is taken in integers, so u stays as exact late in a long stream as at its
    // start. The loop corrects the floating estimate of n when it lands on a neighbour.
    u = small_int_to_double(tick * den - n * num) * (1.0 / (double(den) * kTicksPerSecondD));
    if (u < -half_edge_) {
      --n;
    } else if (u >= timing_.line_s - half_edge_) {
      ++n;
    } else {
      return n;
    }
  }
}

int64_t Composite::line_of_time(double t_s, double& u) const {
  const long double h = (long double)timing_.line_ticks_num / timing_.line_ticks_den /
                        (long double)kTicksPerSecondD;
  int64_t n = static_cast<int64_t>(std::floor((t_s + half_edge_) / h));
  for (;;) {
    // Subtracted in long double before narrowing, because two large, nearly equal times would lose
    // their low digits in double.
    u = double((long double)t_s - (long double)n * h);
    if (u < -half_edge_) {
      --n;
    } else if (u >= timing_.line_s - half_edge_) {
      ++n;
    } else {
      return n;
    }
  }
}

LinePlace Composite::place(int64_t n) const {
  LinePlace p;
  const int lf = lines_per_frame_;
  // Floor division: the resampler may ask for a little time before the
  // stream's start.
  p.frame = n >= 0 ? n / lf : -((-n - 1) / lf) - 1;
  // Line -1 of a 525-line stream falls in frame -1 as its last line, index 524.
  const int line = int(n - p.frame * lf);
  p.frame_line = line + 1;
  p.field = options_.interlaced && 2 * line >= lf ? 1 : 0;
  const int vi = timing_.vi_half_lines;
  // A line is vertical if either of its halves is, so it covers the line where the second interval
  // begins in the middle.
  for (int h = 2 * line; h <= 2 * line + 1; ++h) {
    if (h < vi || (options_.interlaced && h >= lf && h < lf + vi)) p.vertical = true;
  }
  const int first = timing_.first_active_line[p.field];
  if (p.frame_line >= first && p.frame_line <= last_active_line_[p.field]) {
    p.active_line = p.frame_line - first + 1;
    if (options_.interlaced) {
      // The fields interleave: field 0 fills the even rows and field 1 the odd ones.
      p.row = 2 * (p.active_line - 1) + p.field;
      // The longer field sets the height, so PAL gives 2 x 290 = 580 rows and rows of both fields
      // stay below it.
      p.rows = 2 * std::max(active_count_[0], active_count_[1]);
    } else {
      p.row = p.active_line - 1;
      p.rows = active_count_[0];
    }
  }
  return p;
}

const CompositeLine& Composite::line(int64_t n) {
  // One line is kept, so nearby lookups are cheap. The returned reference is overwritten when
  // another line is asked for.
  if (cached_.n != n) build(n, cached_);
  return cached_;
}

double Composite::value_at(double t_s) {
  double u;
  const int64_t n = line_of_time(t_s, u);
  return line(n).value(u);
}

double Composite::value_at_tick(int64_t tick) {
  double u;
  const int64_t n = line_of_tick(tick, u);
  return line(n).value(u);
}

double Composite::subcarrier_at_line(int64_t n) const {
  // The subcarrier runs free from the stream's start.
  const CompositeTiming& t = timing_;
  double cycles;
  if (options_.subcarrier_offset_hz == 0) {
    // Whole-number ratios keep the line-start phase exact at any line.
    const int64_t num = t.pal ? 2837516 : 455;  // cycles per line = num / den
    const int64_t den = t.pal ? 10000 : 2;
    // Reducing n first keeps the product small. A negative n gives a negative remainder, which
    // frac brings back into 0..1.
    cycles = double(((n % den) * num) % den) / double(den);
  } else {
    const long double per_line = (long double)subcarrier_hz() * t.line_ticks_num /
                                 t.line_ticks_den / (long double)kTicksPerSecondD;
    const long double c = (long double)n * per_line;
    cycles = double(c - std::floor(c));
  }
  return frac(cycles + options_.subcarrier_deg / 360.0);
}

// Collects every level change of line n as a step, in any order, and hands them to finish. The
// steps return to blanking by the end of the picture.
void Composite::build(int64_t n, CompositeLine& out) const {
  const CompositeTiming& t = timing_;
  const CompositeOptions& o = options_;
  const double h = t.line_s;
  const double half = half_edge_;
  out.n = n;
  // The sync edge centred at 0 begins exactly here, so it lies wholly within its own line.
  out.u_begin = -half;
  out.u_end = h - half;
  out.place = place(n);
  out.steps_.clear();
  const LinePlace& p = out.place;

  auto step = [&](double tc, double step_half, const LevelCoef& d) {
    // Equal neighbouring levels make no edge and so no extra segments.
    if (is_zero(d)) return;
    CompositeLine::Step s;
    s.tc = tc;
    s.half = step_half;
    s.d = d;
    out.steps_.push_back(s);
  };
  auto level_step = [&](double tc, const LevelCoef& d) { step(tc, half, d); };

  // Sync pulses at the line start and, in the vertical interval, mid-line.
  const int lf = lines_per_frame_;
  const int vi = t.vi_half_lines;
  const int line = p.frame_line - 1;
  for (int j = 0; j < 2; ++j) {
    const int hl = 2 * line + j;
    int k = -1;
    if (hl < vi) {
      k = hl;
    } else if (o.interlaced && hl >= lf && hl < lf + vi) {
      k = hl - lf;
    }
    double width = 0;
    if (k >= 0) {
      // NTSC's 18 half-lines are 6 equalising, 6 broad and 6 equalising. With broad_half_lines = 2
      // the broad ones end at 8 instead of 12.
      const int broad_end =
          o.broad_half_lines > 0 ? std::min(vi / 3 + o.broad_half_lines, 2 * vi / 3) : 2 * vi / 3;
      width = (k < vi / 3 || k >= broad_end) ? t.equalising_s : t.broad_s;
    } else if (j == 0) {
      width = t.hsync_s;
    }
    if (width > 0) {
      const double start = j * h / 2;
      // A pulse is two opposite steps, so the level is back at blanking after it.
      level_step(start, LevelCoef{t.v_sync});
      level_step(start + width, LevelCoef{-t.v_sync});
    }
  }

  const double fsc = t.fsc_hz + o.subcarrier_offset_hz;
  const double theta0 = subcarrier_at_line(n);

  // Follows the stream's line number, not the frame's: 625 is odd, so a given line changes sign
  // from frame to frame.
  const double v_sign = (t.pal && (n & 1)) ? -1.0 : 1.0;
  if (o.colour && !p.vertical) {
    const double phi = t.burst_deg[v_sign > 0 ? 0 : 1] * kPi / 180;
    // A sin(theta + phi) split into its parts: A cos(phi) on the sine and A sin(phi) on the
    // cosine.
    const LevelCoef burst{0, 0, t.burst_amplitude * std::cos(phi),
                          t.burst_amplitude * std::sin(phi)};
    level_step(t.burst_start_s, burst);
    // The burst's length is counted in cycles of the actual subcarrier, offset included.
    level_step(t.burst_start_s + t.burst_cycles / fsc, add({}, burst, -1));
  }

  double fmb = 0, psi0 = 0;
  if (p.active_line > 0) {
    const Window w = active_window(o);
    const double width = w.end_s - w.start_s;
    const double cd = o.chroma_deg * kPi / 180;
    // Setup is NTSC's alone; a PAL picture (also after a standard event)
    // keeps black at blanking.
    const bool setup = o.setup && !t.pal;
    // With setup, black is 0.075 and half grey 0.5375, while white stays 1.
    auto luma = [&](double y) { return setup ? 0.075 + 0.925 * y : y; };
    // Setup compresses the whole picture signal into 7.5..100 IRE, so the
    // chroma shrinks with the luma span.
    const double chroma_span = setup ? 0.925 : 1.0;
    auto colour = [&](const std::array<double, 3>& rgb) {
      // Red at 0.75 gives y = 0.224, so without setup u is -0.110 and v is 0.461 on an even line.
      // Equal R, G and B give practically no chroma.
      const double y = 0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2];
      LevelCoef c;
      c.a = luma(y);
      if (o.colour) {
        const double u = chroma_span * 0.492 * (rgb[2] - y);
        const double v = chroma_span * v_sign * 0.877 * (rgb[0] - y);
        // Turns the picture's chroma by chroma_deg while the burst stays put, so a receiver sees a
        // change of hue.
        c.su = u * std::cos(cd) - v * std::sin(cd);
        c.cu = u * std::sin(cd) + v * std::cos(cd);
      }
      return c;
    };
    // The picture as levels from a time on, up to the end of the window.
    std::vector<std::pair<double, LevelCoef>> levels;
    const std::array<double, 3> white{1, 1, 1}, black{0, 0, 0};
    const bool multiburst = o.multiburst_mhz > 0 && p.active_line >= o.multiburst_line &&
                            p.active_line < o.multiburst_line + o.multiburst_lines;
    const bool marked = p.active_line > 0 &&
                        std::find(o.mark_lines.begin(), o.mark_lines.end(), p.frame_line) !=
                            o.mark_lines.end();
    // The first match wins: marked line, field marker, counter, multiburst, then the content
    // itself.
    if (marked) {
      levels.push_back({w.start_s, colour({0.75, 0.75, 0.75})});
    } else if (o.field_marker && p.field == 0 && p.active_line == 10) {
      levels.push_back({w.start_s, colour(white)});
    } else if (o.counter && p.active_line >= 200 && p.active_line <= 219) {
      // The low 16 bits, highest first: frame 5 is white in cells 13 and 15.
      const int64_t number = p.frame & 0xFFFF;
      for (int b = 0; b < 16; ++b) {
        const bool one = (number >> (15 - b)) & 1;
        levels.push_back({w.start_s + b * width / 16, colour(one ? white : black)});
      }
    } else if (multiburst) {
      levels.push_back({w.start_s, colour({0.5, 0.5, 0.5})});
      fmb = o.multiburst_mhz * 1e6;
      // Puts a zero crossing at the window's start, where the burst switches on.
      psi0 = -fmb * w.start_s;
      // Whole cycles from a zero crossing: switched on and off without a jump.
      const double end = w.start_s + std::floor(width * fmb) / fmb;
      const double amp = setup ? 0.4 * 0.925 : 0.4;
      // Half width 0 is required, since the integral of a shaped edge has no multiburst terms. The
      // amplitude takes the grey from 0.1 to 0.9 without setup.
      step(w.start_s, 0, LevelCoef{0, 0, 0, 0, amp, 0});
      step(end, 0, LevelCoef{0, 0, 0, 0, -amp, 0});
    } else if (o.content == "bars75" || o.content == "bars100") {
      for (const ContentBar& b : content_table(o)) {
        levels.push_back({b.start_us * 1e-6, colour(b.rgb)});
      }
    } else if (o.content == "flat") {
      levels.push_back({w.start_s, colour(o.rgb)});
    } else if (o.content == "ramp") {
      // Y rises from 0 to 1 across the window.
      LevelCoef c;
      const double span = setup ? 0.925 : 1.0;
      c.q = span / width;
      // Chosen so that a + q u equals black at the window's start, as u counts from the line's
      // start and not the window's.
      c.a = luma(0) - c.q * w.start_s;
      levels.push_back({w.start_s, c});
    } else if (o.content == "diagonal") {
      // The white part grows with the row, from about 1/8 to 7/8 of the window.
      const double x = w.start_s + width * (0.125 + 0.75 * (p.row + 0.5) / p.rows);
      levels.push_back({w.start_s, colour(white)});
      levels.push_back({x, colour(black)});
    } else if (o.content == "split") {
      const std::array<double, 3> red{0.75, 0, 0}, green{0, 0.75, 0};
      levels.push_back({w.start_s, colour(2 * p.row < p.rows ? red : green)});
    } else if (o.content == "test_card") {
      // The row's centre decides its zone: bars above 0.5, then a grey staircase, then a
      // checkerboard below 0.75.
      const double y = (p.row + 0.5) / p.rows;
      if (y < 0.5) {
        CompositeOptions bars = o;
        bars.content = "bars75";
        for (const ContentBar& b : content_table(bars)) levels.push_back({b.start_us * 1e-6, colour(b.rgb)});
      } else if (y < 0.75) {
        for (int k = 0; k < 6; ++k) {
          const double g = k / 5.0;
          levels.push_back({w.start_s + k * width / 6, colour({g, g, g})});
        }
      } else {
        // The last quarter has 8 bands: y = 0.8 gives band 1, whose cells start black instead of
        // white.
        const int band = int((y - 0.75) * 32);
        for (int k = 0; k < 8; ++k) {
          levels.push_back({w.start_s + k * width / 8, colour(((k + band) & 1) ? black : white)});
        }
      }
    }
    LevelCoef previous{};
    for (const auto& [at, c] : levels) {
      // Levels become changes: 1 followed by 0.886 gives the steps +1 and -0.114, and the one
      // after the loop takes off the last 0.886.
      level_step(at, add(c, previous, -1));
      previous = c;
    }
    level_step(w.end_s, add({}, previous, -1));
  }

  // This edge frequency takes the phase from -90 to +90 degrees over the full edge, so the weight
  // runs once from 0 to 1.
  out.finish(2 * kPi * fsc, theta0, 2 * kPi * fmb, frac(psi0), kPi / (2 * half));
}

}  // namespace sim
