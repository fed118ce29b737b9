#include "receiver/analog/picture_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <iostream>
#include <limits>
#include <numbers>
#include <utility>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 20e6;
constexpr double kTwoPi = 2 * std::numbers::pi;

// The obvious biquad, in double, for the references.
struct RefBiquad {
  double b0, b1, b2, a1, a2, s1 = 0, s2 = 0;
  explicit RefBiquad(Biquad const& q) : b0(q.b0), b1(q.b1), b2(q.b2), a1(q.a1), a2(q.a2) {}
  double step(double x) {
    const double y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

std::vector<float> tone(double mhz, size_t n, float amplitude = 1.0f) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) x[i] = amplitude * float(std::sin(kTwoPi * mhz * 1e6 * double(i) / kRate));
  return x;
}

// Runs x through in chunks of at most 512, as the decoder does.
std::vector<float> run_all(PictureFilters& pf, SampleRings& rings, std::vector<float> const& x,
                           bool comb = false) {
  std::vector<float> sync(x.size());
  for (size_t at = 0; at < x.size(); at += 512) {
    const size_t n = std::min<size_t>(512, x.size() - at);
    pf.run(rings, x.data() + at, n, sync.data() + at, comb);
  }
  return sync;
}

double rms(float const* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += double(x[i]) * x[i];
  return std::sqrt(s / double(n));
}

TEST(PictureFilters, BeforeAStandardTheNotchPassesAndTheOscillatorStands) {
  PictureFilters pf(kRate, true);
  SampleRings rings;
  std::vector<float> x;
  for (int i = 0; i < 3000; ++i) x.push_back(float((i * 37) % 101) / 50.0f - 1.0f);
  run_all(pf, rings, x);
  RefBiquad b0(pf.bright_lp[0]), b1(pf.bright_lp[1]);
  RefBiquad ci0(pf.colour_lp_i[0]), ci1(pf.colour_lp_i[1]);
  for (size_t i = 0; i < x.size(); ++i) {
    const double bright = b1.step(b0.step(x[i]));
    const double colour = ci1.step(ci0.step(x[i]));
    EXPECT_NEAR(rings.composite[i], bright, 1e-4) << i;
    EXPECT_NEAR(rings.chroma[i].real(), colour, 1e-4) << i;
    EXPECT_EQ(rings.chroma[i].imag(), 0.0f) << i;
  }
  EXPECT_EQ(pf.osc, std::complex<float>(1, 0));
}

// Both copies of the notch path's loop against the obvious filters in
// double, with the colour oscillator running past the point where it is put
// back on its phase (every 4096 counts) and a stream that starts far in:
// brightness through both sections and the subcarrier notch, colour I and Q
// mixed down and through their sections, and the sync path. The avx2 copy
// fuses products into sums and takes eight samples at a time through
// block maps, so both are held to the float rounding of the filters and the
// oscillator. Without colour the chroma ring is left alone and the
// oscillator stands.
TEST(PictureFilters, BothCopiesOfTheNotchLoopMatchTheReference) {
  for (Isa isa : {Isa::baseline, Isa::avx2}) {
    if (isa == Isa::avx2 && !has_avx2()) {
      std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 and FMA on this processor\n";
      continue;
    }
    for (auto [std, colour] : {std::pair{&kNtsc, true}, std::pair{&kPal, true}, std::pair{&kPal, false}}) {
      SCOPED_TRACE(testing::Message() << (isa == Isa::avx2 ? "avx2 " : "baseline ") << std->fsc_hz << " "
                                      << colour);
      PictureFilters pf(kRate, colour);
      pf.isa = isa;
      pf.set_std(*std);
      SampleRings rings;
      const int64_t start = 1'000'003;
      rings.written = start;
      pf.osc_stale = true;  // put on its phase at the first sample
      std::vector<float> x;
      for (int i = 0; i < 9000; ++i) {
        x.push_back(float(0.8 * std::sin(kTwoPi * std->fsc_hz * i / kRate) + 0.5 * std::sin(0.002 * i) +
                          float((i * 37) % 101) / 200.0f));
      }
      const std::vector<float> sync = run_all(pf, rings, x);
      PictureFilters fresh(kRate, true);
      fresh.set_std(*std);
      RefBiquad b0(fresh.bright_lp[0]), b1(fresh.bright_lp[1]), notch(fresh.subcarrier_notch);
      RefBiquad i0(fresh.colour_lp_i[0]), i1(fresh.colour_lp_i[1]);
      RefBiquad q0(fresh.colour_lp_q[0]), q1(fresh.colour_lp_q[1]);
      RefBiquad lp(fresh.sync_lp);
      double h0 = 0, h1 = 0;
      double worst_bright = 0, worst_colour = 0, worst_sync = 0;
      for (size_t i = 0; i < x.size(); ++i) {
        const int64_t c = start + int64_t(i);
        const double phi = kTwoPi * std::fmod(double(c) * (std->fsc_hz / kRate), 1.0);
        const double bright = notch.step(b1.step(b0.step(x[i])));
        const double ci = i1.step(i0.step(x[i] * std::cos(phi)));
        const double cq = q1.step(q0.step(-x[i] * std::sin(phi)));
        const double y = lp.step(x[i]);
        const double med = std::max(std::min(h0, h1), std::min(std::max(h0, h1), y));
        h0 = h1;
        h1 = y;
        const size_t at = SampleRings::index(c);
        worst_bright = std::max(worst_bright, std::abs(rings.composite[at] - bright));
        if (colour) {
          worst_colour = std::max(worst_colour, std::abs(double(rings.chroma[at].real()) - ci));
          worst_colour = std::max(worst_colour, std::abs(double(rings.chroma[at].imag()) - cq));
        } else {
          ASSERT_EQ(rings.chroma[at], std::complex<float>(0, 0)) << i;
        }
        worst_sync = std::max(worst_sync, std::abs(sync[i] - med));
      }
      EXPECT_LT(worst_bright, 1e-4);
      EXPECT_LT(worst_colour, 1e-4);
      EXPECT_LT(worst_sync, 1e-4);
      if (!colour) {
        EXPECT_EQ(pf.osc, std::complex<float>(1, 0));
      }
    }
  }
}

TEST(PictureFilters, ChunkAcrossTheRingEndIsWrittenInTwoPieces) {
  for (bool comb : {false, true}) {
    SCOPED_TRACE(comb);
    PictureFilters pf(kRate, true);
    SampleRings rings;
    rings.written = 16380;
    std::vector<float> x(10, 0.5f), sync(10);
    pf.run(rings, x.data(), x.size(), sync.data(), comb);
    EXPECT_EQ(rings.written, 16390);
    for (size_t i : {16380u, 16383u, 0u, 5u}) EXPECT_NE(rings.composite[i], 0.0f) << i;
    EXPECT_EQ(rings.composite[6], 0.0f);
    EXPECT_EQ(rings.composite[16379], 0.0f);
    if (comb) {
      EXPECT_EQ(rings.composite[16383], 0.5f);
      EXPECT_EQ(rings.composite[0], 0.5f);
    }
  }
}

TEST(PictureFilters, MedianOfThreeRemovesAOneSampleSpike) {
  EXPECT_EQ(median3(1, 5, 2), 2);
  EXPECT_EQ(median3(5, 1, 2), 2);
  EXPECT_EQ(median3(2, 1, 5), 2);
  PictureFilters pf(kRate, false);
  pf.sync_lp = Biquad{};  // pass-through, so the spike reaches the median
  SampleRings rings;
  std::vector<float> x(100, -1.0f);
  x[50] = 3.0f;
  const std::vector<float> sync = run_all(pf, rings, x);
  for (size_t i = 2; i < sync.size(); ++i) EXPECT_EQ(sync[i], -1.0f) << i;
}

TEST(PictureFilters, SyncPathMatchesLowPassThenMedianAcrossChunks) {
  PictureFilters pf(kRate, true);
  pf.set_std(kNtsc);
  SampleRings rings;
  std::vector<float> x;
  for (int i = 0; i < 2000; ++i) x.push_back(float((i * 53) % 97) / 40.0f);
  const std::vector<float> sync = run_all(pf, rings, x);
  RefBiquad lp(PictureFilters(kRate, true).sync_lp);
  double h0 = 0, h1 = 0;
  for (size_t i = 0; i < x.size(); ++i) {
    const double y = lp.step(x[i]);
    const double med = std::max(std::min(h0, h1), std::min(std::max(h0, h1), y));
    EXPECT_NEAR(sync[i], med, 1e-4) << i;
    h0 = h1;
    h1 = y;
  }
}

// The median carries two samples from one call to the next: chunks of any
// size, one sample included, give the sync path of one long call. The avx2
// copy takes samples eight at a time where the count allows and one at a
// time elsewhere, so there the chunks move the outputs by rounding only.
TEST(PictureFilters, SyncPathIsTheSameWhateverTheChunks) {
  std::vector<float> x;
  for (int i = 0; i < 700; ++i) x.push_back(float((i * 53) % 97) / 40.0f);
  for (Isa isa : {Isa::baseline, Isa::avx2}) {
    if (isa == Isa::avx2 && !has_avx2()) {
      std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 and FMA on this processor\n";
      continue;
    }
    SCOPED_TRACE(isa == Isa::avx2 ? "avx2" : "baseline");
    auto sync_of = [&](std::vector<size_t> const& sizes) {
      PictureFilters pf(kRate, true);
      pf.isa = isa;
      pf.set_std(kNtsc);
      SampleRings rings;
      std::vector<float> sync(x.size());
      for (size_t at = 0, c = 0; at < x.size(); at += sizes[c], c = (c + 1) % sizes.size()) {
        const size_t n = std::min(sizes[c], x.size() - at);
        pf.run(rings, x.data() + at, n, sync.data() + at, false);
      }
      return sync;
    };
    const std::vector<float> whole = sync_of({512});
    for (auto const& sizes : {std::vector<size_t>{1}, {2}, {1, 2, 3}, {5, 1, 1, 40}}) {
      const std::vector<float> got = sync_of(sizes);
      if (isa == Isa::baseline) {
        EXPECT_EQ(got, whole);
        continue;
      }
      for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(got[i], whole[i], 1e-5f) << i;
    }
  }
}

// A sample that is not a finite number spoils the filters from where it
// enters, in both copies alike: the samples before it in its block of eight
// keep their values, and brightness, colour and sync are not numbers from
// it on.
TEST(PictureFilters, NonFiniteSampleSpoilsOnlyWhatFollowsIt) {
  const float bad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                       -std::numeric_limits<float>::infinity()};
  for (float b : bad) {
    std::vector<Isa> copies{Isa::baseline};
    if (has_avx2()) copies.push_back(Isa::avx2);
    std::vector<float> x;
    for (int i = 0; i < 200; ++i) x.push_back(float(std::sin(0.37 * i)));
    x[165] = b;  // the sixth sample of a block
    std::vector<std::vector<float>> composite;
    for (Isa isa : copies) {
      SCOPED_TRACE(testing::Message() << b << (isa == Isa::avx2 ? " avx2" : " baseline"));
      PictureFilters pf(kRate, true);
      pf.isa = isa;
      pf.set_std(kPal);
      SampleRings rings;
      const std::vector<float> sync = run_all(pf, rings, x);
      for (size_t i = 0; i < x.size(); ++i) {
        const bool spoilt = i >= 165;
        EXPECT_EQ(std::isfinite(rings.composite[i]), !spoilt) << i;
        EXPECT_EQ(std::isfinite(rings.chroma[i].real()), !spoilt) << i;
        // The median looks two samples back.
        if (i < 165 || i >= 167) EXPECT_EQ(std::isfinite(sync[i]), !spoilt) << i;
      }
      composite.emplace_back(rings.composite.begin(), rings.composite.begin() + 165);
    }
    for (size_t c = 1; c < composite.size(); ++c) {
      for (size_t i = 0; i < composite[0].size(); ++i) ASSERT_NEAR(composite[c][i], composite[0][i], 1e-5f) << i;
    }
  }
}

TEST(PictureFilters, SyncPathPassesLowFrequenciesAndStopsFourMegahertz) {
  struct Case {
    double mhz;
    double min_gain, max_gain;
  } const cases[] = {{0.1, 0.99, 1.01}, {4.0, 0.0, 0.1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mhz);
    PictureFilters pf(kRate, true);
    SampleRings rings;
    const std::vector<float> x = tone(c.mhz, 40000);
    const std::vector<float> sync = run_all(pf, rings, x);
    const double gain = rms(sync.data() + 20000, 20000) / rms(x.data() + 20000, 20000);
    EXPECT_GE(gain, c.min_gain);
    EXPECT_LE(gain, c.max_gain);
  }
}

TEST(PictureFilters, SubcarrierToneIsFortyDecibelsDownInTheBrightness) {
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    SCOPED_TRACE(std->name);
    PictureFilters pf(kRate, true);
    pf.set_std(*std);
    SampleRings rings;
    run_all(pf, rings, tone(std->fsc_hz * 1e-6, 12000));
    EXPECT_LT(rms(rings.composite.data() + 8000, 4000) / std::sqrt(0.5), 0.01);
  }
}

TEST(PictureFilters, BurstIsValidOnlyInsideTheStoredWindow) {
  PictureFilters pf(kRate, true);
  SampleRings rings;
  const double start = 20000;
  const int64_t a = int64_t(start + 120), e = int64_t(start + 156);  // 6.0 and 7.8 us
  for (int64_t i = a; i < e; ++i) rings.chroma[SampleRings::index(i)] = {0.2f, -0.1f};
  struct Case {
    int64_t now;
    bool valid;
  } const cases[] = {{e, false}, {e + 1, true}, {a + 8191, true}, {a + 8192, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - a);
    rings.now = c.now;
    const Burst b = pf.burst(rings, start);
    EXPECT_EQ(b.valid, c.valid);
    if (b.valid) {
      EXPECT_NEAR(b.phasor.real(), 0.2f, 1e-6);
      EXPECT_NEAR(b.phasor.imag(), -0.1f, 1e-6);
      EXPECT_NEAR(b.noise, 0.0f, 1e-9);
    } else {
      EXPECT_EQ(b.phasor, std::complex<float>(0, 0));
    }
  }
  rings.now = e + 1;
  EXPECT_FALSE(pf.burst(rings, std::nan("")).valid);
  EXPECT_FALSE(pf.burst(rings, -1e300).valid);
}

TEST(PictureFilters, WithTheCombOnChromaIsUntouchedAndTheOscillatorStands) {
  PictureFilters pf(kRate, true);
  pf.set_std(kPal);
  SampleRings rings;
  run_all(pf, rings, tone(1.0, 1000));
  const std::complex<float> osc = pf.osc;
  const std::vector<std::complex<float>> chroma = rings.chroma;
  run_all(pf, rings, tone(1.0, 3000), true);
  EXPECT_EQ(pf.osc, osc);
  EXPECT_EQ(rings.chroma, chroma);
  EXPECT_EQ(rings.written, 4000);
}

// The oscillator's phase at count c must be 2 pi fsc c / fs, also after
// stretches with the comb on, so that the burst lock's frame is one.
double phase_error(PictureFilters const& pf, int64_t count, VideoStd const& std) {
  const double want = std::remainder(kTwoPi * std::fmod(double(count) * std.fsc_hz / kRate, 1.0), kTwoPi);
  return std::fabs(std::remainder(std::arg(std::complex<double>(pf.osc)) - want, kTwoPi));
}

TEST(PictureFilters, OscillatorStaysOnTheBurstFrameAcrossCombStretches) {
  PictureFilters pf(kRate, true);
  pf.set_std(kNtsc);
  SampleRings rings;
  std::vector<float> x(512, 0.1f), sync(512);
  // Chunk lengths that do not divide 4096, and comb stretches between.
  for (int k = 0; k < 400; ++k) {
    const size_t n = 100 + size_t(k * 37) % 412;
    const bool comb = (k / 7) % 3 == 1;
    pf.run(rings, x.data(), n, sync.data(), comb);
    if (!comb) {
      EXPECT_LT(phase_error(pf, rings.written, kNtsc), 1e-3) << k;
    }
  }
}

}  // namespace
}  // namespace zk
