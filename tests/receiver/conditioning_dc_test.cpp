// The DC restorer's set-up, judgement and per-block behaviour, on small
// synthetic blocks.

#include "receiver/dc_restore.h"

#include "tests/receiver/conditioning_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numbers>
#include <vector>

namespace {

using zk::DcRestore;
using zk::test::cf;

constexpr double kPi = std::numbers::pi;

// A restorer that has locked on to a round signal of the given radius
// centred on 0: own DC and size known, and, with mix 1, the correction on.
DcRestore locked(double rate, float radius, float mix) {
  DcRestore d;
  d.reset(rate);
  d.own.count = 256;
  d.size.count = 16;
  d.size.radius = radius;
  d.size.roughness = 0.02f;
  d.size.round = true;
  d.mix = mix;
  return d;
}

// n samples of a tone of the given radius and frequency, from phase 0 on.
std::vector<cf> tone(int n, double radius, double cycles_per_sample, double phase0 = 0) {
  std::vector<cf> x(n);
  for (int k = 0; k < n; ++k) {
    x[k] = std::polar(static_cast<float>(radius),
                      static_cast<float>(phase0 + 2 * kPi * cycles_per_sample * k));
  }
  return x;
}

TEST(DcRestoreSetUp, ResetFollowsTheRateAndKeepsWhatWasLearnt) {
  struct Case {
    double rate;
    int sub_block;
    int hold_length;
    double ease_step;
    double tone_limit;
  };
  const Case cases[] = {
      {40e6, 64, 3125, 0.0000128, std::pow(std::sin(kPi / 40), 2)},
      {20e6, 32, 1562, 0.0000256, std::pow(std::sin(kPi / 20), 2)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.rate);
    DcRestore d;
    d.set_tau(7e-6);
    d.at_gain(10);
    d.tau_by_gain[3] = 9e-6;
    d.judgements = 4;
    d.mix = 0.5f;
    d.hold = 9;
    d.seen = 100;
    d.reset(c.rate);
    EXPECT_EQ(d.sub_block, c.sub_block);
    EXPECT_EQ(d.hold_length, c.hold_length);
    EXPECT_NEAR(d.ease_step, c.ease_step, 1e-12);
    EXPECT_NEAR(d.tone_limit, c.tone_limit, 1e-7);
    EXPECT_NEAR(d.leak, 1 / (7e-6 * c.rate), 1e-6);
    EXPECT_DOUBLE_EQ(d.tau, 7e-6);
    EXPECT_DOUBLE_EQ(d.tau_by_gain[3], 9e-6);
    EXPECT_DOUBLE_EQ(d.gain_db, 10);
    EXPECT_EQ(d.judgements, 4);
    EXPECT_EQ(d.mix, 0);
    EXPECT_EQ(d.hold, 0);
    EXPECT_EQ(d.seen, 0u);
  }
}

TEST(DcRestoreSetUp, TauIsRememberedPerGain) {
  DcRestore d;
  d.set_tau(6e-6);
  d.at_gain(0);
  d.at_gain(15);
  EXPECT_DOUBLE_EQ(d.tau_by_gain[0], 6e-6);
  EXPECT_DOUBLE_EQ(d.tau, 6e-6);  // nothing remembered for 15 dB yet
  d.set_tau(8e-6);
  d.at_gain(0);
  EXPECT_DOUBLE_EQ(d.tau, 6e-6);
  EXPECT_DOUBLE_EQ(d.tau_by_gain[15], 8e-6);
  EXPECT_NEAR(d.leak, 1 / (6e-6 * d.rate_hz), 1e-6);
}

TEST(DcRestoreSetUp, OnlyGainsFromZeroToUnder63Point5HaveASlot) {
  struct Case {
    double gain;
    int slot;  // -1: none
  };
  const Case cases[] = {{63.5, -1}, {64, -1}, {-0.5, -1}, {63.4, 63}, {2.5, 3}, {0.49, 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.gain);
    DcRestore d;
    for (auto& t : d.tau_by_gain) t = 10e-6;
    d.set_tau(5e-6);
    d.at_gain(c.gain);
    // Supplied from the slot, when there is one.
    EXPECT_DOUBLE_EQ(d.tau, c.slot >= 0 ? 10e-6 : 5e-6);
    d.set_tau(7e-6);
    d.at_gain(30);  // leaving the gain stores tau in its slot
    int stored = -1;
    for (int i = 0; i < 64; ++i) {
      if (d.tau_by_gain[i] == 7e-6) stored = i;
    }
    EXPECT_EQ(stored, c.slot);
  }
}

TEST(DcRestoreJudge, MovesTauTowardTheEvenestHypothesis) {
  struct Case {
    char const* name;
    double u0, u1, u2;
    double factor;  // tau after / before; 1: unchanged
  };
  const Case cases[] = {
      {"flat", 1.0, 1.0, 1.0, 1.0},
      {"u0 much larger, no curvature", 2.0, 1.5, 1.0, std::exp(0.04)},
      {"u2 much larger, no curvature", 1.0, 1.5, 2.0, std::exp(-0.04)},
      {"u1 zero", 2.0, 0.0, 1.0, 1.0},
      {"vertex half a step long", 1.5, 1.0, 1.25, std::exp(0.04 * 0.125 / 0.75)},
      {"vertex far out is clamped", 3.0, 1.9, 1.0, std::exp(0.04)},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    DcRestore d;
    d.set_tau(6e-6);
    d.measurement.hyp[0].unevenness = c.u0;
    d.measurement.hyp[1].unevenness = c.u1;
    d.measurement.hyp[2].unevenness = c.u2;
    d.measurement.stretches = 64;
    d.judge();
    EXPECT_NEAR(d.tau, 6e-6 * c.factor, 1e-15);
    EXPECT_EQ(d.judgements, c.factor == 1.0 ? 0 : 1);
    EXPECT_EQ(d.measurement.stretches, 0);
    EXPECT_EQ(d.measurement.hyp[1].unevenness, 0);
  }
}

TEST(DcRestoreJudge, TauStaysWithinItsRange) {
  DcRestore d;
  d.tau_by_gain[5] = 40e-6;
  d.tau_by_gain[6] = 1e-6;
  d.at_gain(5);
  EXPECT_DOUBLE_EQ(d.tau, 12e-6);
  for (int i = 0; i < 10; ++i) {
    d.measurement.hyp[0].unevenness = 2;
    d.measurement.hyp[1].unevenness = 1.5;
    d.measurement.hyp[2].unevenness = 1;
    d.judge();
  }
  EXPECT_DOUBLE_EQ(d.tau, 12e-6);
  d.at_gain(6);
  EXPECT_DOUBLE_EQ(d.tau, 2.5e-6);
  for (int i = 0; i < 10; ++i) {
    d.measurement.hyp[0].unevenness = 1;
    d.measurement.hyp[1].unevenness = 1.5;
    d.measurement.hyp[2].unevenness = 2;
    d.judge();
  }
  EXPECT_DOUBLE_EQ(d.tau, 2.5e-6);
  d.set_tau(std::nan(""));
  EXPECT_DOUBLE_EQ(d.tau, 2.5e-6);
}

TEST(DcRestoreBlock, ShortBlockObservesWholePairsOnly) {
  // Four diagonal samples of radius 100, then a fifth far out: only the
  // pairs are observed, so the size reads 100.
  DcRestore d;
  d.skip_count = 7;  // the next idle block is looked at
  std::vector<cf> x = {{70.71f, 70.71f}, {-70.71f, 70.71f}, {-70.71f, -70.71f},
                       {70.71f, -70.71f}, {707.1f, 707.1f}};
  d.block(x.data(), 5);
  EXPECT_NEAR(d.size.radius, 100, 0.1);
  EXPECT_EQ(d.size.count, 1);
}

TEST(DcRestoreBlock, ProbeSkipsBlocksShorterThanASubBlock) {
  for (int n : {20, 31, 32, 64}) {
    SCOPED_TRACE(n);
    DcRestore d = locked(20e6, 500, 1);
    d.measurement.position = 1;  // past the warm-up block
    d.measurement.clean = true;
    auto x = tone(n, 500, 0.13);
    d.block(x.data(), n);
    const double expected = (n / 32) * 16;  // even samples of whole chunks
    EXPECT_EQ(d.measurement.hyp[1].count, expected);
    EXPECT_EQ(d.measurement.position, 2);
  }
}

TEST(DcRestoreBlock, IdleBlocksAreLookedAtOnceInEight) {
  DcRestore d;
  zk::test::Noise noise(3, 300);
  int looked = 0;
  for (int i = 0; i < 64; ++i) {
    std::vector<cf> x(256);
    for (auto& v : x) v = zk::test::to_counts(noise.next());
    const auto before = x;
    const int own_before = d.own.count;
    d.block(x.data(), 256);
    if (d.own.count != own_before) ++looked;
    EXPECT_EQ(x, before);  // idle: nothing is written
  }
  EXPECT_EQ(looked, 8);
  EXPECT_EQ(d.seen, 64u * 256);
  EXPECT_EQ(d.restored, 0u);
}

TEST(DcRestoreBlock, CorrectionFadesInOverHalfASecond) {
  const double rate = 20e6;
  DcRestore d = locked(rate, 800, 0);
  zk::test::FmSource fm(rate, 2e6, 800);
  zk::test::DcBlocker blocker(6e-6, rate);
  std::vector<cf> x(256);
  auto fill = [&] {
    for (auto& v : x) v = zk::test::to_counts(blocker(fm.next()));
  };
  fill();
  const auto first = x;
  d.block(x.data(), 256);
  // The first chunk is written with the old mix, 0; the ramp starts after it.
  EXPECT_TRUE(std::equal(x.begin(), x.begin() + 32, first.begin()));
  EXPECT_FALSE(std::equal(x.begin() + 32, x.end(), first.begin() + 32));
  EXPECT_FLOAT_EQ(d.mix, d.ease_step);

  // 0.5 s is 39,062.5 blocks of 256 at 20 MS/s.
  int blocks = 1;
  while (d.mix < 1 && blocks < 50000) {
    fill();
    d.block(x.data(), 256);
    ++blocks;
  }
  EXPECT_NEAR(blocks, 39063, 100);  // float steps drift a little
}

TEST(DcRestoreBlock, GainStepPassesUnchangedAndHoldsTheCorrectionOff) {
  const double rate = 20e6;
  DcRestore d = locked(rate, 300, 1);
  auto round = tone(256, 300, 0.11);
  auto x = round;
  d.block(x.data(), 256);
  ASSERT_GT(d.mix, 0.99f);

  // The adapter's gain jumps: the same tone ten times as large.
  auto step = tone(256, 3000, 0.11, 0.4);
  x = step;
  d.block(x.data(), 256);
  EXPECT_EQ(x, step);
  EXPECT_EQ(d.mix, 0);
  EXPECT_GE(d.steps, 1u);
  EXPECT_TRUE(d.stats().stepping);

  // Back to the round signal: off for the hold (1,562 blocks, 20 ms), then
  // fading in again.
  int off = 0;
  for (int i = 0; i < 3000; ++i) {
    x = tone(256, 300, 0.11, i * 0.7);
    d.block(x.data(), 256);
    if (d.mix > 0) break;
    ++off;
  }
  EXPECT_GE(off, 1555);
  EXPECT_LE(off, 1575);
  EXPECT_NEAR(d.mix, d.ease_step, 1e-9);
}

// The restore of one block with the clipping flag clear, written for
// clarity: a running sum per chunk, the centring sum over even samples.
struct Restored {
  std::vector<cf> out;
  std::complex<double> z, e;
};

Restored reference_restore(std::vector<cf> x, cf o, double r, std::complex<double> z,
                           std::complex<double> e, double leak, double mix0, double mix1, int sb) {
  const int n = static_cast<int>(x.size());
  const int chunks = (n + sb - 1) / sb;
  const double g = 0.5 / (r * r + 1e-12);
  for (int c = 0, at = 0; at < n; ++c, at += sb) {
    const double mix_c = mix0 + c * (mix1 - mix0) / chunks;
    std::complex<double> s = 0, centring = 0;
    for (int k = at; k < std::min(n, at + sb); ++k) {
      const std::complex<double> d = std::complex<double>(x[k]) - std::complex<double>(o);
      const std::complex<double> corr = z + leak * s;
      const std::complex<double> y = d + corr;
      if ((k - at) % 2 == 0) centring += std::max(0.5 - g * std::norm(y), -1.0) * y;
      x[k] = cf(std::complex<double>(x[k]) + mix_c * corr);
      s += d;
    }
    z += leak * (s + 2.0 * e);
    e = centring;
  }
  return {x, z, e};
}

// Both copies of the restore loop: the avx2 one sums four samples inside a
// vector, the baseline two; each stays within rounding of the reference.
TEST(DcRestoreBlock, RestoreMatchesTheScalarReference) {
  for (hdz::Isa isa : {hdz::Isa::baseline, hdz::Isa::avx2}) {
    if (isa == hdz::Isa::avx2 && !hdz::has_avx2()) {
      std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 on this processor\n";
      continue;
    }
    for (double rate : {20e6, 40e6}) {
      for (int n : {256, 200, 37}) {
        SCOPED_TRACE(testing::Message() << (isa == hdz::Isa::avx2 ? "avx2 " : "baseline ") << rate << " "
                                        << n);
        DcRestore d = locked(rate, 700, 0.5f);
        d.isa = isa;
        d.own.mean = {12, -7};
        d.z = {30, -20};
        d.e = {5, 3};
        zk::test::FmSource fm(rate, 1.5e6, 700);
        zk::test::DcBlocker blocker(6.5e-6, rate);
        std::vector<cf> x(n);
        for (auto& v : x) v = zk::test::to_counts(blocker(fm.next()) + std::complex<double>(12, -7));
        const auto want = reference_restore(x, {12, -7}, 700, {30, -20}, {5, 3}, d.leak, 0.5,
                                            0.5 + d.ease_step, d.sub_block);
        d.block(x.data(), n);
        for (int k = 0; k < n; ++k) {
          EXPECT_NEAR(x[k].real(), want.out[k].real(), 0.02) << k;
          EXPECT_NEAR(x[k].imag(), want.out[k].imag(), 0.02) << k;
        }
        EXPECT_NEAR(d.z.real(), want.z.real(), 0.02);
        EXPECT_NEAR(d.z.imag(), want.z.imag(), 0.02);
        EXPECT_NEAR(d.e.real(), want.e.real(), 0.05);
        EXPECT_NEAR(d.e.imag(), want.e.imag(), 0.05);
      }
    }
  }
}

TEST(DcRestoreBlock, MadeUpPassOnlyWithTheClippingFlag) {
  // A chunk whose first sample is clipped on I only, the second on both.
  const float r = 1000;
  std::vector<cf> x = tone(32, 900, 0.07, 0.3);
  x[0] = {880, 100};   // I held at its rail, Q free
  x[2] = {880, -880};  // both held
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    DcRestore d = locked(20e6, r, 1);
    d.clipping.clipped = flag;
    d.clipping.rail_i = 900;
    d.clipping.rail_q = 900;
    DcRestore plain = locked(20e6, r, 1);
    auto out = x;
    auto without = x;
    d.block(out.data(), 32);
    plain.block(without.data(), 32);
    if (!flag) {
      EXPECT_EQ(out, without);
      continue;
    }
    // The first sample lands on the circle with Q kept.
    EXPECT_NEAR(std::abs(out[0]), r, 1.0);
    EXPECT_FLOAT_EQ(out[0].imag(), without[0].imag());
    // Only the running sum of the made-up sample reaches the one clipped on
    // both components.
    const float leak = d.leak;
    EXPECT_NEAR(out[2].real() - without[2].real(), leak * (out[0].real() - x[0].real()), 1e-3);
  }
}

TEST(DcRestoreBlock, FadesOutQuicklyWithoutARoundSignal) {
  DcRestore d = locked(20e6, 300, 1);
  d.size.round = false;
  d.size.roughness = 0.5f;
  zk::test::Noise noise(9, 300);
  std::vector<float> mixes;
  for (int i = 0; i < 17; ++i) {
    std::vector<cf> x(256);
    for (auto& v : x) v = zk::test::to_counts(noise.next());
    d.block(x.data(), 256);
    mixes.push_back(d.mix);
  }
  EXPECT_FLOAT_EQ(mixes[0], 0.9375f);
  EXPECT_FLOAT_EQ(mixes[7], 0.5f);
  EXPECT_EQ(mixes[15], 0);
}

TEST(DcRestoreBadInput, AnyLengthAndExtremesStayFinite) {
  struct Case {
    char const* name;
    cf value;
    bool alternate;
  };
  const Case cases[] = {
      {"silence", {0, 0}, false},
      {"constant", {512, -300}, false},
      {"pinned at the rails", {2047, -2048}, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    DcRestore d = locked(40e6, 1000, 1);
    d.clipping.clipped = true;
    d.clipping.rail_i = d.clipping.rail_q = 2000;
    for (size_t n : {0u, 1u, 2u, 63u, 64u, 255u, 256u, 257u, 1000u, 8192u}) {
      std::vector<cf> x(n, c.value);
      if (c.alternate) {
        for (size_t k = 0; k < n; k += 2) x[k] = -x[k] - cf(1, -1);
      }
      for (int rep = 0; rep < 40; ++rep) d.run(x.data(), n);
      for (auto v : x) ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag()));
      const auto s = d.stats();
      ASSERT_TRUE(std::isfinite(s.tau_us));
      ASSERT_TRUE(std::isfinite(d.mix));
    }
  }
}

}  // namespace
