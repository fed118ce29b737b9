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
// Four colour samples: u holds the band's u_i in lanes 0-3 and u_q in
// lanes 4-7; su the colour state, replaced by the state after. Returns the
// outputs, I in lanes 0-3 and Q in 4-7.
inline __m256 colour_block(Blocks const& m, __m256 u, __m256& su) {
  const __m256 u0 = spread<0>(u), u1 = spread<1>(u), u2 = spread<2>(u), u3 = spread<3>(u);
  __m256 y0 = _mm256_mul_ps(u0, row(m.u_out[0]));
  __m256 y1 = _mm256_mul_ps(u1, row(m.u_out[1]));
  __m256 n0 = _mm256_mul_ps(u0, row(m.u_state[0]));
  __m256 n1 = _mm256_mul_ps(u1, row(m.u_state[1]));
  y0 = _mm256_fmadd_ps(u2, row(m.u_out[2]), y0);
  y1 = _mm256_fmadd_ps(u3, row(m.u_out[3]), y1);
  n0 = _mm256_fmadd_ps(u2, row(m.u_state[2]), n0);
  n1 = _mm256_fmadd_ps(u3, row(m.u_state[3]), n1);
  const __m256 s0 = spread<0>(su), s1 = spread<1>(su), s2 = spread<2>(su), s3 = spread<3>(su);
  y0 = _mm256_fmadd_ps(s0, row(m.c_out[0]), y0);
  y1 = _mm256_fmadd_ps(s1, row(m.c_out[1]), y1);
  y0 = _mm256_fmadd_ps(s2, row(m.c_out[2]), y0);
  y1 = _mm256_fmadd_ps(s3, row(m.c_out[3]), y1);
  n0 = _mm256_fmadd_ps(s0, row(m.c_state[0]), n0);
  n1 = _mm256_fmadd_ps(s1, row(m.c_state[1]), n1);
  const __m256 n2 = _mm256_mul_ps(s2, row(m.c_state[2]));
  const __m256 n3 = _mm256_mul_ps(s3, row(m.c_state[3]));
  su = _mm256_add_ps(_mm256_add_ps(n0, n1), _mm256_add_ps(n2, n3));
  return _mm256_add_ps(y0, y1);
}

template <bool kColour>
void run_blocks(Filters& f, Blocks const& m, float const* x, size_t blocks, int64_t c, float* composite,
                float* chroma, float* sync_pre) {
  // Brightness and sync state goes through memory, where each lane is
  // spread by a load; the colour state stays in a register.
  alignas(32) float sx[8];
  __m256 su;
  auto take_up = [&] {
    const float a[8] = {f.s1[0][0], f.s2[0][0], f.s1[1][0], f.s2[1][0], f.ns1, f.ns2, f.s1[0][3], f.s2[0][3]};
    for (int k = 0; k < 8; ++k) sx[k] = a[k];
    su = _mm256_setr_ps(f.s1[0][1], f.s2[0][1], f.s1[1][1], f.s2[1][1], f.s1[0][2], f.s2[0][2], f.s1[1][2],
                        f.s2[1][2]);
  };
  auto put_back = [&] {
    alignas(32) float b[8];
    _mm256_store_ps(b, su);
    f.s1[0][0] = sx[0], f.s2[0][0] = sx[1], f.s1[1][0] = sx[2], f.s2[1][0] = sx[3];
    f.ns1 = sx[4], f.ns2 = sx[5], f.s1[0][3] = sx[6], f.s2[0][3] = sx[7];
    f.s1[0][1] = b[0], f.s2[0][1] = b[1], f.s1[1][1] = b[2], f.s2[1][1] = b[3];
    f.s1[0][2] = b[4], f.s2[0][2] = b[5], f.s1[1][2] = b[6], f.s2[1][2] = b[7];
  };
  take_up();
  float o_re = f.osc[0], o_im = f.osc[1];
  const float s8_re = m.osc_step8[0], s8_im = m.osc_step8[1];
  const __m256 zero = _mm256_setzero_ps();
  // I and Q of four samples side by side, from I in lanes 0-3 and Q in 4-7.
  const __m256i pairs = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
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

    // Brightness, sync and their next state: first what the block's
    // samples add, then what the state carried in adds.
    __m256 yb0, yb1, ys0, ys1, n0, n1;
    {
      const __m256 x0 = _mm256_broadcast_ss(x), x1 = _mm256_broadcast_ss(x + 1);
      yb0 = _mm256_mul_ps(x0, row(m.x_bright[0]));
      ys0 = _mm256_mul_ps(x0, row(m.x_sync[0]));
      n0 = _mm256_mul_ps(x0, row(m.x_state[0]));
      yb1 = _mm256_mul_ps(x1, row(m.x_bright[1]));
      ys1 = _mm256_mul_ps(x1, row(m.x_sync[1]));
      n1 = _mm256_mul_ps(x1, row(m.x_state[1]));
    }
    for (int i = 2; i < 8; i += 2) {
      const __m256 x0 = _mm256_broadcast_ss(x + i), x1 = _mm256_broadcast_ss(x + i + 1);
      yb0 = _mm256_fmadd_ps(x0, row(m.x_bright[i]), yb0);
      ys0 = _mm256_fmadd_ps(x0, row(m.x_sync[i]), ys0);
      n0 = _mm256_fmadd_ps(x0, row(m.x_state[i]), n0);
      yb1 = _mm256_fmadd_ps(x1, row(m.x_bright[i + 1]), yb1);
      ys1 = _mm256_fmadd_ps(x1, row(m.x_sync[i + 1]), ys1);
      n1 = _mm256_fmadd_ps(x1, row(m.x_state[i + 1]), n1);
    }
    __m256 n2, n3;
    {
      const __m256 s0 = _mm256_broadcast_ss(sx), s1 = _mm256_broadcast_ss(sx + 1);
      yb0 = _mm256_fmadd_ps(s0, row(m.s_bright[0]), yb0);
      n0 = _mm256_fmadd_ps(s0, row(m.s_state[0]), n0);
      yb1 = _mm256_fmadd_ps(s1, row(m.s_bright[1]), yb1);
      n1 = _mm256_fmadd_ps(s1, row(m.s_state[1]), n1);
      const __m256 s2 = _mm256_broadcast_ss(sx + 2), s3 = _mm256_broadcast_ss(sx + 3);
      yb0 = _mm256_fmadd_ps(s2, row(m.s_bright[2]), yb0);
      n2 = _mm256_mul_ps(s2, row(m.s_state[2]));
      yb1 = _mm256_fmadd_ps(s3, row(m.s_bright[3]), yb1);
      n3 = _mm256_mul_ps(s3, row(m.s_state[3]));
      const __m256 s4 = _mm256_broadcast_ss(sx + 4), s5 = _mm256_broadcast_ss(sx + 5);
      yb0 = _mm256_fmadd_ps(s4, row(m.s_bright[4]), yb0);
      n0 = _mm256_fmadd_ps(s4, row(m.s_state[4]), n0);
      yb1 = _mm256_fmadd_ps(s5, row(m.s_bright[5]), yb1);
      n1 = _mm256_fmadd_ps(s5, row(m.s_state[5]), n1);
      const __m256 s6 = _mm256_broadcast_ss(sx + 6), s7 = _mm256_broadcast_ss(sx + 7);
      ys0 = _mm256_fmadd_ps(s6, row(m.s_sync[6]), ys0);
      n2 = _mm256_fmadd_ps(s6, row(m.s_state[6]), n2);
      ys1 = _mm256_fmadd_ps(s7, row(m.s_sync[7]), ys1);
      n3 = _mm256_fmadd_ps(s7, row(m.s_state[7]), n3);
    }
    _mm256_store_ps(sx, _mm256_add_ps(_mm256_add_ps(n0, n1), _mm256_add_ps(n2, n3)));
    _mm256_storeu_ps(composite + at, _mm256_add_ps(yb0, yb1));
    _mm256_storeu_ps(sync_pre, _mm256_add_ps(ys0, ys1));

    // Colour: the band mixed down by the oscillator's eight phases, through
    // the I and Q sections four samples at a time.
    __m256 lo = zero, hi = zero;
    if constexpr (kColour) {
      const __m256 ore = _mm256_set1_ps(o_re), oim = _mm256_set1_ps(o_im);
      const __m256 pre = _mm256_loadu_ps(m.osc_re), pim = _mm256_loadu_ps(m.osc_im);
      const __m256 wre = _mm256_fmsub_ps(ore, pre, _mm256_mul_ps(oim, pim));
      const __m256 wim = _mm256_fmadd_ps(ore, pim, _mm256_mul_ps(oim, pre));
      const __m256 ui = _mm256_mul_ps(xv, wre);
      const __m256 uq = _mm256_mul_ps(_mm256_xor_ps(xv, _mm256_set1_ps(-0.0f)), wim);
      lo = _mm256_permute2f128_ps(ui, uq, 0x20);
      hi = _mm256_permute2f128_ps(ui, uq, 0x31);
    }
    const __m256 first = colour_block(m, lo, su);
    const __m256 second = colour_block(m, hi, su);
    if constexpr (kColour) {
      _mm256_storeu_ps(chroma + 2 * at, _mm256_permutevar8x32_ps(first, pairs));
      _mm256_storeu_ps(chroma + 2 * at + 8, _mm256_permutevar8x32_ps(second, pairs));
      const float re = o_re * s8_re - o_im * s8_im;
      o_im = o_re * s8_im + o_im * s8_re;
      o_re = re;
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
  if (head > 0) run_samples<kColour>(f, x, head, c, composite, chroma, sync_pre);
  const size_t blocks = (n - head) / 8;
  if (blocks > 0)
    run_blocks<kColour>(f, m, x + head, blocks, c + int64_t(head), composite, chroma, sync_pre + head);
  const size_t done = head + 8 * blocks;
  if (done < n) run_samples<kColour>(f, x + done, n - done, c + int64_t(done), composite, chroma, sync_pre + done);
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
