// The tracking's per-symbol loops (track_kernels.h), written once:
// frontend_track.cpp includes this file for the baseline, track_avx2.cpp
// for AVX2, each copy in its own namespace (ZK_KERNEL_NS) so that no
// function of one can stand in for the other's at the link.  Nothing here
// calls into the standard library, whose inline functions would otherwise
// be compiled for the wider instruction set; the loops are plain and the
// compiler spreads them over the lanes it has.

#include "hdz/track_kernels.h"

namespace hdz::ZK_KERNEL_NS {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kHalfPi = 1.57079632679490f;

// atan(q) = q + q^3 P(q^2) for 0 <= q <= 1: least squares on that range,
// relative error about 1.3e-8 before rounding.
constexpr float kAtan[9] = {-3.333329702e-01f, 1.999848990e-01f, -1.426364804e-01f,
                            1.094918883e-01f,  -8.394949240e-02f, 5.781566451e-02f,
                            -3.103945421e-02f, 1.084170022e-02f,  -1.777593296e-03f};

// Eight lanes, in whatever registers the copy has.
typedef float F8 __attribute__((vector_size(32)));
typedef int I8 __attribute__((vector_size(32)));

#define ZK_SPLAT(v) (F8{} + (v))

// Eight at a time: every value is formed in every lane and the lanes pick
// theirs, so that no lane's division waits on a branch.
void angles(float const* __restrict y, float const* __restrict x, float* __restrict out, int n) {
  const I8 sign = I8{} + static_cast<int>(0x80000000u);
  const F8 one = ZK_SPLAT(1.0f), zero = ZK_SPLAT(0.0f);
  for (int m = 0; m < n; m += 8) {
    F8 vy{}, vx{};
    const int k = n - m < 8 ? n - m : 8;
    if (k == 8) {
      __builtin_memcpy(&vy, y + m, sizeof vy);
      __builtin_memcpy(&vx, x + m, sizeof vx);
    } else {
      for (int l = 0; l < k; ++l) vy[l] = y[m + l], vx[l] = x[m + l];
    }
    const F8 ax = reinterpret_cast<F8>(reinterpret_cast<I8>(vx) & ~sign);
    const F8 ay = reinterpret_cast<F8>(reinterpret_cast<I8>(vy) & ~sign);
    const I8 steep = ay > ax;
    const F8 big = steep ? ay : ax, small = steep ? ax : ay;
    // 0 / 0 is the angle 0, infinity / infinity the diagonal; not a
    // number compares false and stays in the quotient.
    const F8 q = small == big ? (big == zero ? zero : one) : small / big;
    const F8 z = q * q;
    F8 p = ZK_SPLAT(kAtan[8]);
    for (int c = 7; c >= 0; --c) p = p * z + ZK_SPLAT(kAtan[c]);
    const F8 a = q + (q * z) * p;
    // In the upper half plane: a quarter turn less a for a steep vector (a
    // quarter turn plus a when x is negative as well), a half turn less a
    // for a flat one with x negative (or minus zero); y's sign last.
    const I8 left = (reinterpret_cast<I8>(vx) & sign) != I8{};
    const F8 base = left ? (steep ? ZK_SPLAT(kHalfPi) : ZK_SPLAT(kPi)) : (steep ? ZK_SPLAT(kHalfPi) : zero);
    const I8 flip = steep ^ left;
    F8 r = base + reinterpret_cast<F8>(reinterpret_cast<I8>(a) ^ (flip & sign));
    r = reinterpret_cast<F8>((reinterpret_cast<I8>(r) & ~sign) | (reinterpret_cast<I8>(vy) & sign));
    if (k == 8) {
      __builtin_memcpy(out + m, &r, sizeof r);
    } else {
      for (int l = 0; l < k; ++l) out[m + l] = r[l];
    }
  }
}

// Taylor's terms of sine and cosine up to the 13th and 14th power: below
// 1e-9 for half angles of at most pi / 2.
void half_sincos(float const* __restrict a, float* __restrict s, float* __restrict c, int n) {
  for (int m = 0; m < n; ++m) {
    const float h = a[m] * 0.5f, z = h * h;
    const float ps = (((((1.6059044e-10f * z - 2.5052108e-08f) * z + 2.7557319e-06f) * z - 1.9841270e-04f) * z +
                       8.3333333e-03f) * z - 1.6666667e-01f);
    const float pc = ((((((-1.1470746e-11f * z + 2.0876757e-09f) * z - 2.7557319e-07f) * z + 2.4801587e-05f) * z -
                        1.3888889e-03f) * z + 4.1666667e-02f) * z - 0.5f);
    s[m] = h + (h * z) * ps;
    c[m] = 1.0f + z * pc;
  }
}

int turn(float const* __restrict xr, float const* __restrict xi, float const* __restrict rc,
         float const* __restrict rs, float* __restrict out, int n) {
  int nan_pairs = 0;
  for (int i = 0; i < n; ++i) {
    const float a = xr[i], c = xi[i];
    const float pr = a * rc[i] - c * rs[i], pi = a * rs[i] + c * rc[i];
    out[2 * i] = pr;
    out[2 * i + 1] = pi;
    nan_pairs |= (pr != pr) & (pi != pi);
  }
  return nan_pairs;
}

int turn_ramp(float const* __restrict xr, float const* __restrict xi, int wrap, float const* __restrict yr,
              float const* __restrict yi, float const* head_cos, float const* head_sin, float c32, float s32,
              float* __restrict out, int n, float* lanes) {
  const F8 c = ZK_SPLAT(c32), s = ZK_SPLAT(s32);
  F8 vc[4], vs[4], acc[4];
  __builtin_memcpy(vc, head_cos, sizeof vc);
  __builtin_memcpy(vs, head_sin, sizeof vs);
  __builtin_memcpy(acc, lanes, sizeof acc);
  I8 nan{};
  // Eight cells with ramp values (co, si), which then move 32 cells on;
  // their parts fall on lanes 0..15 (a0, a1) or 16..31 of the 32.
  auto eight = [&](int i, F8& co, F8& si, F8& a0, F8& a1) {
    F8 a, b;
    if (i + 8 <= wrap) {
      __builtin_memcpy(&a, xr + i, sizeof a);
      __builtin_memcpy(&b, xi + i, sizeof b);
    } else if (i >= wrap) {
      __builtin_memcpy(&a, yr + (i - wrap), sizeof a);
      __builtin_memcpy(&b, yi + (i - wrap), sizeof b);
    } else {
      for (int l = 0; l < 8; ++l) {
        a[l] = i + l < wrap ? xr[i + l] : yr[i + l - wrap];
        b[l] = i + l < wrap ? xi[i + l] : yi[i + l - wrap];
      }
    }
    const F8 pr = a * co - b * si, pi = a * si + b * co;
    nan |= (pr != pr) & (pi != pi);
    const F8 lo = __builtin_shufflevector(pr, pi, 0, 8, 1, 9, 2, 10, 3, 11);
    const F8 hi = __builtin_shufflevector(pr, pi, 4, 12, 5, 13, 6, 14, 7, 15);
    __builtin_memcpy(out + 2 * i, &lo, sizeof lo);
    __builtin_memcpy(out + 2 * i + 8, &hi, sizeof hi);
    a0 += lo * lo;
    a1 += hi * hi;
    const F8 nc = co * c - si * s, ns = si * c + co * s;
    co = nc;
    si = ns;
  };
  // Whole turns of the four ramp registers with fixed names, so that they
  // stay in registers.
  F8 c0 = vc[0], c1 = vc[1], c2 = vc[2], c3 = vc[3], s0 = vs[0], s1 = vs[1], s2 = vs[2], s3 = vs[3];
  F8 e0 = acc[0], e1 = acc[1], e2 = acc[2], e3 = acc[3];
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    eight(i, c0, s0, e0, e1);
    eight(i + 8, c1, s1, e2, e3);
    eight(i + 16, c2, s2, e0, e1);
    eight(i + 24, c3, s3, e2, e3);
  }
  if (i + 8 <= n) eight(i, c0, s0, e0, e1), i += 8;
  if (i + 8 <= n) eight(i, c1, s1, e2, e3), i += 8;
  if (i + 8 <= n) eight(i, c2, s2, e0, e1), i += 8;
  acc[0] = e0, acc[1] = e1, acc[2] = e2, acc[3] = e3;
  vc[0] = c0, vc[1] = c1, vc[2] = c2, vc[3] = c3, vs[0] = s0, vs[1] = s1, vs[2] = s2, vs[3] = s3;
  __builtin_memcpy(lanes, acc, sizeof acc);
  int odd = 0;
  for (int l = 0; l < 8; ++l) odd |= nan[l];
  for (; i < n; ++i) {
    const float co = vc[(i / 8) % 4][i % 8], si = vs[(i / 8) % 4][i % 8];
    const float re = i < wrap ? xr[i] : yr[i - wrap], im = i < wrap ? xi[i] : yi[i - wrap];
    const float pr = re * co - im * si, pi = re * si + im * co;
    out[2 * i] = pr;
    out[2 * i + 1] = pi;
    odd |= (pr != pr) & (pi != pi);
    lanes[(2 * i) % 32] += pr * pr;
    lanes[(2 * i + 1) % 32] += pi * pi;
  }
  return odd;
}

float power(float const* a, float const* b, int n) {
  // Four vectors of eight lanes side by side, so that each addition waits
  // for the one four vectors before it and not for the one just before.
  float lanes[32] = {};
  auto add = [&lanes, n](float const* __restrict x) {
    int j = 0;
    for (; j + 32 <= 2 * n; j += 32)
      for (int l = 0; l < 32; ++l) lanes[l] += x[j + l] * x[j + l];
    for (int l = 0; j + l < 2 * n; ++l) lanes[l] += x[j + l] * x[j + l];
  };
  add(a);
  if (b) add(b);
  for (int w = 16; w >= 1; w /= 2)
    for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
  return lanes[0];
}

void wraps(float const* x, float* out, int n) {
  constexpr float kTwoPi = 2.0f * kPi;
  for (int from = 0; from < n; from += 8) {
    const int k = n - from < 8 ? n - from : 8;
    F8 v{};
    if (k == 8) {
      __builtin_memcpy(&v, x + from, sizeof v);
    } else {
      for (int l = 0; l < k; ++l) v[l] = x[from + l];
    }
    const I8 right = v >= ZK_SPLAT(0.0f);
    F8 q = v / ZK_SPLAT(kTwoPi) + (right ? ZK_SPLAT(0.5f) : ZK_SPLAT(-0.5f));
    // Toward zero: one instruction where the processor has it, lane by
    // lane otherwise; exact either way.
#if defined(__AVX__)
    q = __builtin_ia32_roundps256(q, 0x0B);
#else
    for (int l = 0; l < 8; ++l) q[l] = __builtin_truncf(q[l]);
#endif
    const F8 r = v - ZK_SPLAT(kTwoPi) * q;
    if (k == 8) {
      __builtin_memcpy(out + from, &r, sizeof r);
    } else {
      for (int l = 0; l < k; ++l) out[from + l] = r[l];
    }
  }
}

int weights(float const* __restrict re, float const* __restrict im, float const* __restrict ref_power,
            float* __restrict out, int n) {
  int odd = 0;
  for (int m = 0; m < n; ++m) {
    const float x = re[m], y = im[m];
    // Infinite or not a number: x - x is not zero.
    odd |= ((x - x) != 0.0f) | ((y - y) != 0.0f);
    const double xd = x, yd = y;
    out[m] = static_cast<float>(__builtin_sqrt(xd * xd + yd * yd)) / (ref_power[m] + 1e-30f);
  }
  return odd;
}

void ranks(float const* __restrict p, int* __restrict smaller, int n) {
  int count[32] = {};
  for (int i = 0; i < n; ++i) {
    const float v = p[i];
    for (int j = 0; j < 32; ++j) count[j] += v < p[j] ? 1 : 0;
  }
  for (int j = 0; j < 32; ++j) smaller[j] = count[j];
}

}  // namespace

#undef ZK_SPLAT

extern detail::TrackCells const kTrackCells = {angles, half_sincos, turn, turn_ramp, power, wraps, weights, ranks};

}  // namespace hdz::ZK_KERNEL_NS
