// The restore's inner loop for processors with AVX2: four samples to a
// vector, their running sums formed inside the vector, so that the loop
// carries one addition per four samples instead of one per two. The sums
// are associated differently from the baseline's, so the written samples and
// the states differ from it by rounding. Only reached through
// hdz::has_avx2(); nothing here calls into the standard library.

#include <cstdint>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace zk::dc::avx2 {

#if defined(__AVX2__)

int restore_quads(float* f, int len, float const* o, float leak, float g, float mix, float const* z,
                  float* sums) {
  const __m256 vo = _mm256_setr_ps(o[0], o[1], o[0], o[1], o[0], o[1], o[0], o[1]);
  const __m256 vz = _mm256_setr_ps(z[0], z[1], z[0], z[1], z[0], z[1], z[0], z[1]);
  const __m256 vl = _mm256_set1_ps(leak), vm = _mm256_set1_ps(mix), vg = _mm256_set1_ps(g);
  const __m256 half = _mm256_set1_ps(0.5f), floor = _mm256_set1_ps(-1.0f);
  const __m256 even = _mm256_setr_ps(1, 1, 0, 0, 1, 1, 0, 0);  // samples 0 and 2 of each four
  __m256 carry = _mm256_setzero_ps();                           // S_k in every pair of lanes
  __m256 centring = _mm256_setzero_ps();
  int k = 0;
  for (; k + 4 <= len; k += 4) {
    const __m256 x = _mm256_loadu_ps(f + 2 * k);
    const __m256 d = _mm256_sub_ps(x, vo);
    // Pair sums d0 + d1 in the low half, d2 + d3 in the high one.
    const __m256 pair = _mm256_add_ps(d, _mm256_permute_ps(d, 0x4E));
    // The sums before each sample: [0, d0 | d0 + d1, d0 + d1 + d2].
    const __m256 before = _mm256_add_ps(_mm256_castsi256_ps(_mm256_slli_si256(_mm256_castps_si256(d), 8)),
                                        _mm256_permute2f128_ps(pair, pair, 0x08));
    const __m256 sums_k = _mm256_add_ps(carry, before);
    carry = _mm256_add_ps(carry, _mm256_add_ps(pair, _mm256_permute2f128_ps(pair, pair, 0x01)));
    const __m256 corr = _mm256_add_ps(vz, _mm256_mul_ps(vl, sums_k));
    _mm256_storeu_ps(f + 2 * k, _mm256_add_ps(x, _mm256_mul_ps(vm, corr)));
    const __m256 y = _mm256_add_ps(d, corr);
    const __m256 yy = _mm256_mul_ps(y, y);
    const __m256 p = _mm256_add_ps(yy, _mm256_permute_ps(yy, 0xB1));
    const __m256 w = _mm256_mul_ps(_mm256_max_ps(_mm256_sub_ps(half, _mm256_mul_ps(vg, p)), floor), even);
    centring = _mm256_add_ps(centring, _mm256_mul_ps(w, y));
  }
  alignas(32) float lanes[16];
  _mm256_store_ps(lanes, carry);
  _mm256_store_ps(lanes + 8, centring);
  sums[0] = lanes[0];
  sums[1] = lanes[1];
  sums[2] = lanes[8] + lanes[12];
  sums[3] = lanes[9] + lanes[13];
  return k;
}

#else

// Never reached where the processor check cannot pass.
int restore_quads(float*, int, float const*, float, float, float, float const*, float* sums) {
  sums[0] = sums[1] = sums[2] = sums[3] = 0;
  return 0;
}

#endif

}  // namespace zk::dc::avx2
