#include "receiver/scan/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

namespace zk {
namespace {

using cf = std::complex<float>;

// The obvious O(n^2) sum in double precision.
std::vector<std::complex<double>> direct_dft(std::vector<cf> const& x) {
  const size_t n = x.size();
  std::vector<std::complex<double>> out(n);
  for (size_t k = 0; k < n; ++k) {
    std::complex<double> acc = 0;
    for (size_t t = 0; t < n; ++t) {
      const double a = -2.0 * std::numbers::pi * static_cast<double>(k * t % n) / static_cast<double>(n);
      acc += std::complex<double>(x[t]) * std::polar(1.0, a);
    }
    out[k] = acc;
  }
  return out;
}

std::vector<cf> random_block(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2048.0f, 2047.0f);
  std::vector<cf> x(n);
  for (auto& v : x) v = {u(rng), u(rng)};
  return x;
}

TEST(Fft, MatchesDirectDftForEveryPowerOfTwo) {
  for (int n = 2; n <= 1024; n *= 2) {
    SCOPED_TRACE(n);
    const auto x = random_block(static_cast<size_t>(n), static_cast<unsigned>(n));
    const auto want = direct_dft(x);
    auto got = x;
    Fft(n).run(got.data());
    // Single precision over log2(n) stages: error grows with the size and
    // the total power; 1e-5 of the input's rms times sqrt(n) is ample.
    double power = 0;
    for (auto v : x) power += std::norm(std::complex<double>(v));
    const double tol = 2e-6 * std::sqrt(power) * std::log2(n) + 1e-3;
    for (int k = 0; k < n; ++k) {
      EXPECT_NEAR(got[static_cast<size_t>(k)].real(), want[static_cast<size_t>(k)].real(), tol) << k;
      EXPECT_NEAR(got[static_cast<size_t>(k)].imag(), want[static_cast<size_t>(k)].imag(), tol) << k;
    }
  }
}

// The transform as plainly written: bit reversal, then every radix-2 stage
// with its twiddle e^(-i*pi*j/m), in single precision.
std::vector<cf> reference_fft(std::vector<cf> x) {
  const size_t n = x.size();
  for (size_t i = 0, j = 0; i < n; ++i) {
    if (i < j) std::swap(x[i], x[j]);
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j |= bit;
  }
  for (size_t m = 1; m < n; m *= 2) {
    for (size_t s = 0; s < n; s += 2 * m) {
      for (size_t j = 0; j < m; ++j) {
        const double a = -std::numbers::pi * static_cast<double>(j) / static_cast<double>(m);
        const float wr = static_cast<float>(std::cos(a)), wi = static_cast<float>(std::sin(a));
        const cf b = x[s + j + m];
        const cf t(wr * b.real() - wi * b.imag(), wr * b.imag() + wi * b.real());
        const cf u = x[s + j];
        x[s + j] = {u.real() + t.real(), u.imag() + t.imag()};
        x[s + j + m] = {u.real() - t.real(), u.imag() - t.imag()};
      }
    }
  }
  return x;
}

TEST(Fft, MatchesThePlainRadixTwoLoops) {
  // Sizes of 64, 256 and 1024 points run the radix-4 kernels, whose sums
  // round in another order: within a few float steps of the largest value
  // (1e-6 of the input's root power per stage). The others run these very
  // loops: the same bits.
  for (int n : {2, 4, 8, 16, 64, 128, 256, 512, 1024}) {
    SCOPED_TRACE(n);
    const auto x = random_block(static_cast<size_t>(n), static_cast<unsigned>(n + 1));
    const auto want = reference_fft(x);
    auto got = x;
    Fft(n).run(got.data());
    if (n != 64 && n != 256 && n != 1024) {
      EXPECT_EQ(got, want);
      continue;
    }
    double power = 0;
    for (auto v : x) power += std::norm(std::complex<double>(v));
    const double tol = 1e-6 * std::sqrt(power) * std::log2(n);
    for (size_t k = 0; k < got.size(); ++k) {
      EXPECT_NEAR(got[k].real(), want[k].real(), tol) << k;
      EXPECT_NEAR(got[k].imag(), want[k].imag(), tol) << k;
    }
  }
}

TEST(Fft, SizeOneIsTheIdentity) {
  cf x{3.0f, -4.0f};
  Fft(1).run(&x);
  EXPECT_EQ(x, cf(3.0f, -4.0f));
}

TEST(Fft, WindowedRunEqualsInPlaceRunOfWindowedInput) {
  for (int n : {2, 16, 256, 1024}) {
    SCOPED_TRACE(n);
    const auto x = random_block(static_cast<size_t>(n), 7);
    const auto w = hann(n);
    std::vector<cf> in_place(x.size());
    for (size_t i = 0; i < x.size(); ++i) in_place[i] = {x[i].real() * w[i], x[i].imag() * w[i]};
    Fft fft(n);
    fft.run(in_place.data());
    std::vector<cf> out(x.size());
    fft.run(x.data(), w.data(), out.data());
    for (size_t k = 0; k < x.size(); ++k) EXPECT_EQ(out[k], in_place[k]) << k;
  }
}

TEST(Fft, FreeFunctionTransformsInPlace) {
  auto x = random_block(64, 3);
  auto y = x;
  fft_inplace(x.data(), 64);
  Fft(64).run(y.data());
  EXPECT_EQ(x, y);
}

TEST(Fft, SizesThatAreNotPowersOfTwoThrow) {
  for (int n : {0, -1, -8, 3, 6, 1000, 1023}) {
    SCOPED_TRACE(n);
    EXPECT_THROW(Fft{n}, std::invalid_argument);
  }
}

TEST(Hann, PeriodicWindow) {
  EXPECT_EQ(hann(4), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.5f}));
  EXPECT_TRUE(hann(0).empty());
  const auto w = hann(1024);
  EXPECT_EQ(w[0], 0.0f);
  EXPECT_EQ(w[512], 1.0f);
  EXPECT_FLOAT_EQ(w[1], w[1023]);  // periodic: symmetric about n/2, not (n-1)/2
}

}  // namespace
}  // namespace zk
