// The band probe on the HDZero test transmitter: the cyclic prefix of each
// band shows in its own band's score and not in the other's, at 15 dB.

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "hdz/blocks.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"

namespace hdz {
namespace {

namespace tx = sim::hdz_tx;

tx::Config config_of(int mode, uint64_t seed) {
  tx::Config config;
  config.mode = mode;
  config.seed = seed;
  config.content = tx::Config::Content::random;
  return config;
}

tx::Impairments at_15_db(uint64_t seed) {
  tx::Impairments imp;
  imp.seed = seed;
  imp.snr_db = 15;
  return imp;
}

double score16(std::vector<int16_t> const& iq, Band band) {
  return prefix_score(iq.size() / 2, band, [&](size_t i) { return std::complex<float>(iq[2 * i], iq[2 * i + 1]); });
}

TEST(TxBandProbe, EachBandsSignalStandsOutInItsOwnBand) {
  const struct {
    int mode;
    double channel_hz;
    double carrier_bins;
  } cases[] = {
      {0, 0.0, 0.0},       // 720p60, wide
      {2, 3.0e6, -2.45},   // 1080p30, wide
      {5, 0.0, 0.0},       // 540p60, narrow
      {5, -2.5e6, 4.37},   // 540p60, narrow
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << tx::kModes[c.mode].name << ", channel " << c.channel_hz);
    tx::Impairments imp = at_15_db(3 + static_cast<uint64_t>(c.mode));
    imp.carrier_hz = c.carrier_bins * tx::kModes[c.mode].rate_msps() * 1e6 / 1024.0;
    tx::Capture capture(config_of(c.mode, 7), c.channel_hz, imp);
    std::vector<int16_t> iq(2 * BandProbe::kProbe);
    capture.render_int16(BandProbe::kProbe, iq.data(), nullptr);
    const bool narrow = tx::kModes[c.mode].band == 1;
    const double own = score16(iq, narrow ? Band::narrow : Band::wide);
    const double other = score16(iq, narrow ? Band::wide : Band::narrow);
    EXPECT_GE(own, 0.24);
    EXPECT_GE(own - other, 0.14);
  }
}

TEST(TxBandProbe, WideProbeFedANarrowSignalReturnsNarrowAtItsSecondCheck) {
  tx::Capture capture(config_of(5, 21), 1.0e6, at_15_db(22));
  BandProbe probe;
  std::vector<int16_t> iq(2 * BandProbe::kProbe);
  capture.render_int16(BandProbe::kProbe, iq.data(), nullptr);
  EXPECT_EQ(probe.push(Band::wide, iq.data(), nullptr, BandProbe::kProbe), Band::wide);
  EXPECT_TRUE(probe.pending);
  // The pause's samples are never read: a block of a million rendered
  // samples, offered ten times, stands for the 10,000,000 samples of air.
  std::vector<int16_t> pause(2 * 1'000'000);
  capture.render_int16(1'000'000, pause.data(), nullptr);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(probe.push(Band::wide, pause.data(), nullptr, 1'000'000), Band::wide);
  }
  EXPECT_EQ(probe.pause, 0u);
  EXPECT_TRUE(probe.buf_a.empty());
  capture.render_int16(BandProbe::kProbe, iq.data(), nullptr);
  EXPECT_EQ(probe.push(Band::wide, iq.data(), nullptr, BandProbe::kProbe), Band::narrow);
  EXPECT_FALSE(probe.pending);
}

}  // namespace
}  // namespace hdz
