#pragma once
// Small signal generators for the scan tests: a tone, white noise, a flat
// noise block of a given width, a TDD gate and Wi-Fi-like bursts. Levels are
// rms amplitudes per complex sample.

#include <cmath>
#include <complex>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "receiver/scan/fft.h"

namespace zk::test_air {

using cf = std::complex<float>;

inline std::vector<cf> white(size_t n, double rms, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, static_cast<float>(rms / std::sqrt(2.0)));
  std::vector<cf> x(n);
  for (auto& v : x) v = {g(rng), g(rng)};
  return x;
}

inline std::vector<cf> tone(size_t n, double rate, double offset_hz, double amplitude) {
  std::vector<cf> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * std::numbers::pi * offset_hz * static_cast<double>(i) / rate;
    x[i] = {static_cast<float>(amplitude * std::cos(ph)), static_cast<float>(amplitude * std::sin(ph))};
  }
  return x;
}

// Noise flat from lo_hz to hi_hz (offsets from the centre), made in one
// transform over the whole run so that it has no seams.
inline std::vector<cf> block(size_t n, double rate, double lo_hz, double hi_hz, double rms, unsigned seed) {
  size_t size = 1;
  while (size < n) size *= 2;
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0.0, 2.0 * std::numbers::pi);
  std::vector<cf> x(size);
  size_t used = 0;
  for (size_t k = 0; k < size; ++k) {
    const double f = (k < size / 2 ? static_cast<double>(k) : static_cast<double>(k) - static_cast<double>(size)) *
                     rate / static_cast<double>(size);
    if (f >= lo_hz && f < hi_hz) {
      x[k] = std::polar(1.0f, static_cast<float>(phase(rng)));
      ++used;
    }
  }
  // Inverse transform as conj(FFT(conj(X))).
  for (auto& v : x) v = std::conj(v);
  Fft(static_cast<int>(size)).run(x.data());
  const double scale = used ? rms / std::sqrt(static_cast<double>(used)) : 0.0;
  x.resize(n);
  for (auto& v : x) v = std::conj(v) * static_cast<float>(scale);
  return x;
}

// Zeroes x outside the on part of a frame of period_s (on for the first
// on_share of every frame).
inline void gate(std::vector<cf>& x, double rate, double period_s, double on_share) {
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    if (std::fmod(t, period_s) >= on_share * period_s) x[i] = 0;
  }
}

// Frames of 0.1-2 ms with idle gaps of 0.1-2 ms, each frame noise-like over
// 16.6 MHz around offset_hz, as a 20 MHz Wi-Fi channel carries them.
inline std::vector<cf> wifi_bursts(size_t n, double rate, double offset_hz, double rms, unsigned seed) {
  std::vector<cf> x = block(n, rate, offset_hz - 8.3e6, offset_hz + 8.3e6, rms, seed);
  std::mt19937 rng(seed + 1);
  std::uniform_real_distribution<double> len(0.1e-3, 2e-3);
  size_t i = 0;
  bool on = true;
  while (i < n) {
    const size_t run = static_cast<size_t>(len(rng) * rate);
    if (!on) {
      for (size_t k = i; k < std::min(n, i + run); ++k) x[k] = 0;
    }
    i += run;
    on = !on;
  }
  return x;
}

inline void mix_into(std::vector<cf>& into, std::vector<cf> const& x) {
  for (size_t i = 0; i < into.size() && i < x.size(); ++i) into[i] += x[i];
}

}  // namespace zk::test_air
