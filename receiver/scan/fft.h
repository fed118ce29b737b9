#pragma once
// Complex FFT in single precision and the periodic Hann window.

#include "hdz/fft.h"

#include <complex>
#include <optional>
#include <vector>

namespace zk {

// Forward, unnormalised transform of one power-of-two size. The tables are
// built once; run() allocates nothing, so one object serves every frame of a
// stream.
class Fft {
 public:
  // Throws std::invalid_argument unless n is a power of two of at least 1.
  explicit Fft(int n);

  int size() const { return n_; }

  // Sizes of 64, 256 and 1024 points go through the radix-4 kernels (isa
  // chooses their copy); the others through the radix-2 stages below.  The
  // two differ by rounding only.
  void run(std::complex<float>* x, hdz::Isa isa = hdz::fast_isa()) const;
  // out[k] = transform of in[i] * window[i]; in and out must not overlap.
  void run(std::complex<float> const* in, float const* window, std::complex<float>* out,
           hdz::Isa isa = hdz::fast_isa()) const;
  // The radix-2 stages alone, on data already in bit-reversed order.
  void butterflies(std::complex<float>* x) const;

 private:
  int n_;
  std::vector<int> rev_;                 // i with its log2(n) bits reversed
  std::vector<std::complex<float>> tw_;  // e^(-i*pi*j/m) at m - 1 + j
  std::optional<hdz::Radix4> radix4_;
};

// One-off in-place transform through a temporary Fft.
void fft_inplace(std::complex<float>* x, int n);

// w[i] = 0.5 - 0.5 cos(2 pi i / n): the periodic form, which tiles overlapped
// frames without a seam.
std::vector<float> hann(int n);

}  // namespace zk
