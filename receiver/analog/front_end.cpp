#include "receiver/analog/front_end.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace zk {

namespace {

constexpr double kPi = std::numbers::pi;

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
  const float t1 = ax < ay ? float(kPi / 2) - theta : theta;
  const float t2 = x < 0 ? float(kPi) - t1 : t1;
  return y < 0 ? -t2 : t2;
}

// fast_atan2 four samples at a time: lane by lane the same operations and
// choices.
typedef float F4 __attribute__((vector_size(16)));
typedef int32_t I4 __attribute__((vector_size(16)));

inline F4 load4(float const* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline F4 fast_atan2(F4 y, F4 x) {
  const F4 zero{}, half_pi = F4{} + float(kPi / 2), pi = F4{} + float(kPi);
  const F4 ax = F4(I4(x) & (I4{} + 0x7fffffff)), ay = F4(I4(y) & (I4{} + 0x7fffffff));
  const F4 lo = ax < ay ? ax : ay, hi = ax < ay ? ay : ax;
  const F4 r = lo / (hi + 1e-20f);
  const F4 r2 = r * r;
  const F4 theta = r * (1.0f + r2 * (-0.32762277f + r2 * (0.15931422f + r2 * -0.046496473f)));
  const F4 t1 = ax < ay ? half_pi - theta : theta;
  const F4 t2 = x < zero ? pi - t1 : t1;
  return y < zero ? -t2 : t2;
}

// The discriminator over a run of filtered samples: conj(previous) *
// current, its angle scaled to MHz.
void discriminate_run(float const* fi, float const* fq, int n, float scale, float centre,
                      float* o) {
  int k = 1;
  for (; k + 4 <= n; k += 4) {
    const F4 i0 = load4(fi + k - 1), q0 = load4(fq + k - 1);
    const F4 i1 = load4(fi + k), q1 = load4(fq + k);
    const F4 zr = i0 * i1 + q0 * q1;
    const F4 zi = i0 * q1 - q0 * i1;
    const F4 v = fast_atan2(zi, zr) * scale + centre;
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
// laid out apart, so that four outputs are formed side by side, each lane
// with the operations of the plain loop.
void halfband_run(float const* x, int p0, int count, float const* h, float* out) {
  constexpr int kMost = 4096 / 2 + 1;  // outputs of a chunk
  alignas(16) float even[kMost + 12], odd[kMost + 12];
  for (int j = 0; j < count + 11; ++j) even[j] = x[p0 + 2 * j];
  for (int j = 5; j < count + 5; ++j) odd[j] = x[p0 + 1 + 2 * j];
  int k = 0;
  for (; k + 4 <= count; k += 4) {
    F4 acc = h[11] * load4(odd + k + 5);
    for (int u = 0; u < 12; ++u) acc += h[2 * u] * load4(even + k + u);
    std::memcpy(out + k, &acc, sizeof acc);
  }
  for (; k < count; ++k) {
    float acc = h[11] * odd[k + 5];
    for (int u = 0; u < 12; ++u) acc += h[2 * u] * even[k + u];
    out[k] = acc;
  }
}

}  // namespace

FrontEnd::FrontEnd(double rate, double shift, std::function<void(Frame const&)> sink,
                   DecoderOpts const& options, PictureOpts const& pic)
    : in_rate(rate),
      out_rate(rate >= 40'000'000.0 ? rate / 2 : rate),
      decimate(rate >= 40'000'000.0),
      nco_cos(kChunk),
      nco_sin(kChunk),
      mixed_i(kHistory + kChunk, 0.0f),
      mixed_q(kHistory + kChunk, 0.0f),
      decimated_i(kHistory + kChunk / 2 + 1, 0.0f),
      decimated_q(kHistory + kChunk / 2 + 1, 0.0f),
      picture(pic),
      opts(options) {
  for (int n = 0; n < kHalfbandTaps; ++n) {
    const int k = n - kHistory / 2;
    const double window = 0.5 - 0.5 * std::cos(2 * kPi * (n + 0.5) / kHalfbandTaps);
    halfband[n] = k == 0 ? 0.5f : float(window * std::sin(kPi * k / 2) / (kPi * k));
    // sin(pi k / 2) is zero for even k; make it exactly so.
    if (k != 0 && k % 2 == 0) halfband[n] = 0.0f;
  }
  decoder = std::make_unique<Decoder>(out_rate, std::move(sink), opts, picture);
  if (opts.channel_filter && opts.hold)
    filter = std::make_unique<ChannelFilter>(out_rate, opts.channel_filter_option);
  set_shift(shift);
}

void FrontEnd::set_shift(double hz) {
  shift_hz = hz;
  const double centre = filter ? filter->applied_shape().centre_mhz : 0.0;
  tune(hz + 1e6 * centre);
}

void FrontEnd::tune(double hz) {
  for (int n = 0; n < kChunk; ++n) {
    const double a = -2 * kPi * hz * n / in_rate;
    nco_cos[size_t(n)] = float(std::cos(a));
    nco_sin[size_t(n)] = float(std::sin(a));
  }
  const double a = -2 * kPi * hz * kChunk / in_rate;
  nco_step = {float(std::cos(a)), float(std::sin(a))};
  phasor = {1, 0};
}

void FrontEnd::demod(std::complex<float> const* iq, size_t n, std::vector<float>& out) {
  out.clear();
  float centre = 0;
  if (filter) {
    if (filter->retune()) tune(1e6 * filter->applied_shape().centre_mhz + shift_hz);
    const ChannelFilter::Shape s = filter->applied_shape();
    centre = s.width_mhz > 0 ? s.centre_mhz : 0.0f;
  }
  out.reserve(decimate ? n / 2 + 1 : n);
  for (size_t done = 0; done < n;) {
    const int m = int(std::min<size_t>(kChunk, n - done));
    std::complex<float> const* x = iq + done;
    done += size_t(m);

    // Eight independent partial sums (even lanes I, odd lanes Q), so that
    // the additions need not wait for each other.
    float const* flat = reinterpret_cast<float const*>(x);
    const int values = 2 * m;
    float lane[8] = {};
    int v = 0;
    for (; v + 8 <= values; v += 8) {
      // This pass meets the capture first, straight from memory: asked for
      // well ahead, the lines arrive across page ends too, where the
      // processor's own prefetch stops.
      __builtin_prefetch(flat + v + 512);
      for (int l = 0; l < 8; ++l) lane[l] += flat[v + l];
    }
    for (; v < values; ++v) lane[v & 7] += flat[v];
    const double sum_i = double(lane[0]) + lane[2] + lane[4] + lane[6];
    const double sum_q = double(lane[1]) + lane[3] + lane[5] + lane[7];
    const std::complex<float> mean(float(sum_i / m), float(sum_q / m));
    // A short chunk moves the estimate in proportion to its length: the mean
    // of a handful of samples is the carrier itself, not its DC.
    dc += 0.3f * (float(m) / kChunk) * (mean - dc);

    float* mi = mixed_i.data() + kHistory;
    float* mq = mixed_q.data() + kHistory;
    const float pr = phasor.real(), pi = phasor.imag();
    const float dr = dc.real(), di = dc.imag();
    for (int i = 0; i < m; ++i) {
      // (x - dc) * phasor * nco[i]
      const float lr = nco_cos[size_t(i)] * pr - nco_sin[size_t(i)] * pi;
      const float li = nco_cos[size_t(i)] * pi + nco_sin[size_t(i)] * pr;
      const float xr = x[i].real() - dr, xi = x[i].imag() - di;
      mi[i] = xr * lr - xi * li;
      mq[i] = xr * li + xi * lr;
    }
    phasor *= m == kChunk ? nco_step : std::complex<float>(nco_cos[size_t(m)], nco_sin[size_t(m)]);
    phasor /= std::abs(phasor);

    float* si;
    float* sq;
    int count;
    if (decimate) {
      float const* xi_all = mixed_i.data();
      float const* xq_all = mixed_q.data();
      float* di_out = decimated_i.data() + kHistory;
      float* dq_out = decimated_q.data() + kHistory;
      // Outputs while p = phase + 2k < m. Only the centre tap and the odd
      // offsets of the filter are non-zero.
      const int k = decimator_phase < m ? (m - decimator_phase + 1) / 2 : 0;
      halfband_run(xi_all, decimator_phase, k, halfband, di_out);
      halfband_run(xq_all, decimator_phase, k, halfband, dq_out);
      decimator_phase = decimator_phase + 2 * k - m;
      std::copy(mixed_i.begin() + m, mixed_i.begin() + m + kHistory, mixed_i.begin());
      std::copy(mixed_q.begin() + m, mixed_q.begin() + m + kHistory, mixed_q.begin());
      si = decimated_i.data();
      sq = decimated_q.data();
      count = k;
    } else {
      si = mixed_i.data();
      sq = mixed_q.data();
      count = m;
    }

    float const* fi = si + kHistory;
    float const* fq = sq + kHistory;
    if (filter) {
      auto [ri, rq] = filter->run(si, sq, count);
      fi = ri;
      fq = rq;
    }
    discriminate(fi, fq, count, centre, out);
    if (!decimate) {
      std::copy(mixed_i.begin() + m, mixed_i.begin() + m + kHistory, mixed_i.begin());
      std::copy(mixed_q.begin() + m, mixed_q.begin() + m + kHistory, mixed_q.begin());
    }
  }
}

void FrontEnd::discriminate(float const* fi, float const* fq, int n, float centre,
                            std::vector<float>& out) {
  if (n <= 0) return;
  const float scale = float(out_rate / (2 * kPi * 1e6));
  const size_t at = out.size();
  out.resize(at + size_t(n));
  float* o = out.data() + at;
  // conj(previous) * current; the first sample's previous is the last of the
  // chunk before.
  o[0] = fast_atan2(last.real() * fq[0] - last.imag() * fi[0],
                    last.real() * fi[0] + last.imag() * fq[0]) * scale + centre;
  discriminate_run(fi, fq, n, scale, centre, o);
  last = {fi[n - 1], fq[n - 1]};
}

void FrontEnd::decode(std::vector<float> const& mhz, double t) {
  if (filter) {
    decoder->colour_filter().set_filter(opts.colour_follows_filter ? filter->applied_shape()
                                                                   : ChannelFilter::Shape{});
  }
  decoder->push_block(mhz.data(), mhz.size(), t);
  if (!filter) return;
  ChannelFilter::Sync sync;
  Decoder const& d = *decoder;
  SyncLevels const& levels = d.levels();
  sync.searching = d.is_searching();
  const float span = levels.blank - levels.tip;
  if (!d.is_searching() && levels.updates > 63 && d.noise().count >= 32 && span > 0.05f)
    sync.snr = span / std::sqrt(std::max(d.noise().median(SyncNoise::kSize), 1e-6f));
  sync.tip_mhz = levels.tip;
  sync.blank_mhz = levels.blank;
  sync.depth_mhz = d.sync_depth_mhz();
  sync.sign = levels.sign;
  filter->steer(sync, double(mhz.size()) / out_rate);
}

void FrontEnd::feed(std::complex<float> const* iq, size_t n) {
  demod(iq, n, feed_buffer);
  decode(feed_buffer, 0);
}

Decoder::Stats FrontEnd::stats() const {
  Decoder::Stats s = decoder->stats();
  if (filter) {
    s.filter_width_mhz = filter->requested_shape().width_mhz;
    s.filter_changes = filter->changes.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace zk
