#pragma once
// A small radix-2 FFT of the air's own, kept apart from the receiver's so
// that the air stays an independent reference.

#include <complex>
#include <cstddef>
#include <vector>

namespace sim {

class Fft {
 public:
  explicit Fft(size_t n);  // n a power of two, at least 2
  size_t size() const { return n_; }
  // In place, unnormalised: forward uses e^(-i...), inverse e^(+i...).
  void forward(std::complex<double>* x) const { run(x, false); }
  void inverse(std::complex<double>* x) const { run(x, true); }

 private:
  void run(std::complex<double>* x, bool inverse) const;
  size_t n_;
  std::vector<std::complex<double>> twiddle_;      // e^(-i 2 pi k / n), k < n/2
  std::vector<std::complex<double>> twiddle_inv_;  // their conjugates
  std::vector<uint32_t> reversed_;
};

}  // namespace sim
