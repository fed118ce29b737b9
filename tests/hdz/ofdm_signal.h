#pragma once
// Small HDZero-like OFDM signals for the receiver's tests, built here from
// first principles (own inverse DFT, own interpolator) so that a fault in
// the receiver's blocks cannot cancel itself out in the test.
//
// A symbol carries the 24 continual pilots with their signs, the scattered
// pilots of its kind (kind of symbol n = (K - n) mod 4), random 16-QAM on
// every other used bin outside the centre gap -11..+3, and nothing at
// a = 0, in the gap or beyond |a| = 444.  Each symbol is the inverse DFT of
// its subcarriers (a at bin a) behind a 32-sample cyclic prefix; the stream
// is then moved up by one subcarrier spacing with a continuous oscillator,
// so that the centre subcarrier lies one spacing above the channel
// frequency, where the receiver's mixer expects it.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numbers>
#include <random>
#include <vector>

#include "hdz/modes.h"

namespace hdz::test {

using cd = std::complex<double>;
using cf = std::complex<float>;

// x[n] = sum_k X[k] e^(+j 2 pi n k / N) / sqrt(N), N a power of two.
inline void inverse_dft(std::vector<cd>& x) {
  const size_t n = x.size();
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(x[i], x[j]);
  }
  for (size_t len = 2; len <= n; len <<= 1) {
    const cd w = std::polar(1.0, 2.0 * std::numbers::pi / static_cast<double>(len));
    for (size_t i = 0; i < n; i += len) {
      cd wk = 1.0;
      for (size_t k = 0; k < len / 2; ++k) {
        const cd u = x[i + k], v = x[i + k + len / 2] * wk;
        x[i + k] = u + v;
        x[i + k + len / 2] = u - v;
        wk *= w;
      }
    }
  }
  const double s = 1.0 / std::sqrt(static_cast<double>(n));
  for (auto& v : x) v *= s;
}

enum class Sym {
  normal,     // pilots, scattered pilots and data
  zero,       // exact zeros
  scrambled,  // continual pilots with random phases, prefix intact
};

struct OfdmSpec {
  Band band = Band::wide;
  int kind_phase = 0;       // K
  uint32_t seed = 1;
  double cfo_hz = 0.0;      // carrier offset at the OFDM rate
  bool fill_gap = false;    // put data on the centre gap (a negative case)
  double pilot_amp = 4.0 / 3.0;
  int distinct = 0;         // > 0: only this many different data patterns, repeated
};

inline int kind_of(OfdmSpec const& spec, uint64_t n) {
  return static_cast<int>(((spec.kind_phase - static_cast<int64_t>(n % 4)) % 4 + 4) % 4);
}

// Subcarrier values of symbol n by offset a (index a + 512).
inline std::vector<cd> subcarriers(OfdmSpec const& spec, uint64_t n, Sym how) {
  std::vector<cd> x(1024);
  if (how == Sym::zero) return x;
  const uint64_t pattern = spec.distinct > 0 ? n % static_cast<uint64_t>(spec.distinct) : n;
  std::mt19937_64 rng(spec.seed * 0x9E3779B97F4A7C15ull + pattern);
  const double lv[4] = {-2.0 / std::sqrt(5.0), -1.0 / std::sqrt(5.0), 1.0 / std::sqrt(5.0),
                        2.0 / std::sqrt(5.0)};
  const int kind = kind_of(spec, n);
  for (int a = -444; a <= 444; ++a) {
    const size_t at = static_cast<size_t>(a + 512);
    const uint64_t r = rng();
    bool cp = false;
    for (int m = 0; m < 24; ++m) {
      if (PILOTS[m] == a) {
        x[at] = spec.pilot_amp * PILOT_SIGNS[m];
        if (how == Sym::scrambled) x[at] *= std::polar(1.0, 2.0 * std::numbers::pi * (r % 1000) / 1000.0);
        cp = true;
      }
    }
    if (cp) continue;
    const bool centre = a >= -11 && a <= 3;
    if (centre && !(spec.fill_gap && a != 0)) continue;
    const bool grid = (a + 444) % 8 == 0;
    if (grid && ((a + 444) / 8) % 4 == kind && !centre) {
      x[at] = spec.pilot_amp * ((r >> 7) & 1 ? 1.0 : -1.0);
      continue;
    }
    x[at] = cd(lv[r & 3], lv[(r >> 2) & 3]);
  }
  return x;
}

// One symbol at the OFDM rate: 32 prefix samples and the 1024-sample body.
inline std::vector<cd> symbol_samples(OfdmSpec const& spec, uint64_t n, Sym how) {
  const auto sc = subcarriers(spec, n, how);
  std::vector<cd> body(1024);
  for (int a = -512; a < 512; ++a) body[static_cast<size_t>(a & 1023)] = sc[static_cast<size_t>(a + 512)];
  inverse_dft(body);
  std::vector<cd> out(1056);
  for (size_t i = 0; i < 1056; ++i) out[i] = body[(i + 1024 - 32) % 1024];
  return out;
}

// A stream of symbols at the OFDM rate with the carrier offset applied.
// how(n) chooses each symbol's content.
inline std::vector<cf> ofdm_stream(OfdmSpec const& spec, uint64_t count,
                                   std::function<Sym(uint64_t)> const& how = {}) {
  const double rate = rate_msps(spec.band) * 1e6;
  std::vector<cf> out;
  out.reserve(count * 1056);
  std::vector<std::vector<cd>> cache;
  for (uint64_t n = 0; n < count; ++n) {
    const Sym s = how ? how(n) : Sym::normal;
    std::vector<cd> sym;
    if (spec.distinct > 0 && s == Sym::normal) {
      // Patterns repeat with the data, so cache them (distinct is a
      // multiple of 4, keeping the kind sequence intact).
      const size_t p = static_cast<size_t>(n % static_cast<uint64_t>(spec.distinct));
      if (cache.size() <= p) cache.resize(p + 1);
      if (cache[p].empty()) cache[p] = symbol_samples(spec, n, s);
      sym = cache[p];
    } else {
      sym = symbol_samples(spec, n, s);
    }
    for (size_t i = 0; i < 1056; ++i) {
      const double m = static_cast<double>(out.size());
      const double cycles = std::fmod(spec.cfo_hz * m / rate, 1.0) + std::fmod(m, 1024.0) / 1024.0;
      const cd rot = std::polar(1.0, 2.0 * std::numbers::pi * cycles);
      out.push_back(cf(sym[i] * rot));
    }
  }
  return out;
}

// Adds complex white noise of the given power.
inline void add_noise(std::vector<cf>& x, double power, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, static_cast<float>(std::sqrt(power / 2.0)));
  for (auto& v : x) v += cf(g(rng), g(rng));
}

// The OFDM-rate stream as the adapter would capture it at 40 MS/s: a
// band-limited interpolation (Kaiser-windowed sinc, 32 taps) at times
// m L / 40 / (1 + ppm 1e-6), moved to channel_hz above the capture centre,
// scaled by `counts` and rounded to int16 I/Q.
inline std::vector<int16_t> to_capture(std::vector<cf> const& x, Band band, double channel_hz,
                                       double ppm, double counts) {
  const int L = rate_msps(band);
  const double ratio = L / 40.0 / (1.0 + ppm * 1e-6);
  const size_t n = static_cast<size_t>((static_cast<double>(x.size()) - 40.0) / ratio);
  std::vector<int16_t> out(2 * n);
  constexpr int half = 16;
  constexpr int phases = 2048;  // fraction of a sample: timing error below 1/4096
  auto i0 = [](double v) {
    double s = 1.0, t = 1.0;
    for (int k = 1; k < 40; ++k) {
      t *= (v / (2.0 * k)) * (v / (2.0 * k));
      s += t;
    }
    return s;
  };
  static std::vector<float> table;  // [phase][tap], tap j at offset d = f + half - 1 - j
  if (table.empty()) {
    table.resize(static_cast<size_t>(phases * 2 * half));
    const double beta = 6.0, norm = i0(beta);
    for (int p = 0; p < phases; ++p) {
      const double f = static_cast<double>(p) / phases;
      for (int j = 0; j < 2 * half; ++j) {
        const double d = f + half - 1 - j;
        const double sinc = std::abs(d) < 1e-12 ? 1.0 : std::sin(std::numbers::pi * d) / (std::numbers::pi * d);
        const double r = d / half;
        const double w = std::abs(r) >= 1.0 ? 0.0 : i0(beta * std::sqrt(1.0 - r * r)) / norm;
        table[static_cast<size_t>(p * 2 * half + j)] = static_cast<float>(sinc * w);
      }
    }
  }
  const int64_t size = static_cast<int64_t>(x.size());
  for (size_t m = 0; m < n; ++m) {
    const double t = static_cast<double>(m) * ratio;
    int64_t c = static_cast<int64_t>(std::floor(t));
    int p = static_cast<int>(std::lround((t - static_cast<double>(c)) * phases));
    if (p == phases) {
      p = 0;
      ++c;
    }
    float const* w = table.data() + p * 2 * half;
    cf acc = 0.0f;
    const int64_t first = c - half + 1;
    if (first >= 0 && first + 2 * half <= size) {
      cf const* src = x.data() + first;
      float re = 0.0f, im = 0.0f;
      for (int j = 0; j < 2 * half; ++j) {
        re += src[j].real() * w[j];
        im += src[j].imag() * w[j];
      }
      acc = {re, im};
    } else {
      for (int j = 0; j < 2 * half; ++j) {
        const int64_t k = first + j;
        if (k >= 0 && k < size) acc += x[static_cast<size_t>(k)] * w[j];
      }
    }
    const cd v = cd(acc) * std::polar(counts, 2.0 * std::numbers::pi * std::fmod(channel_hz * static_cast<double>(m) / 40e6, 1.0));
    out[2 * m] = static_cast<int16_t>(std::clamp(std::lround(v.real()), -32768l, 32767l));
    out[2 * m + 1] = static_cast<int16_t>(std::clamp(std::lround(v.imag()), -32768l, 32767l));
  }
  return out;
}

}  // namespace hdz::test
