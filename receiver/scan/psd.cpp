/*
 * Turns a stream of samples, cut into chunks of whatever length, into averaged power levels, and
 * smooths or ranks such levels. add() fills one frame buffer and hands it to take_frame() when it
 * is full, which adds the bin powers to running sums. db() scales a copy of those by the frame
 * count and leaves the sums untouched, so it can be read mid-stream; reset() separates one
 * spectrum from the next.
 */
#include "receiver/scan/psd.h"

#include <algorithm>
#include <cmath>

namespace zk {

Psd::Psd(int n)
    : n_(n),
      fft_(n),
      window_(hann(n)),
      in_(static_cast<size_t>(n)),
      out_(static_cast<size_t>(n)),
      sums_(static_cast<size_t>(n), 0.0) {}

void Psd::add(std::complex<float> const* samples, size_t count) {
  const size_t n = static_cast<size_t>(n_);
  while (count > 0) {
    // Stops at the frame's end, so one call may complete several frames: with n = 1024, 2048
    // samples after a reset give three, at 1024, 1536 and 2048.
    const size_t take = std::min(n - fill_, count);
    std::copy(samples, samples + take, in_.begin() + static_cast<std::ptrdiff_t>(fill_));
    fill_ += take;
    samples += take;
    count -= take;
    if (fill_ == n) take_frame();
  }
}

void Psd::take_frame() {
  const size_t n = static_cast<size_t>(n_);
  fft_.run(in_.data(), window_.data(), out_.data());
  for (size_t i = 0; i < n; ++i) {
    const float re = out_[i].real(), im = out_[i].imag();
    sums_[i] += static_cast<double>(re * re + im * im);
  }
  ++frames_;
  // 50 % overlap: the second half of this frame opens the next one.
  const size_t half = n / 2;
  std::copy(in_.begin() + static_cast<std::ptrdiff_t>(half), in_.end(), in_.begin());
  fill_ = half;
}

void Psd::reset() {
  std::fill(sums_.begin(), sums_.end(), 0.0);
  frames_ = 0;
  fill_ = 0;
}

std::vector<float> Psd::db() const {
  const size_t n = static_cast<size_t>(n_);
  const double s = frames_ > 0 ? 1.0 / frames_ : 1.0;
  std::vector<float> out(n);
  for (size_t i = 0; i < n; ++i) {
    // Rotates FFT order by half: output 0 reads bin n/2, the most negative frequency, and output
    // n/2 reads bin 0.
    const double p = sums_[(i + n / 2) % n] * s;
    out[i] = static_cast<float>(10.0 * std::log10(p + 1e-20));
  }
  return out;
}

std::vector<float> smooth_db(std::vector<float> const& levels, double bin_hz) {
  const size_t n = levels.size();
  std::vector<float> out(n);
  if (n == 0) return out;
  // A zero, negative or non-finite bin width gives the smallest window
  // rather than reaching the integer conversion.
  const double ratio = 300000.0 / bin_hz;
  size_t h = 2;
  // Capping at n keeps the conversion in range; bins of 100 kHz give h = 3, a window of up to 7.
  if (std::isfinite(ratio) && ratio >= 3.0) h = ratio >= static_cast<double>(n) ? n : static_cast<size_t>(ratio);
  std::vector<float> scratch;
  scratch.reserve(std::min(n, 2 * h + 1));
  for (size_t j = 0; j < n; ++j) {
    const size_t a = j > h ? j - h : 0;
    const size_t b = std::min(n - 1, j + h);
    scratch.assign(levels.begin() + static_cast<std::ptrdiff_t>(a),
                   levels.begin() + static_cast<std::ptrdiff_t>(b + 1));
    auto mid = scratch.begin() + static_cast<std::ptrdiff_t>(scratch.size() / 2);
    std::nth_element(scratch.begin(), mid, scratch.end());
    out[j] = *mid;
  }
  return out;
}

float median_of(std::vector<float> values) {
  if (values.empty()) return 0.0f;
  auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), mid, values.end());
  return *mid;
}

}  // namespace zk
