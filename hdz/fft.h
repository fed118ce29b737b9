#pragma once
// The front end's fixed-size FFT: every OFDM symbol of every antenna goes
// through it once.

#include <complex>

namespace hdz {

// Forward transform X[k] = sum x[n] e^(-j 2 pi n k / 1024), natural order,
// no scaling.  re_in and im_in are used as scratch; the four arrays must not
// overlap.
void fft1024(float* re_in, float* im_in, float* re_out, float* im_out);

// The same transform in place on interleaved values.
void fft1024(std::complex<float>* x);

}  // namespace hdz
