#pragma once
// Shared helpers of the transmitter's tests: a symbol's cells as the
// receiver's own FFT sees them at the symbol's true window.

#include "hdz/fft.h"
#include "sim/air/hdz_tx.h"

#include <complex>
#include <numbers>
#include <vector>

namespace sim::hdz_tx::test {

// Cells of the symbol in `samples` (its 1056 OFDM-rate samples, the first
// prefix sample being native sample `pos`) by bin i, undoing the level
// scale and the oscillator's phase at the window start.
inline std::vector<std::complex<float>> cells_at_window(const std::complex<double>* samples,
                                                        uint64_t pos, double scale) {
  std::vector<std::complex<float>> x(1024);
  for (int k = 0; k < 1024; ++k) x[size_t(k)] = std::complex<float>(samples[32 + k]);
  hdz::fft1024(x.data());
  const double phase = 2.0 * std::numbers::pi * double((pos + 32) % 1024) / 1024.0;
  const std::complex<double> undo = std::polar(1.0 / (1024.0 * scale), -phase);
  std::vector<std::complex<float>> by_bin(1024);
  for (int i = 0; i < 1024; ++i) {
    by_bin[size_t(i)] = std::complex<float>(std::complex<double>(x[size_t((i - 512) & 1023)]) * undo);
  }
  return by_bin;
}

// The receiver's decision code of a normalised cell.
inline int decide(std::complex<float> c) {
  const float x = c.real(), y = c.imag();
  return (x > 0) | (y > 0) << 1 | (x > 0.67f || x <= -0.67f) << 2 | (y > 0.67f || y <= -0.67f) << 3;
}

}  // namespace sim::hdz_tx::test
