// The equalizer's cell loops: the baseline copy and the AVX2 copy against
// plain loops that add in the order the loops promise (eight partial sums,
// one per index modulo eight from the first, then pairwise).

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "hdz/equalizer_kernels.h"
#include "hdz/fft.h"

namespace hdz {
namespace {

// The generator is seeded anew on each call, so a seed gives the same values in each run and a
// failing bit comparison can be repeated. The arrays below use different seeds, so that no two of
// them move together.
std::vector<float> random_floats(size_t n, uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = u(rng);
  return v;
}

// Bits, so that a not-a-number compares equal to the same not-a-number.
std::vector<uint32_t> bits(std::vector<float> const& v) {
  std::vector<uint32_t> b(v.size());
  for (size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<uint32_t>(v[i]);
  return b;
}
// The bit pattern also tells -0 from +0, which a comparison with == would let pass.
uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Float addition depends on its order, so the order here is part of the expected result. From 3 to
// 12, indexes 3 to 10 go to l[0] to l[7] and index 11 goes to l[0] again.
template <class Term>
float plain_sum(int from, int to, Term const& term) {
  float l[8] = {};
  int i = from;
  for (; i + 8 <= to; i += 8)
    for (int k = 0; k < 8; ++k) l[k] += term(i + k);
  // The cells left over after the last full group of eight are added one by one to the first
  // partial sum. For 0..444 that is 55 groups and then cells 440 to 443.
  for (; i < to; ++i) l[0] += term(i);
  // An empty range comes here with eight zeros and gives 0.
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

// x and y hold complex cells as real and imaginary parts in turn, hence 2 * kN floats. The other
// arrays hold one float for each cell.
struct Inputs {
  static constexpr int kN = 1024;
  std::vector<float> cr = random_floats(kN, 1, -2.0f, 2.0f), ci = random_floats(kN, 2, -2.0f, 2.0f);
  std::vector<float> x = random_floats(2 * kN, 3, -1.5f, 1.5f), y = random_floats(2 * kN, 4, -1.5f, 1.5f);
  std::vector<float> wa = random_floats(kN, 5, 0.0f, 3.0f), wb = random_floats(kN, 6, 0.0f, 3.0f);
  std::vector<float> ar = random_floats(kN, 7, -1.0f, 1.0f), ai = random_floats(kN, 8, -1.0f, 1.0f);
  std::vector<float> br = random_floats(kN, 9, -1.0f, 1.0f), bi = random_floats(kN, 10, -1.0f, 1.0f);
  // Weights of 0 and 1, as the layout's tables have them.
  std::vector<float> w01 = [] {
    std::vector<float> w = random_floats(kN, 11, 0.0f, 1.0f);
    // About three weights in ten become 0.
    for (auto& v : w) v = v < 0.3f ? 0.0f : 1.0f;
    return w;
  }();
  Inputs() {
    // Values the hardware treats apart: an infinity, a not-a-number, a
    // zero weight against an infinity.
    x[10] = std::numeric_limits<float>::infinity();
    // Element 33 is the imaginary part of cell 16, and element 10 above is the real part of cell
    // 5.
    x[33] = std::numeric_limits<float>::quiet_NaN();
    // Zero times infinity is not-a-number, so a sum over a range that crosses cell 700, such as
    // 444..889, must come out as not-a-number in both copies.
    ar[700] = -std::numeric_limits<float>::infinity();
    wa[700] = 0.0f;
  }
};

void expect_plain_bits(detail::EqCells const& k) {
  Inputs in;
  const int n = 889;  // the used cells: not a whole number of vectors
  {
    std::vector<float> re(n), im(n), want_re(n), want_im(n), inter(2 * n), want_inter(2 * n);
    k.equalize(in.cr.data(), in.ci.data(), in.x.data(), re.data(), im.data(), n);
    // The same products as equalize, but written as interleaved pairs instead of two arrays.
    k.equalize_into(in.cr.data(), in.ci.data(), in.x.data(), inter.data(), n);
    for (int i = 0; i < n; ++i) {
      const float xr = in.x[2 * i], xi = in.x[2 * i + 1];
      // The two products are rounded before they are subtracted. A kernel that fused a multiply
      // with the add would round once and could differ in the last bit.
      want_re[i] = want_inter[2 * i] = xr * in.cr[i] - xi * in.ci[i];
      want_im[i] = want_inter[2 * i + 1] = xr * in.ci[i] + xi * in.cr[i];
    }
    EXPECT_EQ(bits(re), bits(want_re));
    EXPECT_EQ(bits(im), bits(want_im));
    EXPECT_EQ(bits(inter), bits(want_inter));
  }
  // Ranges as the equalizer asks for them, and odd ones.
  const struct {
    // 69..513 is 444 cells and 513..958 is 445, so both leave a tail. 5..5 is empty and must give
    // 0, and 3..10 has seven cells, all of them tail.
    int from, to;
  } ranges[] = {{0, 444}, {444, 889}, {69, 958}, {69, 513}, {513, 958}, {5, 5}, {3, 10}};
  for (auto r : ranges) {
    SCOPED_TRACE(testing::Message() << "cells " << r.from << ".." << r.to);
    const float got_agree = k.agreement(in.wa.data(), in.wb.data(), in.ar.data(), in.ai.data(), in.br.data(),
                                        in.bi.data(), r.from, r.to);
    // The real part of a times conj(b), weighted by both antennas. The factors are multiplied from
    // left to right, and another grouping could round differently.
    const float want_agree = plain_sum(r.from, r.to, [&](int i) {
      return in.wa[i] * in.wb[i] * (in.ar[i] * in.br[i] + in.ai[i] * in.bi[i]);
    });
    EXPECT_EQ(bits(got_agree), bits(want_agree));

    for (float sign : {1.0f, -1.0f}) {
      // The fill of 7 shows writes outside the range: the whole arrays are compared, and cells
      // before r.from and from r.to on must still hold 7.
      std::vector<float> out(2 * Inputs::kN, 7.0f), want(2 * Inputs::kN, 7.0f);
      k.combine(in.wa.data(), in.wb.data(), in.ar.data(), in.ai.data(), in.br.data(), in.bi.data(), 0.7f, 1.3f,
                sign, r.from, r.to, out.data());
      for (int i = r.from; i < r.to; ++i) {
        const float wa = 0.7f * in.wa[i], wb = sign * 1.3f * in.wb[i];
        // The sign turns b in the numerator only; the divisor keeps the plain sum of the weights.
        // The tiny term keeps two zero weights from dividing zero by zero.
        const float inv = 1.0f / (wa + 1.3f * in.wb[i] + 1e-30f);
        want[2 * i] = (wa * in.ar[i] + wb * in.br[i]) * inv;
        want[2 * i + 1] = (wa * in.ai[i] + wb * in.bi[i]) * inv;
      }
      EXPECT_EQ(bits(out), bits(want));
    }

    const float got_power = k.power(in.wa.data(), in.y.data(), r.from, r.to);
    const float want_power = plain_sum(r.from, r.to, [&](int i) {
      return in.wa[i] * (in.y[2 * i] * in.y[2 * i] + in.y[2 * i + 1] * in.y[2 * i + 1]);
    });
    EXPECT_EQ(bits(got_power), bits(want_power));

    for (float sc : {1.0f, -1.7f}) {
      // The sums start from different nonzero values to check that the kernel adds to what the
      // caller holds instead of overwriting it.
      float got[4] = {1.0f, 2.0f, 3.0f, 4.0f};
      k.sit(in.w01.data(), in.y.data(), r.from, r.to, sc, 0.5f, got);
      float const* y = in.y.data();
      auto at = [&](int i, int what) {
        const float w = in.w01[i];
        const float re = y[2 * i] * sc, im = y[2 * i + 1] * sc;
        const float ax = std::abs(re), ay = std::abs(im);
        // 0.67 lies midway between the levels 0.447 and 0.894, so each part is measured against
        // the nearer one. A part of 0.8 is 0.094 off.
        const float lx = ax > 0.67f ? 0.894f : 0.447f, ly = ay > 0.67f ? 0.894f : 0.447f;
        const float hi = std::max(ax, ay), lo = std::min(ax, ay);
        switch (what) {
          case 0: return w * ((ax - lx) * (ax - lx) + (ay - ly) * (ay - ly));
          // The box is open below and closed above: a part of exactly 0.67 is inside, one of -0.67
          // is outside. A negative scale therefore swaps the edges.
          case 1: return re > -0.67f && re <= 0.67f && im > -0.67f && im <= 0.67f ? w : 0.0f;
          case 2: return hi <= 0.5f ? w : 0.0f;
          // 0.41421357 is the tangent of 22.5 degrees, so this counts cells closer than that to an
          // axis. A cell at zero does not count, since 0 < 0 is false.
          default: return lo < 0.41421357f * hi ? w : 0.0f;
        }
      };
      for (int what = 0; what < 4; ++what) {
        // The starting value is added once to the finished sum. Putting it into a partial sum
        // first would change the rounding.
        const float want = static_cast<float>(what + 1) + plain_sum(r.from, r.to, [&](int i) { return at(i, what); });
        EXPECT_EQ(bits(got[what]), bits(want)) << "sum " << what << ", scale " << sc;
      }
    }
  }
}

// The channel's interpolation between grid positions as complex numbers.
void plain_interpolation(float const* magnitude, float const* cosine, float const* sine, int grid, float* coef_re,
                         float* coef_im, float* weight) {
  // Halves the angle of a unit number by the half-angle formulas. The clamp at 0 keeps a real part
  // rounded slightly past 1 or -1 from giving the root of a negative number.
  auto half = [](std::complex<float> d) {
    float hc = std::sqrt(std::max((1.0f + d.real()) * 0.5f, 0.0f));
    float hs = std::sqrt(std::max((1.0f - d.real()) * 0.5f, 0.0f));
    if (d.imag() < 0.0f) hs = -hs;
    return std::complex<float>(hc, hs);
  };
  for (int l = 0; l < grid; ++l) {
    const std::complex<float> z(cosine[l], sine[l]);
    // The last position has no next one, so its phase stays constant over its eight bins. The
    // magnitude still reads one entry further, which is why it needs grid + 1 values.
    const std::complex<float> z1 = l + 1 < grid ? std::complex<float>(cosine[l + 1], sine[l + 1]) : z;
    std::complex<float> d = z1 * std::conj(z);
    // Three halvings give an eighth of the step: 0.8 rad between positions becomes 0.1 rad per
    // bin.
    for (int k = 0; k < 3; ++k) d = half(d);
    std::complex<float> u = z;
    for (int j = 0; j < 8; ++j) {
      // The magnitude runs in a straight line while the phase turns evenly. From 2 to 4, bin 4 has
      // m = 3, a coefficient of size 1/3 and a weight of 9.
      const float m = magnitude[l] + (magnitude[l + 1] - magnitude[l]) * static_cast<float>(j) / 8.0f;
      const float inv = 1.0f / (m + 1e-30f);
      coef_re[8 * l + j] = u.real() * inv;
      coef_im[8 * l + j] = -u.imag() * inv;
      weight[8 * l + j] = m * m;
      u *= d;
    }
  }
}

void expect_plain_interpolation(detail::EqCells const& k) {
  constexpr int G = 112;
  const std::vector<float> angle = random_floats(G, 21, -3.2f, 3.2f);
  std::vector<float> magnitude = random_floats(G + 1, 22, 0.0f, 4.0f);
  // 1 / 1e-30 is still finite in a float, so the coefficients at this position can be compared
  // like the others.
  magnitude[7] = 0.0f;  // a dead position: the coefficients run huge
  magnitude[G] = magnitude[G - 1];
  std::vector<float> c(G), s(G);
  for (int l = 0; l < G; ++l) c[l] = std::cos(angle[l]), s[l] = std::sin(angle[l]);
  // At half a turn both directions are equally short. The sign test is false for either zero, so
  // the turn goes the positive way, and a kernel that looked at the sign bit alone could go the
  // other way.
  c[50] = -1.0f, s[50] = 0.0f;  // half a turn to the next position
  c[51] = 1.0f, s[51] = -0.0f;
  std::vector<float> re(8 * G), im(8 * G), w(8 * G), want_re(8 * G), want_im(8 * G), want_w(8 * G);
  plain_interpolation(magnitude.data(), c.data(), s.data(), G, want_re.data(), want_im.data(), want_w.data());
  k.interpolate(magnitude.data(), c.data(), s.data(), G, re.data(), im.data(), w.data());
  EXPECT_EQ(bits(re), bits(want_re));
  EXPECT_EQ(bits(im), bits(want_im));
  EXPECT_EQ(bits(w), bits(want_w));
  // Without weights, the same coefficients.
  std::vector<float> re2(8 * G), im2(8 * G);
  k.interpolate(magnitude.data(), c.data(), s.data(), G, re2.data(), im2.data(), nullptr);
  EXPECT_EQ(bits(re2), bits(want_re));
  EXPECT_EQ(bits(im2), bits(want_im));
}

TEST(EqualizerKernels, BaselineCopyGivesThePlainLoopsBits) {
  expect_plain_bits(base::kEqCells);
  expect_plain_interpolation(base::kEqCells);
}

TEST(EqualizerKernels, Avx2CopyGivesThePlainLoopsBits) {
  // The skip leaves the test before the AVX2 table is called; on a processor without AVX2 those
  // calls would stop the program with an illegal instruction.
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor: the AVX2 copy cannot run here";
  expect_plain_bits(avx2::kEqCells);
  expect_plain_interpolation(avx2::kEqCells);
}

}  // namespace
}  // namespace hdz
