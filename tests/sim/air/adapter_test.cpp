#include "sim/air/adapter.h"
#include "sim/air/simd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include <vector>

namespace sim {
namespace {

constexpr double kFs = 40e6;
constexpr double kTau = 5.6e-6;

// The adapter's chain written out plainly: gain, rails, filter, offset,
// rounding half away from zero, 12-bit saturation.
struct Reference {
  double pole;
  std::complex<double> offset;
  bool clip_after;
  std::complex<double> x1{}, y1{};
  uint64_t clipped = 0;

  std::complex<double> rails(std::complex<double> z) {
    double i = z.real(), q = z.imag();
    bool hit = false;
    if (i > 2048) i = 2048, hit = true;
    if (i < -2048) i = -2048, hit = true;
    if (q > 2048) q = 2048, hit = true;
    if (q < -2048) q = -2048, hit = true;
    clipped += hit;
    return {i, q};
  }
  static int count(double v) {
    double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    if (r > 2047) r = 2047;
    if (r < -2048) r = -2048;
    return int(r);
  }
  std::pair<int, int> step(std::complex<double> in, double gain) {
    std::complex<double> x = in * gain;
    if (!clip_after) x = rails(x);
    std::complex<double> y = x - x1 + pole * y1;
    x1 = x;
    y1 = y;
    if (clip_after) y = rails(y);
    y += offset;
    return {count(y.real()), count(y.imag())};
  }
};

TEST(AdapterModel, MatchesThePlainChain) {
  for (bool clip_after : {false, true}) {
    AdapterModel model;
    model.set_filter(kTau, kFs);
    model.set_offset(3.5, -7.25);
    model.set_clip_after_filter(clip_after);
    Reference ref{1 - 1 / (kTau * kFs), {3.5, -7.25}, clip_after};
    std::mt19937 rng(3);
    std::normal_distribution<double> g(0, 900);
    std::vector<std::complex<double>> in(20000);
    for (auto& z : in) z = {g(rng), g(rng)};
    std::vector<int16_t> out(2 * in.size());
    model.process(in.data(), in.size(), 1.7, out.data());
    for (size_t k = 0; k < in.size(); ++k) {
      const auto [i, q] = ref.step(in[k], 1.7);
      ASSERT_EQ(out[2 * k], i) << k;
      ASSERT_EQ(out[2 * k + 1], q) << k;
    }
    EXPECT_EQ(model.clipped(), ref.clipped);
    EXPECT_GT(model.clipped(), 100u);
  }
}

TEST(AdapterModel, StepDecaysWithTau) {
  AdapterModel model;
  model.set_filter(kTau, kFs);
  std::vector<std::complex<double>> in(2000, {1000.0, -500.0});
  std::vector<int16_t> out(2 * in.size());
  model.process(in.data(), in.size(), 1.0, out.data());
  for (size_t n : {size_t{0}, size_t{1}, size_t{224}, size_t{448}, size_t{1000}}) {
    // 224 samples = tau at 40 MS/s: down to about 1/e.
    const double expected = std::pow(1 - 1 / (kTau * kFs), double(n));
    EXPECT_NEAR(out[2 * n], 1000 * expected, 1.0) << n;
    EXPECT_NEAR(out[2 * n + 1], -500 * expected, 1.0) << n;
  }
}

TEST(AdapterModel, RunningSumUndoesTheFilter) {
  AdapterModel model;
  model.set_filter(kTau, kFs);
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> u(-1500, 1500);
  const double leak = 1 / (kTau * kFs);
  std::complex<double> sum{};
  for (int n = 0; n < 50000; ++n) {
    const std::complex<double> x{u(rng) + 300, u(rng) - 200};  // with a DC part the filter removes
    const std::complex<double> y = model.filter(x);
    const std::complex<double> back = y + leak * sum;
    sum += y;
    ASSERT_NEAR(back.real(), x.real(), 1e-6 * 2048) << n;
    ASSERT_NEAR(back.imag(), x.imag(), 1e-6 * 2048) << n;
  }
}

TEST(AdapterModel, RailsOffsetAndRounding) {
  // A filter so slow that it passes each sample unchanged: what is left is
  // the rails, the offset and the rounding.
  struct Case {
    std::complex<double> in;
    std::complex<double> offset;
    int i, q;
    uint64_t clipped;
  };
  const Case cases[] = {
      {{100.5, -100.5}, {}, 101, -101, 0},      // halves away from zero
      {{100.49, -100.49}, {}, 100, -100, 0},
      {{3000, 10}, {}, 2047, 10, 1},            // rail at 2048, then saturation to 2047
      {{-3000, -5000}, {}, -2048, -2048, 1},
      {{2040, -2040}, {10, -10}, 2047, -2048, 0},  // the offset saturates, no clipping
      {{2048, -2048}, {}, 2047, -2048, 0},      // on the rails is not beyond them
  };
  for (const Case& c : cases) {
    AdapterModel model;
    model.set_filter(1e9, kFs);
    model.set_offset(c.offset.real(), c.offset.imag());
    int16_t out[2];
    model.process(&c.in, 1, 1.0, out);
    EXPECT_EQ(out[0], c.i) << c.in;
    EXPECT_EQ(out[1], c.q) << c.in;
    EXPECT_EQ(model.clipped(), c.clipped) << c.in;
  }
}

TEST(AdapterModel, ClippingBeforeOrAfterTheFilter) {
  // A held level beyond the rails: clipped before the filter it decays from
  // the rail and every sample counts; clipped after, it decays from its own
  // level and counts only while above the rail.
  std::vector<std::complex<double>> in(1000, {3000.0, 0.0});
  std::vector<int16_t> out(2000);
  AdapterModel before;
  before.set_filter(kTau, kFs);
  before.process(in.data(), in.size(), 1.0, out.data());
  EXPECT_EQ(before.clipped(), 1000u);
  const double decay = std::pow(1 - 1 / (kTau * kFs), 224.0);
  EXPECT_NEAR(out[2 * 224], 2048 * decay, 1.0);

  AdapterModel after;
  after.set_filter(kTau, kFs);
  after.set_clip_after_filter(true);
  after.process(in.data(), in.size(), 1.0, out.data());
  const double above = std::log(2048.0 / 3000.0) / std::log(1 - 1 / (kTau * kFs));  // samples above the rail
  EXPECT_NEAR(double(after.clipped()), std::ceil(above), 1.0);
  EXPECT_NEAR(out[2 * 224], 3000 * decay, 1.0);
}

TEST(AdapterModel, ResetStartsTheFilterFromRest) {
  AdapterModel model;
  model.set_filter(kTau, kFs);
  std::vector<std::complex<double>> in(500, {800.0, 0.0});
  std::vector<int16_t> first(1000), second(1000);
  model.process(in.data(), in.size(), 1.0, first.data());
  model.reset();
  model.process(in.data(), in.size(), 1.0, second.data());
  EXPECT_EQ(first, second);
}

}  // namespace
}  // namespace sim

// The filter over runs against filter() sample by sample: one path or two,
// each with its own pole, the state carried from run to run, on both the
// AVX2 copy and the portable loop, bit for bit.
TEST(AdapterModel, FilterRunGivesTheSampleBySampleValues) {
  std::mt19937 rng(11);
  std::normal_distribution<double> g(0, 900);
  std::vector<std::complex<double>> xa(1000), xb(1000);
  for (size_t k = 0; k < xa.size(); ++k) {
    xa[k] = {g(rng), g(rng)};
    xb[k] = {g(rng), g(rng)};
  }
  for (const bool avx2 : {true, false}) {
    for (const bool two : {true, false}) {
      sim::allow_air_avx2(avx2);
      sim::AdapterModel run_a, run_b, one_a, one_b;
      run_a.set_filter(5.6e-6, 40e6);
      one_a.set_filter(5.6e-6, 40e6);
      run_b.set_filter(3e-6, 40e6);
      one_b.set_filter(3e-6, 40e6);
      std::vector<std::complex<double>> ya = xa, yb = xb;
      size_t at = 0;
      for (const size_t n : {size_t(1), size_t(7), size_t(256), size_t(0), size_t(736)}) {
        sim::AdapterModel::filter_run(run_a, two ? &run_b : nullptr, ya.data() + at, two ? yb.data() + at : nullptr, n);
        at += n;
      }
      sim::allow_air_avx2(true);
      for (size_t k = 0; k < xa.size(); ++k) {
        const std::complex<double> wa = one_a.filter(xa[k]);
        ASSERT_EQ(0, std::memcmp(&wa, &ya[k], sizeof wa)) << "A, sample " << k << (avx2 ? ", AVX2" : "");
        if (!two) continue;
        const std::complex<double> wb = one_b.filter(xb[k]);
        ASSERT_EQ(0, std::memcmp(&wb, &yb[k], sizeof wb)) << "B, sample " << k << (avx2 ? ", AVX2" : "");
      }
      if (!two) {
        EXPECT_EQ(yb, xb) << "path B untouched";
      }
    }
  }
}
