#pragma once
// The front end's fixed-size FFT: every OFDM symbol of every antenna goes
// through it once.  The same radix-4 kernels serve the scan's spectra.

#include "receiver/isa.h"

#include <complex>
#include <memory>
#include <vector>

namespace hdz {

// Forward transform X[k] = sum x[n] e^(-j 2 pi n k / 1024), natural order,
// no scaling.  re_in and im_in are used as scratch; the four arrays must not
// overlap.
void fft1024(float* re_in, float* im_in, float* re_out, float* im_out);

// The same transform in place on interleaved values.
void fft1024(std::complex<float>* x);

// Which copy of a hot kernel runs (baseline or AVX2 and FMA): the
// receiver core's processor check.  Both copies round alike.
using zk::Isa;
using zk::has_avx2;
using zk::fast_isa;

// Radix-4 Stockham transforms (self-sorting, decimation in frequency) of
// n = 64, 256 or 1024 points: log4(n) stages, each taking
//   a_r = src[q + s (p + r L/4)], r = 0..3,
//   b0 = a0 + a1 + a2 + a3, b1 = (a0 - a2) - j (a1 - a3),
//   b2 = (a0 + a2) - (a1 + a3), b3 = (a0 - a2) + j (a1 - a3),
//   dst[q + s (4p + r)] = b_r e^(-j 2 pi r p / L)
// for the stage's sub-length L = n, n/4, ..., 4 and stride s = n / L; the
// last stage (L = 4) multiplies by nothing.  Complex products are real
// arithmetic: (re, im)(c, s) = (re c - im s, re s + im c).  Every copy does
// these operations in this order, so all give the same bits.
class Radix4 {
 public:
  static bool fits(int n) { return n == 64 || n == 256 || n == 1024; }
  // Throws std::invalid_argument unless fits(n).
  explicit Radix4(int n);

  int size() const { return n_; }

  // Split arrays in and out; the input is left as it was.
  void run(float const* re_in, float const* im_in, float* re_out, float* im_out,
           Isa isa = fast_isa()) const;
  // Interleaved in and out: out[k] = transform of in[i] * window[i] (window
  // null: of in[i]).  in and out may be the same array.
  void run(std::complex<float> const* in, float const* window, std::complex<float>* out,
           Isa isa = fast_isa()) const;
  // Interleaved in, each value turned by e^(j phi_i) = (c[i], s[i]) first;
  // split arrays out.
  void run_turned(std::complex<float> const* in, float const* c, float const* s, float* re_out,
                  float* im_out, Isa isa = fast_isa()) const;

  struct Stage {
    int len = 0, stride = 0;
    // cos r theta and sin r theta (r = 1..3, theta = -2 pi p / len) per p,
    // and for stride 4 each of them four times over (one per q).
    float const* cos[3] = {};
    float const* sin[3] = {};
    float const* cos4[3] = {};
    float const* sin4[3] = {};
  };

 private:
  int n_ = 0;
  int stages_ = 0;
  // Shared and never changed after construction, so that copies of a plan
  // point into the same tables.
  std::shared_ptr<std::vector<float> const> tables_;
  Stage stage_[5];
};

// The 1024-point plan that fft1024 runs, for callers that turn their input
// on the way in.
Radix4 const& fft1024_plan();

}  // namespace hdz
