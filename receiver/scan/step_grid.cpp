/*
 * Measures how power is spread over time and frequency in one capture, and finds wide raised
 * blocks in a spectrum. StepGrid::build() transforms consecutive rows of samples, keeps their
 * powers, averages them over blocks of rows and derives a noise level from the averages; a further
 * build replaces these results. find_wide_regions() is independent of that grid and works on a
 * vector of dB levels, lowest frequency first with the centre at n/2.
 */
#include "receiver/scan/step_grid.h"

#include <algorithm>
#include <cmath>

#include "receiver/scan/psd.h"

namespace zk {

namespace {

constexpr double kDcGuardHz = 750000.0;
// Noise of a cell: the 10th percentile of the means, scaled to their mean
// for a chi-square cell of 32 degrees of freedom (16 rows, two parts each).
constexpr float kNoiseScale = static_cast<float>(1.4367816091954024);
// Up-runs closer than this belong to one block: a digital downlink shows
// notches and pilot dips across its width.
constexpr double kBridgeHz = 500000.0;
constexpr double kMinRegionHz = 6e6;
constexpr double kEdgeHz = 300000.0;

}  // namespace

StepGrid::StepGrid() : fft(kSize), window(hann(kSize)), out_(kSize) {}

bool StepGrid::in_span(int k) const {
  const double offset = std::fabs(static_cast<double>(k - kSize / 2) / kSize * rate);
  return offset >= kDcGuardHz && offset <= half_span;
}

void StepGrid::build(std::complex<float> const* iq, size_t n, double rate_sps, double span) {
  // Set before anything else because in_span(), used for the noise below, reads both.
  rate = rate_sps;
  half_span = span;
  rows = n / kSize;
  blocks = n / (kSize * kRowsPerBlock);
  power.resize(rows * kSize);
  means.assign(blocks * kSize, 0.0f);
  constexpr size_t half = kSize / 2;
  for (size_t r = 0; r < rows; ++r) {
    fft.run(iq + r * kSize, window.data(), out_.data());
    float* p = power.data() + r * kSize;
    for (size_t k = 0; k < kSize; ++k) {
      const std::complex<float> v = out_[(k + half) % kSize];
      p[k] = v.real() * v.real() + v.imag() * v.imag();
    }
    const size_t b = r / kRowsPerBlock;
    // Rows past the last whole block stay in power but enter no mean; 0.0625 is one sixteenth, the
    // share of one row in a block.
    if (b < blocks) {
      float* m = means.data() + b * kSize;
      for (size_t k = 0; k < kSize; ++k) m[k] += p[k] * 0.0625f;
    }
  }
  scratch_.clear();
  for (size_t b = 0; b < blocks; ++b) {
    for (int k = 0; k < kSize; ++k) {
      if (in_span(k)) scratch_.push_back(means[b * kSize + static_cast<size_t>(k)]);
    }
  }
  // Stays 0 if the capture is shorter than one block or no cell lies in the span.
  noise = 0;
  if (!scratch_.empty()) {
    auto at = scratch_.begin() + static_cast<std::ptrdiff_t>(scratch_.size() / 10);
    std::nth_element(scratch_.begin(), at, scratch_.end());
    noise = *at * kNoiseScale;
  }
}

std::vector<WideRegion> find_wide_regions(std::vector<float> const& levels, double rate,
                                          double half_span) {
  std::vector<WideRegion> out;
  const size_t n = levels.size();
  if (n < 64 || !(rate > 0) || !std::isfinite(rate)) return out;
  const double bin = rate / static_cast<double>(n);
  auto offset = [&](size_t k) { return (static_cast<double>(k) - static_cast<double>(n / 2)) * bin; };

  size_t d = n, f = 0;
  for (size_t k = 0; k < n; ++k) {
    if (std::fabs(offset(k)) < half_span) {
      d = std::min(d, k);
      f = k;
    }
  }
  if (d == n || f - d <= 15) return out;

  std::vector<float> span(levels.begin() + static_cast<std::ptrdiff_t>(d),
                          levels.begin() + static_cast<std::ptrdiff_t>(f + 1));
  // The low percentile lets a block fill most of the span without raising the floor it is measured
  // against.
  auto at = span.begin() + static_cast<std::ptrdiff_t>(span.size() / 10);
  std::nth_element(span.begin(), at, span.end());
  const float floor = *at;
  const float threshold = floor + 6.0f;

  struct Block {
    size_t s, e;
  };
  std::vector<Block> found;
  size_t k = d;
  while (k <= f) {
    if (!(levels[k] > threshold)) {
      ++k;
      continue;
    }
    const size_t s = k;
    while (k <= f && levels[k] > threshold) ++k;
    // e is one past the run's last bin, so the difference is the gap in bins: at 100 kHz, five
    // bins are bridged and six are not.
    if (!found.empty() && static_cast<double>(s - found.back().e) * bin <= kBridgeHz) {
      found.back().e = k;
    } else {
      found.push_back({s, k});
    }
  }

  for (auto const& b : found) {
    WideRegion r;
    // Widened by half a bin at both ends, so 70 bins of 100 kHz measure 7 MHz, not 6.9.
    r.lo = offset(b.s) - bin / 2;
    r.hi = offset(b.e - 1) + bin / 2;
    if (r.hi - r.lo < kMinRegionHz) continue;
    const std::vector<float> block(levels.begin() + static_cast<std::ptrdiff_t>(b.s),
                                   levels.begin() + static_cast<std::ptrdiff_t>(b.e));
    const float med = median_of(block);
    size_t flat = 0;
    for (float v : block) flat += std::fabs(v - med) <= 3.0f ? 1 : 0;
    r.level = med - floor;
    r.flatness = static_cast<float>(flat) / static_cast<float>(block.size());
    r.cut_low = r.lo <= kEdgeHz - half_span;
    r.cut_high = r.hi >= half_span - kEdgeHz;
    out.push_back(r);
  }
  return out;
}

}  // namespace zk
