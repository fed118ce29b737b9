#pragma once
// Helpers that the HDZero front end's stage files (frontend*.cpp) share;
// nothing outside them and their tests includes this file.

#include "hdz/frontend.h"

#include <chrono>
#include <complex>
#include <cmath>
#include <cstring>
#include <numbers>

namespace hdz::frontend_parts {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr float kTwoPiF = 2.0f * std::numbers::pi_v<float>;

// The layout's working tables (frontend.cpp), built once before main() and
// only read afterwards.
extern Layout const& LAY;

// Wrap into [-pi, pi], single precision: a half goes away from zero.
inline float wrap(float x) {
  const float h = x >= 0.0f ? 0.5f : -0.5f;
  return x - kTwoPiF * std::trunc(x / kTwoPiF + h);
}

inline double wrapd(double x) { return x - kTwoPi * std::floor(x / kTwoPi + 0.5); }

inline int fft_bin(int k) { return k & 1023; }

typedef float V4 __attribute__((vector_size(16)));

inline V4 load4(float const* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline void store4(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }

// |z| without a call into the library: for finite parts the C library's
// single-precision hypot is the double-precision root of the sum of the
// squares, rounded to float, and so is this; other parts take the library.
inline float magnitude(std::complex<float> z) {
  const float x = z.real(), y = z.imag();
  if (std::isfinite(x) && std::isfinite(y)) return static_cast<float>(std::sqrt(double{x} * x + double{y} * y));
  return std::abs(z);
}

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace hdz::frontend_parts
