/*
 * Checks a 1024-point FFT and the radix-4 kernels against slower references written out here. dft
 * sums in double precision, so results are held to it within a tolerance, while plain_radix4 works
 * in float like the kernels, so finite results must equal it exactly. transform adapts complex
 * vectors to the split-array call, and isas lists the kernel copies this processor can run. The
 * random inputs come from fixed seeds, so a failure repeats from run to run.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>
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
      // Taking n * k modulo 1024 keeps the angle within one turn, so precision is not lost to a
      // large argument. The product peaks at 1023 * 1023 = 1,046,529 and fits an int.
      acc += cd(x[static_cast<size_t>(n)]) * std::polar(1.0, -2.0 * std::numbers::pi * ((n * k) % 1024) / 1024.0);
    }
    out[static_cast<size_t>(k)] = acc;
  }
  return out;
}

// Splits x into real and imaginary arrays for fft1024 and joins the result again. x must hold at
// least 1024 values and stays unchanged, so a caller can hand the same vector to dft.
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
  // The shifted impulse and the tones expose a wrong sign in the exponent: tone +5 belongs in bin
  // 5 and tone -5 in bin 1024 - 5 = 1019, and a conjugated transform would swap them.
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
      // A tone or the constant peaks at 1024, where neighbouring floats lie about 1.2e-4 apart, so
      // 2e-3 allows some sixteen such steps.
      ASSERT_NEAR(got[k].real(), want[k].real(), 2e-3) << k;
      ASSERT_NEAR(got[k].imag(), want[k].imag(), 2e-3) << k;
    }
  }
}

TEST(Fft, ExactValuesOfTheEdgeCases) {
  std::vector<cf> x(1024);
  // A one at n = 1 turns bin k into exp(-2 pi i k / 1024), for instance -i at k = 256. No large
  // sums arise, which permits the tighter limit of 1e-6.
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
      // std::norm is the squared magnitude, so err / ref is a ratio of powers and its square root
      // the relative RMS error.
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
  // The split result must be taken first, because the one-argument form overwrites x with its
  // spectrum.
  const auto split = transform(x);
  fft1024(x.data());
  for (size_t k = 0; k < 1024; ++k) {
    ASSERT_EQ(x[k].real(), split[k].real()) << k;
    ASSERT_EQ(x[k].imag(), split[k].imag()) << k;
  }
}


// ---- The radix-4 kernels, each copy against the plain loops.

// The radix-4 Stockham stages as plainly written, one element at a time in
// single precision, with the twiddles computed in double and stored as float.
std::vector<cf> plain_radix4(std::vector<cf> x) {
  // The size must be a power of four so that len ends at exactly 4. For 1024 there are five
  // stages, with len 1024, 256, 64, 16, 4 and s 1, 4, 16, 64, 256.
  const int n = static_cast<int>(x.size());
  std::vector<cf> y(x.size());
  for (int len = n; len >= 4; len /= 4) {
    const int s = n / len, quarter = len / 4;
    for (int p = 0; p < quarter; ++p) {
      for (int q = 0; q < s; ++q) {
        cf a[4];
        // With n = 64, len = 16, p = 1 and q = 2, s and quarter are both 4: the inputs are
        // elements 6, 22, 38, 54 and the outputs go to 18, 22, 26, 30. This reordering leaves the
        // final spectrum in natural order.
        for (int r = 0; r < 4; ++r) a[r] = x[static_cast<size_t>(q + s * (p + r * quarter))];
        const float sr02 = a[0].real() + a[2].real(), si02 = a[0].imag() + a[2].imag();
        const float dr02 = a[0].real() - a[2].real(), di02 = a[0].imag() - a[2].imag();
        const float sr13 = a[1].real() + a[3].real(), si13 = a[1].imag() + a[3].imag();
        const float dr13 = a[1].real() - a[3].real(), di13 = a[1].imag() - a[3].imag();
        cf b[4] = {{sr02 + sr13, si02 + si13}, {dr02 + di13, di02 - dr13},
                   {sr02 - sr13, si02 - si13}, {dr02 - di13, di02 + dr13}};
        // The last stage has only p = 0 and skips the twiddles. Earlier stages multiply even by
        // (1, 0), which matters for special values: infinity times zero gives NaN.
        for (int r = 1; r < 4 && len > 4; ++r) {
          const double theta = -2.0 * std::numbers::pi * p / len;
          const float c = static_cast<float>(std::cos(r * theta));
          const float sn = static_cast<float>(std::sin(r * theta));
          b[r] = {b[r].real() * c - b[r].imag() * sn, b[r].real() * sn + b[r].imag() * c};
        }
        for (int r = 0; r < 4; ++r) y[static_cast<size_t>(q + s * (4 * p + r))] = b[r];
      }
    }
    // After the swap x holds the newest stage and y is scratch for the next.
    std::swap(x, y);
  }
  return x;
}

std::vector<Isa> isas() {
  std::vector<Isa> out{Isa::baseline};
  if (has_avx2())
    out.push_back(Isa::avx2);
  else
    std::printf("note: no AVX2 and FMA on this processor, the avx2 copy is not tested\n");
  return out;
}

TEST(Radix4, EveryCopyAndInputFormGivesThePlainLoopsBits) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 100.0f);
  for (int n : {64, 256, 1024}) {
    std::vector<cf> x(static_cast<size_t>(n));
    std::vector<float> w(x.size()), c(x.size()), s(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      x[i] = {g(rng), g(rng)};
      w[i] = 0.5f + 0.001f * static_cast<float>(i);
      c[i] = std::cos(0.01f * static_cast<float>(i));
      s[i] = std::sin(0.01f * static_cast<float>(i));
    }
    std::vector<cf> windowed(x.size()), turned(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
      windowed[i] = {x[i].real() * w[i], x[i].imag() * w[i]};
      turned[i] = {x[i].real() * c[i] - x[i].imag() * s[i], x[i].real() * s[i] + x[i].imag() * c[i]};
    }
    // The references apply the window or the rotation first and transform afterwards, while the
    // kernels take the factors as arguments.
    const auto want = plain_radix4(x), want_windowed = plain_radix4(windowed),
               want_turned = plain_radix4(turned);
    const Radix4 plan(n);
    for (Isa isa : isas()) {
      SCOPED_TRACE(testing::Message() << "n " << n << (isa == Isa::avx2 ? " avx2" : " baseline"));
      std::vector<float> ri(x.size()), ii(x.size()), ro(x.size()), io(x.size());
      for (size_t i = 0; i < x.size(); ++i) ri[i] = x[i].real(), ii[i] = x[i].imag();
      plan.run(ri.data(), ii.data(), ro.data(), io.data(), isa);
      std::vector<cf> got_split(x.size()), got_windowed(x.size()), got_turned(x.size());
      for (size_t k = 0; k < x.size(); ++k) got_split[k] = {ro[k], io[k]};
      plan.run(x.data(), w.data(), got_windowed.data(), isa);
      // Reuses ro and io, which is possible because got_split has already copied the first result.
      plan.run_turned(x.data(), c.data(), s.data(), ro.data(), io.data(), isa);
      for (size_t k = 0; k < x.size(); ++k) got_turned[k] = {ro[k], io[k]};
      auto in_place = x;
      plan.run(in_place.data(), nullptr, in_place.data(), isa);
      EXPECT_EQ(got_split, want);
      EXPECT_EQ(in_place, want);
      EXPECT_EQ(got_windowed, want_windowed);
      EXPECT_EQ(got_turned, want_turned);
    }
  }
}

TEST(Radix4, InfinitiesAndNansSpreadAsThePlainLoopsSpreadThem) {
  std::vector<cf> x(1024, cf(1.0f, -1.0f));
  x[3] = {std::numeric_limits<float>::infinity(), 0.0f};
  x[700] = {0.0f, std::numeric_limits<float>::quiet_NaN()};
  const auto want = plain_radix4(x);
  for (Isa isa : isas()) {
    auto got = x;
    Radix4(1024).run(got.data(), nullptr, got.data(), isa);
    for (size_t k = 0; k < got.size(); ++k) {
      // NaN compares unequal even to itself, so the test compares where NaNs appear rather than
      // the values.
      ASSERT_EQ(std::isnan(got[k].real()), std::isnan(want[k].real())) << k;
      ASSERT_EQ(std::isnan(got[k].imag()), std::isnan(want[k].imag())) << k;
    }
  }
}

TEST(Radix4, SizesOutsideTheFamilyThrow) {
  // Powers of two such as 128 and 512 are refused, and so are the powers of four 4, 16 and 4096,
  // which lie below and above the sizes used here.
  for (int n : {0, 4, 16, 128, 512, 2048, 4096}) EXPECT_THROW(Radix4{n}, std::invalid_argument) << n;
}

}  // namespace
}  // namespace hdz
