#include "sim/air/phasor.h"

#include "sim/air/simd.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace sim {

namespace {

// 80,000,000 = 8000 x 10000: a phase p = coarse x 10000 + fine is one product
// of two table entries.
constexpr int64_t kFine = 10000;
constexpr int64_t kCoarse = kTicksPerSecondInt / kFine;

struct Tables {
  std::vector<std::complex<double>> coarse, fine;
  Tables() : coarse(kCoarse), fine(kFine) {
    const double w = 2 * std::numbers::pi / double(kTicksPerSecondInt);
    for (int64_t k = 0; k < kCoarse; ++k) coarse[k] = std::polar(1.0, w * double(k * kFine));
    for (int64_t k = 0; k < kFine; ++k) fine[k] = std::polar(1.0, w * double(k));
  }
};

const Tables& tables() {
  static const Tables t;
  return t;
}

#if defined(__x86_64__) && defined(__GNUC__)
bool has_avx2() { return air_avx2(); }

// out[k] += (scale in[k]) z[k], two samples at a time with the scalar
// loop's products and sums in every lane (never fused): the same values.
__attribute__((target("avx2"))) void mix_add_avx2(const std::complex<double>* in, const std::complex<double>* z,
                                                  double scale, size_t n, std::complex<double>* out) {
  const double* x = reinterpret_cast<const double*>(in);
  const double* w = reinterpret_cast<const double*>(z);
  double* y = reinterpret_cast<double*>(out);
  const __m256d s = _mm256_set1_pd(scale);
  size_t k = 0;
  for (; k + 2 <= n; k += 2) {
    const __m256d a = _mm256_mul_pd(s, _mm256_loadu_pd(x + 2 * k));
    const __m256d wv = _mm256_loadu_pd(w + 2 * k);
    // (ar zr - ai zi, ai zr + ar zi)
    const __m256d p = _mm256_addsub_pd(_mm256_mul_pd(a, _mm256_movedup_pd(wv)),
                                       _mm256_mul_pd(_mm256_permute_pd(a, 0x5), _mm256_permute_pd(wv, 0xF)));
    _mm256_storeu_pd(y + 2 * k, _mm256_add_pd(_mm256_loadu_pd(y + 2 * k), p));
  }
  for (; k < n; ++k) out[k] += scale * in[k] * z[k];
}

// The same four samples a register with AVX-512.  Without an add-subtract,
// the real part's product is subtracted by adding it negated (the sign
// flipped, exact): each part is the scalar one's.
__attribute__((target("avx512f"))) void mix_add_avx512(const std::complex<double>* in, const std::complex<double>* z,
                                                      double scale, size_t n, std::complex<double>* out) {
  const double* x = reinterpret_cast<const double*>(in);
  const double* w = reinterpret_cast<const double*>(z);
  double* y = reinterpret_cast<double*>(out);
  const __m512d s = _mm512_set1_pd(scale);
  const __m512i real_sign = _mm512_setr_epi64(int64_t(0x8000000000000000ull), 0, int64_t(0x8000000000000000ull), 0,
                                              int64_t(0x8000000000000000ull), 0, int64_t(0x8000000000000000ull), 0);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const __m512d a = _mm512_mul_pd(s, _mm512_loadu_pd(x + 2 * k));
    const __m512d wv = _mm512_loadu_pd(w + 2 * k);
    // (ar zr, ai zr) and (-(ai zi), ar zi)
    const __m512d p = _mm512_mul_pd(a, _mm512_maskz_movedup_pd(0xFF, wv));
    const __m512d q = _mm512_mul_pd(_mm512_maskz_permute_pd(0xFF, a, 0x55), _mm512_maskz_permute_pd(0xFF, wv, 0xFF));
    const __m512d qs = _mm512_castsi512_pd(_mm512_xor_si512(_mm512_castpd_si512(q), real_sign));
    _mm512_storeu_pd(y + 2 * k, _mm512_add_pd(_mm512_loadu_pd(y + 2 * k), _mm512_add_pd(p, qs)));
  }
  for (; k < n; ++k) out[k] += scale * in[k] * z[k];
}

// Sixteen whole runs stepped side by side, four a register, each lane
// taking the scalar product v w (v w's real part as v wr plus swap(v)
// (-wi, wi), the negated product being the product negated).  z: the
// first run's first value; runs lie `run` values apart.
__attribute__((target("avx512f"))) void runs16_avx512(const std::complex<double>* anchors, std::complex<double> w,
                                                     int64_t run, std::complex<double>* z) {
  const __m512d wr = _mm512_set1_pd(w.real());
  const __m512d wi = _mm512_setr_pd(-w.imag(), w.imag(), -w.imag(), w.imag(), -w.imag(), w.imag(), -w.imag(),
                                    w.imag());
  __m512d v[4];
  for (int q = 0; q < 4; ++q) v[q] = _mm512_loadu_pd(reinterpret_cast<const double*>(anchors + 4 * q));
  for (int64_t j = 0; j < run; ++j) {
    for (int q = 0; q < 4; ++q) {
      double* at = reinterpret_cast<double*>(z + 4 * q * run + j);
      for (int l = 0; l < 4; ++l) {
        _mm_storeu_ps(reinterpret_cast<float*>(at + 2 * l * run),
                      _mm512_maskz_extractf32x4_ps(0xF, _mm512_castpd_ps(v[q]), l));
      }
    }
    for (int q = 0; q < 4; ++q) {
      v[q] = _mm512_add_pd(_mm512_mul_pd(v[q], wr), _mm512_mul_pd(_mm512_maskz_permute_pd(0xFF, v[q], 0x55), wi));
    }
  }
}
#endif

int64_t wrap(int64_t p) {
  p %= kTicksPerSecondInt;
  return p < 0 ? p + kTicksPerSecondInt : p;
}

}  // namespace

void Phasor::set(double df_hz, int rate_shift) {
  df_ = std::llround(df_hz);
  shift_ = rate_shift;
  step_ = wrap(wrap(df_) * (int64_t{1} << rate_shift));
}

int64_t Phasor::phase_of(int64_t tick) const {
  // |df| < 2^33 and |tick| < 2^50 would overflow 64 bits: reduce first.
  return wrap(static_cast<int64_t>((static_cast<__int128>(wrap(df_)) * tick) %
                                   kTicksPerSecondInt));
}

std::complex<double> Phasor::at(int64_t tick) const {
  const Tables& t = tables();
  const int64_t p = phase_of(tick);
  return t.coarse[p / kFine] * t.fine[p % kFine];
}

// Within each run of 64 window samples (aligned on the absolute sample
// index, so any split of a render gives the same values) the phasor steps
// by one complex product from the run's exact start.
template <class F>
void Phasor::each(int64_t tick0, size_t n, F&& f) const {
  constexpr int64_t kRun = 64;
  const std::complex<double> w = tables().coarse[step_ / kFine] * tables().fine[step_ % kFine];
  const int64_t m0 = tick0 >> shift_;
  // The values first, then f over them: the runs' products are independent
  // of each other, so four runs step side by side rather than one waiting
  // on each product of the last.
  thread_local std::vector<std::complex<double>> zs;
  zs.resize(n);
  std::complex<double>* z = zs.data();
  size_t k = 0;
  auto at_anchor = [this](int64_t m) { return at(m << shift_); };
  // A run cut by the request's ends steps alone from its anchor.
  auto partial = [&](size_t at) {
    const int64_t m = m0 + int64_t(at);
    const int64_t anchor = m >= 0 ? m - m % kRun : m - ((m % kRun) + kRun) % kRun;
    std::complex<double> v = at_anchor(anchor);
    for (int64_t j = anchor; j < m; ++j) v *= w;
    const size_t run = std::min<size_t>(n - at, size_t(anchor + kRun - m));
    for (size_t j = 0; j < run; ++j) {
      z[at + j] = v;
      v *= w;
    }
    return run;
  };
  if (n > 0) k += partial(0);
  // Whole runs from here: k is on a run's first sample.
#if defined(__x86_64__) && defined(__GNUC__)
  if (air_avx512()) {
    while (n - k >= size_t(16 * kRun)) {
      std::complex<double> v[16];
      for (int r = 0; r < 16; ++r) v[r] = at_anchor(m0 + int64_t(k) + r * kRun);
      runs16_avx512(v, w, kRun, z + k);
      k += size_t(16 * kRun);
    }
  }
#endif
  while (n - k >= size_t(4 * kRun)) {
    std::complex<double> v[4];
    for (int r = 0; r < 4; ++r) v[r] = at_anchor(m0 + int64_t(k) + r * kRun);
    for (int64_t j = 0; j < kRun; ++j) {
      for (int r = 0; r < 4; ++r) {
        z[k + size_t(r * kRun + j)] = v[r];
        v[r] *= w;
      }
    }
    k += size_t(4 * kRun);
  }
  while (k < n) k += partial(k);
  f(static_cast<const std::complex<double>*>(z), n);
}

void Phasor::apply(int64_t tick0, size_t n, std::complex<double>* out) const {
  each(tick0, n, [out](const std::complex<double>* z, size_t count) {
    for (size_t k = 0; k < count; ++k) out[k] *= z[k];
  });
}

void Phasor::mix_add(int64_t tick0, size_t n, const std::complex<double>* in, double scale,
                     std::complex<double>* out) const {
  each(tick0, n, [=](const std::complex<double>* z, size_t count) {
#if defined(__x86_64__) && defined(__GNUC__)
    if (air_avx512()) {
      mix_add_avx512(in, z, scale, count, out);
      return;
    }
    if (has_avx2()) {
      mix_add_avx2(in, z, scale, count, out);
      return;
    }
#endif
    for (size_t k = 0; k < count; ++k) out[k] += scale * in[k] * z[k];
  });
}

double band_gain(double f_hz, double fs) {
  const double a = std::fabs(f_hz) / fs;
  if (a <= 0.4125) return 1.0;
  if (a >= 0.5) return 0.0;
  return 0.5 * (1 + std::cos(std::numbers::pi * (a - 0.4125) / 0.0875));
}

}  // namespace sim
