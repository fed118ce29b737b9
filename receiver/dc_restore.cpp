#include "receiver/dc_restore.h"

#include "receiver/log.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace zk {

namespace dc::avx2 {
// dc_restore_avx2.cpp: the restore over the first whole multiple of four
// samples of a chunk; returns how many it took, with the running sum after
// them and the centring sum (sums: S real, imaginary, then centring).
int restore_quads(float* f, int len, float const* o, float leak, float g, float mix, float const* z,
                  float* sums);
}  // namespace dc::avx2

namespace {

using cf = std::complex<float>;

constexpr int kMaxBlock = 256;
// The size tracker wants this many observed diagonal samples before it moves.
constexpr float kMinDiagonal = 4;

double clamp_tau(double seconds) {
  // Written so that a NaN lands on the short end instead of passing through.
  if (!(seconds >= DcRestore::kTauMin)) return DcRestore::kTauMin;
  return std::min(seconds, DcRestore::kTauMax);
}

float norm2(cf v) { return v.real() * v.real() + v.imag() * v.imag(); }

// The inverse filter over one chunk with mix 1 and nothing written: the
// restore states after it and, for the even-numbered samples, the sums of
// D = 2 g |y|^2 - 1 (the squared envelope against the circle's).
struct ChunkEnvelope {
  double sum_d = 0;
  double sum_d2 = 0;
  double count = 0;
};

// Runs the inverse over one chunk: S_k is the running sum of the de-offset
// samples before k, y_k = d_k + z + leak S_k. Returns the chunk's centring sum
// and the sum of d, and feeds each even-numbered y to visit(k, y).
template <typename Visit>
void inverse_chunk(cf const* x, int len, cf o, float leak, cf z, float g, cf& centring, cf& sum,
                   Visit&& visit) {
  float sr = 0, si = 0, er = 0, ei = 0;
  const float zr = z.real(), zi = z.imag();
  for (int k = 0; k < len; ++k) {
    const float dr = x[k].real() - o.real();
    const float di = x[k].imag() - o.imag();
    if ((k & 1) == 0) {
      const float yr = dr + zr + leak * sr;
      const float yi = di + zi + leak * si;
      const float p = yr * yr + yi * yi;
      const float w = std::max(0.5f - g * p, -1.0f);
      er += w * yr;
      ei += w * yi;
      visit(p);
    }
    sr += dr;
    si += di;
  }
  centring = {er, ei};
  sum = {sr, si};
}


// One chunk of the restore: with S_k the running sum of d = x - o before
// sample k, the correction is z + leak S_k, written with weight mix; the
// centring sum takes the even samples' y = d + correction, weighted
// max(0.5 - g |y|^2, -1) (positive inside the circle, 0 on it, down to -1 far
// outside), and pulls the running sum toward the circle's centre. The states
// move the same whatever the mix.
#if defined(__SSE2__)
// The restore two samples to a vector, I and Q interleaved as they lie in
// memory, over the first whole multiple of two samples; returns how many it
// took, with sums as for the avx2 copy.
int restore_pairs(float* f, int len, cf o, float leak, float g, float mix, cf z, float* out) {
  const __m128 vo = _mm_setr_ps(o.real(), o.imag(), o.real(), o.imag());
  const __m128 vz = _mm_setr_ps(z.real(), z.imag(), z.real(), z.imag());
  const __m128 vl = _mm_set1_ps(leak), vm = _mm_set1_ps(mix), vg = _mm_set1_ps(g);
  const __m128 half = _mm_set1_ps(0.5f), floor = _mm_set1_ps(-1.0f);
  const __m128 first = _mm_setr_ps(1, 1, 0, 0);  // the even sample of each pair
  __m128 carry = _mm_setzero_ps();               // S_k in both halves
  __m128 centring = _mm_setzero_ps();
  int k = 0;
  for (; k + 2 <= len; k += 2) {
    const __m128 x = _mm_loadu_ps(f + 2 * k);
    const __m128 d = _mm_sub_ps(x, vo);
    // [S_k, S_k + d_k], then S_(k+2) = S_k + d_k + d_(k+1).
    const __m128 sums = _mm_add_ps(carry, _mm_movelh_ps(_mm_setzero_ps(), d));
    carry = _mm_add_ps(carry, _mm_add_ps(d, _mm_shuffle_ps(d, d, _MM_SHUFFLE(1, 0, 3, 2))));
    const __m128 corr = _mm_add_ps(vz, _mm_mul_ps(vl, sums));
    _mm_storeu_ps(f + 2 * k, _mm_add_ps(x, _mm_mul_ps(vm, corr)));
    const __m128 y = _mm_add_ps(d, corr);
    const __m128 yy = _mm_mul_ps(y, y);
    const __m128 p = _mm_add_ps(yy, _mm_shuffle_ps(yy, yy, _MM_SHUFFLE(2, 3, 0, 1)));
    const __m128 w = _mm_mul_ps(_mm_max_ps(_mm_sub_ps(half, _mm_mul_ps(vg, p)), floor), first);
    centring = _mm_add_ps(centring, _mm_mul_ps(w, y));
  }
  alignas(16) float lanes[8];
  _mm_store_ps(lanes, carry);
  _mm_store_ps(lanes + 4, centring);
  out[0] = lanes[0];
  out[1] = lanes[1];
  out[2] = lanes[4];
  out[3] = lanes[5];
  return k;
}
#endif

void restore_chunk(cf* chunk, int len, cf o, float leak, float g, float mix, cf& z, cf& e, bool fast) {
  float* f = reinterpret_cast<float*>(chunk);
  float sums[4] = {};
  int k = 0;
  if (fast) {
    const float op[2] = {o.real(), o.imag()}, zp[2] = {z.real(), z.imag()};
    k = dc::avx2::restore_quads(f, len, op, leak, g, mix, zp, sums);
  } else {
#if defined(__SSE2__)
    k = restore_pairs(f, len, o, leak, g, mix, z, sums);
#endif
  }
  float sr = sums[0], si = sums[1], er = sums[2], ei = sums[3];
  for (; k < len; ++k) {
    const float dr = f[2 * k] - o.real(), di = f[2 * k + 1] - o.imag();
    const float cr = z.real() + leak * sr, ci = z.imag() + leak * si;
    if ((k & 1) == 0) {
      const float yr = dr + cr, yi = di + ci;
      const float w = std::max(0.5f - g * (yr * yr + yi * yi), -1.0f);
      er += w * yr;
      ei += w * yi;
    }
    f[2 * k] += mix * cr;
    f[2 * k + 1] += mix * ci;
    sr += dr;
    si += di;
  }
  z += leak * (cf(sr, si) + 2.0f * e);
  e = {er, ei};
}

}  // namespace

namespace dc {

void Own::follow(cf block_mean) {
  const float w = std::max(1.0f / static_cast<float>(count + 1), 1.0f / 2048.0f);
  mean += w * (block_mean - mean);
  if (count <= 255) ++count;
}

void Size::follow(Seen const& seen) {
  const float p = seen.diag_power / seen.diag_count;
  const float before = radius;
  radius += std::max(1.0f / static_cast<float>(count + 1), 0.0625f) * (std::sqrt(p) - radius);
  if (count <= 15) ++count;
  const float v = std::max(seen.diag_quartic / (p * p * seen.diag_count) - 1.0f, 0.0f);
  const float s = 0.5f * std::sqrt(v);
  roughness += (before > 0 ? 0.1f : 1.0f) * (s - roughness);
  round = round ? roughness < 0.21f : roughness < 0.15f;
}

void Clipping::restart() {
  quartic_axes = 0;
  quartic = 0;
  max_i2 = 0;
  max_q2 = 0;
  samples = 0;
}

void Clipping::add(Seen const& seen, int n) {
  quartic_axes += seen.quartic_axes;
  quartic += seen.quartic;
  max_i2 = std::max(max_i2, seen.max_i2);
  max_q2 = std::max(max_q2, seen.max_q2);
  samples += n;
  if (samples < 16384) return;
  if (quartic > 0) {
    // I^4 + Q^4 over |v|^4 averages 0.75 on a circle; square rails that cut
    // off the circle's extremes along the axes pull it below.
    shape += 0.25f * static_cast<float>(quartic_axes / quartic - 0.75 - shape);
    clipped = clipped ? shape < -0.001f : shape < -0.002f;
  }
  auto follow_rail = [](float& rail, float largest_sq) {
    const float now = largest_sq < FLT_MIN ? 0.0f : std::sqrt(largest_sq);
    rail += (rail > 0 ? 0.25f : 1.0f) * (now - rail);
  };
  follow_rail(rail_i, max_i2);
  follow_rail(rail_q, max_q2);
  restart();
}

void Measurement::restart() {
  for (auto& h : hyp) h.unevenness = 0;
  stretches = 0;
  clean = false;
}

}  // namespace dc

DcRestore::DcRestore() { reset(20e6); }

void DcRestore::recompute_leaks() {
  leak = static_cast<float>(1.0 / (tau * rate_hz));
  measurement.hyp[0].leak = static_cast<float>(leak * 1.0869565217391304);  // 1 / 0.92
  measurement.hyp[1].leak = leak;
  measurement.hyp[2].leak = static_cast<float>(leak * 0.9259259259259258);  // 1 / 1.08
}

void DcRestore::reset(double rate) {
  rate_hz = rate;
  sub_block = 0.0000016 * rate >= 48 ? 64 : 32;
  hold_length = static_cast<int32_t>(0.000078125 * rate);
  const double s = std::sin(3141592.653589793 / rate);
  tone_limit = static_cast<float>(s * s);
  z = {};
  e = {};
  own = {};
  size = {};
  clipping = {};
  measurement = {};
  mix = 0;
  skip_count = 0;
  hold = 0;
  seen = restored = clipped = steps = 0;
  ease_step = static_cast<float>(256.0 / (ease_s * rate));
  tau = clamp_tau(tau);
  recompute_leaks();
}

void DcRestore::set_tau(double seconds) {
  tau = clamp_tau(seconds);
  recompute_leaks();
}

void DcRestore::ease_over(double seconds) {
  ease_s = seconds;
  ease_step = static_cast<float>(256.0 / (ease_s * rate_hz));
}

namespace {
// Whole-dB slot of a gain, or -1 when it has none.
int slot_of(double db) {
  if (!(db >= 0 && db < 63.5)) return -1;
  return static_cast<int>(std::lround(db));
}
}  // namespace

void DcRestore::at_gain(double db) {
  if (db == gain_db) return;
  if (const int old = slot_of(gain_db); old >= 0) tau_by_gain[old] = tau;
  gain_db = db;
  if (const int slot = slot_of(db); slot >= 0 && tau_by_gain[slot] > 0) {
    tau = clamp_tau(tau_by_gain[slot]);
    recompute_leaks();
  }
  measurement.restart();
}

DcRestore::Stats DcRestore::stats() const {
  return {tau * 1e6, judgements, seen, restored, clipped, steps, hold > 0};
}

void DcRestore::run(cf* samples, size_t n) {
  for (size_t at = 0; at < n; at += kMaxBlock) {
    block(samples + at, static_cast<int>(std::min<size_t>(kMaxBlock, n - at)));
  }
}

void DcRestore::judge() {
  auto& h = measurement.hyp;
  const double u0 = h[0].unevenness, u1 = h[1].unevenness, u2 = h[2].unevenness;
  measurement.restart();
  logf(kDebug, "dc restore: uneven %.6f %.6f %.6f a stretch at %.2f us", u0 / 64, u1 / 64,
       u2 / 64, tau * 1e6);
  if (!(u1 > 0)) return;
  double x;
  const double curvature = u0 - 2 * u1 + u2;
  if (curvature >= std::max(0.004 * u1, 0.00064)) {
    // Vertex of the parabola through the three; one unit is one hypothesis
    // spacing.
    x = std::clamp((u0 - u2) * 0.5 / curvature, -1.0, 1.0);
  } else if (std::abs(u0 - u2) >= std::max(0.02 * u1, 0.00064)) {
    x = u0 >= u2 ? 1.0 : -1.0;
  } else {
    return;
  }
  tau = clamp_tau(tau * std::exp(0.04 * x));
  recompute_leaks();
  ++judgements;
}

void DcRestore::observe(cf const* x, int n, dc::Seen& s) const {
  const cf o = own.mean;
  const int pairs_end = std::min(n, 64) & ~1;
  int k0 = 0;
#if defined(__SSE2__)
  {
    // A pair of samples to a vector; squares come as [I0^2, Q0^2, I1^2, Q1^2]
    // and per-sample values twice over, so lanes 0 and 2 hold the sums.
    float const* f = reinterpret_cast<float const*>(x);
    const __m128 vo = _mm_setr_ps(o.real(), o.imag(), o.real(), o.imag());
    const __m128 diag_share = _mm_set1_ps(0.36f), one = _mm_set1_ps(1.0f);
    __m128 axes = _mm_setzero_ps(), quart = axes, peak = axes, count = axes, power = axes, dq = axes;
    for (; k0 < pairs_end; k0 += 2) {
      const __m128 d = _mm_sub_ps(_mm_loadu_ps(f + 2 * k0), vo);
      const __m128 dd = _mm_mul_ps(d, d);
      const __m128 swapped = _mm_shuffle_ps(dd, dd, _MM_SHUFFLE(2, 3, 0, 1));
      const __m128 pw = _mm_add_ps(dd, swapped);
      const __m128 p2 = _mm_mul_ps(pw, pw);
      axes = _mm_add_ps(axes, _mm_mul_ps(dd, dd));
      quart = _mm_add_ps(quart, p2);
      peak = _mm_max_ps(peak, dd);
      const __m128 on = _mm_and_ps(_mm_cmpgt_ps(_mm_min_ps(dd, swapped), _mm_mul_ps(diag_share, pw)), one);
      count = _mm_add_ps(count, on);
      power = _mm_add_ps(power, _mm_mul_ps(on, pw));
      dq = _mm_add_ps(dq, _mm_mul_ps(on, p2));
    }
    alignas(16) float l[6][4];
    _mm_store_ps(l[0], axes);
    _mm_store_ps(l[1], quart);
    _mm_store_ps(l[2], peak);
    _mm_store_ps(l[3], count);
    _mm_store_ps(l[4], power);
    _mm_store_ps(l[5], dq);
    s.quartic_axes = l[0][0] + l[0][1] + l[0][2] + l[0][3];
    s.quartic = l[1][0] + l[1][2];
    s.max_i2 = std::max(l[2][0], l[2][2]);
    s.max_q2 = std::max(l[2][1], l[2][3]);
    s.diag_count = l[3][0] + l[3][2];
    s.diag_power = l[4][0] + l[4][2];
    s.diag_quartic = l[5][0] + l[5][2];
  }
#endif
  for (int k = k0; k < pairs_end; ++k) {
    const float di = x[k].real() - o.real();
    const float dq = x[k].imag() - o.imag();
    const float i2 = di * di, q2 = dq * dq, p = i2 + q2;
    s.quartic_axes += i2 * i2 + q2 * q2;
    s.quartic += p * p;
    s.max_i2 = std::max(s.max_i2, i2);
    s.max_q2 = std::max(s.max_q2, q2);
    // Near the diagonals an FM circle is least touched by clipping at the
    // rails, so its size is read there.
    if (std::min(i2, q2) > 0.36f * p) {
      s.diag_count += 1;
      s.diag_power += p;
      s.diag_quartic += p * p;
    }
  }
  // Eight partial sums (four samples) so that the additions overlap.
  float part[8] = {};
  float const* xf = reinterpret_cast<float const*>(x);
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int j = 0; j < 8; ++j) part[j] += xf[2 * k + j];
  }
  for (; k < n; ++k) {
    part[0] += x[k].real();
    part[1] += x[k].imag();
  }
  const float mr = part[0] + part[2] + part[4] + part[6];
  const float mi = part[1] + part[3] + part[5] + part[7];
  s.mean = {mr / static_cast<float>(n), mi / static_cast<float>(n)};

  // A few pairs spread over each sub-block stand for its power.
  const int sb = sub_block, q = sb / 4;
  s.sub_count = 0;
  for (int at = 0; at < n && s.sub_count < 8; at += sb) {
    float sum = 0;
    int used = 0;
    if (at == n - 1) {
      sum = norm2(x[at] - o);
      used = 1;
    } else {
      for (int j = 0; j < 4; ++j) {
        const int k = at + j * q;
        if (k + 1 >= n) break;
        sum += norm2(x[k] - o) + norm2(x[k + 1] - o);
        used += 2;
      }
    }
    s.sub_power[s.sub_count++] = sum / static_cast<float>(used);
  }
}

bool DcRestore::find_steps(cf const* x, int n, dc::Circle circle, dc::Seen const& s) {
  const float r2 = circle.radius * circle.radius;
  if (r2 <= 0 || s.sub_count == 0) return false;
  const cf o = circle.centre;
  const int sb = sub_block, h = sb / 2;
  bool found = false;

  // One half: off the circle one way or the other, and carrying a clean tone
  // turning faster than 1 MHz (what the adapter's own gain step rings with).
  // Returns 0 when it does not qualify, +1 strong, -1 weak.
  auto half = [&](int from) {
    float energy = 0, cr = 0, ci = 0;
    float pr = x[from].real() - o.real(), pi = x[from].imag() - o.imag();
    energy += pr * pr + pi * pi;
    for (int k = from + 1; k < from + h; ++k) {
      const float dr = x[k].real() - o.real(), di = x[k].imag() - o.imag();
      energy += dr * dr + di * di;
      // d_k x conj(d_(k-1))
      cr += dr * pr + di * pi;
      ci += di * pr - dr * pi;
      pr = dr;
      pi = di;
    }
    const float mean = energy / static_cast<float>(h);
    const bool strong = 0.36f * mean > r2;
    const bool weak = mean < 0.36f * r2;
    const float c2 = cr * cr + ci * ci;
    if (!(strong || weak) || !(c2 > 0.5f * energy * energy) || !(ci * ci > c2 * tone_limit)) {
      return 0;
    }
    return strong ? 1 : -1;
  };

  for (int i = 0; i < s.sub_count; ++i) {
    const float p = s.sub_power[i];
    if (!(p < 0.36f * r2 || 0.36f * p > r2)) continue;
    const int at = i * sb;
    if (at + sb > n) continue;
    const int first = half(at);
    if (first == 0) continue;
    const int second = half(at + h);
    if (second == 0) continue;
    if (first == second) {
      ++steps;
      found = true;
    }
  }
  return found;
}

void DcRestore::probe(cf const* x, int n, dc::Circle circle, bool clean) {
  auto& m = measurement;
  const int b = sub_block / 32;
  const int p = m.position;
  if (p == 0) {
    for (auto& h : m.hyp) {
      h.z = z;
      h.e = e;
      h.sum_d = h.sum_d2 = h.count = 0;
    }
    m.clean = true;
  }
  if (p < 5 * b) {
    m.clean = m.clean && clean;
    if (m.clean) {
      const float r2 = circle.radius * circle.radius;
      const float g = 0.5f / (r2 + 0.000000000001f);
      const int sb = sub_block;
      for (auto& h : m.hyp) {
        float sum_d = 0, sum_d2 = 0, count = 0;
        for (int at = 0; at + sb <= n; at += sb) {
          cf centring, sum;
          inverse_chunk(x + at, sb, circle.centre, h.leak, h.z, g, centring, sum, [&](float pw) {
            const float d = 2 * g * pw - 1;
            sum_d += d;
            sum_d2 += d * d;
            count += 1;
          });
          h.z += h.leak * (sum + 2.0f * h.e);
          h.e = centring;
        }
        if (p >= b) {
          h.sum_d += sum_d;
          h.sum_d2 += sum_d2;
          h.count += count;
        }
      }
    }
    if (p + 1 == 5 * b && m.clean) {
      bool usable = true;
      for (auto const& h : m.hyp) usable = usable && h.count > 0;
      if (usable) {
        for (auto& h : m.hyp) {
          const double mean = h.sum_d / h.count;
          const double spread = h.sum_d2 / h.count - mean * mean;
          const double level = (mean + 1) * (mean + 1);
          if (level > 0) h.unevenness += spread / level;
        }
        const int before = m.stretches++;
        if (before > 62) judge();
      }
    }
  }
  m.position = (p + 1) % (128 * b);
}

void DcRestore::made_up(cf* x, int len, cf o, float r2) const {
  const float thr_i = 0.93f * clipping.rail_i;
  const float thr_q = 0.93f * clipping.rail_q;
  const float gr = 1.0f / (r2 + 0.000000000001f);
  // Series for sqrt(1 - u), u in 0..1.
  auto root = [](float u) { return 1 - u / 2 - u * u / 8 - u * u * u / 16; };
  float sr = 0, si = 0;
  for (int k = 0; k < len; ++k) {
    const float dr = x[k].real() - o.real();
    const float di = x[k].imag() - o.imag();
    const float yr = dr + z.real() + leak * sr;
    const float yi = di + z.imag() + leak * si;
    sr += dr;
    si += di;
    if (!(yr * yr + yi * yi < r2)) continue;
    // A component held at its rail while the other is free: put the sample
    // back on the circle, keeping the free component.
    if (std::abs(dr) > thr_i && std::abs(di) <= thr_q) {
      const float u = std::min(1.0f, yi * yi * gr);
      const float want = std::copysign(std::sqrt(r2) * root(u), dr);
      x[k].real(x[k].real() + want - yr);
    } else if (std::abs(di) > thr_q && std::abs(dr) <= thr_i) {
      const float u = std::min(1.0f, yr * yr * gr);
      const float want = std::copysign(std::sqrt(r2) * root(u), di);
      x[k].imag(x[k].imag() + want - yi);
    }
  }
}

void DcRestore::block(cf* x, int n) {
  seen += static_cast<uint64_t>(n);
  const bool idle = !(size.round && hold <= 0) && mix <= 0;
  if (idle) {
    // An idle path is looked at once in eight blocks: enough to notice a
    // signal coming, cheap while there is none.
    if (skip_count++ < 7) return;
  }
  skip_count = 0;

  dc::Seen s;
  observe(x, n, s);
  const cf o = own.mean;
  const float r = size.radius;
  const dc::Circle circle{r, o};
  own.follow(s.mean);

  if (size.round && size.count >= 16 && find_steps(x, n, circle, s)) {
    // The adapter stepped its own gain: the circle and the filter's state no
    // longer fit, so stand back until the gain has kept still for a while.
    hold = hold_length;
    measurement.restart();
    mix = 0;
    clipping.restart();
    z = e = {};
    return;
  }
  if (hold > 0) hold -= idle ? std::min(hold, 8) : 1;
  if (idle) {
    mix = 0;
    clipping.restart();
    z = e = {};
    if (s.diag_count >= kMinDiagonal) size.follow(s);
    return;
  }

  clipping.add(s, n);
  probe(x, n, circle, size.round && !clipping.clipped && mix >= 1);

  float step;
  if (size.round && size.known() && own.known()) {
    step = ease_step;
  } else if (size.roughness <= 0.3f) {
    step = -ease_step;
  } else {
    step = -0.0625f;  // no round signal at all: out within 16 blocks
  }
  const float new_mix = std::clamp(mix + step, 0.0f, 1.0f);

  const int sb = sub_block;
  const float r2 = r * r;
  const float g = 0.5f / (r2 + 0.000000000001f);
  const float chunks = static_cast<float>(s.sub_count);
  const float lr = leak;
  const bool fast = isa == hdz::Isa::avx2 && hdz::has_avx2();
  int c = 0;
  for (int at = 0; at < n; at += sb, ++c) {
    const int len = std::min(sb, n - at);
    cf* chunk = x + at;
    if (clipping.clipped) made_up(chunk, len, o, r2);
    const float mix_c = mix + static_cast<float>(c) * (new_mix - mix) / chunks;
    restore_chunk(chunk, len, o, lr, g, mix_c, z, e, fast);
  }
  restored += static_cast<uint64_t>(n);
  if (clipping.clipped) clipped += static_cast<uint64_t>(n);
  mix = new_mix;
  if (s.diag_count >= kMinDiagonal) size.follow(s);
}

}  // namespace zk
