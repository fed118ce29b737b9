// The notch path's per-sample loop for processors with AVX2 and FMA. Only
// reached through zk::has_avx2(); nothing here calls into the standard
// library.

#include "receiver/analog/notch_kernel.h"

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace zk::notch {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

constexpr int64_t kRingMask = 16383;  // SampleRings::kRingSize - 1

// One biquad step per lane, direct form II transposed:
// y = b0 x + s1, s1 = (b1 x + s2) - a1 y, s2 = b2 x - a2 y.
struct Lanes {
  __m128 b0, b1, b2, na1, na2, s1, s2;

  void load(Filters const& f, int stage) {
    b0 = _mm_loadu_ps(f.b0[stage]);
    b1 = _mm_loadu_ps(f.b1[stage]);
    b2 = _mm_loadu_ps(f.b2[stage]);
    const __m128 minus = _mm_set1_ps(-0.0f);
    na1 = _mm_xor_ps(_mm_loadu_ps(f.a1[stage]), minus);
    na2 = _mm_xor_ps(_mm_loadu_ps(f.a2[stage]), minus);
    s1 = _mm_loadu_ps(f.s1[stage]);
    s2 = _mm_loadu_ps(f.s2[stage]);
  }
  void store(Filters& f, int stage) const {
    _mm_storeu_ps(f.s1[stage], s1);
    _mm_storeu_ps(f.s2[stage], s2);
  }
  __m128 step(__m128 x) {
    const __m128 y = _mm_fmadd_ps(b0, x, s1);
    s1 = _mm_fmadd_ps(na1, y, _mm_fmadd_ps(b1, x, s2));
    s2 = _mm_fmadd_ps(na2, y, _mm_mul_ps(b2, x));
    return y;
  }
};

template <bool kColour>
void run(Filters& f, float const* x, size_t n, int64_t c, float* composite, float* chroma, float* sync_pre) {
  Lanes first, second, notch;
  first.load(f, 0);
  second.load(f, 1);
  notch.b0 = _mm_set_ss(f.nb0);
  notch.b1 = _mm_set_ss(f.nb1);
  notch.b2 = _mm_set_ss(f.nb2);
  notch.na1 = _mm_set_ss(-f.na1);
  notch.na2 = _mm_set_ss(-f.na2);
  notch.s1 = _mm_set_ss(f.ns1);
  notch.s2 = _mm_set_ss(f.ns2);
  float o_re = f.osc[0], o_im = f.osc[1];
  const float t_re = f.step[0], t_im = f.step[1];
  const __m128 zero = _mm_setzero_ps();
  for (size_t k = 0; k < n; ++k, ++c) {
    const float xk = x[k];
    const int64_t at = c & kRingMask;
    // The colour band u = x conj(osc); it stays 0 without colour.
    const float ui = kColour ? xk * o_re : 0.0f;
    const float uq = kColour ? -xk * o_im : 0.0f;
    const __m128 a = first.step(_mm_setr_ps(xk, ui, uq, xk));
    const __m128 b = second.step(_mm_blend_ps(a, zero, 8));
    const __m128 y = _mm_fmadd_ss(notch.b0, b, notch.s1);
    notch.s1 = _mm_fmadd_ss(notch.na1, y, _mm_fmadd_ss(notch.b1, b, notch.s2));
    notch.s2 = _mm_fmadd_ss(notch.na2, y, _mm_mul_ss(notch.b2, b));
    _mm_store_ss(composite + at, y);
    _mm_store_ss(sync_pre + k, _mm_shuffle_ps(a, a, 3));
    if constexpr (kColour) {
      _mm_storel_pi(reinterpret_cast<__m64*>(chroma + 2 * at), _mm_shuffle_ps(b, b, 0x09));
      const float re = o_re * t_re - o_im * t_im;
      o_im = o_re * t_im + o_im * t_re;
      o_re = re;
    }
  }
  first.store(f, 0);
  second.store(f, 1);
  f.ns1 = _mm_cvtss_f32(notch.s1);
  f.ns2 = _mm_cvtss_f32(notch.s2);
  f.osc[0] = o_re;
  f.osc[1] = o_im;
}

}  // namespace

void run_avx2(Filters& f, float const* x, size_t n, int64_t c, bool colour, float* composite, float* chroma,
              float* sync_pre) {
  if (colour)
    run<true>(f, x, n, c, composite, chroma, sync_pre);
  else
    run<false>(f, x, n, c, composite, chroma, sync_pre);
}

#else

// Never reached where the processor check cannot pass.
void run_avx2(Filters&, float const*, size_t, int64_t, bool, float*, float*, float*) {}

#endif

}  // namespace zk::notch
