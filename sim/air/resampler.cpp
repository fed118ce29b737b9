#include "sim/air/resampler.h"

#include "sim/air/phasor.h"
#include "sim/air/simd.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace sim {

namespace {

constexpr double kAttenuationDb = 65;  // a margin over the 60 dB asked of images

double bessel_i0(double x) {
  double sum = 1, term = 1;
  const double q = x * x / 4;
  for (int k = 1; k < 200; ++k) {
    term *= q / (double(k) * double(k));
    sum += term;
    if (term < sum * 1e-17) break;
  }
  return sum;
}

// sum over t of x[t] g[t], complex, with x and g kept as separate real and
// imaginary rows (g's imaginary row follows its real one).
std::complex<double> dot(const float* xr, const float* xi, const float* g, int taps) {
  const float* gr = g;
  const float* gi = g + taps;
  int t = 0;
#if defined(__SSE2__)
  __m128 re = _mm_setzero_ps(), im = _mm_setzero_ps();
  for (; t + 4 <= taps; t += 4) {
    const __m128 a = _mm_loadu_ps(xr + t), b = _mm_loadu_ps(xi + t);
    const __m128 c = _mm_loadu_ps(gr + t), d = _mm_loadu_ps(gi + t);
    re = _mm_add_ps(re, _mm_sub_ps(_mm_mul_ps(a, c), _mm_mul_ps(b, d)));
    im = _mm_add_ps(im, _mm_add_ps(_mm_mul_ps(a, d), _mm_mul_ps(b, c)));
  }
  float r4[4], i4[4];
  _mm_storeu_ps(r4, re);
  _mm_storeu_ps(i4, im);
  float sr = (r4[0] + r4[1]) + (r4[2] + r4[3]);
  float si = (i4[0] + i4[1]) + (i4[2] + i4[3]);
#else
  float sr = 0, si = 0;
#endif
  for (; t < taps; ++t) {
    sr += xr[t] * gr[t] - xi[t] * gi[t];
    si += xr[t] * gi[t] + xi[t] * gr[t];
  }
  return {double(sr), double(si)};
}

#if defined(__x86_64__) && defined(__GNUC__) && defined(__SSE2__)
#define SIM_AIR_DOT2_AVX2 1

bool has_avx2() { return air_avx2(); }

// dot() of two outputs at once, the first in the low and the second in the
// high half of each register: every lane takes the same operations in the
// same order as dot()'s, so both sums are dot()'s to the bit.  The lanes'
// sums pair up as dot() pairs them, (0 + 1) + (2 + 3), by two horizontal adds.
struct Sums2 {
  __m256 re, im;
};

__attribute__((target("avx2"), always_inline)) inline void step2(const float* xr0, const float* xi0, const float* g0,
                                                                 const float* xr1, const float* xi1, const float* g1,
                                                                 int taps, int t, Sums2& s) {
  const __m256 a = _mm256_set_m128(_mm_loadu_ps(xr1 + t), _mm_loadu_ps(xr0 + t));
  const __m256 b = _mm256_set_m128(_mm_loadu_ps(xi1 + t), _mm_loadu_ps(xi0 + t));
  const __m256 c = _mm256_set_m128(_mm_loadu_ps(g1 + t), _mm_loadu_ps(g0 + t));
  const __m256 d = _mm256_set_m128(_mm_loadu_ps(g1 + taps + t), _mm_loadu_ps(g0 + taps + t));
  s.re = _mm256_add_ps(s.re, _mm256_sub_ps(_mm256_mul_ps(a, c), _mm256_mul_ps(b, d)));
  s.im = _mm256_add_ps(s.im, _mm256_add_ps(_mm256_mul_ps(a, d), _mm256_mul_ps(b, c)));
}

// The two sums as floats (re0, im0, re1, im1), the taps past the last four
// added one by one as dot() adds them.
__attribute__((target("avx2"), always_inline)) inline void finish2(const Sums2& s, const float* xr0, const float* xi0,
                                                                   const float* g0, const float* xr1, const float* xi1,
                                                                   const float* g1, int taps, int t,
                                                                   std::complex<double>& out0,
                                                                   std::complex<double>& out1) {
  const __m256 h = _mm256_hadd_ps(s.re, s.im);
  const __m256 h2 = _mm256_hadd_ps(h, h);  // re0 im0 re0 im0 | re1 im1 re1 im1
  if (t == taps) {
    _mm_storeu_pd(reinterpret_cast<double*>(&out0), _mm_cvtps_pd(_mm256_castps256_ps128(h2)));
    _mm_storeu_pd(reinterpret_cast<double*>(&out1), _mm_cvtps_pd(_mm256_extractf128_ps(h2, 1)));
    return;
  }
  float f[8];
  _mm256_storeu_ps(f, h2);
  float sr0 = f[0], si0 = f[1], sr1 = f[4], si1 = f[5];
  for (; t < taps; ++t) {
    sr0 += xr0[t] * g0[t] - xi0[t] * g0[taps + t];
    si0 += xr0[t] * g0[taps + t] + xi0[t] * g0[t];
    sr1 += xr1[t] * g1[t] - xi1[t] * g1[taps + t];
    si1 += xr1[t] * g1[taps + t] + xi1[t] * g1[t];
  }
  out0 = {double(sr0), double(si0)};
  out1 = {double(sr1), double(si1)};
}

// The sums of a list of outputs, four at a time (two pairs in flight, so
// that neither waits on its own additions) and the rest in pairs.
__attribute__((target("avx2"))) void sums_avx2(const float* xr, const float* xi, const uint32_t* from,
                                               const float* const* row, const uint32_t* index, size_t count, int taps,
                                               std::complex<double>* out) {
  size_t j = 0;
  const int whole = taps & ~3;
  for (; j + 4 <= count; j += 4) {
    const float *xr0 = xr + from[j], *xi0 = xi + from[j], *g0 = row[j];
    const float *xr1 = xr + from[j + 1], *xi1 = xi + from[j + 1], *g1 = row[j + 1];
    const float *xr2 = xr + from[j + 2], *xi2 = xi + from[j + 2], *g2 = row[j + 2];
    const float *xr3 = xr + from[j + 3], *xi3 = xi + from[j + 3], *g3 = row[j + 3];
    Sums2 s01{_mm256_setzero_ps(), _mm256_setzero_ps()}, s23{_mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int t = 0; t < whole; t += 4) {
      step2(xr0, xi0, g0, xr1, xi1, g1, taps, t, s01);
      step2(xr2, xi2, g2, xr3, xi3, g3, taps, t, s23);
    }
    finish2(s01, xr0, xi0, g0, xr1, xi1, g1, taps, whole, out[index[j]], out[index[j + 1]]);
    finish2(s23, xr2, xi2, g2, xr3, xi3, g3, taps, whole, out[index[j + 2]], out[index[j + 3]]);
  }
  for (; j + 2 <= count; j += 2) {
    const float *xr0 = xr + from[j], *xi0 = xi + from[j], *g0 = row[j];
    const float *xr1 = xr + from[j + 1], *xi1 = xi + from[j + 1], *g1 = row[j + 1];
    Sums2 s01{_mm256_setzero_ps(), _mm256_setzero_ps()};
    for (int t = 0; t < whole; t += 4) step2(xr0, xi0, g0, xr1, xi1, g1, taps, t, s01);
    finish2(s01, xr0, xi0, g0, xr1, xi1, g1, taps, whole, out[index[j]], out[index[j + 1]]);
  }
  if (j < count) out[index[j]] = dot(xr + from[j], xi + from[j], row[j], taps);
}

#define SIM_AIR_SUMS_AVX512 1

// Every lane: the unmasked intrinsics' undefined sources trip g++ 12's
// uninitialised-value warning.
constexpr __mmask16 kAll = 0xFFFF;

// Four floats from each of four rows, row i in the 128-bit lane i.
__attribute__((target("avx512f"), always_inline)) inline __m512 four(const float* p0, const float* p1,
                                                                    const float* p2, const float* p3, int t) {
  __m512 v = _mm512_castps128_ps512(_mm_loadu_ps(p0 + t));
  v = _mm512_insertf32x4(v, _mm_loadu_ps(p1 + t), 1);
  v = _mm512_insertf32x4(v, _mm_loadu_ps(p2 + t), 2);
  return _mm512_insertf32x4(v, _mm_loadu_ps(p3 + t), 3);
}

// How a group of four outputs takes its inputs and rows.
enum class Group {
  near_one,    // windows within 16 floats; all four share one row (a broadcast)
  near_quads,  // rows interleaved beforehand (Resampler's quad rows): plain loads
  near_apart,  // rows by a load each
  far,         // windows and rows by a load each
};

// One group's pointers and its permutation.
struct GroupAt {
  const float *xr[4], *xi[4], *g[4];
  const float* pairs[4];  // the same rows laid out in pairs (Resampler's pair rows)
  const float* q;
  __m512i spread;
};

// Eight floats from each of two rows, the first in the low half.
__attribute__((target("avx512f"), always_inline)) inline __m512 eight(const float* p0, const float* p1) {
  const __m512d lo = _mm512_maskz_broadcast_f64x4(0x0F, _mm256_loadu_pd(reinterpret_cast<const double*>(p0)));
  return _mm512_castpd_ps(
      _mm512_maskz_insertf64x4(0xFF, lo, _mm256_loadu_pd(reinterpret_cast<const double*>(p1)), 1));
}

// dot() of four outputs at once, output i in the 128-bit lane i of each
// register, kGroups groups side by side so that no sum waits on its own
// last addition: every lane takes dot()'s operations in dot()'s order.
// Near windows lie in 16 consecutive floats, and one load and one
// permutation bring each output its four.
template <int kGroups, Group kKind>
__attribute__((target("avx512f"), always_inline)) inline void group_sums(const GroupAt* at, int taps, int whole,
                                                                         __m512* re, __m512* im) {
  for (int s = 0; s < kGroups; ++s) re[s] = im[s] = _mm512_setzero_ps();
  for (int t = 0; t < whole; t += 4) {
    for (int s = 0; s < kGroups; ++s) {
      const GroupAt& w = at[s];
      __m512 a, b, c, d;
      if constexpr (kKind == Group::far) {
        a = four(w.xr[0], w.xr[1], w.xr[2], w.xr[3], t);
        b = four(w.xi[0], w.xi[1], w.xi[2], w.xi[3], t);
      } else {
        a = _mm512_maskz_permutexvar_ps(kAll, w.spread, _mm512_loadu_ps(w.xr[0] + t));
        b = _mm512_maskz_permutexvar_ps(kAll, w.spread, _mm512_loadu_ps(w.xi[0] + t));
      }
      if constexpr (kKind == Group::near_one) {
        c = _mm512_maskz_broadcast_f32x4(kAll, _mm_loadu_ps(w.g[0] + t));
        d = _mm512_maskz_broadcast_f32x4(kAll, _mm_loadu_ps(w.g[0] + taps + t));
      } else if constexpr (kKind == Group::near_quads) {
        c = _mm512_loadu_ps(w.q + 8 * t);
        d = _mm512_loadu_ps(w.q + 8 * t + 16);
      } else {
        // Each output's four real and four imaginary parts in one half
        // register, then the halves sorted: fewer moves between lanes than
        // four of each part by its own.
        const __m512 cd01 = eight(w.pairs[0] + 2 * t, w.pairs[1] + 2 * t);
        const __m512 cd23 = eight(w.pairs[2] + 2 * t, w.pairs[3] + 2 * t);
        c = _mm512_maskz_shuffle_f32x4(kAll, cd01, cd23, _MM_SHUFFLE(2, 0, 2, 0));
        d = _mm512_maskz_shuffle_f32x4(kAll, cd01, cd23, _MM_SHUFFLE(3, 1, 3, 1));
      }
      re[s] = _mm512_add_ps(re[s], _mm512_sub_ps(_mm512_mul_ps(a, c), _mm512_mul_ps(b, d)));
      im[s] = _mm512_add_ps(im[s], _mm512_add_ps(_mm512_mul_ps(a, d), _mm512_mul_ps(b, c)));
    }
  }
}

template <int kGroups>
__attribute__((target("avx512f"), always_inline)) inline void group_sums(Group kind, const GroupAt* at, int taps,
                                                                         int whole, __m512* re, __m512* im) {
  switch (kind) {
    case Group::near_one: group_sums<kGroups, Group::near_one>(at, taps, whole, re, im); break;
    case Group::near_quads: group_sums<kGroups, Group::near_quads>(at, taps, whole, re, im); break;
    case Group::near_apart: group_sums<kGroups, Group::near_apart>(at, taps, whole, re, im); break;
    case Group::far: group_sums<kGroups, Group::far>(at, taps, whole, re, im); break;
  }
}

// Group j's pointers and how it takes them.
__attribute__((target("avx512f"), always_inline)) inline Group group_at(const float* xr, const float* xi,
                                                                        const uint32_t* f, const float* const* g,
                                                                        std::ptrdiff_t to_pairs, const float* q,
                                                                        GroupAt& w) {
  for (int i = 0; i < 4; ++i) {
    w.xr[i] = xr + f[i];
    w.xi[i] = xi + f[i];
    w.g[i] = g[i];
    w.pairs[i] = g[i] + to_pairs;
  }
  w.q = q;
  const uint32_t d1 = f[1] - f[0], d2 = f[2] - f[0], d3 = f[3] - f[0];
  if (d1 > 12 || d2 > 12 || d3 > 12) return Group::far;
  w.spread = _mm512_add_epi32(_mm512_setr_epi32(0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3),
                              _mm512_setr_epi32(0, 0, 0, 0, int(d1), int(d1), int(d1), int(d1), int(d2), int(d2),
                                                int(d2), int(d2), int(d3), int(d3), int(d3), int(d3)));
  if (g[0] == g[1] && g[0] == g[2] && g[0] == g[3]) return Group::near_one;
  return q ? Group::near_quads : Group::near_apart;
}

// A group's four sums to out: the lanes paired as dot() pairs them,
// (l0 + l1) + (l2 + l3), then the taps past the last four one by one.
__attribute__((target("avx512f"), always_inline)) inline void group_out(__m512 re, __m512 im, const GroupAt& w,
                                                                        const uint32_t* index, int taps, int whole,
                                                                        std::complex<double>* out) {
  // r0 r2 i0 i2 and r1 r3 i1 i3 in each output's lane, then their sum
  // (r0 + r1, r2 + r3, i0 + i1, i2 + i3) added to its own swap.
  const __m512 even = _mm512_maskz_shuffle_ps(kAll, re, im, _MM_SHUFFLE(2, 0, 2, 0));
  const __m512 odd = _mm512_maskz_shuffle_ps(kAll, re, im, _MM_SHUFFLE(3, 1, 3, 1));
  const __m512 pairs = _mm512_add_ps(even, odd);
  const __m512 sums = _mm512_add_ps(pairs, _mm512_maskz_permute_ps(kAll, pairs, _MM_SHUFFLE(2, 3, 0, 1)));
  // Lanes 0 and 2 of each output's lane hold its real and imaginary sums.
  if (whole == taps) {
    const __m512i pack = _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m512 both = _mm512_maskz_permutexvar_ps(kAll, pack, sums);
    const __m512d wide = _mm512_maskz_cvtps_pd(
        0xFF, _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xF, _mm512_castps_pd(both), 0)));
    if (index[3] == index[0] + 3) {
      _mm512_storeu_pd(reinterpret_cast<double*>(out + index[0]), wide);
      return;
    }
    alignas(64) double v[8];
    _mm512_store_pd(v, wide);
    for (int i = 0; i < 4; ++i) out[index[i]] = {v[2 * i], v[2 * i + 1]};
    return;
  }
  alignas(64) float v[16];
  _mm512_store_ps(v, sums);
  for (int i = 0; i < 4; ++i) {
    const float* gr = w.g[i];
    const float* gi = w.g[i] + taps;
    float sr = v[4 * i], si = v[4 * i + 2];
    for (int t = whole; t < taps; ++t) {
      sr += w.xr[i][t] * gr[t] - w.xi[i][t] * gi[t];
      si += w.xr[i][t] * gi[t] + w.xi[i][t] * gr[t];
    }
    out[index[i]] = {double(sr), double(si)};
  }
}

// The sums of a list of outputs, four at a time and two groups of four
// together where both take their inputs alike; the last one to three by
// dot().  quad[j / 4], where not null, holds the rows of outputs j .. j + 3
// interleaved; row + to_pairs is a row's layout in pairs.  The caller pads the input rows by 16 floats, which a load
// of a near group may read past the last window (the permutation drops
// them).
__attribute__((target("avx512f"))) void sums_avx512(const float* xr, const float* xi, const uint32_t* from,
                                                   const float* const* row, std::ptrdiff_t to_pairs,
                                                   const float* const* quad, const uint32_t* index, size_t count,
                                                   int taps, std::complex<double>* out) {
  const int whole = taps & ~3;
  size_t j = 0;
  GroupAt at[2];
  __m512 re[2], im[2];
  for (; j + 8 <= count; j += 8) {
    const Group k0 = group_at(xr, xi, from + j, row + j, to_pairs, quad ? quad[j / 4] : nullptr, at[0]);
    const Group k1 = group_at(xr, xi, from + j + 4, row + j + 4, to_pairs, quad ? quad[j / 4 + 1] : nullptr, at[1]);
    if (k0 == k1) {
      group_sums<2>(k0, at, taps, whole, re, im);
    } else {
      group_sums<1>(k0, at, taps, whole, re, im);
      group_sums<1>(k1, at + 1, taps, whole, re + 1, im + 1);
    }
    group_out(re[0], im[0], at[0], index + j, taps, whole, out);
    group_out(re[1], im[1], at[1], index + j + 4, taps, whole, out);
  }
  for (; j + 4 <= count; j += 4) {
    const Group k0 = group_at(xr, xi, from + j, row + j, to_pairs, quad ? quad[j / 4] : nullptr, at[0]);
    group_sums<1>(k0, at, taps, whole, re, im);
    group_out(re[0], im[0], at[0], index + j, taps, whole, out);
  }
  for (; j < count; ++j) out[index[j]] = dot(xr + from[j], xi + from[j], row[j], taps);
}
#endif

// Resampler::position() off the exact clock from u = tick x ratio: the
// floor and the rounding by whole-number conversions, which give the same
// values as floor and lround for |u| < 2^63 without their calls.
inline __attribute__((always_inline)) void split_position(long double u, int64_t& n, int& phase) {
  int64_t i = static_cast<int64_t>(u);
  if (static_cast<long double>(i) > u) --i;
  const long double x = (u - static_cast<long double>(i)) * Resampler::kPhases;
  const int64_t whole = static_cast<int64_t>(x);
  int p = static_cast<int>(whole + (x - static_cast<long double>(whole) >= 0.5L));
  if (p == Resampler::kPhases) {
    p = 0;
    ++i;
  }
  n = i;
  phase = p;
}

void positions_generic(int64_t tick0, int64_t step, long double ratio, size_t count, int64_t* n, int* phase) {
  for (size_t k = 0; k < count; ++k) {
    split_position(static_cast<long double>(tick0 + int64_t(k) * step) * ratio, n[k], phase[k]);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same with SSE3's truncating conversion: the x87 control word is not
// switched around every conversion, which costs more than the arithmetic.
__attribute__((target("sse3"))) void positions_sse3(int64_t tick0, int64_t step, long double ratio, size_t count,
                                                    int64_t* n, int* phase) {
  for (size_t k = 0; k < count; ++k) {
    split_position(static_cast<long double>(tick0 + int64_t(k) * step) * ratio, n[k], phase[k]);
  }
}

bool has_sse3() {
  static const bool yes = __builtin_cpu_supports("sse3");
  return yes;
}
#endif


// The same positions from the ratio as a whole number and a power of two,
// ratio = m 2^-e: tick x m is exact in 128 bits, and its rounding to the 64
// bits of a long double moves u by less than tick 2^-64 (the ratio is below
// one), under 2^-24 of a native sample for ticks below 2^40.  Away from the
// edges where that could tip the floor (2^-20 of a sample) or the rounding
// to a row (2^-10 of a row), the exact product gives the same floor and row
// as the rounded one; near them, split_position decides.  Along a request
// u is kept as 64.64 fixed point and stepped by a sum; each step's
// truncation adds under 2^-64, far inside those margins for any request.
// sink(k, n, phase) takes each output's position in order.
template <class Sink>
inline __attribute__((always_inline)) void positions_fixed(int64_t tick0, int64_t step, long double ratio,
                                                           uint64_t m, int e, size_t count, Sink&& sink) {
  constexpr uint64_t kEdge = uint64_t{1} << 44;
  constexpr uint64_t kHalf = uint64_t{1} << 63, kNear = uint64_t{1} << 54;
  constexpr int64_t kTicks = int64_t{1} << 40;
  if (count == 0) return;
  int64_t n = 0;
  int phase = 0;
  if (tick0 < 0 || count > (size_t{1} << 24) || (kTicks - tick0) / step <= int64_t(count - 1)) {
    for (size_t k = 0; k < count; ++k) {
      split_position(static_cast<long double>(tick0 + int64_t(k) * step) * ratio, n, phase);
      sink(k, n, phase);
    }
    return;
  }
  const int shift = e - 64;
  unsigned __int128 u = (static_cast<unsigned __int128>(tick0) * m) >> shift;
  const unsigned __int128 du = (static_cast<unsigned __int128>(step) * m) >> shift;
  for (size_t k = 0; k < count; ++k, u += du) {
    const uint64_t f = static_cast<uint64_t>(u);
    if (f > kEdge && f < ~kEdge) {
      const unsigned __int128 x = static_cast<unsigned __int128>(f) * Resampler::kPhases;
      const uint64_t rest = static_cast<uint64_t>(x);
      if (rest < kHalf - kNear || rest > kHalf + kNear) {
        int64_t i = static_cast<int64_t>(u >> 64);
        int p = static_cast<int>(x >> 64) + (rest >= kHalf);
        if (p == Resampler::kPhases) {
          p = 0;
          ++i;
        }
        sink(k, i, p);
        continue;
      }
    }
    split_position(static_cast<long double>(tick0 + int64_t(k) * step) * ratio, n, phase);
    sink(k, n, phase);
  }
}

// The rows of four outputs interleaved for the wide sums: per four taps,
// the four outputs' real parts, then their imaginary parts.
void interleave(const float* const* rows, int taps, float* dst) {
  const int whole = taps & ~3;
  for (int t = 0; t < whole; t += 4) {
    for (int o = 0; o < 4; ++o) {
      for (int e = 0; e < 4; ++e) {
        dst[8 * t + 4 * o + e] = rows[o][t + e];
        dst[8 * t + 16 + 4 * o + e] = rows[o][taps + t + e];
      }
    }
  }
}

}  // namespace

Resampler::Resampler(double native_rate_hz, double ppm)
    : rate_(native_rate_hz),
      rate_int_(std::llround(native_rate_hz)),
      ppm_(ppm),
      ratio_(static_cast<long double>(native_rate_hz) / 80'000'000.0L * (1.0L + ppm * 1e-6L)) {
  // The ratio's 64 significant bits as a whole number, when it lies in
  // (0, 1) where positions_fixed applies.
  int exponent = 0;
  const long double mantissa = std::frexp(ratio_, &exponent);
  if (ratio_ > 0 && exponent <= 0 && exponent > -64) {
    ratio_m_ = static_cast<uint64_t>(std::ldexp(mantissa, 64));
    ratio_e_ = 64 - exponent;
    fixed_ = std::ldexp(static_cast<long double>(ratio_m_), -ratio_e_) == ratio_;
  }
}

bool Resampler::design(int rate_shift, double df_hz) {
  if (rate_shift == shift_ && df_hz == df_) return hi_ > lo_;
  shift_ = rate_shift;
  df_ = df_hz;
  const double fs = 80e6 / double(1 << rate_shift);
  // Cut-offs midway through each transition: the emitter's own at 0.5 R
  // (0.45 R passes, 0.55 R stops) and the window's at 0.45625 fs (0.4125 fs
  // passes, 0.5 fs stops), the window's taken at the emitter's baseband.
  lo_ = std::max(-0.5 * rate_, -0.45625 * fs - df_hz);
  hi_ = std::min(0.5 * rate_, 0.45625 * fs - df_hz);
  if (hi_ <= lo_) return false;
  const double transition = std::min(0.1 * rate_, 0.0875 * fs);
  const double length = (kAttenuationDb - 7.95) / (2.285 * 2 * std::numbers::pi * transition / rate_);
  half_ = std::max(2, int(std::ceil(length / 2)));
  beta_ = 0.1102 * (kAttenuationDb - 8.7);
  taps_.assign(size_t(kPhases) * 4 * half_, 0.0f);
  pairs_.assign(taps_.size(), 0.0f);
  ready_.assign(kPhases, 0);
  quad_tag_.clear();
  return true;
}

const float* Resampler::make_row(int phase) {
  float* r = taps_.data() + size_t(phase) * 4 * half_;
  const int taps = 2 * half_;
  const double phi = double(phase) / kPhases;
  const double width = (hi_ - lo_) / rate_;      // pass band in cycles per native sample
  const double centre = 0.5 * (hi_ + lo_) / rate_;
  const double norm = bessel_i0(beta_);
  for (int t = 0; t < taps; ++t) {
    const int j = t - half_ + 1;
    const double tau = phi - j;  // distance of the output from native sample n + j
    const double edge = tau / double(half_);
    double w = 0;
    if (std::fabs(edge) < 1) w = bessel_i0(beta_ * std::sqrt(1 - edge * edge)) / norm;
    const double x = std::numbers::pi * width * tau;
    const double sinc = std::fabs(x) < 1e-12 ? 1.0 : std::sin(x) / x;
    const std::complex<double> g =
        w * width * sinc * std::polar(1.0, 2 * std::numbers::pi * centre * tau);
    r[t] = static_cast<float>(g.real());
    r[taps + t] = static_cast<float>(g.imag());
  }
  float* p = pairs_.data() + size_t(phase) * 4 * half_;
  for (int t = 0; t + 4 <= taps; t += 4) {
    for (int e = 0; e < 4; ++e) {
      p[2 * t + e] = r[t + e];
      p[2 * t + 4 + e] = r[taps + t + e];
    }
  }
  ready_[phase] = 1;
  return r;
}

void Resampler::position(int64_t tick, int64_t& n, int& phase) const {
  if (ppm_ == 0) {
    const __int128 num = static_cast<__int128>(tick) * rate_int_;
    __int128 q = num / 80'000'000;
    __int128 rem = num - q * 80'000'000;
    if (rem < 0) {
      rem += 80'000'000;
      q -= 1;
    }
    n = static_cast<int64_t>(q);
    phase = static_cast<int>(rem * kPhases / 80'000'000);
    return;
  }
  split_position(static_cast<long double>(tick) * ratio_, n, phase);
}

bool Resampler::periodic_jobs(int64_t tick0, int64_t step, size_t count, int64_t base, bool& quads) {
  // With an exact clock the outputs' positions repeat every `period`
  // outputs, moved on by `advance` whole native samples: one period's
  // offsets and rows, then every output from them.  rem runs through
  // rem0 mod g + g slot, and the four rows of the outputs from one with a
  // given slot are always the same (the wide sums keep them interleaved).
  constexpr int64_t kTicks = 80'000'000;
  const int64_t step_num = rate_int_ * step;
  const int64_t g = std::gcd(step_num % kTicks, kTicks);
  const int64_t period = kTicks / g;
  if (step_num <= 0 || period > kMaxPeriod) return false;
  const __int128 num = static_cast<__int128>(tick0) * rate_int_;
  __int128 q = num / kTicks;
  __int128 r = num - q * kTicks;
  if (r < 0) r += kTicks, q -= 1;
  int64_t n = static_cast<int64_t>(q);
  int64_t rem = static_cast<int64_t>(r);
  // A table of at least 64 outputs (whole periods, a multiple of four), so
  // that a short period does not make the copies below a loop per output.
  const int64_t whole_groups = 4 / std::gcd(period, int64_t{4});  // periods that make whole groups of four
  const int64_t periods = ((63 + period) / period + whole_groups - 1) / whole_groups * whole_groups;
  const size_t len = std::min(size_t(period * periods), count);
  per_from_.resize(len);
  per_row_.resize(len);
  per_slot_.resize(len);
  const int64_t slot_step = (step_num % kTicks) / g;
  int64_t slot = rem / g;
  const int64_t orbit = rem % g;
  for (size_t i = 0; i < len; ++i) {
    if (i > 0) {
      rem += step_num;
      while (rem >= kTicks) {
        rem -= kTicks;
        ++n;
      }
      slot += slot_step;
      if (slot >= period) slot -= period;
    }
    per_from_[i] = uint32_t(n - base);
    per_row_[i] = row(static_cast<int>(rem / (kTicks / kPhases)));
    per_slot_[i] = uint32_t(slot);
  }
  const uint32_t advance = uint32_t(step_num / g * periods);  // native samples a table
  {
    // Period by period: plain copies the compiler turns into vector moves.
    const uint32_t* per_from = per_from_.data();
    const float* const* per_row = per_row_.data();
    uint32_t* from = job_from_.data();
    const float** rows = job_row_.data();
    uint32_t* index = job_index_.data();
    uint32_t moved = 0;
    for (size_t k0 = 0; k0 < count; k0 += len, moved += advance) {
      const size_t m = std::min(len, count - k0);
      for (size_t i = 0; i < m; ++i) from[k0 + i] = per_from[i] + moved;
      std::copy(per_row, per_row + m, rows + k0);
    }
    for (size_t k = 0; k < count; ++k) index[k] = uint32_t(k);
  }
  quads = air_avx512() && period > 1 && period <= kQuadSlots;
  if (!quads) return true;
  const int whole = 2 * half_ & ~3;
  if (quad_tag_.size() != size_t(period) || quad_stride_ != size_t(8 * whole)) {
    quad_stride_ = size_t(8 * whole);
    quad_tag_.assign(size_t(period), -1);
    quads_.resize(size_t(period) * quad_stride_);
  }
  // The groups of the table (its length a multiple of four, or the whole
  // request), then every group's from them.
  per_quad_.resize(len / 4);
  for (size_t at = 0; at + 4 <= len; at += 4) {
    const float* const* gr = per_row_.data() + at;
    if (gr[0] == gr[1] && gr[0] == gr[2] && gr[0] == gr[3]) {
      per_quad_[at / 4] = nullptr;
      continue;
    }
    const size_t slot = per_slot_[at];
    float* dst = quads_.data() + slot * quad_stride_;
    if (quad_tag_[slot] != orbit) {
      interleave(gr, 2 * half_, dst);
      quad_tag_[slot] = orbit;
    }
    per_quad_[at / 4] = dst;
  }
  job_quad_.resize(count / 4);
  const size_t groups = len / 4;
  for (size_t g0 = 0; g0 < count / 4; g0 += groups) {
    const size_t m = std::min(groups, count / 4 - g0);
    std::copy(per_quad_.begin(), per_quad_.begin() + std::ptrdiff_t(m), job_quad_.begin() + std::ptrdiff_t(g0));
  }
  return true;
}

bool Resampler::baseband(const RenderRequest& request, double df_hz, const Fill& fill,
                         std::complex<double>* out) {
  if (!design(request.rate_shift, df_hz) || request.n == 0) return false;
  const int64_t step = int64_t{1} << request.rate_shift;
  int64_t first = 0, last = 0;
  int phase = 0;
  position(request.tick0, first, phase);
  position(request.tick0 + int64_t(request.n - 1) * step, last, phase);
  const int64_t n0 = first - half_ + 1;
  const size_t count = size_t(last + half_ - n0 + 1);
  if (fill_writes_all_) {
    native_.resize(count);
  } else {
    native_.assign(count, {});
  }
  fill(n0, count, native_.data());
  // Padded for the AVX-512 sums' whole-register loads.
  native_re_.resize(count + 16);
  native_im_.resize(count + 16);
  nonzero_.resize(count + 1);
  bool silence = false;
  {
    // Plain pointers and a running count in a register: through the
    // vectors, each step would wait on the store of the one before.
    const double* x = reinterpret_cast<const double*>(native_.data());
    float* re = native_re_.data();
    float* im = native_im_.data();
    uint32_t silent = 0;
    for (size_t k = 0; k < count; ++k) {
      re[k] = static_cast<float>(x[2 * k]);
      im[k] = static_cast<float>(x[2 * k + 1]);
      silent += (re[k] == 0) & (im[k] == 0);
    }
    silence = silent != 0;
    if (silence) {
      // Native samples that are not zero, counted up to each position: an
      // output whose taps all fall on silence (a gap between bursts) is
      // zero.
      uint32_t* nonzero = nonzero_.data();
      uint32_t running = 0;
      nonzero[0] = 0;
      for (size_t k = 0; k < count; ++k) {
        running += (re[k] != 0 || im[k] != 0);
        nonzero[k + 1] = running;
      }
    }
  }
  const int taps = 2 * half_;
  job_from_.resize(request.n);
  job_row_.resize(request.n);
  job_index_.resize(request.n);
  size_t jobs = 0;
  bool quads = false;
  if (ppm_ == 0 && !silence && periodic_jobs(request.tick0, step, request.n, half_ - 1 + n0, quads)) {
    jobs = request.n;
#if defined(__x86_64__) && defined(__GNUC__)
  } else if (ppm_ != 0 && fixed_ && !silence) {
    // Every output hears something: the positions go straight to the jobs.
    const int64_t base = half_ - 1 + n0;
    uint32_t* from = job_from_.data();
    const float** rows = job_row_.data();
    uint32_t* index = job_index_.data();
    positions_fixed(request.tick0, step, ratio_, ratio_m_, ratio_e_, request.n,
                    [this, base, from, rows, index](size_t k, int64_t n, int phase) {
                      from[k] = uint32_t(n - base);
                      rows[k] = row(phase);
                      index[k] = uint32_t(k);
                    });
    jobs = request.n;
#endif
  } else {
    // Every output's position first, then the list of outputs that hear
    // anything with their rows, then the sums over that list.
    pos_n_.resize(request.n);
    pos_phase_.resize(request.n);
    if (ppm_ == 0) {
      // Positions step by a whole rational amount while the clock is exact:
      // rem stays in [0, 80e6) and steps by a positive amount, so whole native
      // samples carry out by subtraction rather than division.
      const int64_t step_num = rate_int_ * step;
      const __int128 num = static_cast<__int128>(request.tick0) * rate_int_;
      __int128 q = num / 80'000'000;
      __int128 r = num - q * 80'000'000;
      if (r < 0) r += 80'000'000, q -= 1;
      int64_t n = static_cast<int64_t>(q);
      int64_t rem = static_cast<int64_t>(r);
      static_assert(80'000'000 % kPhases == 0, "a row is a whole number of ticks' parts");
      for (size_t k = 0; k < request.n; ++k) {
        if (k > 0) {
          rem += step_num;
          while (rem >= 80'000'000) {
            rem -= 80'000'000;
            ++n;
          }
        }
        pos_n_[k] = n;
        pos_phase_[k] = static_cast<int>(rem / (80'000'000 / kPhases));
      }
    } else {
#if defined(__x86_64__) && defined(__GNUC__)
      if (fixed_) {
        int64_t* pos_n = pos_n_.data();
        int* pos_phase = pos_phase_.data();
        positions_fixed(request.tick0, step, ratio_, ratio_m_, ratio_e_, request.n,
                        [pos_n, pos_phase](size_t k, int64_t n, int phase) {
                          pos_n[k] = n;
                          pos_phase[k] = phase;
                        });
      } else if (has_sse3()) {
        positions_sse3(request.tick0, step, ratio_, request.n, pos_n_.data(), pos_phase_.data());
      } else {
        positions_generic(request.tick0, step, ratio_, request.n, pos_n_.data(), pos_phase_.data());
      }
#else
      positions_generic(request.tick0, step, ratio_, request.n, pos_n_.data(), pos_phase_.data());
#endif
    }
    {
      // Plain pointers: the stores below cannot then be taken for stores to
      // the vectors' own pointers.
      const int64_t* pos_n = pos_n_.data();
      const int* pos_phase = pos_phase_.data();
      const uint32_t* nonzero = nonzero_.data();
      const char* ready = ready_.data();
      const float* taps_at = taps_.data();
      const size_t row_floats = size_t(4 * half_);
      uint32_t* job_from = job_from_.data();
      const float** job_row = job_row_.data();
      uint32_t* job_index = job_index_.data();
      const int64_t base = half_ - 1 + n0;
      if (silence) {
        for (size_t k = 0; k < request.n; ++k) {
          const size_t from = size_t(pos_n[k] - base);
          if (nonzero[from + size_t(taps)] == nonzero[from]) {
            out[k] = {};
            continue;
          }
          const int phase = pos_phase[k];
          job_from[jobs] = uint32_t(from);
          job_row[jobs] = ready[phase] ? taps_at + size_t(phase) * row_floats : make_row(phase);
          job_index[jobs] = uint32_t(k);
          ++jobs;
        }
      } else {
        for (size_t k = 0; k < request.n; ++k) {
          const int phase = pos_phase[k];
          job_from[k] = uint32_t(pos_n[k] - base);
          job_row[k] = ready[phase] ? taps_at + size_t(phase) * row_floats : make_row(phase);
          job_index[k] = uint32_t(k);
        }
        jobs = request.n;
      }
    }
  }
#if defined(SIM_AIR_SUMS_AVX512)
  if (air_avx512()) {
    sums_avx512(native_re_.data(), native_im_.data(), job_from_.data(), job_row_.data(),
                pairs_.data() - taps_.data(), quads ? job_quad_.data() : nullptr, job_index_.data(), jobs, taps,
                out);
    return true;
  }
#endif
#if defined(SIM_AIR_DOT2_AVX2)
  if (has_avx2()) {
    sums_avx2(native_re_.data(), native_im_.data(), job_from_.data(), job_row_.data(), job_index_.data(), jobs, taps,
              out);
    return true;
  }
#endif
  for (size_t j = 0; j < jobs; ++j) {
    out[job_index_[j]] = dot(native_re_.data() + job_from_[j], native_im_.data() + job_from_[j], job_row_[j], taps);
  }
  return true;
}

void Resampler::render(const RenderRequest& request, double df_hz, double scale, const Fill& fill,
                       std::complex<double>* out) {
  scratch_.resize(request.n);
  if (!baseband(request, df_hz, fill, scratch_.data())) return;
  Phasor(df_hz, request.rate_shift).mix_add(request.tick0, request.n, scratch_.data(), scale, out);
}

}  // namespace sim
