// The FM front end's per-sample loops for processors with AVX2 and FMA:
// eight lanes of the baseline copy's operations, except the half-band
// decimator, which folds its symmetric taps and fuses its products (its
// outputs differ from the baseline's by rounding). Only reached through
// zk::has_avx2().

#include "receiver/analog/demod_avx2.h"

#include "receiver/analog/demod_kernel.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace zk::demod {

void halfband_avx2(float const* x, int p0, int count, float const* h, float* out) {
#if defined(__AVX2__) && defined(__FMA__)
  // The taps are symmetric about the centre; folded, each pair of samples
  // is added first and takes one fused product. Taps that are not
  // symmetric go the plain way.
  for (int u = 0; u < 6; ++u) {
    if (h[2 * u] != h[22 - 2 * u]) {
      halfband_run<F8>(x, p0, count, h, out);
      return;
    }
  }
  constexpr int kMost = 4096 / 2 + 1;
  alignas(32) float even[kMost + 12], odd[kMost + 12];
  for (int j = 0; j < count + 11; ++j) even[j] = x[p0 + 2 * j];
  for (int j = 5; j < count + 5; ++j) odd[j] = x[p0 + 1 + 2 * j];
  __m256 taps[6];
  for (int u = 0; u < 6; ++u) taps[u] = _mm256_set1_ps(h[2 * u]);
  const __m256 centre = _mm256_set1_ps(h[11]);
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    __m256 acc = _mm256_mul_ps(centre, _mm256_loadu_ps(odd + k + 5));
    for (int u = 0; u < 6; ++u) {
      const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(even + k + u), _mm256_loadu_ps(even + k + 11 - u));
      acc = _mm256_fmadd_ps(taps[u], pair, acc);
    }
    _mm256_storeu_ps(out + k, acc);
  }
  for (; k < count; ++k) {
    float acc = h[11] * odd[k + 5];
    for (int u = 0; u < 6; ++u) acc = __builtin_fmaf(h[2 * u], even[k + u] + even[k + 11 - u], acc);
    out[k] = acc;
  }
#else
  halfband_run<F8>(x, p0, count, h, out);
#endif
}

void discriminate_avx2(float const* fi, float const* fq, int n, float scale, float centre, float* o) {
  discriminate_run<F8, I8>(fi, fq, n, scale, centre, o);
}

void mix_avx2(float const* x, int m, float const* nco_cos, float const* nco_sin, float pr, float pi, float dr, float di,
              float* mi, float* mq) {
  mix_run(x, m, nco_cos, nco_sin, pr, pi, dr, di, mi, mq);
}

}  // namespace zk::demod
