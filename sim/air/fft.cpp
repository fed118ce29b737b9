/*
 * Computes power-of-two Fourier transforms by putting the input into bit-reversed order and then
 * combining halves of doubling length. The constructor prepares the twiddles and the reordering;
 * run() only reads them, so one object can serve several threads on separate buffers. With AVX2
 * run() takes packed twiddles stage by stage, otherwise it strides through the full table for the
 * same butterflies.
 */
#include "sim/air/fft.h"
#include "sim/air/simd.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace sim {

namespace {

#if defined(__x86_64__) && defined(__GNUC__)
bool has_avx2() { return air_avx2(); }

// The butterflies of one stage, two at a time: each lane takes the scalar
// loop's products and sums (never fused), so the values are the same to the
// bit.  half is even; w holds the stage's twiddles in order.
__attribute__((target("avx2"))) void stage_avx2(std::complex<double>* x, size_t n, size_t half,
                                                const std::complex<double>* stage) {
  const size_t len = 2 * half;
  double* d = reinterpret_cast<double*>(x);
  const double* w = reinterpret_cast<const double*>(stage);
  for (size_t start = 0; start < n; start += len) {
    double* a = d + 2 * start;
    double* b = a + 2 * half;
    for (size_t j = 0; j < half; j += 2) {
      const __m256d wv = _mm256_loadu_pd(w + 2 * j);
      const __m256d bv = _mm256_loadu_pd(b + 2 * j);
      // Each twiddle's real part fills both halves of its lane in wr, and its imaginary part does
      // so in wi; bs swaps b's parts, so one addsub forms the complex product.
      const __m256d wr = _mm256_movedup_pd(wv);
      const __m256d wi = _mm256_permute_pd(wv, 0xF);
      const __m256d bs = _mm256_permute_pd(bv, 0x5);
      // (br wr - bi wi, bi wr + br wi)
      const __m256d v = _mm256_addsub_pd(_mm256_mul_pd(bv, wr), _mm256_mul_pd(bs, wi));
      const __m256d u = _mm256_loadu_pd(a + 2 * j);
      _mm256_storeu_pd(a + 2 * j, _mm256_add_pd(u, v));
      _mm256_storeu_pd(b + 2 * j, _mm256_sub_pd(u, v));
    }
  }
}
#endif

}  // namespace

Fft::Fft(size_t n) : n_(n), twiddle_(n / 2), twiddle_inv_(n / 2), reversed_(n) {
  // A power of two has a single bit set: 8 & 7 is 0, while 12 & 11 is 8.
  if (n < 2 || (n & (n - 1)) != 0) throw std::invalid_argument("fft size must be a power of two");
  for (size_t k = 0; k < n / 2; ++k) {
    twiddle_[k] = std::polar(1.0, -2 * std::numbers::pi * double(k) / double(n));
    twiddle_inv_[k] = std::conj(twiddle_[k]);
  }
  // The rows before the one for half h hold h - 2 entries in all: the row for 8 starts at 2 + 4 =
  // 6. With n = 16 and half = 2 the stride is 4, taking twiddles 0 and 4.
  for (size_t half = 2; half < n; half <<= 1) {
    const size_t stride = n / (2 * half);
    for (size_t j = 0; j < half; ++j) {
      stages_.push_back(twiddle_[j * stride]);
      stages_inv_.push_back(twiddle_inv_[j * stride]);
    }
  }
  int bits = 0;
  while ((size_t{1} << bits) < n) ++bits;
  for (size_t k = 0; k < n; ++k) {
    uint32_t r = 0;
    // Mirrors the index bits: with n = 8, k = 3 (011) goes to 6 (110).
    for (int b = 0; b < bits; ++b) r |= ((k >> b) & 1u) << (bits - 1 - b);
    reversed_[k] = r;
  }
}

void Fft::run(const std::complex<double>* in, std::complex<double>* x, bool inverse) const {
  const std::complex<double>* table = inverse ? twiddle_inv_.data() : twiddle_.data();
  if (in == x) {
    for (size_t k = 0; k < n_; ++k) {
      // Each pair is met twice, once from either end; swapping on one side only keeps the second
      // visit from undoing the first.
      if (k < reversed_[k]) std::swap(x[k], x[reversed_[k]]);
    }
    // Length-2 butterflies need no twiddle.
    for (size_t k = 0; k + 1 < n_; k += 2) {
      const std::complex<double> u = x[k], v = x[k + 1];
      x[k] = u + v;
      x[k + 1] = u - v;
    }
  } else {
    // The reordering and the length-2 butterflies in one pass.
    const double* d = reinterpret_cast<const double*>(in);
    for (size_t k = 0; k + 1 < n_; k += 2) {
      // Input is still being read while x is written, hence the ban on overlap.
      const double* u = d + 2 * size_t(reversed_[k]);
      const double* v = d + 2 * size_t(reversed_[k + 1]);
      const double ur = u[0], ui = u[1], vr = v[0], vi = v[1];
      x[k] = {ur + vr, ui + vi};
      x[k + 1] = {ur - vr, ui - vi};
    }
  }
#if defined(__x86_64__) && defined(__GNUC__)
  if (has_avx2()) {
    const std::complex<double>* stages = inverse ? stages_inv_.data() : stages_.data();
    // Length 4 has half 2 and offset 0; length 16 has half 8 and offset 6. With n = 2 no stage is
    // left to run.
    for (size_t len = 4; len <= n_; len <<= 1) stage_avx2(x, n_, len / 2, stages + (len / 2 - 2));
    return;
  }
#endif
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
