// The notch path's loop for processors with AVX2 and FMA. Only reached
// through zk::has_avx2(); nothing here calls into the standard library.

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
void run_samples(Filters& f, float const* x, size_t n, int64_t c, float* composite, float* chroma,
                 float* sync_pre) {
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

inline __m256 row(float const (&r)[8]) { return _mm256_loadu_ps(r); }

// Lane l of v in every lane of its half (imm picks l within each half).
template <int L>
inline __m256 spread(__m256 v) {
  return _mm256_permute_ps(v, L * 0x55);
}

// Whole blocks of eight samples from a count that is a multiple of eight,
// so that no block crosses the ring's end.
template <bool kColour>
void run_blocks(Filters& f, Blocks const& m, float const* x, size_t blocks, int64_t c, float* composite,
                float* chroma, float* sync_pre) {
  alignas(32) float sx[8] = {f.s1[0][0], f.s2[0][0], f.s1[1][0], f.s2[1][0], f.ns1, f.ns2, f.s1[0][3], f.s2[0][3]};
  alignas(32) float su[8] = {f.s1[0][1], f.s2[0][1], f.s1[1][1], f.s2[1][1],
                             f.s1[0][2], f.s2[0][2], f.s1[1][2], f.s2[1][2]};
  auto put_back = [&] {
    f.s1[0][0] = sx[0], f.s2[0][0] = sx[1], f.s1[1][0] = sx[2], f.s2[1][0] = sx[3];
    f.ns1 = sx[4], f.ns2 = sx[5], f.s1[0][3] = sx[6], f.s2[0][3] = sx[7];
    f.s1[0][1] = su[0], f.s2[0][1] = su[1], f.s1[1][1] = su[2], f.s2[1][1] = su[3];
    f.s1[0][2] = su[4], f.s2[0][2] = su[5], f.s1[1][2] = su[6], f.s2[1][2] = su[7];
  };
  auto take_up = [&] {
    sx[0] = f.s1[0][0], sx[1] = f.s2[0][0], sx[2] = f.s1[1][0], sx[3] = f.s2[1][0];
    sx[4] = f.ns1, sx[5] = f.ns2, sx[6] = f.s1[0][3], sx[7] = f.s2[0][3];
    su[0] = f.s1[0][1], su[1] = f.s2[0][1], su[2] = f.s1[1][1], su[3] = f.s2[1][1];
    su[4] = f.s1[0][2], su[5] = f.s2[0][2], su[6] = f.s1[1][2], su[7] = f.s2[1][2];
  };
  float o_re = f.osc[0], o_im = f.osc[1];
  const float s8_re = m.osc_step8[0], s8_im = m.osc_step8[1];
  const __m256 zero = _mm256_setzero_ps();
  for (size_t b = 0; b < blocks; ++b, x += 8, c += 8, sync_pre += 8) {
    const int64_t at = c & kRingMask;
    const __m256 xv = _mm256_loadu_ps(x);
    // x - x is 0 exactly for finite x; NaN for NaN and the infinities.
    if (_mm256_movemask_ps(_mm256_cmp_ps(_mm256_sub_ps(xv, xv), zero, _CMP_EQ_OQ)) != 0xff) {
      put_back();
      f.osc[0] = o_re, f.osc[1] = o_im;
      run_samples<kColour>(f, x, 8, c, composite, chroma, sync_pre);
      o_re = f.osc[0], o_im = f.osc[1];
      take_up();
      continue;
    }

    // Brightness, sync and their next state: what the block's samples add,
    // then what the state carried in adds.
    __m256 xb[8];
    for (int i = 0; i < 8; ++i) xb[i] = _mm256_broadcast_ss(x + i);
    __m256 yb0 = _mm256_mul_ps(xb[0], row(m.x_bright[0])), yb1 = _mm256_mul_ps(xb[1], row(m.x_bright[1]));
    __m256 ys0 = _mm256_mul_ps(xb[0], row(m.x_sync[0])), ys1 = _mm256_mul_ps(xb[1], row(m.x_sync[1]));
    __m256 n0 = _mm256_mul_ps(xb[0], row(m.x_state[0])), n1 = _mm256_mul_ps(xb[1], row(m.x_state[1]));
    for (int i = 2; i < 8; i += 2) {
      yb0 = _mm256_fmadd_ps(xb[i], row(m.x_bright[i]), yb0);
      yb1 = _mm256_fmadd_ps(xb[i + 1], row(m.x_bright[i + 1]), yb1);
      ys0 = _mm256_fmadd_ps(xb[i], row(m.x_sync[i]), ys0);
      ys1 = _mm256_fmadd_ps(xb[i + 1], row(m.x_sync[i + 1]), ys1);
      n0 = _mm256_fmadd_ps(xb[i], row(m.x_state[i]), n0);
      n1 = _mm256_fmadd_ps(xb[i + 1], row(m.x_state[i + 1]), n1);
    }
    __m256 sb[8];
    for (int k = 0; k < 8; ++k) sb[k] = _mm256_broadcast_ss(sx + k);
    __m256 n2 = _mm256_mul_ps(sb[0], row(m.s_state[0])), n3 = _mm256_mul_ps(sb[1], row(m.s_state[1]));
    n0 = _mm256_fmadd_ps(sb[2], row(m.s_state[2]), n0);
    n1 = _mm256_fmadd_ps(sb[3], row(m.s_state[3]), n1);
    n2 = _mm256_fmadd_ps(sb[4], row(m.s_state[4]), n2);
    n3 = _mm256_fmadd_ps(sb[5], row(m.s_state[5]), n3);
    n0 = _mm256_fmadd_ps(sb[6], row(m.s_state[6]), n0);
    n1 = _mm256_fmadd_ps(sb[7], row(m.s_state[7]), n1);
    for (int k = 0; k < 6; k += 2) {
      yb0 = _mm256_fmadd_ps(sb[k], row(m.s_bright[k]), yb0);
      yb1 = _mm256_fmadd_ps(sb[k + 1], row(m.s_bright[k + 1]), yb1);
    }
    ys0 = _mm256_fmadd_ps(sb[6], row(m.s_sync[6]), ys0);
    ys1 = _mm256_fmadd_ps(sb[7], row(m.s_sync[7]), ys1);
    _mm256_store_ps(sx, _mm256_add_ps(_mm256_add_ps(n0, n1), _mm256_add_ps(n2, n3)));
    _mm256_storeu_ps(composite + at, _mm256_add_ps(yb0, yb1));
    _mm256_storeu_ps(sync_pre, _mm256_add_ps(ys0, ys1));

    // Colour: the band mixed down by the oscillator's eight phases, through
    // the I and Q sections.
    const __m256 su_v = _mm256_load_ps(su);
    __m256 c0 = _mm256_mul_ps(spread<0>(su_v), row(m.c_state[0]));
    __m256 c1 = _mm256_mul_ps(spread<1>(su_v), row(m.c_state[1]));
    c0 = _mm256_fmadd_ps(spread<2>(su_v), row(m.c_state[2]), c0);
    c1 = _mm256_fmadd_ps(spread<3>(su_v), row(m.c_state[3]), c1);
    if constexpr (kColour) {
      const __m256 ore = _mm256_set1_ps(o_re), oim = _mm256_set1_ps(o_im);
      const __m256 pre = _mm256_loadu_ps(m.osc_re), pim = _mm256_loadu_ps(m.osc_im);
      const __m256 wre = _mm256_fmsub_ps(ore, pre, _mm256_mul_ps(oim, pim));
      const __m256 wim = _mm256_fmadd_ps(ore, pim, _mm256_mul_ps(oim, pre));
      const __m256 ui = _mm256_mul_ps(xv, wre);
      const __m256 uq = _mm256_mul_ps(_mm256_xor_ps(xv, _mm256_set1_ps(-0.0f)), wim);
      alignas(32) float ui_s[8], uq_s[8];
      _mm256_store_ps(ui_s, ui);
      _mm256_store_ps(uq_s, uq);
      __m256 yi0 = _mm256_mul_ps(_mm256_broadcast_ss(ui_s), row(m.ui_out[0]));
      __m256 yi1 = _mm256_mul_ps(_mm256_broadcast_ss(ui_s + 1), row(m.ui_out[1]));
      __m256 yq0 = _mm256_mul_ps(_mm256_broadcast_ss(uq_s), row(m.uq_out[0]));
      __m256 yq1 = _mm256_mul_ps(_mm256_broadcast_ss(uq_s + 1), row(m.uq_out[1]));
      for (int i = 2; i < 8; i += 2) {
        yi0 = _mm256_fmadd_ps(_mm256_broadcast_ss(ui_s + i), row(m.ui_out[i]), yi0);
        yi1 = _mm256_fmadd_ps(_mm256_broadcast_ss(ui_s + i + 1), row(m.ui_out[i + 1]), yi1);
        yq0 = _mm256_fmadd_ps(_mm256_broadcast_ss(uq_s + i), row(m.uq_out[i]), yq0);
        yq1 = _mm256_fmadd_ps(_mm256_broadcast_ss(uq_s + i + 1), row(m.uq_out[i + 1]), yq1);
      }
      for (int k = 0; k < 4; k += 2) {
        yi0 = _mm256_fmadd_ps(_mm256_broadcast_ss(su + k), row(m.ci_out[k]), yi0);
        yi1 = _mm256_fmadd_ps(_mm256_broadcast_ss(su + k + 1), row(m.ci_out[k + 1]), yi1);
        yq0 = _mm256_fmadd_ps(_mm256_broadcast_ss(su + 4 + k), row(m.cq_out[k]), yq0);
        yq1 = _mm256_fmadd_ps(_mm256_broadcast_ss(su + 4 + k + 1), row(m.cq_out[k + 1]), yq1);
      }
      // u_i of sample i in lanes 0-3 and u_q in lanes 4-7.
      const __m256 lo = _mm256_permute2f128_ps(ui, uq, 0x20), hi = _mm256_permute2f128_ps(ui, uq, 0x31);
      __m256 c2 = _mm256_mul_ps(spread<0>(lo), row(m.u_state[0]));
      __m256 c3 = _mm256_mul_ps(spread<1>(lo), row(m.u_state[1]));
      c0 = _mm256_fmadd_ps(spread<2>(lo), row(m.u_state[2]), c0);
      c1 = _mm256_fmadd_ps(spread<3>(lo), row(m.u_state[3]), c1);
      c2 = _mm256_fmadd_ps(spread<0>(hi), row(m.u_state[4]), c2);
      c3 = _mm256_fmadd_ps(spread<1>(hi), row(m.u_state[5]), c3);
      c0 = _mm256_fmadd_ps(spread<2>(hi), row(m.u_state[6]), c0);
      c1 = _mm256_fmadd_ps(spread<3>(hi), row(m.u_state[7]), c1);
      _mm256_store_ps(su, _mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)));
      const __m256 yi = _mm256_add_ps(yi0, yi1), yq = _mm256_add_ps(yq0, yq1);
      const __m256 a = _mm256_unpacklo_ps(yi, yq), d = _mm256_unpackhi_ps(yi, yq);
      _mm256_storeu_ps(chroma + 2 * at, _mm256_permute2f128_ps(a, d, 0x20));
      _mm256_storeu_ps(chroma + 2 * at + 8, _mm256_permute2f128_ps(a, d, 0x31));
      const float re = o_re * s8_re - o_im * s8_im;
      o_im = o_re * s8_im + o_im * s8_re;
      o_re = re;
    } else {
      _mm256_store_ps(su, _mm256_add_ps(c0, c1));
    }
  }
  put_back();
  f.osc[0] = o_re;
  f.osc[1] = o_im;
}

template <bool kColour>
void run(Filters& f, Blocks const& m, float const* x, size_t n, int64_t c, float* composite, float* chroma,
         float* sync_pre) {
  // Sample by sample up to a count that is a multiple of eight.
  const size_t to_block = size_t((8 - (c & 7)) & 7);
  const size_t head = n < to_block ? n : to_block;
  run_samples<kColour>(f, x, head, c, composite, chroma, sync_pre);
  const size_t blocks = (n - head) / 8;
  run_blocks<kColour>(f, m, x + head, blocks, c + int64_t(head), composite, chroma, sync_pre + head);
  const size_t done = head + 8 * blocks;
  run_samples<kColour>(f, x + done, n - done, c + int64_t(done), composite, chroma, sync_pre + done);
}

}  // namespace

void run_avx2(Filters& f, Blocks const& blocks, float const* x, size_t n, int64_t c, bool colour,
              float* composite, float* chroma, float* sync_pre) {
  if (colour)
    run<true>(f, blocks, x, n, c, composite, chroma, sync_pre);
  else
    run<false>(f, blocks, x, n, c, composite, chroma, sync_pre);
}

#else

// Never reached where the processor check cannot pass.
void run_avx2(Filters&, Blocks const&, float const*, size_t, int64_t, bool, float*, float*, float*) {}

#endif

}  // namespace zk::notch
