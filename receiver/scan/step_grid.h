#pragma once
// Two views of one sweep step that the recognisers share: its spectrogram of
// 256-point rows, and the wide occupied blocks of its smoothed spectrum.

#include <complex>
#include <cstddef>
#include <vector>

#include "receiver/scan/fft.h"

namespace zk {

// Rows of 256 samples (6.4 us at 40 MS/s), their means over blocks of 16
// rows, and the noise power of one cell of the means. Buffers are reused
// from step to step.
class StepGrid {
 public:
  static constexpr int kSize = 256;
  static constexpr int kRowsPerBlock = 16;

  StepGrid();

  void build(std::complex<float> const* iq, size_t n, double rate, double half_span);
  // At least 750 kHz from the centre (the DC spur) and inside the span.
  bool in_span(int k) const;

  float const* row(size_t r) const { return power.data() + r * kSize; }
  float const* block(size_t b) const { return means.data() + b * kSize; }

  Fft fft;
  std::vector<float> window;
  double rate = 0;
  double half_span = 0;
  size_t rows = 0;
  size_t blocks = 0;
  // rows x 256, FFT-shifted: position 128 is the centre, position k lies at
  // (k - 128) * rate / 256.
  std::vector<float> power;
  std::vector<float> means;  // blocks x 256
  float noise = 0;

 private:
  std::vector<std::complex<float>> out_;
  std::vector<float> scratch_;
};

// A wide occupied block; offsets from the step centre until the recognition
// moves it to absolute frequencies.
struct WideRegion {
  double lo = 0;
  double hi = 0;
  bool cut_low = false;
  bool cut_high = false;
  float level = 0;     // median over the step floor, dB
  float flatness = 0;  // share of bins within +-3 dB of the median
  float duty = 0;      // share of the time the block is on
  double frame = 0;    // TDD frame period, s; 0 when none
};

// levels: the step's smoothed spectrum, lowest frequency first.
std::vector<WideRegion> find_wide_regions(std::vector<float> const& levels, double rate,
                                          double half_span);

}  // namespace zk
