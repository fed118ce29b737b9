#pragma once
// Band-limited complex Gaussian noise synthesised in the window: blocks of
// 1024 bins filled with Gaussian draws inside the band, transformed and
// overlapped by half with a sine window (whose squares sum to one, so the
// power stays even across block edges).  Every block is keyed by its
// absolute index, so a window hears the same noise whatever came before.
// The draws repeat after 2^20 window samples (26 ms at 40 MS/s), and the
// samples of that loop are kept as they are made, so a window that stays
// put pays for the transforms only once.

#include "sim/air/emitter.h"
#include "sim/air/fft.h"

#include <complex>
#include <cstdint>
#include <vector>

namespace sim {

class NoiseSynth {
 public:
  explicit NoiseSynth(uint64_t key);
  // Adds noise of RMS |z| = amplitude spread evenly over width_hz around
  // df_hz (relative to the window centre), shaped by the window's band.
  void render(const RenderRequest& request, double df_hz, double width_hz, double amplitude,
              std::complex<double>* out);

 private:
  static constexpr int kSize = 1024;
  static constexpr int kHop = kSize / 2;
  static constexpr int64_t kLoopHops = 2048;
  const std::complex<double>* block(int64_t index);
  void shape(const RenderRequest& request, double df_hz, double width_hz);

  uint64_t key_;
  Fft fft_;
  std::vector<double> window_;
  // Bins with their amplitude (relative to the band's RMS), for the window in use.
  std::vector<std::pair<int, double>> bins_;
  int shape_shift_ = -1;
  double shape_df_ = 0, shape_width_ = -1;
  // The two most recent blocks.
  int64_t index_[2] = {INT64_MIN, INT64_MIN};
  std::vector<std::complex<double>> data_[2];
  // The loop's samples (unit band RMS), hop by hop as made.
  std::vector<std::complex<float>> loop_;
  std::vector<char> made_;
};

}  // namespace sim
