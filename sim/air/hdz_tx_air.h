#pragma once
// The HDZero test transmitter as the adapter captures it: 40 MS/s samples
// of one or two antenna paths at a channel offset from the capture centre,
// with impairments, as complex counts, int16 (counts x 16), bank words and
// .cs16 recordings; and the transmitter as an emitter of the scene.
//
// Choices, and why:
// - The OFDM-rate stream goes through the air's resampler (exact clock, or
//   the clock offset below) and is mixed to channel_hz + carrier_hz in
//   double precision with the phase taken from the sample number.
// - Clock offset q (ppm): each symbol lasts 1056 x (1 + q 1e-6) receiver
//   samples at the OFDM rate, so symbol n starts n x 1056 x (1 + q 1e-6) x
//   40 / L samples after symbol 0 (symbol 0's prefix starts at sample 0 of
//   path A, before any timing jump).
// - Level: the RMS of the signal in 12-bit counts (Impairments::level).
// - SNR: signal power over the power of the noise that falls in the 889
//   used subcarriers; the white noise at 40 MS/s is therefore
//   40e6 / (889 x spacing) times stronger in all.
// - Order: multipath per path (whole-sample delays, complex gains) on the
//   resampled signal; path B's gain, phase, sign and fading; noise, each path
//   its own; the chip's DC blocker; the residual DC; clipping to
//   -2048..2047.  The float output stops there; int16 rounds to whole counts
//   and multiplies by 16; bank words pack whole counts with random bits
//   48-63.
// - Path B hears the air 6 samples before path A (as the receiver assumes).
// - Timing jumps: at output sample `at` of path A, `samples` > 0 inserts that
//   many samples without signal (noise only), < 0 removes samples; the
//   signal after the point is delayed or advanced by that much on both paths.
// - Lost banks and pauses: skip() lets air time pass without output.
// - Fading of path B: its level swings between 0 and -fade_db dB as a sine
//   of fade_hz.

#include "sim/air/hdz_tx.h"

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sim {
class Resampler;
}  // namespace sim

namespace sim::hdz_tx {

struct CaptureNative;

struct Tap {
  int delay = 0;  // samples at 40 MS/s, >= 0
  std::complex<double> gain = 1.0;
};

struct Jump {
  uint64_t at = 0;  // output sample of path A
  int64_t samples = 0;
};

struct Impairments {
  uint64_t seed = 1;
  double level = 400;      // signal RMS in 12-bit counts
  double snr_db = 1000;    // 1000 and above: no noise
  double carrier_hz = 0;
  double clock_ppm = 0;
  std::vector<Tap> multipath;  // empty: a single tap of 1
  double dc_tau_us = 0;        // the chip's DC blocker; 0: off
  std::complex<double> dc = 0;  // residual DC in counts, after the blocker
  bool two_antennas = false;
  double b_gain_db = 0;
  double b_phase_deg = 0;
  bool b_inverted = false;
  std::vector<Tap> b_multipath;
  double b_fade_db = 0;
  double b_fade_hz = 0;
  std::vector<Jump> jumps;  // in order of `at`
};

class Capture {
 public:
  static constexpr int kLead = 6;  // path B ahead of path A, samples

  Capture(const Config& tx, double channel_hz, const Impairments& impairments);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  // The next n samples of each path (b may be null) as complex counts.
  void render(size_t n, std::complex<float>* a, std::complex<float>* b);
  // The same as interleaved int16 I/Q, whole counts x 16.
  void render_int16(size_t n, int16_t* a_iq, int16_t* b_iq);
  // The next bank (8,192 samples) as 65,536 bytes of bank words.
  void render_bank(uint8_t* out);
  // Samples that pass unheard (lost banks, pauses).
  void skip(uint64_t n);
  // n samples of both paths into base.cs16 / base_b.cs16 and the side file.
  void write_cs16(const std::string& base, uint64_t n, double centre_hz = 5.8e9);

  // Output sample of path A where symbol n's prefix starts.
  double symbol_position(uint64_t n) const;
  uint64_t position() const { return out_; }
  Transmitter& transmitter() { return *tx_; }
  double spacing_hz() const { return tx_->rate_msps() * 1e6 / 1024.0; }

 private:
  void fill_native(int64_t n0, size_t count, std::complex<double>* out);
  void source(int64_t from, int64_t to);  // clean resampled signal for [from, to)
  // The path's taps summed over the source for outputs p0 .. p0 + n - 1.
  void path(int64_t p0, size_t n, const std::vector<Tap>& taps, std::complex<double>* out) const;
  // The chip's DC blocker, the residual DC and the rails, from the path
  // values (and noise) of a run to the float output.
  // ha, hb: the run's noise draws' hashes when the noise goes in here (see
  // noise_in_blocker), else null.
  void finish_run(size_t n, std::complex<double>* va, std::complex<double>* vb, const uint64_t* ha,
                  const uint64_t* hb, std::complex<float>* a, std::complex<float>* b);
  bool noise_in_blocker(bool two) const;

  std::unique_ptr<Transmitter> tx_;
  Impairments imp_;
  double channel_hz_;
  double df_hz_;
  std::unique_ptr<Resampler> resampler_;
  // The chip's DC blocker on each path, y[n] = x[n] - x[n-1] + pole y[n-1].
  double pole_ = 1;
  std::complex<double> x_prev_[2]{}, y_prev_[2]{};
  uint64_t noise_key_;
  double noise_sigma_ = 0;
  std::complex<double> b_gain_;
  int max_delay_ = 0;

  std::unique_ptr<CaptureNative> buffer_;  // the OFDM-rate samples

  // Resampled, mixed signal [src_from_, src_from_ + src_len_), at the start
  // of src_.
  std::vector<std::complex<double>> src_;
  size_t src_len_ = 0;
  int64_t src_from_ = 0;

  uint64_t out_ = 0;       // next output sample of path A
  int64_t shift_ = 0;      // source sample = output sample - shift_ (outside insertions)
  size_t next_jump_ = 0;
  uint64_t insert_left_ = 0;
  uint64_t bank_counter_ = 0;
  std::vector<std::complex<float>> a_, b_;
  std::vector<uint64_t> noise_a_, noise_b_;  // a run's noise draws' hashes
  std::vector<std::complex<double>> va_, vb_;            // a run's path values
  std::vector<int16_t> bank_a_, bank_b_;
};

// Registers the scene emitter type "hdz_tx": keys "mode" (a mode name),
// "seed", "ppm", "carrier_hz", "status_code", "status" (on/off),
// "centre_pilot", "kind_phase", "osd" ("none" or "grid": OSD rows sent over
// and over) besides "level_db", "mhz" and "on".
void register_hdz_tx();

}  // namespace sim::hdz_tx
