#pragma once
// Welch power spectrum, the running-median smoother of level vectors and the
// plain median the recognisers share.

#include <complex>
#include <cstddef>
#include <vector>

#include "receiver/scan/fft.h"

namespace zk {

// Streaming Welch spectrum: Hann-windowed frames of n samples with a hop of
// n/2, their powers summed per bin. Levels are relative dB, compared only
// with each other, so no scaling for n or the window is applied.
class Psd {
 public:
  // Throws std::invalid_argument unless n is a power of two of at least 1.
  explicit Psd(int n);

  // Samples that do not complete a frame are held for the next call.
  void add(std::complex<float> const* samples, size_t count);
  // Drops the sums and any partly filled frame.
  void reset();
  // n levels, lowest frequency first: index n/2 is the tuned centre and the
  // bin width is rate / n. -200 dB everywhere before the first frame.
  std::vector<float> db() const;

  int size() const { return n_; }
  int frames() const { return frames_; }

 private:
  void take_frame();

  int n_;
  Fft fft_;
  std::vector<float> window_;
  std::vector<std::complex<float>> in_;
  std::vector<std::complex<float>> out_;
  std::vector<double> sums_;  // FFT order
  size_t fill_ = 0;
  int frames_ = 0;
};

// Running median over +-h bins, h = max(2, floor(300 kHz / bin_hz)); the
// window is clipped at the ends, and an even-sized window gives its upper
// middle value. Smooths away narrow spurs and the gaps between Wi-Fi frames
// without moving the edges of a wide block.
std::vector<float> smooth_db(std::vector<float> const& levels, double bin_hz);

// Element of rank floor(m/2): the upper middle value for an even count; 0 for
// an empty vector.
float median_of(std::vector<float> values);

}  // namespace zk
