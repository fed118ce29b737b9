// "noise_band" (flat band-limited noise) and "tdd" (the same, gated by a
// time-division frame like a DJI link).
#include "sim/air/noise_band.h"

#include "sim/air/basic_emitter.h"
#include "sim/air/phasor.h"
#include "sim/air/rng.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

// The half-sample offset makes the window symmetric, and the value 512 places later is the cosine
// of the same angle, so the two squares add to exactly one at each overlap.
NoiseSynth::NoiseSynth(uint64_t key) : key_(key), fft_(kSize), window_(kSize) {
  for (int k = 0; k < kSize; ++k) window_[k] = std::sin(std::numbers::pi * (k + 0.5) / kSize);
  data_[0].resize(kSize);
  data_[1].resize(kSize);
}

// Picks the FFT bins that carry the band and their amplitudes. It returns at once while rate,
// offset and width are unchanged, which is what lets the blocks and the loop survive from one
// render to the next.
void NoiseSynth::shape(const RenderRequest& request, double df_hz, double width_hz) {
  if (request.rate_shift == shape_shift_ && df_hz == shape_df_ && width_hz == shape_width_) return;
  shape_shift_ = request.rate_shift;
  shape_df_ = df_hz;
  shape_width_ = width_hz;
  // Blocks and loop samples made from the old bins no longer apply. INT64_MIN marks an empty slot,
  // and zeroing made_ is enough to retire loop_ without clearing its samples.
  index_[0] = index_[1] = INT64_MIN;
  made_.assign(size_t(kLoopHops), 0);
  bins_.clear();
  const double fs = request.fs();
  const double bin_hz = fs / kSize;
  // Each bin carries the power of the band that falls on it; a band
  // narrower than a bin lands on the nearest one.
  const double bins_in_band = std::max(1.0, width_hz / bin_hz);
  // The squared amplitudes over the band sum to about one. At 40 MS/s a bin is 39,062.5 Hz, so a
  // 20 MHz band covers 512 bins of about 0.044 each. The divisor counts the full width, so the
  // part of a band beyond the window is lost, not squeezed into the bins that remain.
  const double per_bin = 1.0 / std::sqrt(bins_in_band);
  int nearest = -1;
  double nearest_gap = 1e300;
  for (int k = 0; k < kSize; ++k) {
    // The upper half of the bins holds the negative frequencies: bin 1023 is one bin below the
    // centre. Bin 512 sits at -fs/2, where band_gain is zero, so it is never used.
    const double f = (k < kSize / 2 ? k : k - kSize) * bin_hz;
    const double g = band_gain(f, fs);
    if (g == 0) continue;
    const double gap = std::fabs(f - df_hz);
    if (gap <= width_hz / 2) bins_.emplace_back(k, per_bin * g);
    if (gap < nearest_gap) {
      nearest_gap = gap;
      nearest = k;
    }
  }
  // A band that falls between two bins still gets one, if it touches that bin's half-width. With
  // 39,062.5 Hz bins, a 1 kHz band at 15 kHz misses bin 0 by its own edges, but 15,000 is below
  // 19,531 + 500, so bin 0 takes it all. A band farther off leaves bins_ empty and render() adds
  // nothing.
  if (bins_.empty() && nearest >= 0 && nearest_gap <= bin_hz / 2 + width_hz / 2) {
    const double f = (nearest < kSize / 2 ? nearest : nearest - kSize) * bin_hz;
    bins_.emplace_back(nearest, per_bin * band_gain(f, fs));
  }
}

const std::complex<double>* NoiseSynth::block(int64_t index) {
  for (int s = 0; s < 2; ++s) {
    if (index_[s] == index) return data_[s].data();
  }
  const int slot = index_[0] < index_[1] ? 0 : 1;
  std::vector<std::complex<double>>& x = data_[slot];
  // The slot still holds time samples from its last use, and only the bins in bins_ are written
  // below.
  std::fill(x.begin(), x.end(), std::complex<double>{});
  const float* table = gauss_table();
  // The second modulo keeps negative indexes in range: -1 becomes 2047. Block -1 therefore has the
  // draws of block 2047, which joins the end of the loop to its start.
  const int64_t looped = ((index % kLoopHops) + kLoopHops) % kLoopHops;
  // The rate is part of the key, but offset and width are not. Each bin's draw depends on its own
  // number, so it stays the same whichever other bins are in use.
  const uint64_t block_key = hash3(key_, uint64_t(shape_shift_), uint64_t(looped));
  for (const auto& [k, a] : bins_) x[k] = a * cgauss(table, hash2(block_key, uint64_t(k)));
  fft_.inverse(x.data());
  for (int k = 0; k < kSize; ++k) x[k] *= window_[k];
  index_[slot] = index;
  return x.data();
}

void NoiseSynth::render(const RenderRequest& request, double df_hz, double width_hz,
                        double amplitude, std::complex<double>* out) {
  shape(request, df_hz, width_hz);
  if (bins_.empty()) return;
  // Allocated on first audible use, since 2048 hops of 512 complex floats take 8 MiB for each
  // synthesiser.
  if (loop_.empty()) loop_.resize(size_t(kLoopHops * kHop));
  const int64_t m0 = request.tick0 >> request.rate_shift;  // window sample index
  size_t k = 0;
  while (k < request.n) {
    const int64_t m = m0 + int64_t(k);
    // Plain division would round towards zero and put samples before tick 0 in the wrong hop. For
    // m = -1 this gives (-1 - 511) / 512 = -1 and an offset of 511, the last sample of hop -1.
    const int64_t b = (m >= 0 ? m : m - (kHop - 1)) / kHop;  // floor division
    const int64_t off = m - b * kHop;                        // 0..kHop-1
    // A run stops at the end of its hop, so the copy below never crosses into a neighbour that may
    // not be made yet.
    const size_t run = std::min<size_t>(request.n - k, size_t(kHop - off));
    const size_t hop = size_t(((b % kLoopHops) + kLoopHops) % kLoopHops);
    std::complex<float>* cached = loop_.data() + hop * kHop;
    if (!made_[hop]) {
      const std::complex<double>* later = block(b);
      const std::complex<double>* earlier = block(b - 1);
      for (int j = 0; j < kHop; ++j) cached[j] = std::complex<float>(later[j] + earlier[j + kHop]);
      made_[hop] = 1;
    }
    for (size_t j = 0; j < run; ++j) {
      out[k + j] += amplitude * std::complex<double>(cached[size_t(off) + j]);
    }
    k += run;
  }
}

namespace {

class NoiseBand final : public BasicEmitter {
 public:
  NoiseBand(const nlohmann::json& object, uint64_t seed) : synth_(stream_key(seed, "noise_band")) {
    Params params(object);
    take_common(params);
    width_hz_ = above_zero("width_mhz", params.number("width_mhz")) * 1e6;
    // Must follow every read, because any key not yet taken counts as unknown.
    params.finish();
  }
  double half_width_hz() const override { return width_hz_ / 2; }
  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    synth_.render(request, hz_ - request.centre_hz, width_hz_, amplitude(), out);
  }

 private:
  NoiseSynth synth_;
  double width_hz_ = 0;
};

// Renders the noise into a buffer of its own first, then adds it to the output with a gain of one
// in the on part of the frame and off_gain_ in the rest. The noise itself runs on through the
// gaps.
class Tdd final : public BasicEmitter {
 public:
  Tdd(const nlohmann::json& object, uint64_t seed) : synth_(stream_key(seed, "tdd")) {
    Params params(object);
    take_common(params);
    width_hz_ = above_zero("width_mhz", params.number("width_mhz", 20)) * 1e6;
    // A millisecond is 80,000 ticks, so the default frame is 200,000 ticks, of which a share of
    // 0.6 keeps the first 120,000 on.
    frame_ticks_ = above_zero("frame_ms", params.number("frame_ms", 2.5)) * 80'000.0;
    on_share_ = within("on_share", params.number("on_share", 0.6), 0, 1);
    // Decibels of power turned into an amplitude factor: 20 dB gives 0.1. The off part is quieter,
    // not silent.
    off_gain_ = std::pow(10.0, -params.number("contrast_db", 20) / 20.0);
    // The phase is the tick at which an on part begins. Without one it is drawn from the seed, so
    // emitters with different seeds need not switch together.
    if (params.has("phase_ms")) {
      phase_ticks_ = params.number("phase_ms") * 80'000.0;
    } else {
      phase_ticks_ = unit(stream_key(seed, "tdd phase")) * frame_ticks_;
    }
    params.finish();
  }
  double half_width_hz() const override { return width_hz_ / 2; }
  void render(const RenderRequest& request, std::complex<double>* out) override {
    if (outside(request)) return;
    // The synthesiser adds to what it finds, so the buffer has to start from zero on each call.
    buffer_.assign(request.n, {});
    synth_.render(request, hz_ - request.centre_hz, width_hz_, amplitude(), buffer_.data());
    // Whole runs of on or off samples between the frame's edges; each
    // sample's state is the one its own time gives, whatever the runs.
    const int64_t step = int64_t{1} << request.rate_shift;
    const double on_ticks = on_share_ * frame_ticks_;
    auto time_of = [&](size_t k) { return double(request.tick0 + int64_t(k) * step) - phase_ticks_; };
    auto is_on = [&](double t) { return t - std::floor(t / frame_ticks_) * frame_ticks_ < on_ticks; };
    size_t k = 0;
    while (k < request.n) {
      const double t = time_of(k);
      const double frame_start = std::floor(t / frame_ticks_) * frame_ticks_;
      const bool on = is_on(t);
      const double edge = frame_start + (on ? on_ticks : frame_ticks_);  // next change, ticks
      // Counts the samples from t that lie before the edge: with a step of 2 and the edge 5 ticks
      // away, 3 samples (0, 2, 4). At least one is taken so the loop advances even if rounding
      // puts the edge at t. The loop below then drops trailing samples whose own state differs.
      size_t run = size_t(std::max(1.0, std::ceil((edge - t) / double(step))));
      run = std::min(run, request.n - k);
      while (run > 1 && is_on(time_of(k + run - 1)) != on) --run;
      const double g = on ? 1.0 : off_gain_;
      for (size_t j = k; j < k + run; ++j) out[j] += buffer_[j] * g;
      k += run;
    }
  }

 private:
  NoiseSynth synth_;
  std::vector<std::complex<double>> buffer_;
  double width_hz_ = 0;
  double frame_ticks_ = 0;
  double on_share_ = 0;
  double off_gain_ = 0;
  double phase_ticks_ = 0;
};

}  // namespace

void register_noise_band() {
  register_emitter("noise_band", [](const nlohmann::json& p, uint64_t seed) {
    return std::make_unique<NoiseBand>(p, seed);
  });
}

void register_tdd() {
  register_emitter("tdd", [](const nlohmann::json& p, uint64_t seed) {
    return std::make_unique<Tdd>(p, seed);
  });
}

}  // namespace sim
