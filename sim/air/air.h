#pragma once
// The synthetic air as the adapter hears it on its two antenna paths,
// rendered bank by bank for the simulated receiver and the recordings.
//
// Air time counts ticks of 1/80 us from the scene's start and advances only
// by the samples of every bank (delivered or dropped) and by the fixed gap of
// a restart, never by wall-clock time, so the same scene, seed and sequence
// of windows always give the same bytes.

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
  void set_gain_db(double gain_db);    // in force from the next bank
  void render_bank(uint8_t* out);      // next 8192 samples as 65,536 bytes of bank words
  void skip_banks(uint64_t n);         // banks the adapter dropped: air time passes, nothing rendered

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
  void render_mix(int64_t from_tick, size_t n, std::complex<double>* out);
  std::complex<double> mix_at(int64_t tick) const {
    return mix_[size_t((tick - mix_from_) >> shift_)];
  }
  void apply_emitter_events(int64_t upto_tick);
  void replay_bank(int16_t* a_iq, int16_t* b_iq);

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
  std::vector<std::complex<double>> path_in_[2];
  std::vector<int16_t> counts_[2];
  std::vector<int64_t> ticks_;
  std::vector<double> step_db_, fade_a_db_, fade_b_db_;
};

}  // namespace sim
