#pragma once
// The synthetic air as the adapter hears it on its two antenna paths,
// rendered bank by bank for the simulated receiver and the recordings.
//
// Air time counts ticks of 1/80 us from the scene's start and advances only
// by the samples of every bank (delivered or dropped), by the fixed gap of a
// restart and by the runs a caller places at later times, never by
// wall-clock time, so the same scene, seed and sequence of windows always
// give the same bytes.
//
// A bank is made in two steps: its window (what the antennas hear at 0 dB,
// which does not depend on the gain) and the adapter's receive chain at each
// path's gain.  The emulated chip renders windows ahead of the moment it
// learns the gain; render_bank does both steps at one gain for both paths.
// The window side (place, render_window, skip_banks) and the receive-chain
// side (reset_model, apply_model) share only the scene, which neither
// changes, so one thread may render windows while another applies the
// chain to earlier ones.

#include "sim/air/adapter.h"
#include "sim/air/emitter.h"
#include "sim/air/pack.h"
#include "sim/air/scene.h"

#include <array>
#include <complex>
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class Cs16Reader;

inline constexpr int kBankSamples = 8192;
inline constexpr int kBankBytes = kBankSamples * 8;

// One bank of the air at the antenna connectors, before the adapter's gain
// and receive chain.  Filled by Air::render_window; its buffers are reused
// from bank to bank.
struct AirWindow {
  int64_t tick0 = 0;       // air time of the bank's first sample
  int rate_shift = 1;
  double centre_hz = 0;
  uint64_t counter = 0;    // the adapter's running sample count at the first word

  // What the receive chain needs besides the gain: each path's input in
  // counts at 0 dB, the sample times (the converter's noise is drawn from
  // them), and the adapter's own gain step in force at the bank's first and
  // last sample.
  std::vector<std::complex<double>> in[2];
  std::vector<int64_t> ticks;
  double step_first_db = 0;
  double step_last_db = 0;
  // A replayed recording is counts already: the chain passes them through.
  bool replayed = false;
  std::vector<int16_t> counts[2];
};

class Air {
 public:
  explicit Air(const Scene& scene);
  ~Air();
  Air(const Air&) = delete;
  Air& operator=(const Air&) = delete;

  // A new run: the DC-blocking filter starts afresh; air time advances by
  // the restart gap (30 ms + the scene's retune time), except before the
  // first run.
  void begin_run(double centre_hz, int rate_shift);
  // A new run placed at a given air time (no gap of its own): the caller
  // keeps the clock.  The filter starts afresh.
  void begin_run_at(int64_t tick, double centre_hz, int rate_shift);
  void set_gain_db(double gain_db);    // in force from the next bank
  void render_bank(uint8_t* out);      // next 8192 samples as 65,536 bytes of bank words
  void skip_banks(uint64_t n);         // banks the adapter dropped: air time passes, nothing rendered

  // The two halves of begin_run_at.  place: the next window starts at this
  // air time, tuning and rate.  reset_model: the receive chain starts from
  // rest.
  void place(int64_t tick, double centre_hz, int rate_shift);
  void reset_model();

  // The next bank's window; air time passes by one bank.
  void render_window(AirWindow& w);
  // The receive chain of each path at its own gain, in force for the whole
  // bank, continuing the chain's state from the bank before.  Uses the
  // window up (its inputs are changed in place).  Writes bank words, or
  // counts, I then Q per sample (either count pointer may be null).
  void apply_model(AirWindow& w, double gain_a_db, double gain_b_db, uint8_t* out);
  void apply_model_counts(AirWindow& w, double gain_a_db, double gain_b_db, int16_t* a_iq, int16_t* b_iq);

  // The same bank as counts, I then Q per sample, for each path (what
  // render_bank packs).  Either pointer may be null.
  void render_counts(int16_t* a_iq, int16_t* b_iq);

  int64_t now_ticks() const { return now_; }
  uint64_t clipped(int path) const { return adapter_[path & 1].clipped(); }
  double fs() const;
  int rate_shift() const { return shift_; }
  double centre_hz() const { return centre_hz_; }
  const Scene& scene() const { return scene_; }

 private:
  void ensure_mix(int64_t from_tick, int64_t until_tick);
  // Adds every emitter's air to out[0..n), which arrives cleared.
  void render_mix(int64_t from_tick, size_t n, std::complex<double>* out);
  std::complex<double> mix_at(int64_t tick) const {
    return mix_[size_t((tick - mix_from_) >> shift_)];
  }
  void apply_emitter_events(int64_t upto_tick);
  void replay_bank(int16_t* a_iq, int16_t* b_iq);
  // The converter's noise and the filter of one path at its gain; returns
  // the gain as a factor.
  double prepare_chain(AirWindow& w, int path, double gain_db);
  void chain_pair(AirWindow& w, double gain_a_db, double gain_b_db, int16_t* a_iq, int16_t* b_iq);

  Scene scene_;
  std::vector<std::unique_ptr<Emitter>> emitters_;
  std::vector<size_t> next_event_;  // per emitter, its first event not yet applied
  size_t next_air_event_ = 0;
  std::unique_ptr<Cs16Reader> replay_;
  int replay_shift_ = 0;

  bool started_ = false;
  int shift_ = 1;
  double centre_hz_ = 5.8e9;
  double gain_db_ = 0;
  double gain_step_db_ = 0;             // the adapter's own gain, from events
  std::array<double, 2> fade_db_{0, 0};
  int64_t now_ = 0;
  uint64_t word_counter_ = 0;           // the adapter's running sample counter

  // Air mix of all emitters at the window rate, covering [mix_from_, mix_until_).
  std::vector<std::complex<double>> mix_;
  int64_t mix_from_ = 0;
  int64_t mix_until_ = 0;

  std::array<AdapterModel, 2> adapter_;
  AirWindow window_;  // render_bank's own
  std::vector<int16_t> counts_[2];
  std::vector<double> step_db_, fade_a_db_, fade_b_db_;
};

}  // namespace sim
