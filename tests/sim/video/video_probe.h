#pragma once
// Measuring instruments for composite video in the tests: a source that
// captures v(t) either straight from the generator or from the "fm_video"
// emitter through a double-precision discriminator, and the measurements a
// video engineer would take on a scope (sync pulses, burst, levels).

#include "sim/air/composite.h"
#include "sim/air/fm_video.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <memory>
#include <numbers>
#include <vector>

namespace sim::probe {

constexpr double kPi = std::numbers::pi;
constexpr double kTick = 1.0 / 80e6;

struct Trace {
  double t0 = 0;  // time of v[0], s
  double dt = 0;
  std::vector<double> v;
  // Each value is the mean of v over its sample interval (a discriminator's
  // output), centred on its time: sinusoids read low by sinc(pi f dt).
  bool averaged = false;
  double time(size_t i) const { return t0 + double(i) * dt; }
};

inline nlohmann::json scene_object(const CompositeOptions& o) {
  nlohmann::json j = {{"mhz", 5800},
                      {"level_db", 0},
                      {"standard", o.standard == VideoStandard::pal ? "PAL" : "NTSC"},
                      {"content", o.content},
                      {"interlaced", o.interlaced},
                      {"colour", o.colour},
                      {"setup", o.setup}};
  nlohmann::json overlays = nlohmann::json::array();
  if (o.field_marker) overlays.push_back("field_marker");
  if (o.counter) overlays.push_back("counter");
  j["overlays"] = overlays;
  return j;
}

// Captures v over stretches of time, in increasing order, at 40 MS/s.
class Source {
 public:
  static constexpr int kShift = 1;
  static constexpr double kOffsetHz = 5e6;  // carrier above the window centre

  Source(const CompositeOptions& options, bool fm) : composite_(options) {
    if (fm) fm_ = std::make_unique<FmVideo>(scene_object(options));
  }

  Composite& composite() { return composite_; }

  Trace capture(double from_s, double to_s) {
    const int64_t step = int64_t{1} << kShift;
    const int64_t tick0 = int64_t(std::ceil(from_s / kTick / step)) * step;
    const size_t n = size_t((to_s - double(tick0) * kTick) / (step * kTick)) + 1;
    Trace t;
    t.dt = step * kTick;
    if (!fm_) {
      t.t0 = double(tick0) * kTick;
      t.v.resize(n);
      for (size_t i = 0; i < n; ++i) t.v[i] = composite_.value_at_tick(tick0 + int64_t(i) * step);
      return t;
    }
    RenderRequest r;
    r.tick0 = tick0;
    r.rate_shift = kShift;
    r.centre_hz = 5800e6 - kOffsetHz;
    r.n = n + 1;
    std::vector<std::complex<double>> z(r.n);
    fm_->render(r, z.data());
    const double k = fm_->hz_per_unit();
    t.averaged = true;
    t.t0 = double(tick0) * kTick + t.dt / 2;
    t.v.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const double f = std::arg(z[i + 1] * std::conj(z[i])) / (2 * kPi * t.dt);
      t.v[i] = (f - kOffsetHz) / k;
    }
    return t;
  }

 private:
  Composite composite_;
  std::unique_ptr<FmVideo> fm_;
};

struct Pulse {
  double start = 0;  // 50 % point of the falling edge
  double width = 0;  // to the 50 % point of the rising edge
};

// Sync pulses: stretches below 3/4 of the sync level, timed at half of it.
// Chroma of ordinary pictures never reaches that deep.
inline std::vector<Pulse> pulses(const Trace& t, double v_sync) {
  std::vector<Pulse> out;
  const double deep = 0.75 * v_sync, half = 0.5 * v_sync;
  auto crossing = [&](size_t i) {  // between i and i + 1
    const double a = t.v[i] - half, b = t.v[i + 1] - half;
    return t.time(i) + t.dt * a / (a - b);
  };
  size_t i = 0;
  while (i < t.v.size()) {
    if (t.v[i] >= deep) {
      ++i;
      continue;
    }
    size_t a = i, b = i;
    while (b + 1 < t.v.size() && t.v[b + 1] < deep) ++b;
    while (a > 0 && t.v[a - 1] < half) --a;
    size_t c = b;
    while (c + 1 < t.v.size() && t.v[c + 1] < half) ++c;
    i = b + 1;
    if (a == 0 || c + 1 >= t.v.size()) continue;  // cut by the capture
    Pulse p;
    p.start = crossing(a - 1);
    p.width = crossing(c) - p.start;
    out.push_back(p);
  }
  return out;
}

inline double sinc(double x) { return x == 0 ? 1.0 : std::sin(x) / x; }

// Least squares of v = y + s sin(theta) + c cos(theta) over [from, to],
// theta = 2 pi f t in stream time.  s and c are corrected for averaging.
struct Fit {
  double y = 0, s = 0, c = 0;
};

inline Fit fit_subcarrier(const Trace& t, double f_hz, double from_s, double to_s) {
  double m[3][4] = {};
  for (size_t i = 0; i < t.v.size(); ++i) {
    const double ti = t.time(i);
    if (ti < from_s || ti > to_s) continue;
    const double th = 2 * kPi * std::fmod(f_hz * ti, 1.0);
    const double b[3] = {1, std::sin(th), std::cos(th)};
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) m[r][k] += b[r] * b[k];
      m[r][3] += b[r] * t.v[i];
    }
  }
  for (int p = 0; p < 3; ++p) {  // Gauss-Jordan, the matrix is well conditioned
    for (int r = 0; r < 3; ++r) {
      if (r == p) continue;
      const double k = m[r][p] / m[p][p];
      for (int c = 0; c < 4; ++c) m[r][c] -= k * m[p][c];
    }
  }
  Fit f{m[0][3] / m[0][0], m[1][3] / m[1][1], m[2][3] / m[2][2]};
  if (t.averaged) {
    const double g = sinc(kPi * f_hz * t.dt);
    f.s /= g;
    f.c /= g;
  }
  return f;
}

// The subcarrier's complex amplitude along the trace: 2j x the one-cycle
// mean of v e^(-j theta); its modulus is the amplitude A and its angle phi
// for v = A sin(theta + phi).
inline std::vector<std::complex<double>> subcarrier_envelope(const Trace& t, double f_hz) {
  const size_t n = t.v.size();
  std::vector<std::complex<double>> mixed(n), env(n);
  for (size_t i = 0; i < n; ++i) {
    const double th = 2 * kPi * std::fmod(f_hz * t.time(i), 1.0);
    mixed[i] = t.v[i] * std::polar(1.0, -th);
  }
  const size_t w = size_t(std::lround(1.0 / (f_hz * t.dt)));
  std::complex<double> sum = 0;
  for (size_t i = 0; i < n; ++i) {
    sum += mixed[i];
    if (i >= w) sum -= mixed[i - w];
    // Centre the window on the sample it is credited to.
    if (i + 1 >= w) env[i + 1 - (w + 1) / 2] = std::complex<double>(0, 2) * sum / double(w);
  }
  if (t.averaged) {
    const double g = sinc(kPi * f_hz * t.dt);
    for (auto& e : env) e /= g;
  }
  return env;
}

}  // namespace sim::probe
