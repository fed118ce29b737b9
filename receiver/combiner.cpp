/*
 * Joins two antenna paths into one stream, written over the samples of path A. Each call to
 * process looks for the time lag between the paths, delays whichever is early, and hands pairs of
 * up to 1,024 samples to one of two modes: a weighted sum, or a switch that passes one path on.
 * Both modes take out each path's DC and read signal and noise from the block's second and fourth
 * moments, since a constant envelope and Gaussian noise differ in their ratio. The last 12 input
 * samples of each path are kept so that the delay runs on across calls. Lags found are remembered
 * by sample rate and outlive a reset.
 */
#include "receiver/combiner.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace zk {

namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

constexpr int kMeasureA = 1048;  // A' covers the 1,024 of B' and 12 either side
constexpr int kMeasureB = 1024;
constexpr int kSeries = 64;       // measurements before the lag may change
constexpr double kFadeSnr = 3.9810719240874812;  // 6 dB
// About 1.5 dB in power: the margin the other path must win by, so that nearly equal paths don't
// alternate.
constexpr double kSwitchRatio = 1.41;
// Linear, about 15 dB. With both ratios capped here, a path above 30 / 1.41 = 21.3 is not left,
// however much better the other one is.
constexpr double kSnrCap = 30;
constexpr size_t kSelectSpan = 128;  // samples of a block the select mode reads
constexpr uint64_t kSelectDcCount = 8192;

// Sums of the real and imaginary parts of a and b over n samples, in
// independent lanes so that the additions overlap.
void path_sums(cf const* a, cf const* b, size_t n, double out[4]) {
  // Eight floats hold four complex samples, so even lanes collect real parts and odd lanes
  // imaginary parts; samples left over go into lanes 0 and 1.
  float sa[8] = {}, sb[8] = {};
  float const* fa = reinterpret_cast<float const*>(a);
  float const* fb = reinterpret_cast<float const*>(b);
  size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    for (int j = 0; j < 8; ++j) {
      sa[j] += fa[2 * k + j];
      sb[j] += fb[2 * k + j];
    }
  }
  for (; k < n; ++k) {
    sa[0] += a[k].real();
    sa[1] += a[k].imag();
    sb[0] += b[k].real();
    sb[1] += b[k].imag();
  }
  out[0] = out[1] = out[2] = out[3] = 0;
  for (int j = 0; j < 8; j += 2) {
    out[0] += sa[j];
    out[1] += sa[j + 1];
    out[2] += sb[j];
    out[3] += sb[j + 1];
  }
}

// X / |X|, 1 when X is 0.
cd unit(cd x) {
  const double m = std::abs(x);
  return m > 0 ? x / m : cd(1, 0);
}

}  // namespace

// With signal power S, total power P and reference kurtosis K, the smoothed moments obey (1 - j)
// S^2 + 2 j P S = K P^2 - M, where j = K - 2; the positive root is the signal. With K = 2, P = 2
// and M = 7 this gives S = 1, so noise is 1 and the ratio 1. As K is clamped to 2.0..2.4, 1 - j
// stays at 0.6 or more and the division is sound.
void WeakReading::block(double m1, double m2, double p, double m, size_t n, double rate_hz) {
  // A constant envelope in Gaussian noise has a power kurtosis between 1 and
  // 2; 3 or more is something else.
  const double r = m1 > 0 ? m2 / (m1 * m1) : 3;
  // A block without power was given 3 above, so it is left out here too. The mean is a plain
  // average for 200 blocks and then forgets slowly.
  if (r < 3) {
    ++count;
    mean_kurtosis += (r - mean_kurtosis) / static_cast<double>(std::min<uint64_t>(count, 200));
  }
  // The reference rises with the mean at once but falls by no more than 0.005 per second of
  // samples, so a spell of strong signal, which lowers the kurtosis, hardly drags it down.
  if (count >= 100) {
    reference = std::clamp(std::max(mean_kurtosis, reference - 0.005 * static_cast<double>(n) / rate_hz),
                           2.0, kKurtMax);
  }
  double s = 0;
  const double d = reference * p * p - m;
  if (p > 0 && d > 0) {
    const double j = reference - 2;
    s = std::min(p, (std::sqrt(j * j * p * p + d * (1 - j)) - j * p) / (1 - j));
  }
  // Taking the noise as at least 0.0001 of the power caps one reading at 10,000, or 40 dB, and
  // avoids dividing by zero when s equals p.
  const double now = p > 0 ? s / std::max(0.0001 * p, p - s) : 0;
  snr += 0.003 * (now - snr);
}

Combiner::Combiner(double rate_hz) {
  start_values();
  rate_hz_ = rate_hz;
}

// Leaves rate_hz_ and memory_ alone; the lags found at earlier rates must survive, because reset
// looks them up afterwards.
void Combiner::start_values() {
  started_ = false;
  dc_a_ = dc_b_ = {};
  p_a_ = m_a_ = p_b_ = m_b_ = 0;
  x_ = {};
  noise_a_ = noise_b_ = 0;
  weight_a_ = 1;
  weight_b_ = {};
  weak_[0] = weak_[1] = WeakReading{};
  preferred_ = 0;
  lag_ = 0;
  lag_measured_ = false;
  std::fill(std::begin(hist_a_), std::end(hist_a_), cf{});
  std::fill(std::begin(hist_b_), std::end(hist_b_), cf{});
  cut_ = true;
  std::fill(std::begin(corr_), std::end(corr_), 0.0);
  energy_ = 0;
  measurements_ = 0;
  wait_ = 0;
  select_ = false;
  active_ = 0;
  rotation_ = {1, 0};
  std::fill(std::begin(sel_sum_), std::end(sel_sum_), 0.0);
  sel_count_ = 0;
  sel_known_ = false;
  sel_blocks_ = 0;
  sum_snr_a_ = sum_snr_b_ = sum_snr_c_ = sum_b_share_ = sum_coherence_ = 0;
  blocks_ = faded_ = rescued_ = 0;
  switches_ = 0;
  snr_a_ = snr_b_ = s_a_ = s_b_ = 0;
}

void Combiner::reset(double rate_hz, bool select) {
  // Has to come first: it clears select_ and lag_, which the lines below then set.
  start_values();
  rate_hz_ = rate_hz;
  select_ = select;
  // A remembered lag for this rate, within 1 Hz, is used from the first sample instead of waiting
  // for a new series of measurements.
  for (auto const& slot : memory_) {
    if (slot.rate_hz > 0 && std::abs(slot.rate_hz - rate_hz) <= 1) {
      lag_ = slot.lag;
      lag_measured_ = true;
    }
  }
}

// Only marks the break; the histories are refilled at the next process call. Lag, weights and
// smoothed estimates carry over.
void Combiner::cut() { cut_ = true; }

void Combiner::process(cf* a, cf const* b, size_t n) {
  if (n == 0) return;
  if (cut_) {
    // Before any statistics a copy of the first sample is the least
    // surprising past; later, zeros keep older samples out of the new stream.
    const cf fill_a = started_ ? cf{} : a[0];
    const cf fill_b = started_ ? cf{} : b[0];
    std::fill(std::begin(hist_a_), std::end(hist_a_), fill_a);
    std::fill(std::begin(hist_b_), std::end(hist_b_), fill_b);
    cut_ = false;
  }
  // Must see both inputs before a is shifted or overwritten, so that the lag found is the whole
  // offset and not what remains after alignment. A lag chosen here applies to this same bank.
  measure_lag(a, b, n);

  // The last 12 input samples, taken before a is overwritten.
  cf next_a[kHistory], next_b[kHistory];
  auto note = [n](cf const* in, cf const* old, cf* out) {
    if (n >= static_cast<size_t>(kHistory)) {
      std::copy(in + n - kHistory, in + n, out);
    } else {
      // A bank shorter than the history slides it along: with n = 5, old samples 5..11 move to
      // 0..6 and the new ones fill 7..11.
      std::copy(old + n, old + kHistory, out);
      std::copy(in, in + n, out + (kHistory - n));
    }
  };
  note(a, hist_a_, next_a);
  note(b, hist_b_, next_b);

  if (lag_ <= 0) {
    // A is delayed: the bank's last |lag| samples of A move on to the next
    // bank by way of the history.
    const size_t shift = static_cast<size_t>(-lag_);
    if (shift > 0) {
      // Source and destination overlap, hence memmove. With lag -2, a[k] becomes the former a[k -
      // 2], and a[0] and a[1] come from history entries 10 and 11. A bank no longer than the shift
      // comes from the history alone.
      if (n > shift) std::memmove(a + shift, a, (n - shift) * sizeof(cf));
      for (size_t k = 0; k < std::min(shift, n); ++k) a[k] = hist_a_[kHistory - shift + k];
    }
    for (size_t at = 0; at < n; at += kBlock) block(a + at, b + at, std::min<size_t>(kBlock, n - at));
  } else {
    // B is delayed: its first lag partners come from the history.
    const size_t shift = static_cast<size_t>(lag_);
    // The lag measurement is finished with work_ by now, so the same room can serve for the
    // shifted copy of B.
    cf* bufb = reinterpret_cast<cf*>(work_);
    for (size_t at = 0; at < n; at += kBlock) {
      const size_t len = std::min<size_t>(kBlock, n - at);
      cf const* partner;
      // A shift is shorter than a block, so only the first block needs the copy; later ones point
      // straight into b. With lag 3, a[0] is paired with history entry 9 and a[3] with b[0].
      if (at >= shift) {
        partner = b + at - shift;
      } else {
        for (size_t k = 0; k < len; ++k) {
          const size_t i = at + k;
          bufb[k] = i >= shift ? b[i - shift] : hist_b_[kHistory - shift + i];
        }
        partner = bufb;
      }
      block(a + at, partner, len);
    }
  }
  std::copy(next_a, next_a + kHistory, hist_a_);
  std::copy(next_b, next_b + kHistory, hist_b_);
}

void Combiner::block(cf* a, cf const* b, size_t n) {
  // Called before the block is processed, because the result replaces a.
  if (tap_) tap_(tap_context_, a, b, n);
  if (select_) {
    select_block(a, b, n);
  } else {
    combine_block(a, b, n);
  }
}

// Takes at most one measurement per bank, from its first 1,048 samples; shorter banks are passed
// over. B' starts 12 samples in, which leaves A' room for lags from -12 to 12. A positive lag
// means that A arrives later than B.
void Combiner::measure_lag(cf const* a, cf const* b, size_t n) {
  if (wait_ > 0) {
    // The pause is counted in samples, and the bank that ends it is not measured either.
    wait_ -= static_cast<int64_t>(std::min<size_t>(n, INT64_MAX));
    return;
  }
  if (n < static_cast<size_t>(kMeasureA)) return;

  // De-meaned copies, real and imaginary parts apart so that the lag loop
  // below runs across lags in vector registers.
  float* ar = work_;
  float* ai = ar + kMeasureA;
  float* br = ai + kMeasureA;
  float* bi = br + kMeasureB;
  static_assert(2 * kMeasureA + 2 * kMeasureB <= sizeof work_ / sizeof work_[0]);

  double mr = 0, mi = 0;
  for (int k = 0; k < kMeasureA; ++k) {
    mr += a[k].real();
    mi += a[k].imag();
  }
  mr /= kMeasureA;
  mi /= kMeasureA;
  for (int k = 0; k < kMeasureA; ++k) {
    ar[k] = static_cast<float>(a[k].real() - mr);
    ai[k] = static_cast<float>(a[k].imag() - mi);
  }
  mr = mi = 0;
  for (int k = 0; k < kMeasureB; ++k) {
    mr += b[kHistory + k].real();
    mi += b[kHistory + k].imag();
  }
  mr /= kMeasureB;
  mi /= kMeasureB;
  double ea = 0, eb = 0;
  for (int k = 0; k < kMeasureB; ++k) {
    br[k] = static_cast<float>(b[kHistory + k].real() - mr);
    bi[k] = static_cast<float>(b[kHistory + k].imag() - mi);
    eb += double(br[k]) * br[k] + double(bi[k]) * bi[k];
    ea += double(ar[kHistory + k]) * ar[kHistory + k] + double(ai[kHistory + k]) * ai[kHistory + k];
  }

  constexpr int kLags = 2 * kHistory + 1;
  constexpr int kLanes = 28;  // kLags rounded up to whole vectors
  float cr[kLanes] = {}, ci[kLanes] = {};
  for (int k = 0; k < kMeasureB; ++k) {
    const float xr = br[k], xi = bi[k];
    // A'[k + lane] x conj(B'[k]) for lag = lane - 12; lanes past the last lag
    // read A' beyond its end only up to index 1023 + 27, inside the area.
    float const* pr = ar + k;
    float const* pi = ai + k;
    for (int j = 0; j < kLanes; ++j) {
      cr[j] += pr[j] * xr + pi[j] * xi;
      ci[j] += pi[j] * xr - pr[j] * xi;
    }
  }
  // Squared magnitudes are added, so the phase between the paths may differ from one measurement
  // to the next without the sums cancelling. The spare lanes past the last lag are dropped.
  for (int j = 0; j < kLags; ++j) corr_[j] += double(cr[j]) * cr[j] + double(ci[j]) * ci[j];
  // The product of both energies is the scale for corr_: their quotient is a squared coherence,
  // the energy of A being taken at lag 0.
  energy_ += ea * eb;

  if (++measurements_ == kSeries) {
    pick_lag();
    std::fill(std::begin(corr_), std::end(corr_), 0.0);
    energy_ = 0;
    measurements_ = 0;
    // Half a second's worth of samples before the next series.
    wait_ = static_cast<int64_t>(rate_hz_ * 0.5);
  }
}

// Every early return leaves the present lag in force, and the series is discarded by the caller
// either way.
void Combiner::pick_lag() {
  int peak = -kHistory;
  for (int l = -kHistory; l <= kHistory; ++l) {
    if (corr_[l + kHistory] > corr_[peak + kHistory]) peak = l;
  }
  const double top = corr_[peak + kHistory];
  // A peak at either end may lie beyond the range; a small one is no peak.
  if (peak <= -kHistory || peak >= kHistory || !(top > 0.04 * energy_)) return;
  for (int l = -kHistory; l <= kHistory; ++l) {
    // A rival at least 4 samples away with over 0.8 of the peak makes the delay ambiguous; closer
    // lags may simply be the flank of the same peak.
    if (std::abs(l - peak) >= 4 && corr_[l + kHistory] > 0.8 * top) return;
  }
  int chosen = peak;
  if (lag_measured_ && std::abs(peak - lag_) == 1 && corr_[lag_ + kHistory] > 0.95 * top) {
    chosen = lag_;  // no flapping between neighbours of nearly equal weight
  }
  lag_ = chosen;
  lag_measured_ = true;
  remember_lag();
}

// Reuses the slot of the same rate, so that a rate has one entry, then the first empty slot; with
// all four taken by other rates, slot 0 is overwritten.
void Combiner::remember_lag() {
  int slot = -1;
  for (int i = 0; i < 4; ++i) {
    if (memory_[i].rate_hz > 0 && std::abs(memory_[i].rate_hz - rate_hz_) <= 1) slot = i;
  }
  for (int i = 0; i < 4 && slot < 0; ++i) {
    if (memory_[i].rate_hz <= 0) slot = i;
  }
  if (slot < 0) slot = 0;
  memory_[slot] = {rate_hz_, lag_};
}

void Combiner::estimate(double pa, double pa2, double pb, double pb2, cd x, double h) {
  // The first block after a start is taken whole; later ones move the estimates by 0.3 of the
  // difference.
  const double g = started_ ? 0.3 : 1.0;
  p_a_ += g * (pa - p_a_);
  m_a_ += g * (pa2 - m_a_);
  p_b_ += g * (pb - p_b_);
  m_b_ += g * (pb2 - m_b_);
  x_ += g * (x - x_);
  // A constant envelope of power S in Gaussian noise: M = 2P^2 - S^2.
  auto signal = [](double p, double m) { return std::min(p, std::sqrt(std::max(2 * p * p - m, 0.0))); };
  s_a_ = signal(p_a_, m_a_);
  s_b_ = signal(p_b_, m_b_);
  const double hh = started_ ? h : 1.0;
  // Each noise value fed in is at least 0.5, so the ratios below and the weights in combine_block
  // have no zero divisor, even on silent input.
  noise_a_ += hh * (std::max(0.5, std::max(0.0001 * p_a_, p_a_ - s_a_)) - noise_a_);
  noise_b_ += hh * (std::max(0.5, std::max(0.0001 * p_b_, p_b_ - s_b_)) - noise_b_);
  snr_a_ = s_a_ / noise_a_;
  snr_b_ = s_b_ / noise_b_;
  // Set last, as both smoothing factors above depend on it.
  started_ = true;
}

namespace {

struct Moments {
  double pa = 0, pa2 = 0, pb = 0, pb2 = 0;
  cd x;
};

// Both paths with their DC taken out, real and imaginary parts apart, so
// that the loops over them run four samples to a vector.
struct Demeaned {
  // The aligned vector loads in moments need this alignment, and fill writes at most kBlock
  // samples.
  alignas(16) float ar[Combiner::kBlock];
  alignas(16) float ai[Combiner::kBlock];
  alignas(16) float br[Combiner::kBlock];
  alignas(16) float bi[Combiner::kBlock];

  void fill(cf const* a, cf dca, cf const* b, cf dcb, size_t n) {
    for (size_t k = 0; k < n; ++k) {
      ar[k] = a[k].real() - dca.real();
      ai[k] = a[k].imag() - dca.imag();
      br[k] = b[k].real() - dcb.real();
      bi[k] = b[k].imag() - dcb.imag();
    }
  }

  // Means of |dA|^2, |dA|^4, |dB|^2, |dB|^4 and dA conj(dB).
  Moments moments(size_t n) const {
    // Call after fill with the same n, which must not be 0. Sums run in four float lanes and are
    // joined in double.
    constexpr int kLanes = 4;
    float pa[kLanes] = {}, pa2[kLanes] = {}, pb[kLanes] = {}, pb2[kLanes] = {};
    float xr[kLanes] = {}, xi[kLanes] = {};
    size_t k = 0;
#if defined(__SSE2__)
    __m128 vpa = _mm_setzero_ps(), vpa2 = vpa, vpb = vpa, vpb2 = vpa, vxr = vpa, vxi = vpa;
    for (; k + kLanes <= n; k += kLanes) {
      const __m128 r1 = _mm_load_ps(ar + k), i1 = _mm_load_ps(ai + k);
      const __m128 r2 = _mm_load_ps(br + k), i2 = _mm_load_ps(bi + k);
      const __m128 qa = _mm_add_ps(_mm_mul_ps(r1, r1), _mm_mul_ps(i1, i1));
      const __m128 qb = _mm_add_ps(_mm_mul_ps(r2, r2), _mm_mul_ps(i2, i2));
      vpa = _mm_add_ps(vpa, qa);
      vpa2 = _mm_add_ps(vpa2, _mm_mul_ps(qa, qa));
      vpb = _mm_add_ps(vpb, qb);
      vpb2 = _mm_add_ps(vpb2, _mm_mul_ps(qb, qb));
      vxr = _mm_add_ps(vxr, _mm_add_ps(_mm_mul_ps(r1, r2), _mm_mul_ps(i1, i2)));
      vxi = _mm_add_ps(vxi, _mm_sub_ps(_mm_mul_ps(i1, r2), _mm_mul_ps(r1, i2)));
    }
    _mm_storeu_ps(pa, vpa);
    _mm_storeu_ps(pa2, vpa2);
    _mm_storeu_ps(pb, vpb);
    _mm_storeu_ps(pb2, vpb2);
    _mm_storeu_ps(xr, vxr);
    _mm_storeu_ps(xi, vxi);
#endif
    auto one = [&](int j, size_t i) {
      const float qa = ar[i] * ar[i] + ai[i] * ai[i];
      const float qb = br[i] * br[i] + bi[i] * bi[i];
      pa[j] += qa;
      pa2[j] += qa * qa;
      pb[j] += qb;
      pb2[j] += qb * qb;
      xr[j] += ar[i] * br[i] + ai[i] * bi[i];
      xi[j] += ai[i] * br[i] - ar[i] * bi[i];
    };
    // Does the whole multiple of four where there is no SSE2; otherwise the vector loop has
    // already taken those samples and this one finds none.
    for (; k + kLanes <= n; k += kLanes) {
      for (int j = 0; j < kLanes; ++j) one(j, k + j);
    }
    for (; k < n; ++k) one(0, k);
    Moments m;
    double sxr = 0, sxi = 0;
    for (int j = 0; j < kLanes; ++j) {
      m.pa += pa[j];
      m.pa2 += pa2[j];
      m.pb += pb[j];
      m.pb2 += pb2[j];
      sxr += xr[j];
      sxi += xi[j];
    }
    const double inv = 1.0 / static_cast<double>(n);
    m.pa *= inv;
    m.pa2 *= inv;
    m.pb *= inv;
    m.pb2 *= inv;
    m.x = cd(sxr * inv, sxi * inv);
    return m;
  }
};

}  // namespace

// Statistics come from the first 128 samples at most, while the output covers all n. DC, estimates
// and the choice of path are settled before anything is written to a.
void Combiner::select_block(cf* a, cf const* b, size_t n) {
  const size_t span = std::min(n, kSelectSpan);
  double s[4];
  path_sums(a, b, span, s);
  for (int i = 0; i < 4; ++i) sel_sum_[i] += s[i];
  sel_count_ += span;
  // Until 8,192 samples are in, which takes 64 full blocks, the DC is the mean of all read so far,
  // renewed at each block. After that it moves halfway to a fresh mean once per 8,192 samples.
  if (!sel_known_ || sel_count_ >= kSelectDcCount) {
    const float k = sel_known_ ? 0.5f : 1.0f;
    const double inv = 1.0 / static_cast<double>(sel_count_);
    dc_a_ += k * (cf(float(sel_sum_[0] * inv), float(sel_sum_[1] * inv)) - dc_a_);
    dc_b_ += k * (cf(float(sel_sum_[2] * inv), float(sel_sum_[3] * inv)) - dc_b_);
    if (sel_count_ >= kSelectDcCount) {
      sel_known_ = true;
      std::fill(std::begin(sel_sum_), std::end(sel_sum_), 0.0);
      sel_count_ = 0;
    }
  }

  ++sel_blocks_;
  Demeaned d;
  d.fill(a, dc_a_, b, dc_b_, span);
  const Moments m = d.moments(span);
  estimate(m.pa, m.pa2, m.pb, m.pb2, m.x,
           1.0 / static_cast<double>(std::min<uint64_t>(100, sel_blocks_)));

  // No switching before the DC is known, since a wrong DC counts as power and distorts both
  // ratios.
  if (sel_known_) {
    const double mine = std::min(active_ == 0 ? snr_a_ : snr_b_, kSnrCap);
    const double other = std::min(active_ == 0 ? snr_b_ : snr_a_, kSnrCap);
    if (other > kSwitchRatio * mine) {
      // Keep the output's phase where it was: the new path is turned by the
      // phase between the two.
      const cd u = unit(x_);
      // x_ carries the phase of A minus that of B. With A a quarter turn ahead, u is i: going to B
      // multiplies the rotation by i, and coming back at the same phase by -i, which restores it.
      // Scaling to length 1 keeps rounding from building up over many switches.
      cd rot = cd(rotation_) * (active_ == 0 ? u : std::conj(u));
      const double mag = std::abs(rot);
      rot = mag > 0 ? rot / mag : cd(1, 0);
      rotation_ = cf(static_cast<float>(rot.real()), static_cast<float>(rot.imag()));
      active_ = 1 - active_;
      ++switches_;
    }
  }

  cf const* src = active_ == 0 ? a : b;
  const cf dc = active_ == 0 ? dc_a_ : dc_b_;
  const float rr = rotation_.real(), ri = rotation_.imag();
  for (size_t k = 0; k < n; ++k) {
    // src may be a itself, so both parts are read before the sample is overwritten.
    const float dr = src[k].real() - dc.real(), di = src[k].imag() - dc.imag();
    a[k] = {dr * rr - di * ri, dr * ri + di * rr};
  }

  const double out = active_ == 0 ? snr_a_ : snr_b_;
  sum_snr_a_ += snr_a_;
  sum_snr_b_ += snr_b_;
  sum_snr_c_ += out;
  // Adds 0 or 1, which makes the share the fraction of blocks taken from B.
  sum_b_share_ += active_;
  if (p_a_ * p_b_ > 0) sum_coherence_ += std::abs(x_) / std::sqrt(p_a_ * p_b_);
  if (snr_a_ < kFadeSnr) {
    ++faded_;
    if (out >= kFadeSnr) ++rescued_;
  }
  ++blocks_;
}

// Each path is weighted by sqrt(S) / N, and the weights are scaled to sum to 1: with S of 4 and 1
// and noise 1 on both, A gets 2/3 and B 1/3. B is also turned by the phase of x_ so that the
// signals add up.
void Combiner::combine_block(cf* a, cf const* b, size_t n) {
  double s[4];
  path_sums(a, b, n, s);
  const double inv = 1.0 / static_cast<double>(n);
  const cf mean_a(float(s[0] * inv), float(s[1] * inv));
  const cf mean_b(float(s[2] * inv), float(s[3] * inv));
  if (started_) {
    dc_a_ += 0.3f * (mean_a - dc_a_);
    dc_b_ += 0.3f * (mean_b - dc_b_);
  } else {
    dc_a_ = mean_a;
    dc_b_ = mean_b;
  }

  Demeaned d;
  d.fill(a, dc_a_, b, dc_b_, n);
  const Moments m = d.moments(n);
  estimate(m.pa, m.pa2, m.pb, m.pb2, m.x, 0.01);
  // Fed on every block, also while the weights come from the signal estimates, so that a reading
  // is at hand when those drop to 0.
  weak_[0].block(m.pa, m.pa2, p_a_, m_a_, n, rate_hz_);
  weak_[1].block(m.pb, m.pb2, p_b_, m_b_, n, rate_hz_);

  double wa = std::sqrt(s_a_) / noise_a_;
  double wb = std::sqrt(s_b_) / noise_b_;
  const bool from_signal = wa + wb > 0;
  if (from_signal) {
    // Kept up to date here so that a vanishing signal leaves the stronger path of the last block
    // as the starting choice.
    preferred_ = wb > wa ? 1 : 0;
  } else {
    // No constant envelope on either path: stay with one path, the one the
    // kurtosis readings favour.
    const int other = 1 - preferred_;
    // The same margin as in select mode guards against hopping between two weak paths.
    if (weak_[other].snr > kSwitchRatio * weak_[preferred_].snr) preferred_ = other;
    wa = preferred_ == 0 ? 1 : 0;
    wb = preferred_ == 1 ? 1 : 0;
  }
  const float ga = static_cast<float>(wa / (wa + wb));
  const cd gbd = (wb / (wa + wb)) * unit(x_);
  const cf gb(static_cast<float>(gbd.real()), static_cast<float>(gbd.imag()));

  // Ramped from the last block's weights so that a change makes no step.
  const float ga0 = weight_a_;
  const cf gb0 = weight_b_;
  const float step = 1.0f / static_cast<float>(n);
  const float dga = (ga - ga0) * step;
  const float dgbr = (gb.real() - gb0.real()) * step, dgbi = (gb.imag() - gb0.imag()) * step;
  float* dst = reinterpret_cast<float*>(a);
  const int len = static_cast<int>(n);  // a 32-bit count converts to float in vectors
  for (int k = 0; k < len; ++k) {
    // Counting from 1 puts the new weights on the last sample, where the next block's ramp sets
    // out.
    const float t = static_cast<float>(k + 1);
    const float wa_k = ga0 + t * dga;
    const float wbr = gb0.real() + t * dgbr, wbi = gb0.imag() + t * dgbi;
    dst[2 * k] = wa_k * d.ar[k] + wbr * d.br[k] - wbi * d.bi[k];
    dst[2 * k + 1] = wa_k * d.ai[k] + wbr * d.bi[k] + wbi * d.br[k];
  }
  weight_a_ = ga;
  weight_b_ = gb;

  // The sum of both ratios is what maximal-ratio combining yields with independent noise; it is
  // computed, not measured on the output.
  const double out = snr_a_ + snr_b_;
  sum_snr_a_ += snr_a_;
  sum_snr_b_ += snr_b_;
  sum_snr_c_ += out;
  if (from_signal) {
    sum_b_share_ += out > 0 ? snr_b_ / out : 0;
  } else {
    sum_b_share_ += preferred_;
  }
  // Blocks without power on one of the paths add nothing yet still count in blocks_, so they lower
  // the mean coherence.
  if (p_a_ * p_b_ > 0) sum_coherence_ += std::abs(x_) / std::sqrt(p_a_ * p_b_);
  if (snr_a_ < kFadeSnr) {
    ++faded_;
    if (out >= kFadeSnr) ++rescued_;
  }
  ++blocks_;
}

// Reading clears the sums and the switch count, so each call covers the time since the last one;
// lag and active path are the present state. Without any block the ratios keep their -99.
Combiner::Stats Combiner::take_stats() {
  Stats st;
  st.lag = lag_;
  st.lag_measured = lag_measured_;
  st.active = active_;
  st.switches = switches_;
  switches_ = 0;
  if (blocks_ > 0) {
    const double nb = static_cast<double>(blocks_);
    auto db = [](double mean) {
      return mean < 1e-10 ? -100.0f : static_cast<float>(10 * std::log10(mean));
    };
    // The mean is taken over linear ratios, so strong moments dominate: ratios of 100 and 1
    // average 50.5, or 17 dB, not 10. The floor of 1e-10 keeps the logarithm finite.
    st.snr_a = static_cast<float>(10 * std::log10(std::max(1e-10, sum_snr_a_ / nb)));
    st.snr_b = db(sum_snr_b_ / nb);
    st.snr_c = db(sum_snr_c_ / nb);
    st.b_share = static_cast<float>(sum_b_share_ / nb);
    st.coherence = static_cast<float>(sum_coherence_ / nb);
    st.a_fade = static_cast<float>(static_cast<double>(faded_) / nb);
    // A share of the faded blocks, not of all blocks; 0 also when there was no fade.
    st.rescued = faded_ > 0 ? static_cast<float>(static_cast<double>(rescued_) / static_cast<double>(faded_)) : 0;
  }
  sum_snr_a_ = sum_snr_b_ = sum_snr_c_ = sum_b_share_ = sum_coherence_ = 0;
  blocks_ = faded_ = rescued_ = 0;
  return st;
}

}  // namespace zk
