// The data link's trellis step for processors with AVX2; only reached
// through hdz::has_avx2().  Nothing here calls into the standard library.

#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace hdz::avx2 {

#if defined(__AVX2__)

uint64_t trellis_step(float const* metrics, float const* out0, float const* out1, float q, float i, float* next) {
  // States 8b..8b+7 come from metrics[4b..4b+3] (dropped bit 0) and
  // metrics[32 + 4b..] (dropped bit 1), each taken twice.
  const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
  const __m256 vq = _mm256_set1_ps(q), vi = _mm256_set1_ps(i);
  uint64_t decided = 0;
  for (int b = 0; b < 8; ++b) {
    const __m256 m0 = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(metrics + 4 * b)), twice);
    const __m256 m1 = _mm256_permutevar8x32_ps(_mm256_castps128_ps256(_mm_loadu_ps(metrics + 32 + 4 * b)), twice);
    // out0/out1: code bit 0 / 1, rows of 64 by dropped bit.
    const __m256 c0 = _mm256_add_ps(_mm256_add_ps(m0, _mm256_mul_ps(vq, _mm256_loadu_ps(out0 + 8 * b))),
                                    _mm256_mul_ps(vi, _mm256_loadu_ps(out1 + 8 * b)));
    const __m256 c1 = _mm256_add_ps(_mm256_add_ps(m1, _mm256_mul_ps(vq, _mm256_loadu_ps(out0 + 64 + 8 * b))),
                                    _mm256_mul_ps(vi, _mm256_loadu_ps(out1 + 64 + 8 * b)));
    // c1 > c0, false where either is not a number: c0 kept, as the
    // baseline's selection keeps it.
    const __m256 pick = _mm256_cmp_ps(c1, c0, _CMP_GT_OQ);
    _mm256_storeu_ps(next + 8 * b, _mm256_blendv_ps(c0, c1, pick));
    decided |= static_cast<uint64_t>(static_cast<unsigned>(_mm256_movemask_ps(pick))) << (8 * b);
  }
  return decided;
}

#else

// Never reached where the processor check cannot pass.
uint64_t trellis_step(float const*, float const*, float const*, float, float, float*) { return 0; }

#endif

}  // namespace hdz::avx2
