#pragma once
// The adapter's receive gain: the user's fixed value, or the automatic rules
// (15 dB for scans and sweeps, the analog clip detector during an analog
// watch, the stepping HDZero gain during an HDZero watch).
//
// Everything here runs on the dsp thread except setting_db (written by the
// user interface) and gain_db (read by the status writer).

#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>

namespace zk {

class GainControl {
 public:
  // The normal automatic gain, and the amplitude ratio of 15 dB, the step
  // between it and the backed-off 0 dB.
  static constexpr double kNormalDb = 15;
  static constexpr float kStepRatio = 5.623413f;

  // The gain for the next tune, remembered in gain_db.
  double for_tune(bool watching);

  // An analog watch begins at hz. Coming back to the same channel (within
  // 1 MHz) keeps a backed-off gain; another channel starts afresh.
  void watch_started(double hz);

  // Looks at every eighth of n samples of one path; true when the gain must
  // change (back off or restore). Windows close every 50 ms of now_ms.
  bool watch(std::complex<float> const* samples, size_t n, int64_t now_ms);

  void next_window(int64_t t_ms);
  // After a change the stream needs time to show the new gain.
  void changed(int64_t t_ms);

  std::atomic<double> setting_db{-1};  // negative: automatic
  std::atomic<double> gain_db{kNormalDb};
  bool backed_off = false;

  // The open window's sums: I^4 + Q^4, (I^2 + Q^2)^2, I^2 + Q^2, and how many.
  double sum_axes4 = 0;
  double sum_power2 = 0;
  double sum_power = 0;
  uint64_t summed = 0;
  int64_t window_start = -1;
  int64_t hold_until = 0;
  int64_t restored_at = -1;
  int32_t clipped_windows = 0;
  int32_t roomy_windows = 0;
  float size_then = 0;
  float margin = 0.5f;
  float shape = 0;  // 0 for a round circle, -0.25 for a square
  float size = 0;   // RMS counts
  double watch_hz = 0;

  double hdz_db = 0;
  double max_db = 0;
  bool hdz_skip = false;
  bool hdz_mode = false;
};

}  // namespace zk
