#pragma once
// Undoes the adapter's DC-blocking filter on one antenna path.
//
// The adapter's receive path holds a first-order high-pass with a time
// constant of a few microseconds; near the tuned centre it cuts into an FM
// carrier whenever the carrier's frequency passes 0 Hz. Its inverse adds back
// the running sum of the samples times 1 / (tau x rate). That inverse would
// integrate every offset without bound, so the restorer also tracks the path's
// own DC, the size and roundness of the FM signal's circle, the converter's
// rails and the adapter's own gain steps, fades the correction in and out, and
// measures tau itself by running three values side by side.
//
// Samples are in 12-bit counts; work is done in blocks of at most 256.

#include <complex>
#include <cstddef>
#include <cstdint>

#include "hdz/fft.h"

namespace zk {

namespace dc {

// One block's observation. Powers are relative to the own DC; the block mean
// is not.
struct Seen {
  float quartic_axes = 0;    // sum of I^4 + Q^4
  float quartic = 0;         // sum of (I^2 + Q^2)^2
  float max_i2 = 0;          // largest I^2
  float max_q2 = 0;          // largest Q^2
  float diag_power = 0;      // sum of I^2 + Q^2 over the diagonal samples
  float diag_quartic = 0;    // sum of (I^2 + Q^2)^2 over the diagonal samples
  float diag_count = 0;      // number of diagonal samples
  std::complex<float> mean;  // block mean
  float sub_power[9] = {};   // mean power per sub-block
  int32_t sub_count = 0;
};

// The FM signal's circle as it stood at the start of a block.
struct Circle {
  float radius = 0;
  std::complex<float> centre;  // the own DC
};

// The path's own DC offset.
struct Own {
  std::complex<float> mean;
  int32_t count = 0;  // blocks averaged, at most 256

  bool known() const { return count >= 256; }
  void follow(std::complex<float> block_mean);
};

// Radius and roundness of the circle a constant-envelope signal draws.
struct Size {
  float radius = 0;
  int32_t count = 0;  // at most 16
  float roughness = 0;  // relative spread of the envelope
  bool round = false;

  bool known() const { return count > 15; }
  // Needs at least 4 diagonal samples in the observation.
  void follow(Seen const& seen);
};

// Whether the converter clips, and where its rails lie.
struct Clipping {
  double quartic_axes = 0;
  double quartic = 0;
  float max_i2 = 0;
  float max_q2 = 0;
  int32_t samples = 0;
  float shape = 0;  // smoothed; a circle cut by square rails falls below 0
  bool clipped = false;
  float rail_i = 0;  // counts from the own DC
  float rail_q = 0;

  void restart();
  void add(Seen const& seen, int n);
};

// The tau probe: three time constants tried side by side over short clean
// stretches.
struct Measurement {
  struct Hypothesis {
    float leak = 0;
    std::complex<float> z;
    std::complex<float> e;
    double sum_d = 0;
    double sum_d2 = 0;
    double count = 0;
    double unevenness = 0;
  };
  Hypothesis hyp[3];
  int32_t position = 0;  // within the probe cycle
  bool clean = false;
  int32_t stretches = 0;  // clean stretches since the last judgement

  void restart();
};

}  // namespace dc

class DcRestore {
 public:
  struct Stats {
    double tau_us = 0;
    int32_t judgements = 0;
    uint64_t seen = 0;
    uint64_t restored = 0;
    uint64_t clipped = 0;
    uint64_t steps = 0;
    bool stepping = false;
  };

  static constexpr double kTauMin = 2.5e-6;
  static constexpr double kTauMax = 12e-6;

  // Ready for 20 MS/s with tau 5.6 us.
  DcRestore();

  // Back to nothing known and mix 0; tau, its table by gain, the current
  // gain and the judgements survive.
  void reset(double rate_hz);
  void set_tau(double seconds);
  void ease_over(double seconds);
  // Remembers tau for the gain left and takes the one remembered for the new
  // gain, whole dB 0..63.
  void at_gain(double db);
  Stats stats() const;
  void run(std::complex<float>* samples, size_t n);
  void judge();

  // Per-block work, 1 <= n <= 256.
  void block(std::complex<float>* x, int n);
  bool find_steps(std::complex<float> const* x, int n, dc::Circle circle, dc::Seen const& seen);
  void probe(std::complex<float> const* x, int n, dc::Circle circle, bool clean);

  // State, in the open for the repair's reports and for tests.
  double tau = 5.6e-6;
  double gain_db = -1;
  double tau_by_gain[64] = {};
  int32_t judgements = 0;
  double ease_s = 0.5;
  double rate_hz = 20e6;
  int32_t sub_block = 32;
  float leak = 0;
  std::complex<float> z;
  std::complex<float> e;
  dc::Own own;
  dc::Size size;
  dc::Clipping clipping;
  dc::Measurement measurement;
  float mix = 0;
  float ease_step = 0;
  int32_t skip_count = 0;
  float tone_limit = 0;
  int32_t hold = 0;
  int32_t hold_length = 0;
  uint64_t seen = 0;
  uint64_t restored = 0;
  uint64_t clipped = 0;
  uint64_t steps = 0;
  // The copy of the restore loop that runs; the avx2 one sums in another
  // order and differs from the baseline by rounding.
  hdz::Isa isa = hdz::fast_isa();

 private:
  void recompute_leaks();
  void observe(std::complex<float> const* x, int n, dc::Seen& seen) const;
  void made_up(std::complex<float>* x, int len, std::complex<float> o, float r2) const;
};

}  // namespace zk
