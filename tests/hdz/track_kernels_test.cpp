// The tracking's per-symbol loops: the baseline copy and the AVX2 copy
// against plain references, and against each other bit for bit.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "hdz/blocks.h"
#include "hdz/fft.h"
#include "hdz/track_kernels.h"

namespace hdz {
namespace {

using detail::TrackCells;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// The copies this processor can run, with their names.
std::vector<std::pair<char const*, TrackCells const*>> copies() {
  // The baseline copy comes first, so outs[0] in the tests below is its result and later entries
  // are compared with it. Without AVX2 and FMA the list has one entry and those comparisons run
  // zero times.
  std::vector<std::pair<char const*, TrackCells const*>> c = {{"baseline", &base::kTrackCells}};
  if (has_avx2()) {
    c.push_back({"avx2", &avx2::kTrackCells});
  } else {
    std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 and FMA on this processor\n";
  }
  return c;
}

std::vector<uint32_t> bits(std::vector<float> const& v) {
  // Bit patterns are compared because float equality would call 0.0 and -0.0 the same and a
  // not-a-number different from itself.
  std::vector<uint32_t> b(v.size());
  for (size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
  return b;
}

// Distance in units of the float's last place at the true value's size.
double ulps(float got, double want) {
  // A float has 24 significant bits, so its spacing at want is 2^(exponent - 23): for want = 1.5
  // the exponent is 0 and the unit is 2^-23, about 1.19e-7. The floor of 1e-30 keeps zero, which
  // has no exponent, away from ilogb.
  const double unit = std::ldexp(1.0, std::ilogb(std::max(std::abs(want), 1e-30)) - 23);
  return std::abs(got - want) / unit;
}

TEST(TrackKernels, AnglesFollowTheArctangentWithinTwoUnitsInTheLastPlace) {
  // Magnitudes over many octaves, every sign, and pairs near the diagonal
  // and the axes, where the reductions switch.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> octave(-20.0f, 20.0f), unit(-1.0f, 1.0f);
  const size_t n = 200'000;
  std::vector<float> y(n), x(n);
  for (size_t i = 0; i < n; ++i) {
    x[i] = std::copysign(std::exp2(octave(rng)), unit(rng));
    const int shape = static_cast<int>(i % 4);
    // Shape 0 takes ratios from 2^-20 to 2^20, shape 1 stays within 0.001 of the diagonal, shape 2
    // within 0.0001 of tan(pi/8) = 0.41421356, and shape 3 runs from 2^-12 up to 1.
    const float ratio = shape == 0 ? std::exp2(octave(rng)) : shape == 1 ? 1.0f + 1e-3f * unit(rng)
                        : shape == 2 ? 0.41421356f + 1e-4f * unit(rng) : std::exp2(-12.0f * std::abs(unit(rng)));
    y[i] = std::copysign(std::abs(x[i]) * ratio, unit(rng));
  }
  std::vector<std::vector<float>> outs;
  for (auto [name, k] : copies()) {
    std::vector<float> out(n);
    k->angles(y.data(), x.data(), out.data(), static_cast<int>(n));
    double worst = 0.0;
    for (size_t i = 0; i < n; ++i) {
      worst = std::max(worst, ulps(out[i], std::atan2(double{y[i]}, double{x[i]})));
    }
    EXPECT_LE(worst, 2.0) << name;
    outs.push_back(out);
  }
  for (size_t c = 1; c < outs.size(); ++c) EXPECT_EQ(bits(outs[c]), bits(outs[0]));
}

TEST(TrackKernels, AnglesOfZerosInfinitiesAndNotANumberAreTheArctangents) {
  // Both zeros are needed because the sign of a zero y picks the side of the negative x axis:
  // atan2(0, -1.5) is pi, atan2(-0, -1.5) is -pi.
  const float v[] = {0.0f, -0.0f, 1.5f, -1.5f, kInf, -kInf};
  std::vector<float> y, x;
  for (float a : v) {
    for (float b : v) y.push_back(a), x.push_back(b);
  }
  for (float a : {kNan, 1.0f, kNan}) y.push_back(a);
  for (float b : {1.0f, kNan, kNan}) x.push_back(b);
  // Odd counts leave lanes of a block unused.
  for (auto [name, k] : copies()) {
    for (int count : {static_cast<int>(y.size()), 1, 9}) {
      // 7 lies outside the arctangent's range of -pi to pi, so an entry past count that no longer
      // holds it was overwritten.
      std::vector<float> out(y.size(), 7.0f);
      k->angles(y.data(), x.data(), out.data(), count);
      for (int i = 0; i < count; ++i) {
        const float want = std::atan2(y[static_cast<size_t>(i)], x[static_cast<size_t>(i)]);
        SCOPED_TRACE(testing::Message() << name << " atan2(" << y[static_cast<size_t>(i)] << ", "
                                        << x[static_cast<size_t>(i)] << ")");
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(out[static_cast<size_t>(i)]));
        } else {
          EXPECT_LE(ulps(out[static_cast<size_t>(i)], want), 1.0);
          // ulps finds no distance between 0.0 and -0.0, so the sign needs its own check.
          EXPECT_EQ(std::signbit(out[static_cast<size_t>(i)]), std::signbit(want));
        }
      }
      for (size_t i = static_cast<size_t>(count); i < out.size(); ++i) EXPECT_EQ(out[i], 7.0f) << name;
    }
  }
}

TEST(TrackKernels, HalfSinesAndCosinesWithinRoundingOverMinusPiToPi) {
  std::vector<float> a;
  for (int i = -20'000; i <= 20'000; ++i) a.push_back(std::numbers::pi_v<float> * static_cast<float>(i) / 20'000.0f);
  a.push_back(-0.0f);
  a.push_back(kNan);
  std::vector<std::vector<float>> outs;
  for (auto [name, k] : copies()) {
    std::vector<float> s(a.size()), c(a.size());
    k->half_sincos(a.data(), s.data(), c.data(), static_cast<int>(a.size()));
    // Stops before the last entry, the not-a-number, which would fail any nearness check. The
    // bound of 1.2e-7 is about one float step at 1, which is 2^-23.
    for (size_t i = 0; i + 1 < a.size(); ++i) {
      const double h = double{a[i]} / 2.0;
      ASSERT_NEAR(s[i], std::sin(h), 1.2e-7) << name << " " << a[i];
      ASSERT_NEAR(c[i], std::cos(h), 1.2e-7) << name << " " << a[i];
    }
    EXPECT_EQ(s[a.size() - 2], 0.0f) << name;
    EXPECT_TRUE(std::isnan(s.back()) && std::isnan(c.back())) << name;
    s.insert(s.end(), c.begin(), c.end());
    outs.push_back(s);
  }
  for (size_t c = 1; c < outs.size(); ++c) EXPECT_EQ(bits(outs[c]), bits(outs[0]));
}

TEST(TrackKernels, WrapsAreTheSinglePrecisionWrap) {
  // Halves of a turn, both signs, values far out, zeros, infinities and
  // not-a-number; in place and apart.
  std::vector<float> x = {0.0f, -0.0f, 3.1415925f, -3.1415925f, 3.1415928f, -3.1415928f, 9.42477796f,
                          -9.42477796f, 1e6f, -1e6f, 1e30f, kInf, -kInf, kNan};
  std::mt19937 rng(4);
  std::uniform_real_distribution<float> u(-40.0f, 40.0f);
  for (int i = 0; i < 1000; ++i) x.push_back(u(rng));
  std::vector<float> want(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const float two_pi = 2.0f * std::numbers::pi_v<float>;
    // The half turn takes the sign of x, so truncation picks the nearest whole turn on both sides:
    // x = 4 gives 4 / 6.2832 + 0.5 = 1.137, one turn comes off and -2.283 is left; -4 gives 2.283.
    // An infinite x ends as infinity minus infinity, which is not a number.
    const float h = x[i] >= 0.0f ? 0.5f : -0.5f;
    want[i] = x[i] - two_pi * std::trunc(x[i] / two_pi + h);
  }
  for (auto [name, k] : copies()) {
    std::vector<float> apart(x.size()), in_place(x);
    k->wraps(x.data(), apart.data(), static_cast<int>(x.size()));
    // Source and destination are one array here, so the kernel must not need an input again once
    // its result is stored over it.
    k->wraps(in_place.data(), in_place.data(), static_cast<int>(x.size()));
    EXPECT_EQ(bits(apart), bits(want)) << name;
    EXPECT_EQ(bits(in_place), bits(want)) << name;
  }
}

TEST(TrackKernels, WeightsAreTheDoubleRootOverTheReferencePowerAndFlagWhatIsNotFinite) {
  std::mt19937 rng(6);
  std::uniform_real_distribution<float> octave(-60.0f, 60.0f), unit(-1.0f, 1.0f);
  const int n = 24;
  for (int round = 0; round < 200; ++round) {
    std::vector<float> re(n), im(n), power(n);
    for (int m = 0; m < n; ++m) {
      re[static_cast<size_t>(m)] = std::copysign(std::exp2(octave(rng)), unit(rng));
      im[static_cast<size_t>(m)] = std::copysign(std::exp2(octave(rng)), unit(rng));
      // A zero power leaves 1e-30 as the divisor. A magnitude of 1e9 then overflows to infinity
      // and the round must still come back unflagged, so the flag follows re and im, not the
      // quotient.
      power[static_cast<size_t>(m)] = m == 3 ? 0.0f : std::exp2(octave(rng));
    }
    // Rounds take turns: clean, an infinite real part, an imaginary part that is not a number.
    // With round % n the infinities land on entries 1, 4, 7 and so on to 22, which covers each
    // place modulo 8.
    const int odd = round % 3 == 1 ? 1 : round % 3 == 2 ? 2 : 0;
    if (odd == 1) re[static_cast<size_t>(round % n)] = kInf;
    if (odd == 2) im[static_cast<size_t>(round % n)] = kNan;
    for (auto [name, k] : copies()) {
      std::vector<float> out(n);
      const int flagged = k->weights(re.data(), im.data(), power.data(), out.data(), n);
      EXPECT_EQ(flagged != 0, odd != 0) << name << " " << round;
      if (odd != 0) continue;
      for (size_t m = 0; m < static_cast<size_t>(n); ++m) {
        const double x = re[m], y = im[m];
        // Squares of floats are exact in double and cannot overflow there. The root is rounded to
        // float before the division, and that order decides the last bit.
        const float want = static_cast<float>(std::sqrt(x * x + y * y)) / (power[m] + 1e-30f);
        ASSERT_EQ(std::bit_cast<uint32_t>(out[m]), std::bit_cast<uint32_t>(want)) << name << " " << m;
      }
    }
  }
}

TEST(TrackKernels, TurningWithTheRampOnTheWayIsRampThenTurnThenPower) {
  std::mt19937 rng(8);
  std::normal_distribution<float> g(0.0f, 2.0f);
  for (int n : {889, 444, 37, 32}) {
    std::vector<float> xr(static_cast<size_t>(n)), xi(static_cast<size_t>(n)), xr2(xr.size()), xi2(xr.size());
    for (size_t i = 0; i < xr.size(); ++i) xr[i] = g(rng), xi[i] = g(rng), xr2[i] = g(rng), xi2[i] = g(rng);
    const double phase = 2.1, step = -0.0123;
    std::vector<float> rc(xr.size()), rs(xr.size());
    // The full ramp is made once by the baseline code. Each copy's turn_ramp gets only the 32
    // starting values with c32 and s32, and must still reach the same bits.
    ramp(rc.data(), rs.data(), n, phase, step, Isa::baseline);
    float head_cos[32], head_sin[32], c32, s32;
    ramp_start(head_cos, head_sin, phase, step, c32, s32);
    for (auto [name, k] : copies()) {
      SCOPED_TRACE(testing::Message() << name << ", " << n << " cells");
      // Two antennas' cells into the same lanes, B after A.
      std::vector<float> want_a(2 * xr.size()), want_b(want_a.size()), got_a(want_a.size()), got_b(want_a.size());
      k->turn(xr.data(), xi.data(), rc.data(), rs.data(), want_a.data(), n);
      k->turn(xr2.data(), xi2.data(), rc.data(), rs.data(), want_b.data(), n);
      // A's values in one piece, B's split where the transform wraps
      // (inside a block of eight) or at a block's edge.
      const int wrap = n == 889 ? 443 : n == 444 ? 16 : n / 2;
      std::vector<float> top_r(xr2.begin(), xr2.begin() + wrap), top_i(xi2.begin(), xi2.begin() + wrap);
      std::vector<float> bottom_r(xr2.begin() + wrap, xr2.end()), bottom_i(xi2.begin() + wrap, xi2.end());
      // Both calls add to these lanes, so they are cleared once, before A; clearing them in
      // between would lose A's power.
      float lanes[32] = {};
      EXPECT_EQ(k->turn_ramp(xr.data(), xi.data(), n, nullptr, nullptr, head_cos, head_sin, c32, s32, got_a.data(),
                             n, lanes),
                0);
      EXPECT_EQ(k->turn_ramp(top_r.data(), top_i.data(), wrap, bottom_r.data(), bottom_i.data(), head_cos, head_sin,
                             c32, s32, got_b.data(), n, lanes),
                0);
      EXPECT_EQ(bits(got_a), bits(want_a));
      EXPECT_EQ(bits(got_b), bits(want_b));
      // Five passes fold 32 lanes into lane 0: lane l takes lane l + 16, then l + 8, down to l +
      // 1. Float sums depend on their order, so the result matches power bit for bit only in this
      // order.
      for (int w = 16; w >= 1; w /= 2)
        for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
      EXPECT_EQ(std::bit_cast<uint32_t>(lanes[0]),
                std::bit_cast<uint32_t>(k->power(want_a.data(), want_b.data(), n)));
      // A product not a number in both parts is reported.
      std::vector<float> bad(xr);
      bad[static_cast<size_t>(n - 1)] = kNan;
      float spare[32] = {};
      EXPECT_NE(k->turn_ramp(bad.data(), xi.data(), n, nullptr, nullptr, head_cos, head_sin, c32, s32, got_a.data(),
                             n, spare),
                0);
    }
  }
}

TEST(TrackKernels, TurnPowerAndRanksAreThePlainLoopsBitForBit) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 3.0f);
  const int n = 889;
  std::vector<float> xr(n), xi(n), rc(n), rs(n);
  for (int i = 0; i < n; ++i) {
    xr[static_cast<size_t>(i)] = g(rng), xi[static_cast<size_t>(i)] = g(rng);
    const float t = g(rng);
    rc[static_cast<size_t>(i)] = std::cos(t), rs[static_cast<size_t>(i)] = std::sin(t);
  }
  xr[100] = kInf;   // one part not a number
  xr[200] = kNan;   // both
  xi[300] = -kInf;
  for (auto [name, k] : copies()) {
    for (int count : {n, 444, 7}) {
      SCOPED_TRACE(testing::Message() << name << ", " << count << " cells");
      std::vector<float> out(2 * static_cast<size_t>(n), 0.0f), want(out.size(), 0.0f);
      int want_nan = 0;
      for (int i = 0; i < count; ++i) {
        const size_t u = static_cast<size_t>(i);
        want[2 * u] = xr[u] * rc[u] - xi[u] * rs[u];
        want[2 * u + 1] = xr[u] * rs[u] + xi[u] * rc[u];
        // Both parts must be not a number. The infinities in cells 100 and 300 do not set this by
        // themselves; cell 200 does for 889 and 444 cells, and a count of 7 reaches none of them.
        want_nan |= std::isnan(want[2 * u]) && std::isnan(want[2 * u + 1]);
      }
      const int got_nan = k->turn(xr.data(), xi.data(), rc.data(), rs.data(), out.data(), count);
      EXPECT_EQ(bits(out), bits(want));
      EXPECT_EQ(got_nan != 0, want_nan != 0);

      // 32 partial sums over the interleaved parts, B after A, folded in
      // halves.
      std::vector<float> b(out.size());
      for (auto& v : b) v = g(rng);
      for (bool two : {false, true}) {
        float lanes[32] = {};
        for (std::vector<float> const* c : {&want, &b}) {
          if (c == &b && !two) continue;
          for (int j = 0; j < 2 * count; ++j) lanes[j % 32] += (*c)[static_cast<size_t>(j)] * (*c)[static_cast<size_t>(j)];
        }
        for (int w = 16; w >= 1; w /= 2)
          for (int l = 0; l < w; ++l) lanes[l] += lanes[l + w];
        EXPECT_EQ(std::bit_cast<uint32_t>(k->power(want.data(), two ? b.data() : nullptr, count)),
                  std::bit_cast<uint32_t>(lanes[0]))
            << two;
      }
    }
    // Ranks with ties and a not-a-number, which is below nothing and has
    // nothing below it.
    float p[32] = {};
    for (int j = 0; j < 28; ++j) p[j] = static_cast<float>((j * 7) % 11);
    p[5] = kNan;
    int smaller[32];
    k->ranks(p, smaller, 28);
    for (int j = 0; j < 28; ++j) {
      int want = 0;
      // Strictly smaller, so ties share a count: 0 stands at j = 0, 11 and 22, and both entries of
      // 1, at j = 8 and 19, get 3. The entry at j = 5 gets 0, since every comparison with it is
      // false.
      for (int i = 0; i < 28; ++i) want += p[i] < p[j];
      EXPECT_EQ(smaller[j], want) << name << " " << j;
    }
  }
}

}  // namespace
}  // namespace hdz
