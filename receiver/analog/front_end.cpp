/*
 * Turns blocks of complex radio samples into one channel's frequency over time, in MHz, and passes
 * that to the decoder. demod carries the oscillator phase, DC estimate, decimator phase, sample
 * history and last sample from chunk to chunk, so blocks must arrive in stream order. decode runs
 * the decoder and reports its sync levels to the channel filter, which demod asks at the start of
 * a block whether to retune.
 */
#include "receiver/analog/front_end.h"

#include "receiver/analog/demod_avx2.h"
#include "receiver/analog/demod_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>

namespace zk {

namespace {

constexpr double kPi = std::numbers::pi;

}  // namespace

// Rates of 40 MS/s and above are halved: 40 MS/s gives an out_rate of 20 MS/s, while 30 MS/s
// stays. The buffers hold kHistory old samples ahead of a full chunk.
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
  // Must come after the filter is made, because set_shift reads the filter's centre.
  set_shift(shift);
}

void FrontEnd::set_shift(double hz) {
  shift_hz = hz;
  const double centre = filter ? filter->applied_shape().centre_mhz : 0.0;
  tune(hz + 1e6 * centre);
}

// Tabulates one chunk of an oscillator turning at -hz, which brings hz down to 0. The phase across
// chunks lives in phasor, which restarts at 1 here, so a retune makes the phase jump.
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
    // The oscillator has moved the filter's centre to 0 Hz, so discriminate adds it back: with a
    // centre of 0.5 MHz, a signal 2 MHz above the shift is mixed to 1.5 and comes out as 2.
    centre = s.width_mhz > 0 ? s.centre_mhz : 0.0f;
  }
  out.reserve(decimate ? n / 2 + 1 : n);
  const bool wide = isa == Isa::avx2 && has_avx2();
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
    if (wide)
      demod::mix_avx2(flat, m, nco_cos.data(), nco_sin.data(), pr, pi, dr, di, mi, mq);
    else
      demod::mix_run(flat, m, nco_cos.data(), nco_sin.data(), pr, pi, dr, di, mi, mq);
    // Table entry m is the turn over m samples, but the table ends at kChunk - 1, so a full chunk
    // takes nco_step.
    phasor *= m == kChunk ? nco_step : std::complex<float>(nco_cos[size_t(m)], nco_sin[size_t(m)]);
    // Rounding would let the length drift over many chunks; dividing it out keeps a pure rotation.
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
      if (wide) {
        demod::halfband_avx2(xi_all, decimator_phase, k, halfband, di_out);
        demod::halfband_avx2(xq_all, decimator_phase, k, halfband, dq_out);
      } else {
        demod::halfband_run<demod::F4>(xi_all, decimator_phase, k, halfband, di_out);
        demod::halfband_run<demod::F4>(xq_all, decimator_phase, k, halfband, dq_out);
      }
      // Carries the position of the next output into the following chunk: from phase 0 with m = 5,
      // outputs fall at 0, 2 and 4, k is 3, and the new phase is 6 - 5 = 1.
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
    // Without decimation fi and fq may still point into the mixed buffers, so their tail moves
    // down only after the discriminator has read them.
    if (!decimate) {
      std::copy(mixed_i.begin() + m, mixed_i.begin() + m + kHistory, mixed_i.begin());
      std::copy(mixed_q.begin() + m, mixed_q.begin() + m + kHistory, mixed_q.begin());
    }
  }
}

void FrontEnd::discriminate(float const* fi, float const* fq, int n, float centre,
                            std::vector<float>& out) {
  // A one-sample chunk at decimator phase 1 yields no output; last must then stay as it is.
  if (n <= 0) return;
  // Turns radians per sample into MHz: at 20 MS/s a quarter turn per sample is 5 MHz.
  const float scale = float(out_rate / (2 * kPi * 1e6));
  const size_t at = out.size();
  out.resize(at + size_t(n));
  float* o = out.data() + at;
  // conj(previous) * current; the first sample's previous is the last of the
  // chunk before.
  o[0] = demod::fast_atan2(last.real() * fq[0] - last.imag() * fi[0],
                    last.real() * fi[0] + last.imag() * fq[0]) * scale + centre;
  if (isa == Isa::avx2 && has_avx2())
    demod::discriminate_avx2(fi, fq, n, scale, centre, o);
  else
    demod::discriminate_run<demod::F4, demod::I4>(fi, fq, n, scale, centre, o);
  last = {fi[n - 1], fq[n - 1]};
}

void FrontEnd::decode(std::vector<float> const& mhz, double t) {
  if (filter) {
    // Set before the block is pushed, so that the block is decoded with the filter shape applied
    // now.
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
  // Until tracking has gathered enough level updates and noise values, snr keeps its default. A
  // span of 0.3 with a median of 0.0001 gives 0.3 / 0.01 = 30; the floor of 1e-6 avoids dividing
  // by zero.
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
    // This is the width asked for, which may differ from the one applied so far.
    s.filter_width_mhz = filter->requested_shape().width_mhz;
    s.filter_changes = filter->changes.load(std::memory_order_relaxed);
  }
  return s;
}

}  // namespace zk
