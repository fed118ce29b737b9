#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "hdz/fft.h"

namespace hdz {
namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

// The definition, in double precision: the reference the transform must meet.
std::vector<cd> dft(std::vector<cf> const& x) {
  std::vector<cd> out(1024);
  for (int k = 0; k < 1024; ++k) {
    cd acc = 0.0;
    for (int n = 0; n < 1024; ++n) {
      acc += cd(x[static_cast<size_t>(n)]) * std::polar(1.0, -2.0 * std::numbers::pi * ((n * k) % 1024) / 1024.0);
    }
    out[static_cast<size_t>(k)] = acc;
  }
  return out;
}

std::vector<cf> transform(std::vector<cf> const& x) {
  std::vector<float> ri(1024), ii(1024), ro(1024), io(1024);
  for (size_t n = 0; n < 1024; ++n) {
    ri[n] = x[n].real();
    ii[n] = x[n].imag();
  }
  fft1024(ri.data(), ii.data(), ro.data(), io.data());
  std::vector<cf> out(1024);
  for (size_t k = 0; k < 1024; ++k) out[k] = {ro[k], io[k]};
  return out;
}

TEST(Fft, MatchesTheDefinitionForSignalsWithKnownSpectra) {
  struct Case {
    const char* name;
    std::function<cf(int)> x;
  };
  const double w = 2.0 * std::numbers::pi / 1024.0;
  const Case cases[] = {
      {"impulse at 0", [](int n) { return cf(n == 0 ? 1.0f : 0.0f); }},
      {"impulse at 1", [](int n) { return cf(n == 1 ? 1.0f : 0.0f); }},
      {"tone +5", [w](int n) { return cf(std::polar(1.0, w * 5 * n)); }},
      {"tone -5", [w](int n) { return cf(std::polar(1.0, -w * 5 * n)); }},
      {"constant", [](int) { return cf(1.0f); }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<cf> x(1024);
    for (int n = 0; n < 1024; ++n) x[static_cast<size_t>(n)] = c.x(n);
    const auto got = transform(x);
    const auto want = dft(x);
    for (size_t k = 0; k < 1024; ++k) {
      ASSERT_NEAR(got[k].real(), want[k].real(), 2e-3) << k;
      ASSERT_NEAR(got[k].imag(), want[k].imag(), 2e-3) << k;
    }
  }
}

TEST(Fft, ExactValuesOfTheEdgeCases) {
  std::vector<cf> x(1024);
  x[1] = 1.0f;
  auto got = transform(x);
  for (int k = 0; k < 1024; ++k) {
    const cd want = std::polar(1.0, -2.0 * std::numbers::pi * k / 1024.0);
    ASSERT_NEAR(got[static_cast<size_t>(k)].real(), want.real(), 1e-6) << k;
    ASSERT_NEAR(got[static_cast<size_t>(k)].imag(), want.imag(), 1e-6) << k;
  }
  for (int n = 0; n < 1024; ++n) x[static_cast<size_t>(n)] = cf(std::polar(1.0, 2.0 * std::numbers::pi * 5 * n / 1024.0));
  got = transform(x);
  EXPECT_NEAR(got[5].real(), 1024.0f, 1e-3);
  for (size_t k = 0; k < 1024; ++k) {
    if (k != 5) {
      ASSERT_LT(std::abs(got[k]), 2e-3) << k;
    }
  }
  for (int n = 0; n < 1024; ++n) x[static_cast<size_t>(n)] = cf(std::polar(1.0, -2.0 * std::numbers::pi * 5 * n / 1024.0));
  got = transform(x);
  EXPECT_NEAR(got[1019].real(), 1024.0f, 1e-3);
  EXPECT_LT(std::abs(got[5]), 2e-3);
}

TEST(Fft, RandomInputsMatchDoublePrecisionWithinFloatRounding) {
  std::mt19937 rng(7);
  std::normal_distribution<float> g;
  for (int trial = 0; trial < 4; ++trial) {
    std::vector<cf> x(1024);
    for (auto& v : x) v = {g(rng), g(rng)};
    const auto got = transform(x);
    const auto want = dft(x);
    double err = 0.0, ref = 0.0;
    for (size_t k = 0; k < 1024; ++k) {
      err += std::norm(cd(got[k]) - want[k]);
      ref += std::norm(want[k]);
    }
    // Ten stages of single-precision rounding: relative RMS error ~1e-7.
    EXPECT_LT(std::sqrt(err / ref), 1e-6);
  }
}

TEST(Fft, InPlaceFormEqualsSplitForm) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<cf> x(1024);
  for (auto& v : x) v = {u(rng), u(rng)};
  const auto split = transform(x);
  fft1024(x.data());
  for (size_t k = 0; k < 1024; ++k) {
    ASSERT_EQ(x[k].real(), split[k].real()) << k;
    ASSERT_EQ(x[k].imag(), split[k].imag()) << k;
  }
}

}  // namespace
}  // namespace hdz
