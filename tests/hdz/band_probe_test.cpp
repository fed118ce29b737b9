/*
 * Checks how the receiver tells a wide signal from a narrow one by the cyclic prefix of its OFDM
 * symbols. prefix_score rates a capture for one band by comparing samples one lag apart,
 * BandProbe::check turns such scores into a favoured band, and decide changes band only after two
 * favours for the other one. push collects samples for a check and then pauses before collecting
 * again. The tests cover the decision on bare numbers first, then the score on synthetic signals,
 * then the buffering around both.
 */
#include <gtest/gtest.h>

#include <complex>
#include <iostream>
#include <random>
#include <vector>

#include "hdz/blocks.h"
#include "tests/hdz/ofdm_signal.h"

namespace hdz {
namespace {

TEST(BandProbe, DecisionOnScorePairs) {
  // w is the wide score and v the narrow one. A favour for the other band first sets pending and
  // keeps the band, and the same favour again switches and clears it. A favour needs a clear lead
  // and a high enough score: 0.30 against 0.10 counts, 0.30 against 0.20 leads by too little, and
  // 0.23 against 0.02 is too low in spite of its lead.
  const struct {
    Band band;
    double w, v;
    Band first;
    bool pending;
    Band second;
  } cases[] = {
      {Band::narrow, 0.30, 0.10, Band::narrow, true, Band::wide},
      {Band::wide, 0.10, 0.45, Band::wide, true, Band::narrow},
      {Band::wide, 0.30, 0.20, Band::wide, false, Band::wide},
      {Band::narrow, 0.30, 0.20, Band::narrow, false, Band::narrow},
      {Band::wide, 0.23, 0.02, Band::wide, false, Band::wide},
      {Band::narrow, 0.23, 0.02, Band::narrow, false, Band::narrow},
      {Band::wide, 0.40, 0.10, Band::wide, false, Band::wide},
  };
  for (auto c : cases) {
    BandProbe probe;
    EXPECT_EQ(probe.decide(c.band, c.w, c.v), c.first) << c.w << " " << c.v;
    EXPECT_EQ(probe.pending, c.pending) << c.w << " " << c.v;
    EXPECT_EQ(probe.decide(c.band, c.w, c.v), c.second) << c.w << " " << c.v;
    EXPECT_FALSE(probe.pending);
  }
}

TEST(BandProbe, ACheckForTheCurrentBandOrUndecidedClearsPending) {
  // The pairs go into the second decide swapped: 0.5 and 0.1 become a narrow score of 0.5, a
  // favour for the current band. The other two pairs decide nothing, by too small a lead and by
  // too low a score.
  for (auto [w, v] : {std::pair{0.5, 0.1}, std::pair{0.3, 0.2}, std::pair{0.1, 0.05}}) {
    BandProbe probe;
    probe.decide(Band::narrow, 0.5, 0.1);
    ASSERT_TRUE(probe.pending);
    // Favouring narrow while narrow, or no decision: the pending favour goes.
    probe.decide(Band::narrow, v, w);
    EXPECT_FALSE(probe.pending) << w << " " << v;
  }
}

TEST(PrefixScore, LagIsOneWindowAtFortyMegasamples) {
  // One pair of equal samples at lag D scores 1 in one bin; a capture of D
  // samples has no pair at all.
  const struct {
    // 1517 x 27 / 40 and 2409 x 17 / 40 both come to about 1024, so the two lags span the same
    // number of samples at each band's own rate.
    Band band;
    size_t lag;
  } cases[] = {{Band::wide, 1517}, {Band::narrow, 2409}};
  for (auto c : cases) {
    auto one = [](size_t) { return std::complex<float>(3.0f, -1.0f); };
    EXPECT_EQ(prefix_score(c.lag, c.band, one), 0.0);
    EXPECT_EQ(prefix_score(0, c.band, one), 0.0);
    EXPECT_NEAR(prefix_score(c.lag + 1, c.band, one), 1.0, 1e-12);
  }
}

std::vector<int16_t> capture(Band band, double snr_db, uint32_t seed, size_t samples) {
  test::OfdmSpec spec;
  spec.band = band;
  spec.seed = seed;
  // Symbols of 1056 samples at the band's rate, with three more so that the resize below cuts the
  // capture and does not pad it with zeros. For 60'000 wide samples: 60'000 x 27 / 40 / 1056 gives
  // 38, plus 3 makes 41.
  const size_t symbols = samples * static_cast<size_t>(rate_msps(band)) / 40 / 1056 + 3;
  auto x = test::ofdm_stream(spec, symbols);
  // Noise power drops tenfold for each 10 dB, and its seed differs from the data's so that the two
  // are not drawn from the same sequence.
  test::add_noise(x, 0.87 * std::pow(10.0, -snr_db / 10.0), seed + 1);
  auto iq = test::to_capture(x, band, 0.0, 0.0, 1000.0 * 16);
  iq.resize(2 * samples);
  return iq;
}

double score16(std::vector<int16_t> const& iq, Band band) {
  return prefix_score(iq.size() / 2, band, [&](size_t i) {
    return std::complex<float>(iq[2 * i], iq[2 * i + 1]);
  });
}

TEST(PrefixScore, OfdmOfOneBandStandsOutInThatBand) {
  const auto wide = capture(Band::wide, 15.0, 3, BandProbe::kProbe);
  const auto narrow = capture(Band::narrow, 15.0, 4, BandProbe::kProbe);
  // The first letter names the signal sent, the second the band it is scored for.
  const double ww = score16(wide, Band::wide), wn = score16(wide, Band::narrow);
  const double nw = score16(narrow, Band::wide), nn = score16(narrow, Band::narrow);
  EXPECT_GE(ww, 0.24);
  EXPECT_GE(ww - wn, 0.14);
  EXPECT_GE(nn, 0.24);
  EXPECT_GE(nn - nw, 0.14);
}

TEST(PrefixScore, NoiseAndACarrierStayLow) {
  std::mt19937 rng(2);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  std::vector<int16_t> noise(2 * BandProbe::kProbe), carrier(2 * BandProbe::kProbe);
  for (size_t i = 0; i < BandProbe::kProbe; ++i) {
    noise[2 * i] = static_cast<int16_t>(g(rng));
    noise[2 * i + 1] = static_cast<int16_t>(g(rng));
    // A 1.3 MHz tone at 40 million samples a second. A pure tone matches itself at every lag, so a
    // high correlation by itself must not pass for a prefix.
    const double a = 2.0 * 3.14159265358979 * 1.3e6 * static_cast<double>(i) / 40e6;
    carrier[2 * i] = static_cast<int16_t>(std::lround(9000.0 * std::cos(a)));
    carrier[2 * i + 1] = static_cast<int16_t>(std::lround(9000.0 * std::sin(a)));
  }
  for (Band band : {Band::wide, Band::narrow}) {
    EXPECT_LT(score16(noise, band), 0.24);
    EXPECT_LT(score16(carrier, band), 0.24);
  }
}

TEST(PrefixScore, ComplexFloatAndInt16InstancesAgree) {
  const auto iq = capture(Band::wide, 20.0, 8, 60000);
  std::vector<std::complex<float>> counts(iq.size() / 2);
  // Dividing a 16-bit integer by 16 is exact in a float, so the two scores can differ only if the
  // score depends on the scale.
  for (size_t i = 0; i < counts.size(); ++i) counts[i] = {iq[2 * i] / 16.0f, iq[2 * i + 1] / 16.0f};
  for (Band band : {Band::wide, Band::narrow}) {
    const double a = score16(iq, band);
    const double b = prefix_score(counts.size(), band, [&](size_t i) { return counts[i]; });
    EXPECT_NEAR(a, b, 1e-9);
  }
}

TEST(PrefixScore, WordsGiveTheGeneralFormToTheLastBit) {
  // An OFDM capture, and noise reaching both ends of the word range (the
  // largest products and sums); lengths around the lags, the probe's
  // length, and past it where the general form runs.
  const auto ofdm = capture(Band::wide, 20.0, 5, BandProbe::kProbe + 9000);
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::vector<int16_t> loud(ofdm.size());
  for (size_t i = 0; i < loud.size(); ++i) loud[i] = static_cast<int16_t>(i % 97 == 0 ? -32768 : any(rng));
  // 3000 samples outlast both lags, so here both members of a pair are at the limit. One product
  // then sums 32768 squared twice, which is 2^31, one more than a signed 32-bit integer holds.
  for (size_t i = 0; i < 2 * 3000; ++i) loud[i] = -32768;
  const size_t lengths[] = {0, 1517, 1518, 1520, 2409, 2410, 2412, 5000, 77'777, BandProbe::kProbe - 1,
                            BandProbe::kProbe, BandProbe::kProbe + 9000};
  if (!has_avx2()) std::cout << "[ SKIPPED ] the avx2 copy: no AVX2 on this processor\n";
  // The cast gives both pointers one type, without which the braced list has no common type to
  // loop over.
  for (std::vector<int16_t> const* iq : {&ofdm, static_cast<std::vector<int16_t> const*>(&loud)}) {
    for (Band band : {Band::wide, Band::narrow}) {
      for (size_t n : lengths) {
        const double general =
            prefix_score(n, band, [&](size_t i) { return std::complex<float>((*iq)[2 * i], (*iq)[2 * i + 1]); });
        for (Isa isa : {Isa::baseline, Isa::avx2}) {
          if (isa == Isa::avx2 && !has_avx2()) continue;
          EXPECT_EQ(prefix_score_words(iq->data(), n, band, isa), general)
              << (iq == &ofdm ? "ofdm " : "loud ") << static_cast<int>(band) << " " << n
              << (isa == Isa::avx2 ? " avx2" : " baseline");
        }
      }
    }
  }
}

TEST(BandProbe, PushBuffersChecksThenPauses) {
  BandProbe probe;
  std::vector<int16_t> zeros(2 * 50'000, 0);
  // Silence scores 0 in both bands: checks are undecided.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(probe.push(Band::wide, zeros.data(), nullptr, 50'000), Band::wide);
  // 100'000 samples are still short of a probe. The third push completes it, which runs the check,
  // empties the buffer and starts the pause.
  EXPECT_EQ(probe.buf_a.size(), 2u * 100'000);
  EXPECT_EQ(probe.push(Band::wide, zeros.data(), nullptr, 50'000), Band::wide);
  EXPECT_TRUE(probe.buf_a.empty());
  EXPECT_EQ(probe.pause, BandProbe::kPause);
  probe.pause = 1000;
  // The push that ends the pause is dropped whole: its last 500 samples are not buffered, and
  // buffering starts with the next push.
  probe.push(Band::wide, zeros.data(), zeros.data(), 1500);
  EXPECT_EQ(probe.pause, 0u);
  EXPECT_TRUE(probe.buf_a.empty());
  EXPECT_TRUE(probe.buf_b.empty());
  probe.push(Band::wide, zeros.data(), zeros.data(), 10);
  EXPECT_EQ(probe.buf_a.size(), 20u);
  EXPECT_EQ(probe.buf_b.size(), 20u);
  probe.reset();
  EXPECT_TRUE(probe.buf_a.empty());
}

TEST(BandProbe, SecondAntennaCountsOnlyWhenGiven) {
  const auto narrow = capture(Band::narrow, 15.0, 12, BandProbe::kProbe);
  std::vector<int16_t> silent(narrow.size(), 0);
  {
    BandProbe probe;
    probe.check(Band::wide, silent.data(), narrow.data());
    EXPECT_TRUE(probe.pending);  // B's narrow score counts
  }
  {
    BandProbe probe;
    probe.check(Band::wide, silent.data(), nullptr);
    EXPECT_FALSE(probe.pending);
  }
}

TEST(BandProbe, WideProbeFedANarrowSignalSwitchesAtItsSecondCheck) {
  // Two probes' worth of narrow signal with a pause of silence between them.
  const auto narrow = capture(Band::narrow, 15.0, 21, 2 * BandProbe::kProbe);
  BandProbe probe;
  EXPECT_EQ(probe.push(Band::wide, narrow.data(), nullptr, BandProbe::kProbe), Band::wide);
  EXPECT_TRUE(probe.pending);
  // Ten pushes of a million samples use up the whole pause. Pending has to outlive it, and the
  // buffer has to be empty at its end, so that the second half of the signal fills exactly one
  // probe.
  std::vector<int16_t> gap(2 * 1'000'000, 0);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(probe.push(Band::wide, gap.data(), nullptr, 1'000'000), Band::wide);
  EXPECT_EQ(probe.pause, 0u);
  EXPECT_EQ(probe.push(Band::wide, narrow.data() + 2 * BandProbe::kProbe, nullptr, BandProbe::kProbe),
            Band::narrow);
}

}  // namespace
}  // namespace hdz
