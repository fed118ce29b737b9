#pragma once
// The FM front end's per-sample loops, written once over the vector type so
// that the copy built for processors with AVX2 (eight lanes) runs lane by
// lane the operations of the baseline copy (four lanes): the two give the
// same numbers. Everything here has internal linkage: each translation unit
// keeps the copy built with its own instruction set.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace zk::demod {
namespace {

typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));
typedef float F8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

constexpr float kHalfPi = float(std::numbers::pi / 2);
constexpr float kPiF = float(std::numbers::pi);

// atan2 by a 7th-order polynomial on the first octant, folded out to the
// full circle: the discriminator runs for every sample at 20 MS/s.
inline float fast_atan2(float y, float x) {
  const float ax = std::fabs(x), ay = std::fabs(y);
  const float lo = ax < ay ? ax : ay, hi = ax < ay ? ay : ax;
  const float r = lo / (hi + 1e-20f);
  const float r2 = r * r;
  const float theta = r * (1.0f + r2 * (-0.32762277f + r2 * (0.15931422f + r2 * -0.046496473f)));
  // Selections on values, not branches: on noise the octant is random and
  // a branch mispredicts half the time; and so the loop vectorises.
  const float t1 = ax < ay ? kHalfPi - theta : theta;
  const float t2 = x < 0 ? kPiF - t1 : t1;
  return y < 0 ? -t2 : t2;
}

template <class F>
inline F load(float const* p) {
  F v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// fast_atan2 a vector at a time: lane by lane the same operations and
// choices.
template <class F, class I>
inline F fast_atan2(F y, F x) {
  const F zero{}, half_pi = F{} + kHalfPi, pi = F{} + kPiF;
  const F ax = F(I(x) & (I{} + 0x7fffffff)), ay = F(I(y) & (I{} + 0x7fffffff));
  const F lo = ax < ay ? ax : ay, hi = ax < ay ? ay : ax;
  const F r = lo / (hi + 1e-20f);
  const F r2 = r * r;
  const F theta = r * (1.0f + r2 * (-0.32762277f + r2 * (0.15931422f + r2 * -0.046496473f)));
  const F t1 = ax < ay ? half_pi - theta : theta;
  const F t2 = x < zero ? pi - t1 : t1;
  return y < zero ? -t2 : t2;
}

// The discriminator over a run of filtered samples from the second on:
// conj(previous) * current, its angle scaled to MHz.
template <class F, class I>
void discriminate_run(float const* fi, float const* fq, int n, float scale, float centre, float* o) {
  constexpr int kLanes = sizeof(F) / sizeof(float);
  int k = 1;
  for (; k + kLanes <= n; k += kLanes) {
    const F i0 = load<F>(fi + k - 1), q0 = load<F>(fq + k - 1);
    const F i1 = load<F>(fi + k), q1 = load<F>(fq + k);
    const F zr = i0 * i1 + q0 * q1;
    const F zi = i0 * q1 - q0 * i1;
    const F v = fast_atan2<F, I>(zi, zr) * scale + centre;
    std::memcpy(o + k, &v, sizeof v);
  }
  for (; k < n; ++k) {
    const float zr = fi[k - 1] * fi[k] + fq[k - 1] * fq[k];
    const float zi = fi[k - 1] * fq[k] - fq[k - 1] * fi[k];
    o[k] = fast_atan2(zi, zr) * scale + centre;
  }
}

// The half-band decimator over one chunk of mixed samples x (history
// included): output k = h[11] x[p + 11] + the sum over even t of h[t] x[p + t],
// added in that order, with p = p0 + 2k. The even and odd samples are first
// laid out apart, so that outputs are formed side by side, each lane with the
// operations of the plain loop.
template <class F>
void halfband_run(float const* x, int p0, int count, float const* h, float* out) {
  constexpr int kLanes = sizeof(F) / sizeof(float);
  constexpr int kMost = 4096 / 2 + 1;  // outputs of a chunk
  alignas(32) float even[kMost + 12], odd[kMost + 12];
  for (int j = 0; j < count + 11; ++j) even[j] = x[p0 + 2 * j];
  for (int j = 5; j < count + 5; ++j) odd[j] = x[p0 + 1 + 2 * j];
  // The taps spread across lanes once: out may alias h, which would have
  // them loaded again for every output vector.
  F taps[12];
  for (int u = 0; u < 12; ++u) taps[u] = F{} + h[2 * u];
  const F centre = F{} + h[11];
  int k = 0;
  for (; k + kLanes <= count; k += kLanes) {
    F acc = centre * load<F>(odd + k + 5);
    for (int u = 0; u < 12; ++u) acc += taps[u] * load<F>(even + k + u);
    std::memcpy(out + k, &acc, sizeof acc);
  }
  for (; k < count; ++k) {
    float acc = h[11] * odd[k + 5];
    for (int u = 0; u < 12; ++u) acc += h[2 * u] * even[k + u];
    out[k] = acc;
  }
}

// (x - dc) * phasor * nco[i] for m samples, I and Q apart.
inline void mix_run(float const* x, int m, float const* nco_cos, float const* nco_sin, float pr, float pi, float dr,
                    float di, float* __restrict mi, float* __restrict mq) {
  for (int i = 0; i < m; ++i) {
    const float lr = nco_cos[i] * pr - nco_sin[i] * pi;
    const float li = nco_cos[i] * pi + nco_sin[i] * pr;
    const float xr = x[2 * i] - dr, xi = x[2 * i + 1] - di;
    mi[i] = xr * lr - xi * li;
    mq[i] = xr * li + xi * lr;
  }
}

}  // namespace
}  // namespace zk::demod
