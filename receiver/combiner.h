#pragma once
// Two-antenna diversity: aligns path B with path A in time, then either
// combines them (maximal ratio, B turned into phase with A) or switches to
// the cleaner one with a phase-continuous rotation. The result replaces the
// path-A samples.

#include <complex>
#include <cstddef>
#include <cstdint>

namespace zk {

class RadioTestAccess;

// A signal-to-noise reading that still works when the signal is weak: the
// power's kurtosis against a reference that follows what a pure
// constant-envelope signal plus noise gives on this path.
class WeakReading {
 public:
  static constexpr double kKurtMax = 2.4;

  // m1, m2: the block's mean power and power^2; p, m: the smoothed ones.
  void block(double m1, double m2, double p, double m, size_t n, double rate_hz);

  double mean_kurtosis = 2;
  uint64_t count = 0;
  double reference = 2;
  double snr = 0;  // linear
};

class Combiner {
 public:
  // Once a second for the status; snr values in dB, -99 when nothing was seen.
  struct Stats {
    float snr_a = -99;
    float snr_b = -99;
    float snr_c = -99;
    float b_share = 0;
    float a_fade = 0;
    float rescued = 0;
    float coherence = 0;
    int32_t lag = 0;
    bool lag_measured = false;
    int32_t active = 0;
    int32_t switches = 0;
  };

  static constexpr int kHistory = 12;
  static constexpr int kBlock = 1024;

  explicit Combiner(double rate_hz);

  void reset(double rate_hz, bool select);
  // The next bank does not follow the last one.
  void cut();
  // a and b: n samples of each path; the result replaces a.
  void process(std::complex<float>* a, std::complex<float> const* b, size_t n);
  Stats take_stats();

  int lag() const { return lag_; }
  bool lag_measured() const { return lag_measured_; }
  bool select_mode() const { return select_; }

 private:
  friend class RadioTestAccess;

  struct Memory {
    double rate_hz = 0;  // 0: empty
    int lag = 0;
  };

  void measure_lag(std::complex<float> const* a, std::complex<float> const* b, size_t n);
  void pick_lag();
  void remember_lag();
  void block(std::complex<float>* a, std::complex<float> const* b, size_t n);
  void select_block(std::complex<float>* a, std::complex<float> const* b, size_t n);
  void combine_block(std::complex<float>* a, std::complex<float> const* b, size_t n);
  // Block moments into the smoothed ones and the signal and noise estimates.
  void estimate(double pa, double pa2, double pb, double pb2, std::complex<double> x, double h);
  void start_values();

  bool started_ = false;
  std::complex<float> dc_a_;
  std::complex<float> dc_b_;
  // Smoothed power and power^2 of A and B, cross-correlation, noise of A and B.
  double p_a_ = 0, m_a_ = 0, p_b_ = 0, m_b_ = 0;
  std::complex<double> x_;
  double noise_a_ = 0, noise_b_ = 0;
  float weight_a_ = 1;
  std::complex<float> weight_b_;
  WeakReading weak_[2];
  int preferred_ = 0;
  double rate_hz_ = 0;
  int lag_ = 0;
  bool lag_measured_ = false;
  std::complex<float> hist_a_[kHistory];
  std::complex<float> hist_b_[kHistory];
  bool cut_ = true;
  double corr_[2 * kHistory + 1] = {};
  double energy_ = 0;
  int32_t measurements_ = 0;
  int64_t wait_ = 0;
  bool select_ = false;
  Memory memory_[4];
  int active_ = 0;
  std::complex<float> rotation_{1, 0};
  double sel_sum_[4] = {};
  uint64_t sel_count_ = 0;
  bool sel_known_ = false;
  uint64_t sel_blocks_ = 0;
  // Per-second statistics.
  double sum_snr_a_ = 0, sum_snr_b_ = 0, sum_snr_c_ = 0, sum_b_share_ = 0, sum_coherence_ = 0;
  uint64_t blocks_ = 0, faded_ = 0, rescued_ = 0;
  int32_t switches_ = 0;
  // Signal estimates of the last block, shared by both modes.
  double snr_a_ = 0, snr_b_ = 0, s_a_ = 0, s_b_ = 0;

  // Aligned block pairs go here too when set; for tests only.
  void (*tap_)(void* context, std::complex<float> const* a, std::complex<float> const* b,
               size_t n) = nullptr;
  void* tap_context_ = nullptr;

  // Room for 2,072 complex samples: the aligned copy of B (lag > 0), or the
  // de-meaned copies of the lag measurement (A' 1,048 and B' 1,024 samples,
  // real and imaginary parts apart).
  alignas(32) float work_[2 * (2 * kBlock + 2 * kHistory)];
};

}  // namespace zk
