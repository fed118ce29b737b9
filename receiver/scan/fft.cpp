/*
 * Computes FFTs of power-of-two length. The constructor prepares the tables, and both run
 * overloads either hand the work to the Radix4 engine, when it accepts the size, or bring the
 * samples into bit-reversed order and let butterflies combine them stage by stage. The one-off
 * helper builds such an object for a single transform, and hann supplies a window for the overload
 * that takes one.
 */
#include "receiver/scan/fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace zk {

Fft::Fft(int n) : n_(n) {
  if (n < 1 || (n & (n - 1)) != 0) {
    throw std::invalid_argument("fft size must be a power of two");
  }
  int bits = 0;
  while ((1 << bits) < n) ++bits;
  rev_.resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    int r = 0;
    for (int b = 0; b < bits; ++b) {
      // For n = 8, index 1 (001) maps to 4 (100).
      if (i & (1 << b)) r |= 1 << (bits - 1 - b);
    }
    rev_[static_cast<size_t>(i)] = r;
  }
  // Twiddles of every stage side by side: stage m uses entries m-1 .. 2m-2.
  tw_.assign(static_cast<size_t>(n > 1 ? n - 1 : 1), {1.0f, 0.0f});
  for (int m = 1; m < n; m *= 2) {
    for (int j = 0; j < m; ++j) {
      const double a = -std::numbers::pi * j / m;
      tw_[static_cast<size_t>(m - 1 + j)] = {static_cast<float>(std::cos(a)),
                                             static_cast<float>(std::sin(a))};
    }
  }
  if (hdz::Radix4::fits(n)) radix4_.emplace(n);
}

void Fft::run(std::complex<float>* x, hdz::Isa isa) const {
  if (radix4_) {
    radix4_->run(x, nullptr, x, isa);
    return;
  }
  for (int i = 0; i < n_; ++i) {
    const int r = rev_[static_cast<size_t>(i)];
    // The permutation is its own inverse, so swapping without this test would undo each pair.
    if (i < r) std::swap(x[i], x[r]);
  }
  butterflies(x);
}

void Fft::run(std::complex<float> const* in, float const* window, std::complex<float>* out,
              hdz::Isa isa) const {
  if (radix4_) {
    radix4_->run(in, window, out, isa);
    return;
  }
  for (int i = 0; i < n_; ++i) {
    const float w = window[i];
    // Writes to scattered positions, so on this path in and out must not overlap, or samples not
    // yet read would be overwritten.
    out[rev_[static_cast<size_t>(i)]] = {in[i].real() * w, in[i].imag() * w};
  }
  butterflies(out);
}

void Fft::butterflies(std::complex<float>* x) const {
  // Plain float arithmetic throughout: std::complex's operator* takes a slow
  // path that checks for NaN unless the whole build uses fast-math.
  float* v = reinterpret_cast<float*>(x);
  const float* w = reinterpret_cast<const float*>(tw_.data());
  const int n = n_;
  if (n < 2) return;
  // The first stage has only the twiddle 1, so it needs no multiplication.
  for (int k = 0; k < n; k += 2) {
    const float ar = v[2 * k], ai = v[2 * k + 1];
    const float br = v[2 * k + 2], bi = v[2 * k + 3];
    v[2 * k] = ar + br;
    v[2 * k + 1] = ai + bi;
    v[2 * k + 2] = ar - br;
    v[2 * k + 3] = ai - bi;
  }
  for (int m = 2; m < n; m *= 2) {
    // Stage m = 4 starts at entry 3, which is float 6, as real and imaginary parts alternate.
    const float* wm = w + 2 * (m - 1);
    for (int s = 0; s < n; s += 2 * m) {
      float* lo = v + 2 * s;
      float* hi = v + 2 * (s + m);
      for (int j = 0; j < m; ++j) {
        const float wr = wm[2 * j], wi = wm[2 * j + 1];
        const float xr = hi[2 * j], xi = hi[2 * j + 1];
        const float tr = wr * xr - wi * xi;
        const float ti = wr * xi + wi * xr;
        const float ur = lo[2 * j], ui = lo[2 * j + 1];
        lo[2 * j] = ur + tr;
        lo[2 * j + 1] = ui + ti;
        hi[2 * j] = ur - tr;
        hi[2 * j + 1] = ui - ti;
      }
    }
  }
}

void fft_inplace(std::complex<float>* x, int n) {
  // Builds the tables anew on each call; for repeated transforms keep an Fft.
  Fft(n).run(x);
}

std::vector<float> hann(int n) {
  std::vector<float> w(static_cast<size_t>(n > 0 ? n : 0));
  for (int i = 0; i < n; ++i) {
    // Divides by n, not n - 1, which gives the periodic window: n = 4 yields 0, 0.5, 1, 0.5.
    w[static_cast<size_t>(i)] =
        static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * i / n));
  }
  return w;
}

}  // namespace zk
