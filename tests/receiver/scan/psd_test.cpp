/*
 * Checks the averaged power spectrum and the two median helpers on signals whose answer is known
 * beforehand. Seeded noise goes through both Psd and a slow direct DFT, which must agree bin by
 * bin; tones show where a frequency lands. Psd holds state between calls, its sums and the samples
 * of an unfinished frame, so several tests split, shorten or reset the input and then read the
 * frame count and levels. The smoothing tests use plateaus just wide enough, or one bin too
 * narrow, to survive a running median.
 */
#include "receiver/scan/psd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace zk {
namespace {

using cf = std::complex<float>;

std::vector<cf> tone(size_t n, double offset_hz, double rate, float amplitude = 1000.0f) {
  std::vector<cf> x(n);
  for (size_t i = 0; i < n; ++i) {
    const double ph = 2.0 * std::numbers::pi * offset_hz * static_cast<double>(i) / rate;
    x[i] = {amplitude * static_cast<float>(std::cos(ph)), amplitude * static_cast<float>(std::sin(ph))};
  }
  return x;
}

std::vector<cf> noise(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 100.0f);
  std::vector<cf> x(n);
  for (auto& v : x) v = {g(rng), g(rng)};
  return x;
}

// Welch written out plainly: every n-sample frame at a hop of n/2, a direct
// DFT of the windowed frame, mean power per bin, centre moved to n/2.
std::vector<double> reference_db(std::vector<cf> const& x, int n) {
  std::vector<double> sums(static_cast<size_t>(n), 0.0);
  int frames = 0;
  for (size_t start = 0; start + static_cast<size_t>(n) <= x.size(); start += static_cast<size_t>(n / 2)) {
    for (int k = 0; k < n; ++k) {
      std::complex<double> acc = 0;
      for (int t = 0; t < n; ++t) {
        // Hann window in its periodic form, with divisor n: the weight is 0 at t = 0 and 1 at t =
        // n/2. A divisor of n - 1 would give slightly different powers.
        const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * t / n);
        acc += std::complex<double>(x[start + static_cast<size_t>(t)]) * w *
               std::polar(1.0, -2.0 * std::numbers::pi * k * t / n);
      }
      sums[static_cast<size_t>(k)] += std::norm(acc);
    }
    ++frames;
  }
  std::vector<double> out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    // For n = 16, output 0 takes DFT bin 8, the most negative frequency, and output 8 takes bin 0,
    // the centre. With no frames the divisor is 1, and the 1e-20 below turns zero power into -200
    // dB.
    const double p = sums[static_cast<size_t>((i + n / 2) % n)] / std::max(frames, 1);
    out[static_cast<size_t>(i)] = 10.0 * std::log10(p + 1e-20);
  }
  return out;
}

TEST(Psd, MatchesPlainWelch) {
  const auto x = noise(200, 5);
  Psd psd(16);
  psd.add(x.data(), x.size());
  EXPECT_EQ(psd.frames(), 24);  // one at 16 samples, then one every 8
  const auto want = reference_db(x, 16);
  const auto got = psd.db();
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-3) << i;
}

TEST(Psd, MinusTwoHundredDbBeforeAnyFrame) {
  Psd psd(1024);
  const auto x = noise(1023, 1);
  psd.add(x.data(), x.size());
  EXPECT_EQ(psd.frames(), 0);
  for (float v : psd.db()) EXPECT_FLOAT_EQ(v, -200.0f);
}

TEST(Psd, FrameCountsOfShortAndLongRuns) {
  struct Case {
    size_t samples;
    int frames;
  };
  // From 1024 samples on, the count is (samples - 1024) / 512 + 1, rounded down: 4095 gives 5 + 1
  // = 6 and 480000 gives 935 + 1 = 936.
  for (auto c : {Case{0, 0}, Case{1, 0}, Case{255, 0}, Case{256, 0}, Case{1024, 1},
                 Case{1535, 1}, Case{1536, 2}, Case{4095, 6}, Case{480000, 936}}) {
    SCOPED_TRACE(c.samples);
    const auto x = noise(c.samples, 2);
    Psd psd(1024);
    psd.add(x.data(), x.size());
    EXPECT_EQ(psd.frames(), c.frames);
    EXPECT_EQ(psd.db().size(), 1024u);
  }
}

TEST(Psd, PiecesGiveTheSameSumsAsOneCall) {
  const auto x = noise(20000, 9);
  Psd whole(1024);
  whole.add(x.data(), x.size());
  for (size_t piece : {1u, 7u, 512u, 1000u, 8192u}) {
    SCOPED_TRACE(piece);
    Psd parts(1024);
    for (size_t at = 0; at < x.size(); at += piece) {
      parts.add(x.data() + at, std::min(piece, x.size() - at));
    }
    EXPECT_EQ(parts.frames(), whole.frames());
    // Compared exactly, without a tolerance: the way the input is split must not change even the
    // rounding of the sums.
    EXPECT_EQ(parts.db(), whole.db());
  }
}

TEST(Psd, ResetDropsSumsAndHeldSamples) {
  const auto x = noise(3000, 4);
  Psd psd(1024);
  psd.add(x.data(), x.size());
  psd.reset();
  EXPECT_EQ(psd.frames(), 0);
  psd.add(x.data(), 1023);  // had the held samples survived, this would complete a frame
  EXPECT_EQ(psd.frames(), 0);
}

TEST(Psd, ToneLandsOnItsBin) {
  const double rate = 40e6, bin = rate / 1024;  // 39,062.5 Hz
  for (int offset_bins : {100, -237, 0, 511, -512}) {
    SCOPED_TRACE(offset_bins);
    const auto x = tone(480000, offset_bins * bin, rate);
    Psd psd(1024);
    psd.add(x.data(), x.size());
    const auto db = psd.db();
    const auto peak = std::max_element(db.begin(), db.end()) - db.begin();
    // The centre frequency is bin 512, so offset -512 lands on bin 0 and 511 on bin 1023, the two
    // ends of the spectrum.
    EXPECT_EQ(peak, 512 + offset_bins);
  }
}

TEST(Psd, SizesThatAreNotPowersOfTwoThrow) {
  for (int n : {0, -4, 1000}) EXPECT_THROW(Psd{n}, std::invalid_argument);
}

TEST(SmoothDb, WindowHalfWidthFollowsTheBinWidth) {
  // A plateau survives a running median when it fills more than half of the
  // window: 8 of 15 bins for h = 7, 3 of 5 for h = 2.
  struct Case {
    double bin_hz;
    int plateau;
    bool survives;
  };
  for (auto c : {Case{39062.5, 8, true}, Case{39062.5, 7, false}, Case{200000, 3, true},
                 Case{200000, 2, false}, Case{150000, 3, true}, Case{0, 3, true},
                 Case{-5, 3, true}, Case{double(NAN), 3, true}}) {
    SCOPED_TRACE(testing::Message() << c.bin_hz << " " << c.plateau);
    std::vector<float> v(64, 0.0f);
    for (int i = 0; i < c.plateau; ++i) v[static_cast<size_t>(30 + i)] = 10.0f;
    const auto s = smooth_db(v, c.bin_hz);
    ASSERT_EQ(s.size(), v.size());
    // Bin 30 is the plateau's first bin. For h = 7 its window is 23..37, which holds all of a
    // plateau of 8 (30..37), but only 7 high bins of 15 when the plateau is one shorter.
    EXPECT_EQ(s[30] == 10.0f, c.survives);
  }
}

TEST(SmoothDb, EndsUseAClippedWindowAndItsUpperMiddle) {
  // h = 7: bin 0 sees bins 0..7 (4 high, 4 low: the upper middle is high),
  // bin 1 sees bins 0..8 (4 high, 5 low).
  std::vector<float> v(40, 0.0f);
  for (int i = 0; i < 4; ++i) v[static_cast<size_t>(i)] = 10.0f;
  const auto s = smooth_db(v, 39062.5);
  EXPECT_EQ(s[0], 10.0f);
  EXPECT_EQ(s[1], 0.0f);
}

TEST(SmoothDb, ShortVectorsKeepTheirLength) {
  for (size_t n : {0u, 1u, 15u, 16u, 63u, 64u}) {
    std::vector<float> v(n, 3.0f);
    const auto s = smooth_db(v, 39062.5);
    EXPECT_EQ(s, v) << n;
  }
}

TEST(MedianOf, RankHalfOfTheCount) {
  // The result is the sorted element at index count / 2, never an average: index 2 of four values
  // gives 3, not 2.5. An empty list gives 0.
  EXPECT_EQ(median_of({1, 2, 3, 4}), 3.0f);
  EXPECT_EQ(median_of({4, 1, 3}), 3.0f);
  EXPECT_EQ(median_of({}), 0.0f);
  EXPECT_EQ(median_of({-7}), -7.0f);
}

}  // namespace
}  // namespace zk
