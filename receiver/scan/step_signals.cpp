/*
 * Smooths a step's spectrum, takes its lower quartile as the floor and cuts the bins more than 6
 * dB above it into runs. A run inside the span becomes a hump with a centroid, while one that
 * reaches a single edge is clipped and kept as a cut signal. The carrier SNR smooths in the same
 * way but ranks just the bins near one frequency.
 */
#include "receiver/scan/step_signals.h"

#include <algorithm>
#include <cmath>

#include "receiver/scan/psd.h"

namespace zk {

namespace {

// A signal narrower than this is no video carrier; one wider than the upper
// bound is a digital block or the whole band rising.
constexpr double kMinWidthHz = 3.5e6;
constexpr double kMaxWidthHz = 24e6;

// Takes its own copy because nth_element reorders it; rank counts from 0 and must be below the
// size, so callers rule out an empty vector first.
float rank_of(std::vector<float> v, size_t rank) {
  auto at = v.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

bool usable_rate(double rate) {
  return std::isfinite(rate) && rate > 0;
}

}  // namespace

StepSignals find_step_signals(std::vector<float> const& levels, double rate, double half_span) {
  StepSignals out;
  const size_t n = levels.size();
  if (n == 0 || !usable_rate(rate)) return out;
  const double bin = rate / static_cast<double>(n);
  const std::vector<float> s = smooth_db(levels, bin);
  // With 1024 bins this is the 257th lowest level, so signals can fill nearly three quarters of
  // the step before they lift the floor.
  const float floor = rank_of(s, n / 4);
  const float threshold = floor + 6.0f;
  const double half_n = static_cast<double>(n / 2);
  auto offset = [&](size_t k) { return (static_cast<double>(k) - half_n) * bin; };

  size_t k = 0;
  while (k < n) {
    if (!(s[k] > threshold)) {
      ++k;
      continue;
    }
    const size_t i = k;
    size_t c = i;
    while (c < n && s[c] > threshold) ++c;
    k = c;
    const double lo = offset(i);
    const double last = offset(c - 1);
    const double width = static_cast<double>(c - i) * bin;
    const bool low_cut = lo <= -half_span;
    const bool high_cut = last >= half_span;
    if (!low_cut && !high_cut) {
      // At 40 MS/s and 1024 bins a bin is 39.0625 kHz, so a hump needs at least 90 bins.
      if (width < kMinWidthHz || width > kMaxWidthHz) continue;
      double sum_w = 0, sum_fw = 0;
      float peak = s[i];
      for (size_t j = i; j < c; ++j) {
        // Linear power over the floor: a bin at 20 dB pulls the centroid with weight 100, one at
        // 10 dB with 10.
        const double w = std::pow(10.0, (s[j] - floor) / 10.0);
        sum_w += w;
        sum_fw += offset(j) * w;
        peak = std::max(peak, s[j]);
      }
      out.humps.push_back({sum_fw / sum_w, width, peak, peak - floor});
      continue;
    }
    // A run across both edges shows neither real end.
    if (low_cut && high_cut) continue;
    const double a = std::max(lo, -half_span);
    const double b = std::min(last + bin, half_span);
    std::vector<float> inside;
    for (size_t j = i; j < c; ++j) {
      const double g = offset(j);
      if (g >= a && g < b) inside.push_back(s[j]);
    }
    if (b - a >= kMinWidthHz && !inside.empty()) {
      // The size is read before the move below takes the contents.
      const size_t m = inside.size();
      out.cuts.push_back({a, b, high_cut, rank_of(std::move(inside), m / 2) - floor});
    }
  }
  return out;
}

std::vector<Hump> find_humps(std::vector<float> const& levels, double rate, double half_span) {
  return find_step_signals(levels, rate, half_span).humps;
}

float carrier_snr(std::vector<float> const& levels, double rate, double window, double centre,
                  double limit) {
  const size_t n = levels.size();
  if (n == 0 || !usable_rate(rate)) return 0.0f;
  const double bin = rate / static_cast<double>(n);
  const std::vector<float> s = smooth_db(levels, bin);
  std::vector<float> kept;
  for (size_t k = 0; k < n; ++k) {
    const double g = (static_cast<double>(k) - static_cast<double>(n / 2)) * bin;
    if (!(std::fabs(g - centre) <= window)) continue;
    if (limit > 0 && !(std::fabs(g) <= limit)) continue;
    kept.push_back(s[k]);
  }
  if (kept.empty()) return 0.0f;
  const float top = *std::max_element(kept.begin(), kept.end());
  const size_t m = kept.size();
  return top - rank_of(std::move(kept), m / 10);
}

}  // namespace zk
