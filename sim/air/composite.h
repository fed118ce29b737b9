#pragma once
// Composite video as a camera's transmitter feeds its FM modulator: the value
// v(t) (blanking 0, peak white 1.0, sync tip at the standard's sync level)
// and its exact integral, both functions of absolute time only.
//
// Time runs from the stream's start; line n starts at exactly n x H, the
// 50 % point of its sync's leading edge.  Every level change is a
// raised-cosine edge centred on its nominal time, so the signal is a sum of
// shaped steps whose integral has a closed form: the FM phase built on it
// is exact at every instant and never drifts, whichever stretch of time is
// rendered first.
//
// A frame is two interlaced fields (or, with interlacing off, one field of
// 262 or 312 whole lines, always drawn as field 1).  Field 1 starts at the
// frame start with the vertical interval: equalising, broad and equalising
// pulses at half-line spacing; field 2 starts half a line after field 1's
// last whole line.  Frame lines are numbered from 1; active lines of a field
// are numbered from 1 at its first full active line.
//
// Contents (`content`):
//   "bars75", "bars100"  eight bars over the active line: white, yellow,
//                        cyan, green, magenta, red, blue, black at 75 % or
//                        100 % amplitude, full saturation
//   "ramp"               Y from 0 at the start of the active line to 1 at its end
//   "flat"               one colour, `rgb`
//   "diagonal"           white left of, black right of an edge at 45 degrees
//                        (4:3 picture), from 1/8 of the width in the top row
//   "split"              75 % red above mid-picture, 75 % green below
//   "test_card"          75 % bars over the upper half, six grey steps from
//                        black to white over the next quarter, and a
//                        checkerboard of eight columns by eight rows below
// Overlays: `field_marker` paints active line 10 of field 1 white;
// `counter` writes the frame number (mod 65536) as 16 boxes, most
// significant bit first, white for 1 and black for 0, on active lines
// 200-219 of every field.
//
// Variations for decoder tests (all off by default):
//   `subcarrier_deg`, `subcarrier_offset_hz`  the whole subcarrier (burst and
//                        chroma) turned by an angle and moved off nominal
//   `chroma_deg`         the chroma alone turned, the burst left
//   `multiburst_mhz`     a luma-only burst Y = 0.5 + 0.4 sin, whole cycles
//                        from the start of the active line, on active lines
//                        `multiburst_line` .. + `multiburst_lines` - 1 of
//                        every field (the content elsewhere)
//   `active_start_us`, `active_end_us`  paint the picture over another
//                        window of the line than the standard's
//   `mark_lines`         frame lines (from 1) painted 75 % white over the
//                        whole active line, the content elsewhere
//   `broad_half_lines`   fewer broad pulses than the standard's, the missing
//                        ones sent as equalising pulses
// `colour` off removes burst and chroma; `setup` lifts NTSC black to 7.5 IRE
// (Y' = 0.075 + 0.925 Y inside the active picture; PAL has none).

#include "sim/air/composite_sincos.h"

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

enum class VideoStandard { ntsc, pal };

// One standard's timing and levels.  Times in seconds from the 50 % point
// of the line sync's leading edge.
struct CompositeTiming {
  const char* name;
  int64_t line_ticks_num;  // line period in air ticks = num / den (exact)
  int64_t line_ticks_den;
  double line_s;
  int lines_per_frame;     // 525, 625
  double fsc_hz;
  double v_sync;
  double hsync_s, equalising_s, broad_s;
  int vi_half_lines;       // equalising + broad + equalising pulses
  std::array<int, 2> first_active_line;  // frame line of each field's first full active line
  double active_start_s, active_end_s;
  double burst_start_s;
  int burst_cycles;
  double burst_amplitude;
  std::array<double, 2> burst_deg;  // lines with +V, lines with -V
  double edge_s;                    // every edge, 10 % to 90 %
  bool pal;
};

const CompositeTiming& composite_timing(VideoStandard standard);
VideoStandard video_standard(const std::string& name);  // "NTSC", "PAL"; throws

struct CompositeOptions {
  VideoStandard standard = VideoStandard::ntsc;
  std::string content = "bars75";
  std::array<double, 3> rgb{0.75, 0.75, 0.75};  // "flat", R G B 0..1
  bool field_marker = false;
  bool counter = false;
  bool interlaced = true;
  bool colour = true;
  bool setup = false;
  double subcarrier_deg = 0;
  double subcarrier_offset_hz = 0;
  double chroma_deg = 0;
  double multiburst_mhz = 0;  // 0: none
  int multiburst_line = 100;
  int multiburst_lines = 60;
  double active_start_us = 0;  // both 0: the standard's window
  double active_end_us = 0;
  std::vector<int> mark_lines;  // frame lines painted 75 % white over the content
  int broad_half_lines = 0;     // 0: the standard's; fewer: the last ones equalising
};

// Throws std::invalid_argument "<key>: <what>" for an option out of range.
void check_composite_options(const CompositeOptions& options);
bool is_composite_content(const std::string& name);

// A bar of a content that has fixed columns: its span on the line (50 %
// points, us after the sync edge) and its colour, R G B 0..1.  A decoded
// 8-bit value is expected at trunc(255 x level).
struct ContentBar {
  double start_us = 0;
  double end_us = 0;
  std::array<double, 3> rgb{};
};

// The bars of "bars75", "bars100" and "flat" (one bar); empty for contents
// that change along the picture's rows.
std::vector<ContentBar> content_table(const CompositeOptions& options);

// Where a frame line sits in the picture.
struct LinePlace {
  int64_t frame = 0;
  int frame_line = 0;   // from 1
  int field = 0;        // 0: field 1, 1: field 2 (the line's start decides)
  int active_line = 0;  // from 1; 0 outside the active picture
  int row = -1;         // picture row, top first; -1 outside
  int rows = 0;         // rows of the whole picture
  bool vertical = false;  // holds equalising or broad pulses
};

// Coefficients of a level on the line, u seconds after the line start:
// a + q u + su sin(theta) + cu cos(theta) + sm sin(psi) + cm cos(psi), theta
// the subcarrier's and psi the multiburst's phase.
struct LevelCoef {
  double a = 0, q = 0, su = 0, cu = 0, sm = 0, cm = 0;
};

// One line of the signal, from half an edge before its start to half an
// edge before the next line's start; nothing of another line reaches into it.
class CompositeLine {
 public:
  int64_t n = INT64_MIN;    // stream line (none yet)
  double u_begin = 0;       // -half edge
  double u_end = 0;         // H - half edge
  LinePlace place;

  double value(double u) const;
  // Integral of v from u_begin to u, seconds.
  double integral(double u) const;
  // The same for increasing u in a loop: `segment` carries the position.
  inline double integral_from(double u, size_t& segment) const;
  // The same with sin and cos of the subcarrier at u given.
  inline double integral_from(double u, size_t& segment, double s_theta, double c_theta) const;
  double total() const { return total_; }

  // For renderers: a stretch of the line on which the integral is a plain
  // c0 + a u + half_q u^2 + (cu sin(theta) - su cos(theta)) / omega, valid
  // from the segment's start to `until`.
  struct Plain {
    bool plain = false;  // false: edges or a multiburst, use integral_from
    double until = 0;
    double c0 = 0, a = 0, half_q = 0, su_w = 0, cu_w = 0;
  };
  Plain plain(size_t segment) const;
  size_t segments() const { return segments_.size(); }
  size_t segment_of(double u) const;

 private:
  friend class Composite;
  struct Step {
    double tc = 0, half = 0;  // centre and half span; half 0: a hard step
    LevelCoef d;
    double q_x0 = 0, r_x0 = 0;  // antiderivatives at the start of the span
    double full = 0;            // integral over the span
    double settle = 0;          // full - Q(end of the span)
  };
  struct Segment {
    double from = 0;
    LevelCoef settled;      // sum of the steps already complete
    double constant = 0;    // their integral apart from Q(settled, u)
    std::array<int, 4> moving{-1, -1, -1, -1};
    bool subcarrier = false;  // the settled level holds burst or chroma
    bool multiburst = false;
  };
  void finish(double omega_sc, double theta0_cycles, double omega_mb, double psi0_cycles,
              double edge_omega);
  inline double q_of(const LevelCoef& c, double u, double s_theta, double c_theta) const;
  double step_integral(const Step& s, double u, double s_theta, double c_theta) const;
  double step_value(const Step& s, double u, double s_theta, double c_theta) const;
  double r_of(const Step& s, double u, double s_theta, double c_theta) const;
  void theta_at(double u, double& s, double& c) const { sincos_cycles()(theta0_ + fsc_ * u, s, c); }
  void psi_at(double u, double& s, double& c) const;

  std::vector<Step> steps_;
  std::vector<Segment> segments_;
  double fsc_ = 0, omega_ = 0, inv_omega_ = 0, theta0_ = 0;  // cycles at u = 0
  double fmb_ = 0, omega_mb_ = 0, inv_omega_mb_ = 0, psi0_ = 0;
  double edge_omega_ = 0, edge_cycles_ = 0, inv_edge_ = 0, inv_lo_ = 0, inv_hi_ = 0;
  double total_ = 0;
};

class Composite {
 public:
  explicit Composite(const CompositeOptions& options);

  const CompositeOptions& options() const { return options_; }
  const CompositeTiming& timing() const { return timing_; }
  double half_edge_s() const { return half_edge_; }
  int lines_per_frame() const { return lines_per_frame_; }
  double frame_s() const { return lines_per_frame_ * timing_.line_s; }

  // The line that holds an air tick (or a time), and the offset from that
  // line's start in seconds (u_begin <= u < u_end).
  int64_t line_of_tick(int64_t tick, double& u) const;
  int64_t line_of_time(double t_s, double& u) const;

  // The subcarrier theta = 2 pi (subcarrier_at_line(n) + subcarrier_hz() u)
  // on line n, u seconds after its start.
  double subcarrier_hz() const { return timing_.fsc_hz + options_.subcarrier_offset_hz; }
  double subcarrier_at_line(int64_t n) const;

  // The model of line n; the last one built is kept.
  const CompositeLine& line(int64_t n);
  LinePlace place(int64_t n) const;

  // v at a time; slow for scattered times, cheap in order.
  double value_at(double t_s);
  double value_at_tick(int64_t tick);

 private:
  void build(int64_t n, CompositeLine& line) const;

  CompositeOptions options_;
  CompositeTiming timing_;
  double half_edge_ = 0;
  int lines_per_frame_ = 0;
  std::array<int, 2> last_active_line_{};
  std::array<int, 2> active_count_{};
  CompositeLine cached_;
};

inline double CompositeLine::q_of(const LevelCoef& c, double u, double s_theta,
                                  double c_theta) const {
  double q = c.a * u + 0.5 * c.q * u * u;
  if (c.su != 0 || c.cu != 0) q += (c.cu * s_theta - c.su * c_theta) * inv_omega_;
  if (c.sm != 0 || c.cm != 0) {
    double sp, cp;
    psi_at(u, sp, cp);
    q += (c.cm * sp - c.sm * cp) * inv_omega_mb_;
  }
  return q;
}

inline double CompositeLine::integral_from(double u, size_t& segment) const {
  double st, ct;
  theta_at(u, st, ct);
  return integral_from(u, segment, st, ct);
}

inline double CompositeLine::integral_from(double u, size_t& segment, double st,
                                           double ct) const {
  while (segment + 1 < segments_.size() && segments_[segment + 1].from <= u) ++segment;
  const Segment& seg = segments_[segment];
  const LevelCoef& c = seg.settled;
  double j = seg.constant + c.a * u + 0.5 * c.q * u * u;
  if (seg.moving[0] < 0) {
    // The common case: a steady level, perhaps with burst or chroma.
    if (seg.subcarrier) j += (c.cu * st - c.su * ct) * inv_omega_;
    if (seg.multiburst) {
      double sp, cp;
      psi_at(u, sp, cp);
      j += (c.cm * sp - c.sm * cp) * inv_omega_mb_;
    }
    return j;
  }
  j = seg.constant + q_of(c, u, st, ct);
  for (int k : seg.moving) {
    if (k >= 0) j += step_integral(steps_[k], u, st, ct);
  }
  return j;
}

}  // namespace sim
