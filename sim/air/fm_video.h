#pragma once
// "fm_video": an analog FPV transmitter, composite video frequency-modulated
// onto a carrier.
//
// Scene keys, besides "level_db", "on" and "mhz" (the frequency at blanking
// level):
//   "standard"       "NTSC" or "PAL" (required)
//   "content"        "bars75", "bars100", "ramp", "flat", "diagonal", "split",
//                    "test_card" (required; see composite.h)
//   "rgb"            [R, G, B] 0..1 for "flat" (default 75 % grey)
//   "overlays"       a list of "field_marker" and "counter" (default none)
//   "deviation_mhz"  sync tip to peak white (default 8)
//   "polarity"       +1: white at the higher frequency, -1 inverted (default +1)
//   "interlaced"     default true; false gives 262- or 312-line fields
//   "colour"         default true; false: no burst and no chroma
//   "setup"          NTSC black at 7.5 IRE (default false)
//   "subcarrier_deg", "subcarrier_offset_hz", "chroma_deg",
//   "multiburst_mhz", "multiburst_line", "multiburst_lines",
//   "active_us" [start, end], "mark_lines" [frame lines]
//                    the test variations of composite.h
// Events: "level_db", "mhz", "on", "deviation_mhz", "polarity", "content",
// "standard".
//
// Instantaneous frequency = mhz + polarity x deviation x v / (1 - v_sync).
// A window that holds the whole signal (mhz +- half_width_hz()) gets it
// rendered at its own rate; one that cuts it gets it through the air's
// resampler from a rate that holds it, so nothing folds back.
// The FM phase is the closed-form integral of the composite from the
// stream's start, kept modulo one cycle line by line, so a sample depends
// only on its air time: rendering other windows in between, or skipping
// time, changes nothing.  An event takes effect at the first sample
// rendered after it, with the phase carried on unbroken from there.

#include "sim/air/basic_emitter.h"
#include "sim/air/composite.h"
#include "sim/air/resampler.h"

#include <array>
#include <memory>

namespace sim {

class FmVideo : public BasicEmitter {
 public:
  explicit FmVideo(const nlohmann::json& params);

  void render(const RenderRequest& request, std::complex<double>* out) override;
  double half_width_hz() const override;

  const CompositeOptions& composite_options() const { return options_; }
  double deviation_hz() const { return deviation_hz_; }
  int polarity() const { return polarity_; }
  // Hz of carrier deviation per unit of v.
  double hz_per_unit() const;

 protected:
  void set_own(const std::string& key, const nlohmann::json& value) override;

 private:
  // Adds amp x the signal mixed to the request's centre, at its rate.
  void add_samples(const RenderRequest& request, double amp, std::complex<double>* out);
  // Moves the phase bookkeeping to line n: cycles at the line's u_begin.
  void seek(int64_t n);
  void start_epoch(int64_t tick);
  double cycles_at(int64_t tick);

  CompositeOptions options_;
  double deviation_hz_ = 8e6;
  int polarity_ = 1;

  std::unique_ptr<Composite> composite_;
  double k_ = 0;           // hz_per_unit() of the running epoch
  int64_t line_n_ = 0;     // phase bookkeeping: line and
  double line_cycles_ = 0; // the FM phase at its u_begin, cycles mod 1
  std::unique_ptr<Resampler> resampler_;  // for windows that cut the signal
  int resampler_shift_ = -1;              // its native rate, 80 MS/s >> shift
  bool pending_ = false;   // an event changed the signal; a new epoch at the next render

  // sin and cos of the subcarrier's turn over 0..63 samples of the window.
  std::array<double, 64> turn_sin_{};
  std::array<double, 64> turn_cos_{};
  double turn_fsc_ = -1;
  int turn_shift_ = -1;
};

// The factory registered as "fm_video".
std::unique_ptr<Emitter> make_fm_video(const nlohmann::json& params, uint64_t seed);

}  // namespace sim
