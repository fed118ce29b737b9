#include "sim/air/fft.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

namespace sim {

Fft::Fft(size_t n) : n_(n), twiddle_(n / 2), twiddle_inv_(n / 2), reversed_(n) {
  if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("fft size must be a power of two");
  for (size_t k = 0; k < n / 2; ++k) {
    twiddle_[k] = std::polar(1.0, -2 * std::numbers::pi * double(k) / double(n));
    twiddle_inv_[k] = std::conj(twiddle_[k]);
  }
  int bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  for (size_t k = 0; k < n; ++k) {
    uint32_t r = 0;
    for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1u) << (bits - 1 - b);
    reversed_[k] = r;
  }
}

void Fft::run(std::complex<double>* x, bool inverse) const {
  for (size_t k = 0; k < n_; ++k) {
    if (k < reversed_[k]) std::swap(x[k], x[reversed_[k]]);
  }
  const std::complex<double>* table = inverse ? twiddle_inv_.data() : twiddle_.data();
  // Length-2 butterflies need no twiddle.
  for (size_t k = 0; k + 1 < n_; k += 2) {
    const std::complex<double> u = x[k], v = x[k + 1];
    x[k] = u + v;
    x[k + 1] = u - v;
  }
  for (size_t len = 4; len <= n_; len <<= 1) {
    const size_t half = len / 2;
    const size_t stride = n_ / len;
    for (size_t start = 0; start < n_; start += len) {
      std::complex<double>* a = x + start;
      std::complex<double>* b = a + half;
      for (size_t j = 0; j < half; ++j) {
        const std::complex<double> w = table[j * stride];
        const double vr = b[j].real() * w.real() - b[j].imag() * w.imag();
        const double vi = b[j].real() * w.imag() + b[j].imag() * w.real();
        const std::complex<double> u = a[j];
        a[j] = {u.real() + vr, u.imag() + vi};
        b[j] = {u.real() - vr, u.imag() - vi};
      }
    }
  }
}

}  // namespace sim
