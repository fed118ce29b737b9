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
  void forward(std::complex<double>* x) const { run(x, x, false); }
  void inverse(std::complex<double>* x) const { run(x, x, true); }
  // The same values into out, which must not overlap in.
  void inverse(const std::complex<double>* in, std::complex<double>* out) const { run(in, out, true); }

 private:
  void run(const std::complex<double>* in, std::complex<double>* x, bool inverse) const;
  size_t n_;
  std::vector<std::complex<double>> twiddle_;      // e^(-i 2 pi k / n), k < n/2
  std::vector<std::complex<double>> twiddle_inv_;  // their conjugates
  // Each stage's twiddles in a row of their own: the stage of half length h
  // from h - 2 on (h >= 2), twiddle k h' for its k-th butterfly.
  std::vector<std::complex<double>> stages_, stages_inv_;
  std::vector<uint32_t> reversed_;
};

}  // namespace sim
