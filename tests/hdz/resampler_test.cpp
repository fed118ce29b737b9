#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <complex>
#include <numbers>
#include <numeric>
#include <random>
#include <vector>

#include "hdz/blocks.h"

namespace hdz {
namespace {

using cf = std::complex<float>;
using cd = std::complex<double>;

std::vector<int16_t> random_iq(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> u(-32768, 32767);
  std::vector<int16_t> v(2 * n);
  for (auto& x : v) x = static_cast<int16_t>(u(rng));
  return v;
}

std::vector<int16_t> tone_iq(size_t n, double hz, double amplitude, double dc = 0.0) {
  std::vector<int16_t> v(2 * n);
  for (size_t i = 0; i < n; ++i) {
    // fmod keeps only the fraction of a turn, so the angle stays small and precise however long
    // the tone is. Amplitude plus dc must fit 16 bits.
    const cd x = std::polar(amplitude, 2.0 * std::numbers::pi * std::fmod(hz * static_cast<double>(i) / 40e6, 1.0));
    v[2 * i] = static_cast<int16_t>(std::lround(x.real() + dc));
    v[2 * i + 1] = static_cast<int16_t>(std::lround(x.imag() + dc));
  }
  return v;
}

// Calls process on consecutive pieces of the given sizes.
std::vector<cf> run(Resampler& r, std::vector<int16_t> const& iq, std::vector<size_t> const& sizes,
                    std::vector<size_t>* counts = nullptr) {
  std::vector<cf> out;
  size_t at = 0;
  for (size_t n : sizes) {
    // One call gives at most one output more than the rounded-down ratio, so 2 extra leave room.
    // An input of 1 sample at factor 27 has 27 / 40 = 0 by division but can still yield an output.
    std::vector<cf> buf(n * static_cast<size_t>(r.rate_factor()) / 40 + 2);
    const size_t got = r.process(iq.data() + 2 * at, n, buf.data());
    EXPECT_LE(got, buf.size());
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(got));
    if (counts) counts->push_back(got);
    // at counts complex samples, hence the factor of 2 when it is used as an offset into iq.
    at += n;
  }
  return out;
}

TEST(Resampler, OutputCountsFollowTheTotalInput) {
  const struct {
    Band band;
    std::vector<size_t> calls, counts;
  } cases[] = {
      {Band::wide, {8192}, {5530}},
      {Band::wide, {4096, 4096, 8192}, {2765, 2765, 5530}},
      {Band::wide, {8192, 8192, 8192}, {5530, 5530, 5529}},
      {Band::narrow, {8192}, {3482}},
      {Band::narrow, {4096, 4096, 8192}, {1741, 1741, 3482}},
      {Band::narrow, {8192, 8192, 8192}, {3482, 3482, 3481}},
  };
  // The total is the input x L / 40, rounded up. For wide, 3 x 8192 gives 16588.8, so 16589
  // outputs; the first two calls bring 11060, which leaves 5529 for the third although it is as
  // long as the others.
  const auto iq = random_iq(3 * 8192, 1);
  for (auto const& c : cases) {
    Resampler r(1.5e6, c.band);
    std::vector<size_t> counts;
    run(r, iq, c.calls, &counts);
    EXPECT_EQ(counts, c.counts);
  }
}

TEST(Resampler, AnySplitGivesTheSameSamplesAsOneCall) {
  // The pieces fall just before, on and after multiples of 4096, where DC removal changes over,
  // and include single samples, shorter than the 24-tap history.
  const std::vector<size_t> splits[] = {
      {1, 4095, 4097, 1, 1, 3000, 9000, 805},
      {4097, 4095, 1, 2, 8191, 4000, 814},
      {7, 13, 4096, 4096, 8192, 2},
  };
  // Each copy on its own: the avx2 one forms an output the same way whether
  // it falls in a group of four or is left over at the end of a call.
  for (Isa isa : {Isa::baseline, fast_isa()}) {
    for (Band band : {Band::wide, Band::narrow}) {
      for (bool dc : {false, true}) {
        for (auto const& split : splits) {
          const size_t total = std::accumulate(split.begin(), split.end(), size_t{0});
          const auto iq = random_iq(total, 3);
          Resampler whole(-2.25e6, band), parts(-2.25e6, band);
          whole.isa = parts.isa = isa;
          whole.remove_dc = parts.remove_dc = dc;
          const auto a = run(whole, iq, {total});
          const auto b = run(parts, iq, split);
          const int L = rate_msps(band);
          // The integer form of rounding total x L / 40 up.
          ASSERT_EQ(a.size(), (total * static_cast<size_t>(L) + 39) / 40);
          ASSERT_EQ(a.size(), b.size());
          // Exact equality: history, oscillator phase and DC estimate must not depend on where a
          // call ended.
          for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << i;
        }
      }
    }
  }
}

// The obvious interpolator, in double: output k lies at input time
// (23 L + 40 k) / L - 23 and is sum_j p[r + j L] x[J - j] over the prototype
// designed from its formula.
std::vector<cd> reference(std::vector<int16_t> const& iq, double shift_hz, Band band) {
  const int L = rate_msps(band);
  const int n = 24 * L;
  const double fc = band == Band::narrow ? 8.12e6 : 12.9e6;
  // Cutoff as a fraction of the L x 40 MHz rate at which the prototype is laid out.
  const double h = fc / (L * 40e6);
  std::vector<double> p(static_cast<size_t>(n));
  double sum = 0.0;
  for (int i = 0; i < n; ++i) {
    const double m = i - (n - 1) / 2.0;
    const double s = m == 0.0 ? 2.0 * h : std::sin(2.0 * std::numbers::pi * h * m) / (std::numbers::pi * m);
    const double r = 2.0 * m / (n - 1);
    // Kaiser window with beta 4. At both ends r is 1 or -1 and rounding could push 1 - r x r just
    // below 0, so max keeps the square root valid.
    p[static_cast<size_t>(i)] = s * std::cyl_bessel_i(0.0, 4.0 * std::sqrt(std::max(0.0, 1.0 - r * r))) /
                                std::cyl_bessel_i(0.0, 4.0);
    sum += p[static_cast<size_t>(i)];
  }
  const size_t samples = iq.size() / 2;
  std::vector<cd> x(samples);
  for (size_t i = 0; i < samples; ++i) {
    // The shift is taken out before filtering, so the passband is centred on shift_hz.
    x[i] = cd(iq[2 * i], iq[2 * i + 1]) *
           std::polar(1.0, -2.0 * std::numbers::pi * std::fmod(shift_hz * static_cast<double>(i) / 40e6, 1.0));
  }
  std::vector<cd> out;
  for (int64_t k = 0;; ++k) {
    // For wide and k = 1: pos = 23 x 27 + 40 = 661, so j = 24 - 23 = 1 and the phase r = 661 - 648
    // = 13.
    const int64_t pos = 23 * L + 40 * k;
    const int64_t j = pos / L - 23;  // newest input sample used
    // The output ends when its newest sample is not there yet, which gives the same rounded-up
    // count as the resampler.
    if (j >= static_cast<int64_t>(samples)) break;
    const int r = static_cast<int>(pos % L);
    cd acc = 0.0;
    for (int t = 0; t < 24; ++t) {
      // Samples before the first input count as zero, as in a resampler that has just been
      // created.
      if (j - t >= 0) acc += p[static_cast<size_t>(r + t * L)] * x[static_cast<size_t>(j - t)];
    }
    // An output uses one of L phases, about 1 / L of the tap sum, so L / sum restores unit gain;
    // 32768 brings full scale to 1.
    out.push_back(acc * (L / 32768.0 / sum));
  }
  return out;
}

TEST(Resampler, MatchesTheScalarReference) {
  for (Isa isa : {Isa::baseline, Isa::avx2}) {
    // A plain message and continue, because GTEST_SKIP would mark the whole test as skipped after
    // the baseline has been checked.
    if (isa == Isa::avx2 && !has_avx2()) {
      std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 and FMA on this processor\n";
      continue;
    }
    for (Band band : {Band::wide, Band::narrow}) {
      SCOPED_TRACE(testing::Message() << (isa == Isa::avx2 ? "avx2 " : "baseline ")
                                      << (band == Band::wide ? "wide" : "narrow"));
      const auto iq = random_iq(20000, 9);
      Resampler r(3.1e6, band);
      r.isa = isa;
      const auto got = run(r, iq, {20000});
      const auto want = reference(iq, 3.1e6, band);
      ASSERT_EQ(got.size(), want.size());
      double worst = 0.0;
      for (size_t i = 0; i < got.size(); ++i) worst = std::max(worst, std::abs(cd(got[i]) - want[i]));
      // Float history and oscillator against double: well below 1e-4 of full scale.
      EXPECT_LT(worst, 1e-4);
    }
  }
}

// The avx2 copy mixes exactly as the baseline does and sums each output's
// products in another order: the samples differ by rounding only.
TEST(Resampler, BothCopiesOfTheInterpolationAgreeToRounding) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 and FMA on this processor: only the baseline copy runs";
  for (Band band : {Band::wide, Band::narrow}) {
    for (bool dc : {false, true}) {
      SCOPED_TRACE(testing::Message() << (band == Band::wide ? "wide" : "narrow") << (dc ? ", dc" : ""));
      const auto iq = random_iq(20000, 12);
      Resampler base(1.7e6, band), wide(1.7e6, band);
      base.isa = Isa::baseline;
      wide.isa = Isa::avx2;
      base.remove_dc = wide.remove_dc = dc;
      // The pieces add up to 20000, and their odd sizes leave the vector loop with leftovers at
      // the ends of calls.
      const std::vector<size_t> split{3, 4096, 5000, 7, 10894};
      const auto a = run(base, iq, split);
      const auto b = run(wide, iq, split);
      ASSERT_EQ(a.size(), b.size());
      // Full-scale noise gives samples of about 1: 24 products rounded in
      // another order stay within a few units of 1e-7.
      for (size_t i = 0; i < a.size(); ++i) ASSERT_LT(std::abs(a[i] - b[i]), 1e-6f) << i;
    }
  }
}

TEST(Resampler, ConstantInputComesOutAtUnitGainInEveryPhase) {
  for (Band band : {Band::wide, Band::narrow}) {
    const int L = rate_msps(band);
    std::vector<int16_t> iq(2 * 8192);
    for (size_t i = 0; i < 8192; ++i) {
      iq[2 * i] = 12000;
      iq[2 * i + 1] = -5000;
    }
    Resampler r(0.0, band);
    const auto out = run(r, iq, {8192});
    const cd want(12000 / 32768.0, -5000 / 32768.0);
    // From the output whose 24 taps all see input (after 24 inputs in).
    const size_t first = static_cast<size_t>((24 * L + 39) / 40);
    for (size_t i = first; i < out.size(); ++i) {
      // A single phase may be off by up to 1 %, since the prototype is normalised over all its
      // taps and not phase by phase.
      ASSERT_LT(std::abs(cd(out[i]) - want), 0.01 * std::abs(want)) << i;
    }
    // 40 shares no factor with 27 or 17, so L outputs in a row use every phase once. Their mean
    // therefore sees the whole tap sum and must match far more closely.
    for (size_t i = first; i + static_cast<size_t>(L) <= out.size(); i += static_cast<size_t>(L)) {
      cd mean = 0.0;
      for (size_t k = 0; k < static_cast<size_t>(L); ++k) mean += cd(out[i + k]);
      mean /= static_cast<double>(L);
      ASSERT_LT(std::abs(mean - want), 1e-5 * std::abs(want)) << i;
    }
  }
}

TEST(Resampler, ToneAtTheShiftComesOutAtZeroFrequency) {
  for (double shift : {4.0e6, -7.3e6}) {
    const auto iq = tone_iq(16384, shift, 10000.0);
    Resampler r(shift, Band::wide);
    const auto out = run(r, iq, {16384});
    // Output 100 has input 148 as its newest, well past the 24 taps. Comparing complex values with
    // it checks that phase as well as amplitude stands still.
    const cf settled = out[100];
    EXPECT_NEAR(std::abs(settled), 10000.0 / 32768.0, 0.01);
    for (size_t i = 100; i < out.size(); ++i) {
      ASSERT_LT(std::abs(out[i] - settled), 2e-3) << i;
    }
  }
}

TEST(Resampler, DcRemovalStartsAfterTheFirstBlock) {
  std::vector<int16_t> iq(2 * 16384);
  // The input is constant, so subtracting its mean must leave exactly nothing.
  for (size_t i = 0; i < 16384; ++i) {
    iq[2 * i] = -20000;
    iq[2 * i + 1] = 7;
  }
  Resampler r(1e6, Band::wide);
  r.remove_dc = true;
  const auto out = run(r, iq, {16384});
  // Outputs whose taps lie inside the first 4096 inputs see the input
  // unchanged (mixed to -1 MHz); those past input 4096 see exact zero.
  for (size_t k = 20; k < out.size(); ++k) {
    // Newest input of output k, as in the reference. From k = 20 on it is at least 29, so no tap
    // reaches back before the start.
    const int64_t j = (23 * 27 + 40 * static_cast<int64_t>(k)) / 27 - 23;
    if (j < 4096) {
      // Only the magnitude is compared, because the shift turns the constant into a rotating tone.
      // Outputs with taps on both sides of input 4096 mix the two states and are not checked.
      ASSERT_NEAR(std::abs(out[k]), std::abs(cf(-20000, 7)) / 32768.0, 0.02) << k;
    } else if (j - 23 >= 4096) {
      ASSERT_EQ(out[k], cf(0.0f, 0.0f)) << k;
    }
  }
}

TEST(Ramp, FollowsCosineAndSine) {
  const struct {
    int count;
    double phase, step;
  } cases[] = {{32, 0.0, 0.0}, {889, 1.3, -0.01}, {4096, -2.0, 2.0 * std::numbers::pi * 0.0625},
               {4096, 3.1, 2.0 * std::numbers::pi * -0.3}, {889, -0.7, 0.5}};
  for (auto const& c : cases) {
    std::vector<float> co(static_cast<size_t>(c.count)), si(static_cast<size_t>(c.count));
    ramp(co.data(), si.data(), c.count, c.phase, c.step, Isa::baseline);
    for (int k = 0; k < c.count; ++k) {
      // The angle is worked out afresh for each k, so an error that builds up along the ramp shows
      // at its far end.
      const double a = c.phase + k * c.step;
      ASSERT_NEAR(co[static_cast<size_t>(k)], std::cos(a), 5e-5) << c.count << " " << k;
      ASSERT_NEAR(si[static_cast<size_t>(k)], std::sin(a), 5e-5) << c.count << " " << k;
    }
    // The AVX2 copy rounds every value as the baseline does.
    if (!has_avx2()) continue;
    std::vector<float> co8(co.size()), si8(si.size());
    ramp(co8.data(), si8.data(), c.count, c.phase, c.step, Isa::avx2);
    EXPECT_EQ(co8, co) << c.count;
    EXPECT_EQ(si8, si) << c.count;
  }
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor: only the baseline copy was checked";
}

// The obvious loop, over values of every sort and lengths that leave the
// vector loops tails of every size.
TEST(CaptureWords, EveryCopyGivesTheScalarReference) {
  auto reference = [](float v) -> int16_t {
    // Must come first: clamp passes a NaN on, and converting that to an integer is undefined.
    if (std::isnan(v)) return 0;
    // Halves go away from zero, then 12 bits are kept and moved to the top of the word: 2.5 gives
    // 3 x 16 = 48. The limits become -32768 and 32752, so the product always fits.
    return static_cast<int16_t>(std::clamp(std::round(v), -2048.0f, 2047.0f) * 16.0f);
  };
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> any(-2100.0f, 2100.0f);
  std::uniform_int_distribution<int> whole(-2100, 2100);
  std::vector<float> parts(4099);
  for (size_t i = 0; i < parts.size(); ++i) {
    const float half = static_cast<float>(whole(rng)) + 0.5f;
    // Halves and their closest neighbours are where rounding methods part. All five are drawn each
    // time and i picks one, so every kind recurs throughout the array.
    const float values[] = {any(rng), static_cast<float>(whole(rng)), half, std::nextafter(half, 0.0f),
                            std::nextafter(half, 3000.0f)};
    parts[i] = values[i % 5];
  }
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  // Different places within a vector, and 4098 is the last value, which falls in the scalar tail.
  for (size_t at : {0u, 9u, 17u, 31u, 4098u}) parts[at] = nan;
  // 0.49999997 must give 0, but adding 0.5 in float rounds up to 1.0, so a copy that rounds by
  // adding and truncating fails here. -2048.5 rounds to -2049 and is held at -2048.
  parts[3] = inf, parts[40] = -inf, parts[41] = 0.49999997f, parts[42] = -2048.5f, parts[43] = 1e30f;
  std::vector<int16_t> want(parts.size());
  for (size_t i = 0; i < parts.size(); ++i) want[i] = reference(parts[i]);
  for (Isa isa : {Isa::baseline, Isa::avx2}) {
    if (isa == Isa::avx2 && !has_avx2()) continue;
    for (size_t n : {size_t{0}, size_t{15}, size_t{16}, size_t{1029}, parts.size()}) {
      // 7 is not a multiple of 16, so a word left unwritten cannot pass.
      std::vector<int16_t> got(n, 7);
      capture_words(parts.data(), got.data(), n, isa);
      EXPECT_EQ(got, std::vector<int16_t>(want.begin(), want.begin() + static_cast<std::ptrdiff_t>(n)))
          << (isa == Isa::avx2 ? "avx2" : "baseline") << ", " << n << " values";
    }
  }
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor: only the baseline copy was checked";
}

TEST(Ramp, BesselI0NormalisesTheKaiserWindow) {
  // The factor is the reciprocal of I0(4), the value the window is divided by.
  EXPECT_NEAR(bessel_i0(4.0) * 0.08848052607644988, 1.0, 1e-12);
  EXPECT_EQ(bessel_i0(0.0), 1.0);
}

TEST(AntennaPrep, DelaysBySixSamplesAcrossCallsOfAnySize) {
  AntennaPrep prep;
  std::vector<int16_t> out;
  int next = 1;
  // Calls shorter than the delay, and an empty one, force the six held samples to be carried over
  // several calls.
  for (size_t n : {4u, 5u, 0u, 7u, 1u, 6u, 3u, 12u}) {
    std::vector<int16_t> iq(2 * n);
    for (size_t i = 0; i < n; ++i) {
      iq[2 * i] = static_cast<int16_t>(next);
      iq[2 * i + 1] = static_cast<int16_t>(-next);
      ++next;
    }
    // Works in place: iq holds the delayed samples afterwards.
    prep.process(iq.data(), n);
    out.insert(out.end(), iq.begin(), iq.end());
  }
  ASSERT_EQ(out.size(), 2u * 38);
  for (size_t i = 0; i < 38; ++i) {
    // Six zeros come first, then the input from 1 on: output 6 is 1 and output 37 is 32. The last
    // six inputs are still held back.
    const int want = i < 6 ? 0 : static_cast<int>(i) - 5;
    ASSERT_EQ(out[2 * i], want) << i;
    ASSERT_EQ(out[2 * i + 1], -want) << i;
  }
}

}  // namespace
}  // namespace hdz
