// The notch path's colour drawing for processors with AVX2: four pixels at a
// time, each with the operations of the baseline loop in its order (no fused
// products), so that both copies paint the same bytes. Only reached through
// zk::has_avx2(); nothing here calls into the standard library.

#include "receiver/analog/draw_kernel.h"

#if defined(__AVX2__)
#include <immintrin.h>
#endif

namespace zk::drawing {

#if defined(__AVX2__)
namespace {

// Ring index of a whole, non-negative position: n mod 16384, exact in
// double (a power of two scales without rounding), then as int32.
inline __m128i ring_index(__m256d whole) {
  const __m256d size = _mm256_set1_pd(16384.0), inverse = _mm256_set1_pd(1.0 / 16384.0);
  const __m256d wraps = _mm256_floor_pd(_mm256_mul_pd(whole, inverse));
  return _mm256_cvttpd_epi32(_mm256_sub_pd(whole, _mm256_mul_pd(wraps, size)));
}

// Each of R, G, B times 255, clamped to 0..255 and truncated; NaN gives 0.
inline __m128i to_byte(__m128 v) {
  const __m128 full = _mm_set1_ps(255.0f);
  const __m128 s = _mm_mul_ps(v, full);
  const __m128 low = _mm_and_ps(_mm_cmpgt_ps(s, _mm_setzero_ps()), s);
  return _mm_cvttps_epi32(_mm_blendv_ps(full, low, _mm_cmplt_ps(low, full)));
}

}  // namespace

int colour_avx2(ColourRow const& r) {
  const __m128i mask = _mm_set1_epi32(16383), one = _mm_set1_epi32(1);
  const __m256d x0 = _mm256_set1_pd(r.x0), delay = _mm256_set1_pd(r.chroma_delay);
  const __m128 k = _mm_set1_ps(r.k), sign = _mm_set1_ps(r.sign), blank = _mm_set1_ps(r.blank);
  const __m128 r0 = _mm_set1_ps(r.rotation[0]), r1 = _mm_set1_ps(r.rotation[1]);
  const __m128 sat = _mm_set1_ps(r.saturation), two = _mm_set1_ps(2.0f);
  const __m128 minus = _mm_set1_ps(-0.0f);
  const __m128 kv = _mm_set1_ps(1.14f), ku = _mm_set1_ps(0.395f), kw = _mm_set1_ps(0.581f), kb = _mm_set1_ps(2.032f);
  const bool flip = !(r.pal && r.vswitch);
  int i = r.first;
  for (; i + 4 <= r.end; i += 4) {
    const __m256d q = _mm256_add_pd(x0, _mm256_loadu_pd(r.positions + i));
    // Brightness between the two ring samples either side of q.
    const __m256d whole = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128 frac = _mm256_cvtpd_ps(_mm256_sub_pd(q, whole));
    const __m128i ia = ring_index(whole);
    const __m128i ib = _mm_and_si128(_mm_add_epi32(ia, one), mask);
    const __m128 a = _mm_i32gather_ps(r.composite, ia, 4);
    const __m128 b = _mm_i32gather_ps(r.composite, ib, 4);
    const __m128 s = _mm_add_ps(a, _mm_mul_ps(_mm_sub_ps(b, a), frac));
    const __m128 y = _mm_mul_ps(_mm_sub_ps(_mm_mul_ps(sign, s), blank), k);
    // Colour at q + delay, the same way, from the pairs of the chroma ring.
    const __m256d qc = _mm256_add_pd(q, delay);
    const __m256d wc = _mm256_round_pd(qc, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    const __m128 fc = _mm256_cvtpd_ps(_mm256_sub_pd(qc, wc));
    const __m128i ca = ring_index(wc);
    const __m128i cb = _mm_and_si128(_mm_add_epi32(ca, one), mask);
    double const* pairs = reinterpret_cast<double const*>(r.chroma);
    // The masked form: the plain one starts from an undefined register.
    const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    const __m256 pa = _mm256_castpd_ps(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, ca, all, 8));
    const __m256 pb = _mm256_castpd_ps(_mm256_mask_i32gather_pd(_mm256_setzero_pd(), pairs, cb, all, 8));
    // [re0 im0 re1 im1 | re2 im2 re3 im3] to re0..re3 and im0..im3.
    const __m128 a_lo = _mm256_castps256_ps128(pa), a_hi = _mm256_extractf128_ps(pa, 1);
    const __m128 b_lo = _mm256_castps256_ps128(pb), b_hi = _mm256_extractf128_ps(pb, 1);
    const __m128 are = _mm_shuffle_ps(a_lo, a_hi, 0x88), aim = _mm_shuffle_ps(a_lo, a_hi, 0xDD);
    const __m128 bre = _mm_shuffle_ps(b_lo, b_hi, 0x88), bim = _mm_shuffle_ps(b_lo, b_hi, 0xDD);
    const __m128 cre = _mm_add_ps(are, _mm_mul_ps(_mm_sub_ps(bre, are), fc));
    const __m128 cim = _mm_add_ps(aim, _mm_mul_ps(_mm_sub_ps(bim, aim), fc));
    const __m128 u0 = _mm_xor_ps(_mm_sub_ps(_mm_mul_ps(cre, r0), _mm_mul_ps(cim, r1)), minus);
    const __m128 w = _mm_add_ps(_mm_mul_ps(cim, r0), _mm_mul_ps(cre, r1));
    __m128 g = sat;
    if (r.gains) {
      // gains[i / 4] for the four pixels i..i+3, which may straddle two cells.
      const __m128i cell = _mm_srai_epi32(_mm_add_epi32(_mm_set1_epi32(i), _mm_setr_epi32(0, 1, 2, 3)), 2);
      g = _mm_mul_ps(sat, _mm_i32gather_ps(r.gains, cell, 4));
    }
    __m128 u = _mm_mul_ps(u0, g);
    __m128 v = _mm_mul_ps(w, g);
    if (flip) v = _mm_xor_ps(v, minus);
    if (r.pal) {
      const __m128 pu = _mm_loadu_ps(r.prev_u + i), pv = _mm_loadu_ps(r.prev_v + i);
      _mm_storeu_ps(r.prev_u + i, u);
      _mm_storeu_ps(r.prev_v + i, v);
      u = _mm_div_ps(_mm_add_ps(u, pu), two);
      v = _mm_div_ps(_mm_add_ps(v, pv), two);
    }
    const __m128i red = to_byte(_mm_add_ps(y, _mm_mul_ps(kv, v)));
    const __m128i green = to_byte(_mm_sub_ps(_mm_sub_ps(y, _mm_mul_ps(ku, u)), _mm_mul_ps(kw, v)));
    const __m128i blue = to_byte(_mm_add_ps(y, _mm_mul_ps(kb, u)));
    const __m128i pixel = _mm_or_si128(_mm_or_si128(red, _mm_slli_epi32(green, 8)),
                                       _mm_or_si128(_mm_slli_epi32(blue, 16), _mm_set1_epi32(int32_t(0xFF000000u))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(r.row + i), pixel);
  }
  return i;
}

#else

// Never reached where the processor check cannot pass.
int colour_avx2(ColourRow const& r) { return r.first; }

#endif

}  // namespace zk::drawing
