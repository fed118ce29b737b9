#include "receiver/analog/picture_filters.h"

#include "receiver/analog/notch_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zk {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr int64_t kRenormalise = 4096;

}  // namespace

Biquad Biquad::lowpass(double f0, double q, double fs) {
  const double w = kTwoPi * f0 / fs;
  const double alpha = std::sin(w) / (2 * q);
  const double cw = std::cos(w);
  const double norm = 1 + alpha;
  Biquad b;
  b.b0 = b.b2 = float((1 - cw) / 2 / norm);
  b.b1 = float((1 - cw) / norm);
  b.a1 = float(-2 * cw / norm);
  b.a2 = float((1 - alpha) / norm);
  return b;
}

PictureFilters::PictureFilters(double rate, bool colour) : rate(rate), colour(colour) {
  sync_lp = Biquad::lowpass(1e6, 0.7071, rate);
  // Two sections with these Q values make a 4th-order Butterworth response.
  bright_lp[0] = Biquad::lowpass(3.0e6, 0.54, rate);
  bright_lp[1] = Biquad::lowpass(3.0e6, 1.31, rate);
  for (Biquad* lp : {colour_lp_i, colour_lp_q}) {
    lp[0] = Biquad::lowpass(1.2e6, 0.54, rate);
    lp[1] = Biquad::lowpass(1.2e6, 1.31, rate);
  }
}

void PictureFilters::set_std(VideoStd const& std) {
  fsc = std.fsc_hz;
  const double w = kTwoPi * fsc / rate;
  osc_step = {float(std::cos(w)), float(std::sin(w))};
  const double alpha = std::sin(w) / (2 * 1.5);
  const double norm = 1 + alpha;
  const float s1 = subcarrier_notch.s1, s2 = subcarrier_notch.s2;
  subcarrier_notch.b0 = subcarrier_notch.b2 = float(1 / norm);
  subcarrier_notch.b1 = subcarrier_notch.a1 = float(-2 * std::cos(w) / norm);
  subcarrier_notch.a2 = float((1 - alpha) / norm);
  subcarrier_notch.s1 = s1;
  subcarrier_notch.s2 = s2;
}

std::complex<float> PictureFilters::osc_at(int64_t c) const {
  if (fsc == 0) return {1, 0};
  // fsc/fs is a ratio of small integers for both standards at our rates, but
  // reducing c first keeps the product exact in double for any rate.
  const double cycles = std::fmod(double(c) * (fsc / rate), 1.0);
  const double phi = kTwoPi * cycles;
  return {float(std::cos(phi)), float(std::sin(phi))};
}

void PictureFilters::run(SampleRings& rings, float const* x, size_t n, float* sync_out, bool comb) {
  if (comb) {
    // The sync path only; the composite keeps the discriminator's samples.
    // The filter runs on a local copy: sync_out could alias its state, which
    // would be stored and loaded again for every sample.
    Biquad lp = sync_lp;
    for (size_t k = 0; k < n; ++k) sync_out[k] = lp.step(x[k]);
    sync_lp = lp;
    size_t done = 0;
    while (done < n) {
      const size_t at = SampleRings::index(rings.written + int64_t(done));
      const size_t piece = std::min(n - done, SampleRings::kRingSize - at);
      std::copy(x + done, x + done + piece, rings.composite.begin() + std::ptrdiff_t(at));
      done += piece;
    }
    rings.written += int64_t(n);
    if (colour) osc_stale = true;
  } else {
    notch(rings, x, n, sync_out);
  }
  // Three-point median over the sync low-pass output, two samples carried
  // over. Worked from the end back, each output is written after the two
  // inputs before it were read, so the loop carries nothing and vectorises.
  const float h0 = median_history[0], h1 = median_history[1];
  if (n >= 2) {
    median_history[0] = sync_out[n - 2];
    median_history[1] = sync_out[n - 1];
    for (size_t k = n - 1; k >= 2; --k) sync_out[k] = median3(sync_out[k - 2], sync_out[k - 1], sync_out[k]);
    const float y0 = sync_out[0];
    sync_out[1] = median3(h1, y0, sync_out[1]);
    sync_out[0] = median3(h0, h1, y0);
  } else if (n == 1) {
    median_history[0] = h1;
    median_history[1] = sync_out[0];
    sync_out[0] = median3(h0, h1, sync_out[0]);
  }
}

namespace {

// Four biquads side by side, one per lane: the independent chains of one
// sample are evaluated together.  Lane by lane the arithmetic is that of
// Biquad::step.
using Lanes = float __attribute__((vector_size(16)));

struct LaneBiquads {
  Lanes b0{}, b1{}, b2{}, a1{}, a2{}, s1{}, s2{};

  void load(int lane, Biquad const& q) {
    b0[lane] = q.b0, b1[lane] = q.b1, b2[lane] = q.b2, a1[lane] = q.a1, a2[lane] = q.a2;
    s1[lane] = q.s1, s2[lane] = q.s2;
  }
  void store(int lane, Biquad& q) const { q.s1 = s1[lane], q.s2 = s2[lane]; }
  Lanes step(Lanes x) {
    const Lanes y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

// A chain of biquads in double, for making the block maps: run over eight
// samples from a given state, it gives one column of each map.
struct Chain {
  struct Section {
    double b0, b1, b2, a1, a2;
  };
  Section sections[3];
  int count = 0;

  void add(Biquad const& q) { sections[count++] = {q.b0, q.b1, q.b2, q.a1, q.a2}; }
  // state: s1 and s2 of each section in turn; replaced by the state after.
  void run(int steps, double const* x, double* state, double* y) const {
    for (int j = 0; j < steps; ++j) {
      double v = x[j];
      for (int k = 0; k < count; ++k) {
        Section const& q = sections[k];
        double& s1 = state[2 * k];
        double& s2 = state[2 * k + 1];
        const double out = q.b0 * v + s1;
        s1 = q.b1 * v - q.a1 * out + s2;
        s2 = q.b2 * v - q.a2 * out;
        v = out;
      }
      y[j] = v;
    }
  }
  // The chain's outputs and next state over a block of steps samples, for
  // an impulse at input i (i < steps) or a unit in state m (cause =
  // steps + m).
  void column(int steps, int cause, double* y, double* state) const {
    double x[8] = {};
    for (int k = 0; k < 2 * count; ++k) state[k] = 0;
    if (cause < steps)
      x[cause] = 1;
    else
      state[cause - steps] = 1;
    run(steps, x, state, y);
  }
};

void make_blocks(notch::Blocks& m, Chain const& bright, Chain const& sync, Chain const& colour_i,
                 Chain const& colour_q, std::complex<float> step) {
  m = notch::Blocks{};
  for (int cause = 0; cause < 16; ++cause) {
    // Causes 0-7 are the samples, 8-13 the brightness states, 14-15 sync's.
    double yb[8] = {}, ys[8] = {}, sb[6] = {}, ss[2] = {};
    if (cause < 14) bright.column(8, cause, yb, sb);
    if (cause < 8 || cause >= 14) sync.column(8, cause < 8 ? cause : cause - 6, ys, ss);
    float(&to_bright)[8] = cause < 8 ? m.x_bright[cause] : m.s_bright[cause - 8];
    float(&to_sync)[8] = cause < 8 ? m.x_sync[cause] : m.s_sync[cause - 8];
    float(&to_state)[8] = cause < 8 ? m.x_state[cause] : m.s_state[cause - 8];
    for (int j = 0; j < 8; ++j) to_bright[j] = float(yb[j]), to_sync[j] = float(ys[j]);
    for (int k = 0; k < 6; ++k) to_state[k] = float(sb[k]);
    for (int k = 0; k < 2; ++k) to_state[6 + k] = float(ss[k]);
  }
  // Colour over four samples: causes 0-3 the band's samples, 4-7 the states.
  for (int cause = 0; cause < 8; ++cause) {
    double yi[8], yq[8], si[4], sq[4];
    colour_i.column(4, cause, yi, si);
    colour_q.column(4, cause, yq, sq);
    float(&to_out)[8] = cause < 4 ? m.u_out[cause] : m.c_out[cause - 4];
    float(&to_state)[8] = cause < 4 ? m.u_state[cause] : m.c_state[cause - 4];
    for (int j = 0; j < 4; ++j) to_out[j] = float(yi[j]), to_out[4 + j] = float(yq[j]);
    for (int k = 0; k < 4; ++k) to_state[k] = float(si[k]), to_state[4 + k] = float(sq[k]);
  }
  const std::complex<double> turn(step.real(), step.imag());
  std::complex<double> w = 1;
  for (int j = 0; j < 8; ++j, w *= turn) m.osc_re[j] = float(w.real()), m.osc_im[j] = float(w.imag());
  m.osc_step8[0] = float(w.real());
  m.osc_step8[1] = float(w.imag());
}

}  // namespace

notch::Blocks const& PictureFilters::blocks() {
  float from[Maps::kFrom];
  size_t k = 0;
  for (Biquad const* q : {&bright_lp[0], &bright_lp[1], &subcarrier_notch, &sync_lp, &colour_lp_i[0],
                          &colour_lp_i[1], &colour_lp_q[0], &colour_lp_q[1]}) {
    for (float v : {q->b0, q->b1, q->b2, q->a1, q->a2}) from[k++] = v;
  }
  from[k++] = osc_step.real();
  from[k++] = osc_step.imag();
  if (maps_ && std::memcmp(from, maps_->from, sizeof from) == 0) return maps_->blocks;
  Chain bright, sync, colour_i, colour_q;
  bright.add(bright_lp[0]);
  bright.add(bright_lp[1]);
  bright.add(subcarrier_notch);
  sync.add(sync_lp);
  colour_i.add(colour_lp_i[0]);
  colour_i.add(colour_lp_i[1]);
  colour_q.add(colour_lp_q[0]);
  colour_q.add(colour_lp_q[1]);
  auto made = std::make_shared<Maps>();
  make_blocks(made->blocks, bright, sync, colour_i, colour_q, osc_step);
  std::memcpy(made->from, from, sizeof from);
  maps_ = std::move(made);
  return maps_->blocks;
}

void PictureFilters::notch(SampleRings& rings, float const* x, size_t n, float* sync_pre) {
  int64_t c = rings.written;
  const int64_t written = c;
  if (colour && osc_stale) {
    osc = osc_at(c);
    osc_stale = false;
  }
  // First stage: brightness, colour I, colour Q, sync; second stage: the
  // second sections of brightness and colour (lane 3 idle); then the notch.
  LaneBiquads first, second;
  first.load(0, bright_lp[0]);
  first.load(1, colour_lp_i[0]);
  first.load(2, colour_lp_q[0]);
  first.load(3, sync_lp);
  second.load(0, bright_lp[1]);
  second.load(1, colour_lp_i[1]);
  second.load(2, colour_lp_q[1]);
  second.load(3, Biquad{0, 0, 0, 0, 0, 0, 0});
  // The per-sample loop with and without colour, the filters and the
  // oscillator in locals, so that the ring stores cannot force them out to
  // memory on every sample.
  Biquad notch_lp = subcarrier_notch;
  std::complex<float> o = osc;
  const std::complex<float> step = osc_step;
  float* composite = rings.composite.data();
  std::complex<float>* chroma = rings.chroma.data();
  auto loop = [&]<bool kColour>() {
    // Counts left to the next multiple of kRenormalise.
    int64_t to_renormalise = kRenormalise - ((c % kRenormalise) + kRenormalise) % kRenormalise;
    for (size_t k = 0; k < n; ++k, ++c) {
      const float xk = x[k];
      const size_t at = SampleRings::index(c);
      // The colour band u = x conj(osc); it stays 0 without colour.
      const float ui = kColour ? xk * o.real() : 0.0f;
      const float uq = kColour ? -xk * o.imag() : 0.0f;
      const Lanes a = first.step(Lanes{xk, ui, uq, xk});
      const Lanes b = second.step(Lanes{a[0], a[1], a[2], 0.0f});
      composite[at] = notch_lp.step(b[0]);
      sync_pre[k] = a[3];
      if constexpr (kColour) {
        chroma[at] = {b[1], b[2]};
        // Put the oscillator back on its exact phase every 4096 counts, so
        // that single-precision rounding never carries the burst frame away.
        if (--to_renormalise == 0) {
          o = osc_at(c + 1);
          to_renormalise = kRenormalise;
        } else {
          // Plain arithmetic: the oscillator is always finite, so the
          // library product's checks for infinities are not needed.
          o = {o.real() * step.real() - o.imag() * step.imag(),
               o.real() * step.imag() + o.imag() * step.real()};
        }
      }
    }
  };
  if (isa == Isa::avx2 && has_avx2()) {
    notch::Filters f;
    for (int stage = 0; stage < 2; ++stage) {
      LaneBiquads const& q = stage == 0 ? first : second;
      for (int lane = 0; lane < 4; ++lane) {
        f.b0[stage][lane] = q.b0[lane], f.b1[stage][lane] = q.b1[lane], f.b2[stage][lane] = q.b2[lane];
        f.a1[stage][lane] = q.a1[lane], f.a2[stage][lane] = q.a2[lane];
        f.s1[stage][lane] = q.s1[lane], f.s2[stage][lane] = q.s2[lane];
      }
    }
    f.nb0 = notch_lp.b0, f.nb1 = notch_lp.b1, f.nb2 = notch_lp.b2, f.na1 = notch_lp.a1, f.na2 = notch_lp.a2;
    f.ns1 = notch_lp.s1, f.ns2 = notch_lp.s2;
    f.osc[0] = o.real(), f.osc[1] = o.imag();
    f.step[0] = step.real(), f.step[1] = step.imag();
    notch::Blocks const& maps = blocks();
    // In stretches that end where the oscillator is put back on its phase.
    for (size_t k = 0; k < n;) {
      const int64_t due = kRenormalise - ((c % kRenormalise) + kRenormalise) % kRenormalise;
      const size_t m = std::min<size_t>(n - k, size_t(due));
      notch::run_avx2(f, maps, x + k, m, c, colour, composite, reinterpret_cast<float*>(chroma), sync_pre + k);
      k += m;
      c += int64_t(m);
      if (colour && int64_t(m) == due) {
        o = osc_at(c);
        f.osc[0] = o.real(), f.osc[1] = o.imag();
      }
    }
    for (int stage = 0; stage < 2; ++stage) {
      LaneBiquads& q = stage == 0 ? first : second;
      for (int lane = 0; lane < 4; ++lane) q.s1[lane] = f.s1[stage][lane], q.s2[lane] = f.s2[stage][lane];
    }
    notch_lp.s1 = f.ns1, notch_lp.s2 = f.ns2;
    o = {f.osc[0], f.osc[1]};
  } else if (colour) {
    loop.template operator()<true>();
  } else {
    loop.template operator()<false>();
  }
  subcarrier_notch = notch_lp;
  osc = o;
  first.store(0, bright_lp[0]);
  first.store(1, colour_lp_i[0]);
  first.store(2, colour_lp_q[0]);
  first.store(3, sync_lp);
  second.store(0, bright_lp[1]);
  second.store(1, colour_lp_i[1]);
  second.store(2, colour_lp_q[1]);
  rings.written = written + int64_t(n);
}

Burst PictureFilters::burst(SampleRings const& rings, double t) const {
  Burst out;
  const double a_pos = std::floor(t + 6.0e-6 * rate);
  const double e_pos = std::floor(t + 7.8e-6 * rate);
  if (!(std::fabs(a_pos) < 4e18) || !(std::fabs(e_pos) < 4e18)) return out;
  const int64_t a = int64_t(a_pos), e = int64_t(e_pos);
  if (!(rings.now > e && rings.now - a < 8192) || e <= a || a < 0) return out;
  std::complex<double> sum = 0;
  for (int64_t i = a; i < e; ++i) {
    const std::complex<float> v = rings.chroma[SampleRings::index(i)];
    sum += std::complex<double>(v.real(), v.imag());
  }
  const double m = double(e - a);
  const std::complex<float> mean(float(sum.real() / m), float(sum.imag() / m));
  double noise = 0;
  for (int64_t i = a; i < e; ++i) noise += std::norm(rings.chroma[SampleRings::index(i)] - mean);
  out.phasor = mean;
  out.noise = float(noise / m);
  out.valid = true;
  return out;
}

}  // namespace zk
