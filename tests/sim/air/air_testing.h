#pragma once
// Helpers of the air's tests: render a window and look at it as the
// receiver would, through its own unpacking of the bank words.

#include "receiver/bank_word.h"
#include "sim/air/air.h"
#include "sim/air/fft.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace sim::testing {

using Samples = std::vector<std::complex<double>>;

inline Scene scene_of(const char* json) { return Scene::parse(nlohmann::json::parse(json)); }

// Renders banks of a window and unpacks both paths.
struct Window {
  Samples a, b;
};

inline Window render(Air& air, int banks) {
  Window w;
  std::vector<uint8_t> bytes(kBankBytes);
  std::vector<std::complex<float>> iq(kBankSamples);
  for (int k = 0; k < banks; ++k) {
    air.render_bank(bytes.data());
    zk::bank_word::unpack(bytes.data(), kBankSamples, zk::bank_word::Path::A, iq.data());
    w.a.insert(w.a.end(), iq.begin(), iq.end());
    zk::bank_word::unpack(bytes.data(), kBankSamples, zk::bank_word::Path::B, iq.data());
    w.b.insert(w.b.end(), iq.begin(), iq.end());
  }
  return w;
}

inline Window render(const Scene& scene, double centre_hz, int shift, double gain_db, int banks) {
  Air air(scene);
  air.begin_run(centre_hz, shift);
  air.set_gain_db(gain_db);
  return render(air, banks);
}

// Averaged power spectrum (Hann window), bins from -fs/2 up, in counts^2
// per bin (a tone of RMS r reads about r^2 in its bin and the next).
inline std::vector<double> spectrum(const Samples& x, size_t n) {
  Fft fft(n);
  std::vector<double> power(n, 0.0);
  std::vector<std::complex<double>> buf(n);
  std::vector<double> w(n);
  double wsum = 0;
  for (size_t k = 0; k < n; ++k) {
    w[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * double(k) / double(n));
    wsum += w[k] * w[k];
  }
  size_t blocks = 0;
  for (size_t at = 0; at + n <= x.size(); at += n / 2, ++blocks) {
    for (size_t k = 0; k < n; ++k) buf[k] = x[at + k] * w[k];
    fft.forward(buf.data());
    for (size_t k = 0; k < n; ++k) power[(k + n / 2) % n] += std::norm(buf[k]);
  }
  for (double& p : power) p /= double(blocks) * wsum * double(n);
  return power;
}

inline double db(double power) { return 10 * std::log10(power + 1e-30); }

inline double rms(const Samples& x, size_t from = 0, size_t to = 0) {
  if (to == 0) to = x.size();
  double s = 0;
  for (size_t k = from; k < to; ++k) s += std::norm(x[k]);
  return std::sqrt(s / double(to - from));
}

}  // namespace sim::testing
