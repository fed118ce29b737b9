#include "sim/air/adapter.h"
#include "sim/air/simd.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define SIM_AIR_PAIR_AVX2 1
#endif

namespace sim {

void AdapterModel::set_filter(double tau_s, double fs) { pole_ = 1.0 - 1.0 / (tau_s * fs); }

void AdapterModel::reset() {
  x_prev_ = {};
  y_prev_ = {};
}

void AdapterModel::clip(std::complex<double>& z) {
  // The converter's rails; a sample counts as clipped when either part hit one.
  const double i = std::clamp(z.real(), -2048.0, 2048.0);
  const double q = std::clamp(z.imag(), -2048.0, 2048.0);
  if (i != z.real() || q != z.imag()) {
    ++clipped_;
    z = {i, q};
  }
}

namespace {

[[maybe_unused]] int16_t to_count(double v) {
  // Halves away from zero without a branch or a library call: adding the
  // largest double below one half, then truncating, rounds exactly so for
  // every value of this range.
  v = v < -4096.0 ? -4096.0 : (v > 4096.0 ? 4096.0 : v);
  const int i = static_cast<int>(v + std::copysign(0.49999999999999994, v));
  return static_cast<int16_t>(i < -2048 ? -2048 : (i > 2047 ? 2047 : i));
}

}  // namespace

#if defined(__SSE2__)

// The same chain with I and Q side by side in one register.
void AdapterModel::process(const std::complex<double>* in, size_t n, double gain, int16_t* out_iq) {
  const __m128d g = _mm_set1_pd(gain);
  const __m128d p = _mm_set1_pd(pole_);
  const __m128d p2 = _mm_set1_pd(pole_ * pole_);
  const __m128d rail_hi = _mm_set1_pd(2048.0), rail_lo = _mm_set1_pd(-2048.0);
  const __m128d wide_hi = _mm_set1_pd(4096.0), wide_lo = _mm_set1_pd(-4096.0);
  const __m128d sign = _mm_set1_pd(-0.0);
  const __m128d below_half = _mm_set1_pd(0.49999999999999994);
  const __m128i count_hi = _mm_set1_epi16(2047), count_lo = _mm_set1_epi16(-2048);
  const __m128d offset = _mm_set_pd(offset_.imag(), offset_.real());
  __m128d x1 = _mm_set_pd(x_prev_.imag(), x_prev_.real());
  __m128d y1 = _mm_set_pd(y_prev_.imag(), y_prev_.real());
  uint64_t clipped = 0;
  const bool after = clip_after_filter_;
  auto rails = [&](__m128d v) {
    const __m128d c = _mm_max_pd(_mm_min_pd(v, rail_hi), rail_lo);
    clipped += _mm_movemask_pd(_mm_cmpneq_pd(c, v)) != 0;
    return c;
  };
  // Halves away from zero: add the largest double below one half with the
  // value's sign, then truncate (exact over this range).
  auto counts = [&](__m128d v) {
    v = _mm_add_pd(v, offset);
    v = _mm_max_pd(_mm_min_pd(v, wide_hi), wide_lo);
    v = _mm_add_pd(v, _mm_or_pd(_mm_and_pd(v, sign), below_half));
    __m128i i = _mm_cvttpd_epi32(v);
    i = _mm_packs_epi32(i, i);
    i = _mm_max_epi16(_mm_min_epi16(i, count_hi), count_lo);
    return _mm_cvtsi128_si32(i);
  };
  auto store = [&](size_t k, __m128d y) {
    if (after) y = rails(y);
    const int32_t both = counts(y);
    std::memcpy(out_iq + 2 * k, &both, 4);
  };
  const double* src = reinterpret_cast<const double*>(in);
  size_t k = 0;
  // Two samples a round: the second output is reached from the state before
  // the first (y1 = d1 + p d0 + p^2 y_prev), which halves the recursion's
  // chain of dependent multiplications.
  for (; k + 1 < n; k += 2) {
    __m128d a = _mm_mul_pd(_mm_loadu_pd(src + 2 * k), g);
    __m128d b = _mm_mul_pd(_mm_loadu_pd(src + 2 * k + 2), g);
    if (!after) {
      a = rails(a);
      b = rails(b);
    }
    const __m128d d0 = _mm_sub_pd(a, x1);
    const __m128d d1 = _mm_sub_pd(b, a);
    const __m128d ya = _mm_add_pd(d0, _mm_mul_pd(p, y1));
    const __m128d yb = _mm_add_pd(_mm_add_pd(d1, _mm_mul_pd(p, d0)), _mm_mul_pd(p2, y1));
    x1 = b;
    y1 = yb;
    store(k, ya);
    store(k + 1, yb);
  }
  for (; k < n; ++k) {
    __m128d a = _mm_mul_pd(_mm_loadu_pd(src + 2 * k), g);
    if (!after) a = rails(a);
    const __m128d y = _mm_add_pd(_mm_sub_pd(a, x1), _mm_mul_pd(p, y1));
    x1 = a;
    y1 = y;
    store(k, y);
  }
  double xs[2], ys[2];
  _mm_storeu_pd(xs, x1);
  _mm_storeu_pd(ys, y1);
  x_prev_ = {xs[0], xs[1]};
  y_prev_ = {ys[0], ys[1]};
  clipped_ += clipped;
}

#else

void AdapterModel::process(const std::complex<double>* in, size_t n, double gain, int16_t* out_iq) {
  // The same steps as filter() and clip(), on plain doubles so that the
  // loop stays in registers.
  double xi = x_prev_.real(), xq = x_prev_.imag();
  double yi = y_prev_.real(), yq = y_prev_.imag();
  const double pole = pole_;
  const double oi = offset_.real(), oq = offset_.imag();
  uint64_t clipped = 0;
  auto rails = [&clipped](double& i, double& q) {
    const double ci = i < -2048 ? -2048 : (i > 2048 ? 2048 : i);
    const double cq = q < -2048 ? -2048 : (q > 2048 ? 2048 : q);
    clipped += (ci != i) | (cq != q);
    i = ci;
    q = cq;
  };
  auto emit = [&](size_t k, double vi, double vq) {
    if (clip_after_filter_) rails(vi, vq);
    out_iq[2 * k] = to_count(vi + oi);
    out_iq[2 * k + 1] = to_count(vq + oq);
  };
  // Two samples a round: the second output is reached from the state before
  // the first (y1 = d1 + p d0 + p^2 y_prev), which halves the recursion's
  // chain of dependent multiplications.
  const double pole2 = pole * pole;
  size_t k = 0;
  for (; k + 1 < n; k += 2) {
    double i0 = in[k].real() * gain, q0 = in[k].imag() * gain;
    double i1 = in[k + 1].real() * gain, q1 = in[k + 1].imag() * gain;
    if (!clip_after_filter_) {
      rails(i0, q0);
      rails(i1, q1);
    }
    const double di0 = i0 - xi, dq0 = q0 - xq;
    const double di1 = i1 - i0, dq1 = q1 - q0;
    const double yi0 = di0 + pole * yi, yq0 = dq0 + pole * yq;
    const double yi1 = (di1 + pole * di0) + pole2 * yi, yq1 = (dq1 + pole * dq0) + pole2 * yq;
    xi = i1;
    xq = q1;
    yi = yi1;
    yq = yq1;
    emit(k, yi0, yq0);
    emit(k + 1, yi1, yq1);
  }
  for (; k < n; ++k) {
    double i = in[k].real() * gain, q = in[k].imag() * gain;
    if (!clip_after_filter_) rails(i, q);
    const double ni = i - xi + pole * yi;
    const double nq = q - xq + pole * yq;
    xi = i;
    xq = q;
    yi = ni;
    yq = nq;
    emit(k, ni, nq);
  }
  x_prev_ = {xi, xq};
  y_prev_ = {yi, yq};
  clipped_ += clipped;
}

#endif

void AdapterModel::keep_pair_state(AdapterModel& a, AdapterModel& b, double const (&xs)[4],
                                   double const (&ys)[4]) {
  a.x_prev_ = {xs[0], xs[1]};
  b.x_prev_ = {xs[2], xs[3]};
  a.y_prev_ = {ys[0], ys[1]};
  b.y_prev_ = {ys[2], ys[3]};
}

#if defined(SIM_AIR_PAIR_AVX2)

namespace {

bool has_avx2() { return air_avx2(); }

#define SIM_AIR_AVX2 __attribute__((target("avx2"), always_inline)) inline

SIM_AIR_AVX2 __m256d pair_rails(__m256d v, uint64_t& clipped_a, uint64_t& clipped_b) {
  const __m256d c = _mm256_max_pd(_mm256_min_pd(v, _mm256_set1_pd(2048.0)), _mm256_set1_pd(-2048.0));
  const int m = _mm256_movemask_pd(_mm256_cmp_pd(c, v, _CMP_NEQ_UQ));
  clipped_a += (m & 3) != 0;
  clipped_b += (m & 12) != 0;
  return c;
}

// Halves away from zero as process() rounds them, both paths' counts out.
SIM_AIR_AVX2 void pair_store(int16_t* out_a, int16_t* out_b, size_t k, __m256d y, __m256d offset) {
  __m256d v = _mm256_add_pd(y, offset);
  v = _mm256_max_pd(_mm256_min_pd(v, _mm256_set1_pd(4096.0)), _mm256_set1_pd(-4096.0));
  v = _mm256_add_pd(v, _mm256_or_pd(_mm256_and_pd(v, _mm256_set1_pd(-0.0)),
                                    _mm256_set1_pd(0.49999999999999994)));
  __m128i i = _mm256_cvttpd_epi32(v);
  i = _mm_packs_epi32(i, i);
  i = _mm_max_epi16(_mm_min_epi16(i, _mm_set1_epi16(2047)), _mm_set1_epi16(-2048));
  const int32_t wa = _mm_cvtsi128_si32(i);
  const int32_t wb = _mm_cvtsi128_si32(_mm_srli_si128(i, 4));
  std::memcpy(out_a + 2 * k, &wa, 4);
  std::memcpy(out_b + 2 * k, &wb, 4);
}

// pair_rails on four samples, the findings handed over only when a rail
// was hit.
template <typename Count>
SIM_AIR_AVX2 void pair_rails4(__m256d& v0, __m256d& v1, __m256d& v2, __m256d& v3, Count&& count) {
  const __m256d hi = _mm256_set1_pd(2048.0), lo = _mm256_set1_pd(-2048.0);
  const __m256d c0 = _mm256_max_pd(_mm256_min_pd(v0, hi), lo), c1 = _mm256_max_pd(_mm256_min_pd(v1, hi), lo);
  const __m256d c2 = _mm256_max_pd(_mm256_min_pd(v2, hi), lo), c3 = _mm256_max_pd(_mm256_min_pd(v3, hi), lo);
  const __m256d n0 = _mm256_cmp_pd(c0, v0, _CMP_NEQ_UQ), n1 = _mm256_cmp_pd(c1, v1, _CMP_NEQ_UQ);
  const __m256d n2 = _mm256_cmp_pd(c2, v2, _CMP_NEQ_UQ), n3 = _mm256_cmp_pd(c3, v3, _CMP_NEQ_UQ);
  if (_mm256_movemask_pd(_mm256_or_pd(_mm256_or_pd(n0, n1), _mm256_or_pd(n2, n3))) != 0) {
    count(_mm256_movemask_pd(n0), _mm256_movemask_pd(n1), _mm256_movemask_pd(n2), _mm256_movemask_pd(n3));
  }
  v0 = c0;
  v1 = c1;
  v2 = c2;
  v3 = c3;
}

// The counts of one sample of both paths as four int32: pair_store up to
// the conversion.
SIM_AIR_AVX2 __m128i pair_counts32(__m256d y, __m256d offset) {
  __m256d v = _mm256_add_pd(y, offset);
  v = _mm256_max_pd(_mm256_min_pd(v, _mm256_set1_pd(4096.0)), _mm256_set1_pd(-4096.0));
  v = _mm256_add_pd(v, _mm256_or_pd(_mm256_and_pd(v, _mm256_set1_pd(-0.0)),
                                    _mm256_set1_pd(0.49999999999999994)));
  return _mm256_cvttpd_epi32(v);
}

// pair_store of four samples: path A's eight counts in one store, B's in another.
SIM_AIR_AVX2 void pair_store4(int16_t* out_a, int16_t* out_b, size_t k, __m256d y0, __m256d y1, __m256d y2,
                              __m256d y3, __m256d offset) {
  const __m128i i0 = pair_counts32(y0, offset), i1 = pair_counts32(y1, offset);
  const __m128i i2 = pair_counts32(y2, offset), i3 = pair_counts32(y3, offset);
  const __m128i hi = _mm_set1_epi16(2047), lo = _mm_set1_epi16(-2048);
  __m128i a = _mm_packs_epi32(_mm_unpacklo_epi64(i0, i1), _mm_unpacklo_epi64(i2, i3));
  __m128i b = _mm_packs_epi32(_mm_unpackhi_epi64(i0, i1), _mm_unpackhi_epi64(i2, i3));
  a = _mm_max_epi16(_mm_min_epi16(a, hi), lo);
  b = _mm_max_epi16(_mm_min_epi16(b, hi), lo);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_a + 2 * k), a);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out_b + 2 * k), b);
}

SIM_AIR_AVX2 __m256d pair_load(const double* src_a, const double* src_b, size_t k, __m256d g) {
  return _mm256_mul_pd(_mm256_set_m128d(_mm_loadu_pd(src_b + 2 * k), _mm_loadu_pd(src_a + 2 * k)), g);
}

}  // namespace

// The chain of process() with path A in the low and path B in the high half
// of each register: every lane takes the same operations in the same order,
// so the counts are those of two calls.
__attribute__((target("avx2"))) void AdapterModel::pair_avx2(AdapterModel& a, AdapterModel& b,
                                                             const std::complex<double>* in_a,
                                                             const std::complex<double>* in_b, size_t n,
                                                             double gain_a, double gain_b, int16_t* out_a,
                                                             int16_t* out_b) {
  const double* src_a = reinterpret_cast<const double*>(in_a);
  const double* src_b = reinterpret_cast<const double*>(in_b);
  const __m256d g = _mm256_set_pd(gain_b, gain_b, gain_a, gain_a);
  const __m256d p = _mm256_set_pd(b.pole_, b.pole_, a.pole_, a.pole_);
  const double pa2 = a.pole_ * a.pole_, pb2 = b.pole_ * b.pole_;
  const __m256d p2 = _mm256_set_pd(pb2, pb2, pa2, pa2);
  const __m256d offset = _mm256_set_pd(b.offset_.imag(), b.offset_.real(), a.offset_.imag(), a.offset_.real());
  __m256d x1 = _mm256_set_pd(b.x_prev_.imag(), b.x_prev_.real(), a.x_prev_.imag(), a.x_prev_.real());
  __m256d y1 = _mm256_set_pd(b.y_prev_.imag(), b.y_prev_.real(), a.y_prev_.imag(), a.y_prev_.real());
  const bool after = a.clip_after_filter_;
  uint64_t clipped_a = 0, clipped_b = 0;
  // A sample counts once per path whatever parts of it hit a rail; the
  // rails are rarely hit, so four samples' findings are looked at together
  // and counted one by one only when any is set.
  auto count_rails = [&clipped_a, &clipped_b](int m0, int m1, int m2, int m3) {
    for (const int m : {m0, m1, m2, m3}) {
      clipped_a += (m & 3) != 0;
      clipped_b += (m & 12) != 0;
    }
  };
  constexpr size_t kAhead = 64;  // samples
  size_t k = 0;
  // Four samples a round (two of the recursion's double steps), their
  // counts packed and stored together.
  for (; k + 3 < n; k += 4) {
    // The window was usually rendered on another core: its lines are
    // asked for well ahead, so that the loads below find them at hand.
    _mm_prefetch(reinterpret_cast<const char*>(src_a + 2 * (k + kAhead)), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char*>(src_b + 2 * (k + kAhead)), _MM_HINT_T0);
    __m256d v0 = pair_load(src_a, src_b, k, g);
    __m256d v1 = pair_load(src_a, src_b, k + 1, g);
    __m256d v2 = pair_load(src_a, src_b, k + 2, g);
    __m256d v3 = pair_load(src_a, src_b, k + 3, g);
    if (!after) pair_rails4(v0, v1, v2, v3, count_rails);
    const __m256d d0 = _mm256_sub_pd(v0, x1);
    const __m256d d1 = _mm256_sub_pd(v1, v0);
    __m256d y0 = _mm256_add_pd(d0, _mm256_mul_pd(p, y1));
    __m256d y1b = _mm256_add_pd(_mm256_add_pd(d1, _mm256_mul_pd(p, d0)), _mm256_mul_pd(p2, y1));
    const __m256d d2 = _mm256_sub_pd(v2, v1);
    const __m256d d3 = _mm256_sub_pd(v3, v2);
    __m256d y2 = _mm256_add_pd(d2, _mm256_mul_pd(p, y1b));
    __m256d y3 = _mm256_add_pd(_mm256_add_pd(d3, _mm256_mul_pd(p, d2)), _mm256_mul_pd(p2, y1b));
    x1 = v3;
    y1 = y3;
    if (after) pair_rails4(y0, y1b, y2, y3, count_rails);
    pair_store4(out_a, out_b, k, y0, y1b, y2, y3, offset);
  }
  for (; k + 1 < n; k += 2) {
    __m256d va = pair_load(src_a, src_b, k, g);
    __m256d vb = pair_load(src_a, src_b, k + 1, g);
    if (!after) {
      va = pair_rails(va, clipped_a, clipped_b);
      vb = pair_rails(vb, clipped_a, clipped_b);
    }
    const __m256d d0 = _mm256_sub_pd(va, x1);
    const __m256d d1 = _mm256_sub_pd(vb, va);
    const __m256d ya = _mm256_add_pd(d0, _mm256_mul_pd(p, y1));
    const __m256d yb = _mm256_add_pd(_mm256_add_pd(d1, _mm256_mul_pd(p, d0)), _mm256_mul_pd(p2, y1));
    x1 = vb;
    y1 = yb;
    if (after) {
      pair_store(out_a, out_b, k, pair_rails(ya, clipped_a, clipped_b), offset);
      pair_store(out_a, out_b, k + 1, pair_rails(yb, clipped_a, clipped_b), offset);
    } else {
      pair_store(out_a, out_b, k, ya, offset);
      pair_store(out_a, out_b, k + 1, yb, offset);
    }
  }
  for (; k < n; ++k) {
    __m256d va = pair_load(src_a, src_b, k, g);
    if (!after) va = pair_rails(va, clipped_a, clipped_b);
    const __m256d y = _mm256_add_pd(_mm256_sub_pd(va, x1), _mm256_mul_pd(p, y1));
    x1 = va;
    y1 = y;
    pair_store(out_a, out_b, k, after ? pair_rails(y, clipped_a, clipped_b) : y, offset);
  }
  double xs[4], ys[4];
  _mm256_storeu_pd(xs, x1);
  _mm256_storeu_pd(ys, y1);
  keep_pair_state(a, b, xs, ys);
  a.clipped_ += clipped_a;
  b.clipped_ += clipped_b;
}

#endif

#if defined(SIM_AIR_PAIR_AVX2)

// The recursion y = (x - x_prev) + pole y_prev of both paths, path A in the
// low and path B in the high half of each register.
__attribute__((target("avx2"))) void AdapterModel::filter_pair_avx2(AdapterModel& a, AdapterModel& b,
                                                                    std::complex<double>* va,
                                                                    std::complex<double>* vb, size_t n) {
  double* xa = reinterpret_cast<double*>(va);
  double* xb = reinterpret_cast<double*>(vb);
  __m256d x1 = _mm256_set_pd(b.x_prev_.imag(), b.x_prev_.real(), a.x_prev_.imag(), a.x_prev_.real());
  __m256d y1 = _mm256_set_pd(b.y_prev_.imag(), b.y_prev_.real(), a.y_prev_.imag(), a.y_prev_.real());
  const __m256d pole = _mm256_set_pd(b.pole_, b.pole_, a.pole_, a.pole_);
  for (size_t k = 0; k < n; ++k) {
    const __m256d x = _mm256_set_m128d(_mm_loadu_pd(xb + 2 * k), _mm_loadu_pd(xa + 2 * k));
    const __m256d y = _mm256_add_pd(_mm256_sub_pd(x, x1), _mm256_mul_pd(pole, y1));
    x1 = x;
    y1 = y;
    _mm_storeu_pd(xa + 2 * k, _mm256_castpd256_pd128(y));
    _mm_storeu_pd(xb + 2 * k, _mm256_extractf128_pd(y, 1));
  }
  double xs[4], ys[4];
  _mm256_storeu_pd(xs, x1);
  _mm256_storeu_pd(ys, y1);
  keep_pair_state(a, b, xs, ys);
}

#endif

void AdapterModel::filter_run(AdapterModel& a, AdapterModel* b, std::complex<double>* va,
                              std::complex<double>* vb, size_t n) {
#if defined(SIM_AIR_PAIR_AVX2)
  if (b && has_avx2()) {
    filter_pair_avx2(a, *b, va, vb, n);
    return;
  }
#endif
#if defined(__SSE2__)
  // I and Q side by side.
  for (AdapterModel* m : {&a, b}) {
    if (!m) continue;
    double* x = reinterpret_cast<double*>(m == &a ? va : vb);
    const __m128d pole = _mm_set1_pd(m->pole_);
    __m128d x1 = _mm_set_pd(m->x_prev_.imag(), m->x_prev_.real());
    __m128d y1 = _mm_set_pd(m->y_prev_.imag(), m->y_prev_.real());
    for (size_t k = 0; k < n; ++k) {
      const __m128d v = _mm_loadu_pd(x + 2 * k);
      const __m128d y = _mm_add_pd(_mm_sub_pd(v, x1), _mm_mul_pd(pole, y1));
      x1 = v;
      y1 = y;
      _mm_storeu_pd(x + 2 * k, y);
    }
    double xs[2], ys[2];
    _mm_storeu_pd(xs, x1);
    _mm_storeu_pd(ys, y1);
    m->x_prev_ = {xs[0], xs[1]};
    m->y_prev_ = {ys[0], ys[1]};
  }
#else
  for (size_t k = 0; k < n; ++k) {
    va[k] = a.filter(va[k]);
    if (b) vb[k] = b->filter(vb[k]);
  }
#endif
}

void AdapterModel::process_pair(AdapterModel& a, AdapterModel& b, const std::complex<double>* in_a,
                                const std::complex<double>* in_b, size_t n, double gain_a, double gain_b,
                                int16_t* out_a, int16_t* out_b) {
#if defined(SIM_AIR_PAIR_AVX2)
  if (has_avx2() && a.clip_after_filter_ == b.clip_after_filter_) {
    pair_avx2(a, b, in_a, in_b, n, gain_a, gain_b, out_a, out_b);
    return;
  }
#endif
  a.process(in_a, n, gain_a, out_a);
  b.process(in_b, n, gain_b, out_b);
}

}  // namespace sim
