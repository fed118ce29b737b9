#include "receiver/scan/sweep.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

constexpr double kBandLo = 5300e6;
constexpr double kBandHi = 6000e6;
constexpr double kPassStep = 30e6;
constexpr double kHalfStep = 15e6;
// Half a Wi-Fi channel short of the step's half span: bursts measured in
// the outer edge would be cut.
constexpr double kBurstHalfHz = 15e6;

double clamp_band(double v) {
  if (!(v >= kBandLo)) return kBandLo;  // NaN too
  return std::min(v, kBandHi);
}

}  // namespace

void Sweep::start(double a_hz, double b_hz) {
  const double a = clamp_band(a_hz), b = clamp_band(b_hz);
  lo = std::min(a, b);
  hi = std::max(a, b);
  parity = 0;
  passes = 0;
}

std::vector<double> Sweep::plan(double lo_hz, double hi_hz, int parity_in) {
  double first = parity_in == 0 ? lo_hz + kHalfStep : lo_hz;
  first = std::round(first / 5e6) * 5e6;
  std::vector<double> out{first};
  if (!std::isfinite(first) || !std::isfinite(hi_hz)) return out;
  // The band holds 24 steps a pass; the cap keeps a nonsense range from
  // filling memory on the dsp thread.
  for (double next = first + kPassStep; next - kHalfStep < hi_hz && out.size() < 1000; next += kPassStep) {
    out.push_back(next);
  }
  return out;
}

StepAnalysers::StepAnalysers() : psd(1024) {}

StepFindings StepAnalysers::step(std::vector<std::complex<float>> const& iq, double rate, double centre_hz,
                                 double half_span_hz) {
  StepFindings f;
  f.centre = centre_hz;
  f.rate = rate;
  f.half_span = half_span_hz;
  psd.reset();
  psd.add(iq.data(), iq.size());
  f.levels = smooth_db(psd.db(), rate / psd.size());
  grid.build(iq.data(), iq.size(), rate, half_span_hz);
  f.digital = digital.step(f.levels, grid, centre_hz, half_span_hz);
  f.bursts = measure_bursts(grid, centre_hz, kBurstHalfHz);
  return f;
}

}  // namespace zk
