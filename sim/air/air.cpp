/*
 * Turns a scene into banks of 8192 samples for two paths, in two stages. The window stage applies
 * due events, extends one shared mix of all emitters, forms each path's input from it with fades
 * and noise, and moves the clock on; the chain stage adds the converter's noise and runs both
 * adapter models. A run must be placed before the first window. Windows go forward in time because
 * the event cursors never step back, and the chain must take them in the same order because its
 * filters carry state from bank to bank. A replayed recording skips the mix, the noise and the
 * filters.
 */
#include "sim/air/air.h"

#include "sim/air/cs16.h"
#include "sim/air/rng.h"
#include "sim/air/simd.h"

#include <algorithm>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif
#include <cmath>
#include <numbers>
#include <stdexcept>

namespace sim {

namespace {

constexpr int64_t kTicksPerMs = 80'000;
// The mix is rendered this many samples wider at both ends of a bank; a scene lead beyond it would
// index outside mix_.
constexpr int kLeadRoom = 12;  // path B may hear up to 12 samples either way

// Amplitude, not power: 20 dB is a factor of 10 and -6 dB about 0.5.
double db_to_gain(double db) { return std::pow(10.0, db / 20.0); }

// Noise draws keyed by the window's sample index m (air time over the
// sample period): one splitmix step serves two samples, 32 bits each.
inline uint64_t noise_pair(uint64_t key, int64_t m) {
  // Samples 6 and 7 both use step 3; the even one owns the low 32 bits and the odd one the high
  // 32. The product wraps modulo 2^64, which unsigned arithmetic defines.
  return mix64(key + uint64_t(m >> 1) * 0x9E3779B97F4A7C15ull);
}
// For an even m the partner's bits stay in the upper half, so a user may look at the low 32 bits
// alone.
inline uint64_t noise_hash(uint64_t key, int64_t m) { return noise_pair(key, m) >> (32 * (m & 1)); }

#if defined(__x86_64__) && defined(__GNUC__)
#define SIM_AIR_INPUT_AVX2 1

// noisy_pairs_avx2 is compiled for AVX2 whatever the build's own flags, so this run-time test has
// to stand before a call to it.
bool has_avx2() { return air_avx2(); }

// The plain bank's input with noise, two samples a register (count even,
// m0 even): each value takes the operations of the scalar loop in its
// order, so the doubles are the same.
__attribute__((target("avx2"))) void noisy_pairs_avx2(const std::complex<double>* air, std::complex<double> g,
                                                      double input_noise, const float* gauss, uint64_t key,
                                                      int64_t m0, int count, std::complex<double>* in) {
  // The square root of 1/2 shares the noise power between the real and the imaginary part.
  constexpr double kHalf = 0.70710678118654752;  // as cgauss
  const __m256d gr = _mm256_set1_pd(g.real()), gi = _mm256_set1_pd(g.imag());
  const __m256d level = _mm256_set1_pd(input_noise), half = _mm256_set1_pd(kHalf);
  for (int i = 0; i < count; i += 2) {
    // With m0 and i even, one word covers both samples of the register; an odd start would pair
    // halves of different words.
    const uint64_t h = noise_pair(key, m0 + i);
    const uint64_t h1 = h >> 32;
    // _mm_set_ps takes the highest lane first, so from the lowest lane up this is sample i's real
    // and imaginary part, then those of sample i + 1.
    const __m128 f = _mm_set_ps(gauss[(h1 >> 16) & 0xFFFF], gauss[h1 & 0xFFFF], gauss[(h >> 16) & 0xFFFF],
                                gauss[h & 0xFFFF]);
    // Scale by half first and by level second, as the scalar expression does; another grouping
    // could round differently.
    const __m256d z = _mm256_mul_pd(level, _mm256_mul_pd(half, _mm256_cvtps_pd(f)));
    const __m256d a = _mm256_loadu_pd(reinterpret_cast<const double*>(air + i));
    // (ar gr - ai gi, ai gr + ar gi): the complex product's terms.
    const __m256d swapped = _mm256_permute_pd(a, 0b0101);
    // addsub subtracts in the even lanes and adds in the odd ones: a = 1+2i and g = 3+4i give 3-8
    // = -5 and 6+4 = 10.
    const __m256d product = _mm256_addsub_pd(_mm256_mul_pd(a, gr), _mm256_mul_pd(swapped, gi));
    _mm256_storeu_pd(reinterpret_cast<double*>(in + i), _mm256_add_pd(product, z));
  }
}
#endif

}  // namespace

// Emitters, their event cursors and the optional replay are set up once here; place and
// reset_model leave them alone. An emitter's index goes into its stream key, so reordering the
// scene's list changes the keys.
Air::Air(const Scene& scene) : scene_(scene) {
  register_builtin_emitters();
  for (size_t k = 0; k < scene_.emitters.size(); ++k) {
    const EmitterSpec& spec = scene_.emitters[k];
    emitters_.push_back(make_emitter(spec.type, spec.params, stream_key(scene_.seed, "emitter", k)));
  }
  // One cursor per emitter, in the same order as scene_.emitters. A cursor stops at the first
  // event still ahead, so each list must be sorted by tick.
  next_event_.assign(emitters_.size(), 0);
  if (!scene_.replay.empty()) {
    replay_ = std::make_unique<Cs16Reader>(scene_.replay);
    const double rate = replay_->side().sample_rate;
    // -1 stands for no match. The comparison can be exact because halving is exact in a double: 20
    // MS/s finds s = 2, while 25 MS/s finds nothing and throws.
    replay_shift_ = -1;
    for (int s = 0; s <= 5; ++s) {
      if (rate == kTicksPerSecond / double(1 << s)) replay_shift_ = s;
    }
    if (replay_shift_ < 0) {
      throw std::invalid_argument("replay " + scene_.replay +
                                  ": the sample rate must be 80 MS/s divided by 1, 2, 4, 8, 16 or 32");
    }
  }
  for (int p = 0; p < 2; ++p) {
    adapter_[p].set_offset(scene_.adapter.dc_offset[p][0], scene_.adapter.dc_offset[p][1]);
    adapter_[p].set_clip_after_filter(scene_.adapter.clip_after_filter);
  }
}

// Defined here, where Cs16Reader is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
Air::~Air() = default;

// Shift 1 gives 40 MS/s, shift 5 gives 2.5 MS/s.
double Air::fs() const { return kTicksPerSecond / double(int64_t{1} << shift_); }

void Air::begin_run(double centre_hz, int rate_shift) {
  // With a retune time of 10 ms the gap is 40 x 80,000 = 3,200,000 ticks.
  const int64_t gap = started_ ? std::llround((30.0 + scene_.retune_ms) * double(kTicksPerMs)) : 0;
  begin_run_at(now_ + gap, centre_hz, rate_shift);
}

void Air::begin_run_at(int64_t tick, double centre_hz, int rate_shift) {
  // place comes first because it may throw; the filters then still hold their state.
  place(tick, centre_hz, rate_shift);
  reset_model();
}

// Both arguments are checked before a member changes, so a refused call leaves the clock and
// tuning as they were. Event cursors are not rewound: at an earlier tick, events already applied
// stay in force.
void Air::place(int64_t tick, double centre_hz, int rate_shift) {
  if (rate_shift < 0 || rate_shift > 5) throw std::invalid_argument("rate shift must be 0..5");
  if (!std::isfinite(centre_hz) || centre_hz <= 0) throw std::invalid_argument("centre must be above 0 Hz");
  started_ = true;
  now_ = tick;
  shift_ = rate_shift;
  centre_hz_ = centre_hz;
  // The kept mix belongs to the old centre and sample spacing, so none of it can serve the new
  // run.
  mix_.clear();
  mix_from_ = mix_until_ = 0;
}

// Gain steps and fades belong to the window side and carry on across runs.
void Air::reset_model() {
  for (AdapterModel& a : adapter_) a.reset();
}

void Air::set_gain_db(double gain_db) { gain_db_ = gain_db; }

// Clock and word counter move together, so the gap shows in the counter: at shift 1 one bank is
// 16,384 ticks and 8192 counts. Events passed over are applied at the start of the next rendered
// window.
void Air::skip_banks(uint64_t n) {
  now_ += int64_t(n) * kBankSamples * (int64_t{1} << shift_);
  word_counter_ += n * kBankSamples;
}

void Air::apply_emitter_events(int64_t upto_tick) {
  for (size_t e = 0; e < emitters_.size(); ++e) {
    const std::vector<EmitterEvent>& events = scene_.emitters[e].events;
    // An event at exactly upto_tick is already in force for that sample. Events are applied in
    // list order, so of two for one key the later entry wins.
    while (next_event_[e] < events.size() && events[next_event_[e]].tick <= upto_tick) {
      const EmitterEvent& ev = events[next_event_[e]++];
      emitters_[e]->set(ev.key, ev.value);
    }
  }
}

void Air::render_mix(int64_t from_tick, size_t n, std::complex<double>* out) {
  const int64_t step = int64_t{1} << shift_;
  const int64_t end = from_tick + int64_t(n) * step;
  // Counts the samples finished. From tick -24 at a step of 2, the first 12 stay at zero and
  // rendering starts at tick 0.
  size_t k = 0;
  // Nothing is on the air before the scene starts (path B's lead reaches
  // back before the first sample); emitters never see a negative time.
  if (from_tick < 0) k = std::min(n, size_t((-from_tick + step - 1) / step));
  while (k < n) {
    const int64_t t = from_tick + int64_t(k) * step;
    // Must come before the search below: with the events due at t consumed, the next one lies
    // after t, so each run has at least one sample and the loop ends.
    apply_emitter_events(t);
    // Up to the next event, so that a change lands on its own sample.
    int64_t next = end;
    for (size_t e = 0; e < emitters_.size(); ++e) {
      const std::vector<EmitterEvent>& events = scene_.emitters[e].events;
      if (next_event_[e] < events.size()) next = std::min(next, events[next_event_[e]].tick);
    }
    // Rounded up: an event 5 ticks ahead at a step of 2 leaves 3 samples (t, t+2, t+4) before it,
    // and t+6 is the first to hear it.
    const size_t run = std::min(n - k, size_t((next - t + step - 1) / step));
    RenderRequest request;
    request.tick0 = t;
    request.rate_shift = shift_;
    request.centre_hz = centre_hz_;
    request.n = run;
    for (const auto& emitter : emitters_) emitter->render(request, out + k);
    k += run;
  }
}

// Slides the mix forward: drops what is past, keeps the overlap and renders only the new tail. Two
// neighbouring banks without events share 24 samples, the margins on both sides, and those must be
// kept because the emitters' events cannot be taken back to render them again.
void Air::ensure_mix(int64_t from_tick, int64_t until_tick) {
  const int64_t step = int64_t{1} << shift_;
  if (mix_.empty() || from_tick >= mix_until_ || from_tick < mix_from_) {
    // Nothing to keep: the air since the last bank was not heard.
    mix_.clear();
    mix_from_ = mix_until_ = from_tick;
  } else if (from_tick > mix_from_) {
    mix_.erase(mix_.begin(), mix_.begin() + (from_tick - mix_from_) / step);
    // Moves by the whole samples just erased, not to from_tick itself, so index and time stay
    // matched.
    mix_from_ += (from_tick - mix_from_) / step * step;
  }
  if (until_tick <= mix_until_) return;
  // Rounded up, so mix_until_ may pass until_tick by less than one sample.
  const size_t more = size_t((until_tick - mix_until_ + step - 1) / step);
  const size_t old = mix_.size();
  mix_.resize(old + more);  // cleared: the emitters add to it
  render_mix(mix_until_, more, mix_.data() + old);
  mix_until_ += int64_t(more) * step;
}

void Air::replay_bank(int16_t* a_iq, int16_t* b_iq) {
  // Ticks to recording samples: tick 16,384 at replay shift 1 is sample 8192. Times before zero
  // use the start of the recording.
  const uint64_t at = uint64_t(std::max<int64_t>(0, now_)) >> replay_shift_;
  // Cleared first, so a bank past the recording's end is silence.
  std::fill(a_iq, a_iq + 2 * kBankSamples, int16_t{0});
  std::fill(b_iq, b_iq + 2 * kBankSamples, int16_t{0});
  if (at < replay_->samples()) {
    // Consecutive banks read straight on; a seek is needed only after a jump in time.
    if (replay_->position() != at) replay_->seek(at);
    replay_->read(a_iq, b_iq, kBankSamples);
  }
  now_ += int64_t(kBankSamples) << shift_;
}

// The bank's time, rate and counter are copied into w because the chain may run later, when the
// members describe another bank. Then come the sample times with their events, the mix that covers
// them, and each path's input.
void Air::render_window(AirWindow& w) {
  if (!started_) throw std::logic_error("Air::render_bank before begin_run");
  w.tick0 = now_;
  w.rate_shift = shift_;
  w.centre_hz = centre_hz_;
  w.counter = word_counter_;
  word_counter_ += kBankSamples;
  if (replay_) {
    w.replayed = true;
    for (auto& c : w.counts) c.resize(2 * kBankSamples);
    replay_bank(w.counts[0].data(), w.counts[1].data());
    return;
  }
  w.replayed = false;
  const int64_t step = int64_t{1} << shift_;

  // Sample times of this bank, with the air-wide events in force at each.
  std::vector<int64_t>& ticks = w.ticks;
  ticks.resize(kBankSamples);
  // t is the adapter's sample clock. It becomes now_ at the end, so a dropped or repeated sample
  // shifts later banks too.
  int64_t t = now_;
  // No air-wide event inside the bank (the common case): even times, one
  // gain and fade throughout, and no per-sample record of them.
  const bool quiet = next_air_event_ == scene_.events.size() ||
                     scene_.events[next_air_event_].tick > now_ + int64_t(kBankSamples - 1) * step;
  if (quiet) {
    for (int i = 0; i < kBankSamples; ++i) ticks[i] = now_ + int64_t(i) * step;
    t = now_ + int64_t(kBankSamples) * step;
  } else {
    step_db_.resize(kBankSamples);
    fade_a_db_.resize(kBankSamples);
    fade_b_db_.resize(kBankSamples);
    for (int i = 0; i < kBankSamples; ++i) {
      while (next_air_event_ < scene_.events.size() && scene_.events[next_air_event_].tick <= t) {
        const AirEvent& ev = scene_.events[next_air_event_++];
        switch (ev.kind) {
          // At a step of 2, a drop due at 104 gives the times 100, 102, 106; a repeat there gives
          // 100, 102, 102, 104.
          case AirEvent::Kind::drop_sample: t += step; break;
          case AirEvent::Kind::repeat_sample: t -= step; break;
          // Gain steps add up, while a fade replaces its path's earlier value.
          case AirEvent::Kind::gain_step: gain_step_db_ += ev.db; break;
          case AirEvent::Kind::fade: fade_db_[ev.path] = ev.db; break;
        }
      }
      ticks[i] = t;
      step_db_[i] = gain_step_db_;
      fade_a_db_[i] = fade_db_[0];
      fade_b_db_[i] = fade_db_[1];
      t += step;
    }
  }
  // Repeats can take the clock back, even below the bank's first time, so the first and last
  // entries need not be the extremes.
  const int64_t first = quiet ? ticks.front() : *std::min_element(ticks.begin(), ticks.end());
  const int64_t last = quiet ? ticks.back() : *std::max_element(ticks.begin(), ticks.end());
  // The extra step is there because the end of the range is exclusive.
  ensure_mix(first - kLeadRoom * step, last + (kLeadRoom + 1) * step);
  w.step_first_db = quiet ? gain_step_db_ : step_db_[0];
  w.step_last_db = gain_step_db_;

  // Levels of -1000 dB and below mean no noise at all; -40 dB gives 2048 x 0.01 = 20.48 counts.
  const double input_noise = scene_.noise_db > -1000 ? 2048.0 * db_to_gain(scene_.noise_db) : 0.0;
  const float* gauss = gauss_table();
  const std::complex<double> b_turn =
      std::polar(db_to_gain(scene_.paths.b_gain_db), scene_.paths.b_phase_deg * std::numbers::pi / 180);
  // A positive lead makes path B read the mix later than path A at the same sample.
  const int64_t lead = int64_t(scene_.paths.b_lead) * step;

  // Without events inside the bank the samples lie evenly from now_, and
  // each path has one gain: the common case, kept lean.
  const bool plain = quiet || (ticks.front() == now_ && ticks.back() == now_ + int64_t(kBankSamples - 1) * step &&
                               step_db_.front() == step_db_.back() && fade_a_db_.front() == fade_a_db_.back() &&
                               fade_b_db_.front() == fade_b_db_.back());
  for (int p = 0; p < 2; ++p) {
    std::vector<std::complex<double>>& in = w.in[p];
    in.resize(kBankSamples);
    const bool on = scene_.paths.on[p];
    const std::vector<double>& fade = p == 0 ? fade_a_db_ : fade_b_db_;
    // With shared noise both paths use key 0 and so hear identical noise; otherwise each has its
    // own stream.
    const uint64_t noise_key = stream_key(scene_.seed, "input noise", scene_.noise_shared ? 0 : p);
    const std::complex<double> turn = p == 0 ? std::complex<double>(1.0) : b_turn;
    const int64_t offset = p == 0 ? 0 : lead;
    if (plain) {
      // A path that is off gets gain 0 but still receives noise. The adapter's gain step is left
      // out here because prepare_chain puts it into the base gain.
      const std::complex<double> g = on ? turn * db_to_gain(quiet ? fade_db_[p] : fade[0]) : 0.0;
      // The mix starts 12 samples before a quiet bank, so a lead of 3 begins at index 15.
      const std::complex<double>* air = &mix_[size_t((now_ + offset - mix_from_) >> shift_)];
      if (input_noise != 0) {
        const int64_t m0 = now_ >> shift_;
        int i = 0;
        // An odd start, as after a dropped sample, is taken singly so that the pairs below begin
        // on an even index.
        if (m0 & 1) {
          in[0] = air[0] * g + input_noise * cgauss(gauss, noise_hash(noise_key, m0));
          i = 1;
        }
#if defined(SIM_AIR_INPUT_AVX2)
        if (has_avx2()) {
          // Rounded down to even: after an odd start 8191 samples remain, 8190 go in pairs and the
          // last is left to the final loop.
          const int pairs = (kBankSamples - i) / 2 * 2;
          noisy_pairs_avx2(air + i, g, input_noise, gauss, noise_key, m0 + i, pairs, in.data() + i);
          i += pairs;
        }
#endif
        for (; i + 1 < kBankSamples; i += 2) {
          const uint64_t h = noise_pair(noise_key, m0 + i);
          in[i] = air[i] * g + input_noise * cgauss(gauss, h);
          in[i + 1] = air[i + 1] * g + input_noise * cgauss(gauss, h >> 32);
        }
        for (; i < kBankSamples; ++i) {
          in[i] = air[i] * g + input_noise * cgauss(gauss, noise_hash(noise_key, m0 + i));
        }
      } else {
        for (int i = 0; i < kBankSamples; ++i) in[i] = air[i] * g;
      }
    } else {
      // Starting values match 0 dB and factor 1, so the power function runs only when a level
      // changes.
      double fade_now = 0, fade_gain = 1;
      double step_now = step_db_[0], step_gain = 1;
      for (int i = 0; i < kBankSamples; ++i) {
        std::complex<double> x{};
        if (on) {
          if (fade[i] != fade_now) {
            fade_now = fade[i];
            fade_gain = db_to_gain(fade_now);
          }
          x = turn * mix_at(ticks[i] + offset) * fade_gain;
        }
        // Keyed by air time, so a repeated sample repeats its noise as well.
        if (input_noise != 0) x += input_noise * cgauss(gauss, noise_hash(noise_key, ticks[i] >> shift_));
        if (step_db_[i] != step_now) {
          step_now = step_db_[i];
          // Relative to the bank's first sample, whose step is already in the base gain; using the
          // full step would count it twice.
          step_gain = db_to_gain(step_now - step_db_[0]);
        }
        in[i] = x * step_gain;  // the adapter's own gain step acts on all it hears
      }
    }
  }
  now_ = t;
}

// Call it once per window, since it adds noise to w.in in place. The filter's time constant comes
// from the table entry nearest the gain at the bank's end; on a tie the earlier entry wins, and an
// empty table leaves the scene's plain value.
double Air::prepare_chain(AirWindow& w, int p, double gain) {
  const double gain_db = gain + w.step_last_db;
  double tau_us = scene_.adapter.tau_us;
  double nearest = 1e300;
  for (const auto& [g, tau] : scene_.adapter.tau_by_gain) {
    if (std::fabs(g - gain_db) < nearest) {
      nearest = std::fabs(g - gain_db);
      tau_us = tau;
    }
  }
  const double base_gain = db_to_gain(gain + w.step_first_db);
  std::vector<std::complex<double>>& in = w.in[p];
  if (scene_.adc_noise_db > -1000) {
    // The converter's noise comes after the gain: referred to the input it
    // shrinks as the gain grows.
    const double adc_noise = 2048.0 * db_to_gain(scene_.adc_noise_db) / base_gain;
    const float* gauss = gauss_table();
    const uint64_t adc_key = stream_key(scene_.seed, "adc noise", scene_.noise_shared ? 0 : p);
    for (int i = 0; i < kBankSamples; ++i) {
      in[i] += adc_noise * cgauss(gauss, noise_hash(adc_key, w.ticks[i] >> w.rate_shift));
    }
  }
  // Uses the window's own rate, since shift_ may already belong to a later run.
  adapter_[p].set_filter(tau_us * 1e-6, kTicksPerSecond / double(int64_t{1} << w.rate_shift));
  return base_gain;
}

void Air::chain_pair(AirWindow& w, double gain_a_db, double gain_b_db, int16_t* a_iq, int16_t* b_iq) {
  // Recorded counts bypass gain and filter, and the filter state does not move.
  if (w.replayed) {
    std::copy(w.counts[0].begin(), w.counts[0].end(), a_iq);
    std::copy(w.counts[1].begin(), w.counts[1].end(), b_iq);
    return;
  }
  const double gain_a = prepare_chain(w, 0, gain_a_db);
  const double gain_b = prepare_chain(w, 1, gain_b_db);
  AdapterModel::process_pair(adapter_[0], adapter_[1], w.in[0].data(), w.in[1].data(), kBankSamples, gain_a,
                             gain_b, a_iq, b_iq);
}

void Air::apply_model_counts(AirWindow& w, double gain_a_db, double gain_b_db, int16_t* a_iq, int16_t* b_iq) {
  for (auto& c : counts_) c.resize(2 * kBankSamples);
  // A path without a destination writes to scratch, so its filter still runs and the next bank
  // continues from the right state.
  chain_pair(w, gain_a_db, gain_b_db, a_iq ? a_iq : counts_[0].data(), b_iq ? b_iq : counts_[1].data());
}

void Air::apply_model(AirWindow& w, double gain_a_db, double gain_b_db, uint8_t* out) {
  for (auto& c : counts_) c.resize(2 * kBankSamples);
  chain_pair(w, gain_a_db, gain_b_db, counts_[0].data(), counts_[1].data());
  // The counter is the one stored with the window; word_counter_ has already moved past it.
  pack_bank(counts_[0].data(), counts_[1].data(), out, scene_.top_bits, w.counter, scene_.seed);
}

void Air::render_counts(int16_t* a_iq, int16_t* b_iq) {
  render_window(window_);
  apply_model_counts(window_, gain_db_, gain_db_, a_iq, b_iq);
}

void Air::render_bank(uint8_t* out) {
  render_window(window_);
  apply_model(window_, gain_db_, gain_db_, out);
}

}  // namespace sim
