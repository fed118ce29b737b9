// One HDZero try on captures of the test transmitter and of noise.

#include "receiver/scan/hdz_tries.h"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "receiver/log.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"
#include "tests/receiver/scan/air.h"
#include "tests/receiver/scan/log_capture.h"

namespace zk {
namespace {

namespace tx = sim::hdz_tx;

constexpr size_t kTry = 1'200'000;  // what a scan captures per channel
constexpr double kR1 = 5658e6;

// The transmitter on the channel, `offset_hz` from the capture's centre.
std::vector<std::complex<float>> transmitter(int mode, size_t n, double offset_hz, uint64_t seed) {
  tx::Config config;
  config.mode = mode;
  config.seed = seed;
  tx::Impairments imp;
  // Another seed than the transmitter's, so that the two do not start from the same random state.
  imp.seed = seed + 1;
  imp.snr_db = 25;
  tx::Capture capture(config, offset_hz, imp);
  std::vector<std::complex<float>> iq(n);
  // An empty vector's data() may be null, so nothing is rendered for n = 0 and the capture comes
  // back empty.
  if (n > 0) capture.render(n, iq.data(), nullptr);
  return iq;
}

std::vector<std::string> info_lines(test_log::Capture const& log) {
  std::vector<std::string> out;
  for (auto const& l : log.at(kInfo)) {
    // rfind from position 0 can match only at the start, which makes it a prefix test. Other info
    // lines are left out, so the tests can count the try's own.
    if (l.rfind("scan: HDZero ", 0) == 0) out.push_back(l);
  }
  return out;
}

TEST(HdzTryAir, LocksToTheTransmitterInEitherBand) {
  const struct {
    int mode;
    double offset_hz;  // of the transmitter from the capture's centre
    char const* carrier_text;
    int32_t band;
  } cases[] = {
      {0, 0.0, "+0.00 MHz of the centre", 0},                // 720p60, wide
      {5, 0.0, "+0.00 MHz of the centre, narrow band", 1},   // 540p60, narrow
      {0, -2.5e6, "-2.50 MHz of the centre", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.carrier_text);
    test_log::Capture log;
    const HdzTry t{"R1", kR1, 17.5f};
    // The capture's centre moves against the offset, so the transmitter always stands on R1: with
    // -2.5 MHz the centre is 5660.5 MHz and the carrier still 5658 MHz.
    const auto pilot = try_hdz(t, transmitter(c.mode, kTry, c.offset_hz, 5), kR1 - c.offset_hz, 4242);
    const auto lines = info_lines(log);
    ASSERT_EQ(lines.size(), 1u);
    // The expected text stops before the EVM figure, which depends on the demodulated signal and
    // is checked below against the pilot.
    const std::string head = std::string("scan: HDZero R1 5658 MHz (carrier ") + c.carrier_text + ") -> HDZERO evm ";
    EXPECT_EQ(lines[0].rfind(head, 0), 0u) << lines[0];
    ASSERT_TRUE(pilot.has_value());
    EXPECT_EQ(pilot->mhz, 5658.0);
    EXPECT_EQ(pilot->kind, Kind::hdzero);
    EXPECT_EQ(pilot->name, "R1");
    EXPECT_EQ(pilot->std, "HDZero");
    // The try's level is handed on as the pilot's snr; it is not measured again from the capture.
    EXPECT_EQ(pilot->snr, 17.5f);
    EXPECT_EQ(pilot->lock, 0.0f);
    EXPECT_EQ(pilot->band, c.band);
    EXPECT_EQ(pilot->t_ms, 4242);
    // The line shows the same figure the pilot keeps.
    char evm[32];
    // Formatted with one decimal, as in the log line, so that rounding cannot make the two differ.
    std::snprintf(evm, sizeof evm, "evm %.1f dB", static_cast<double>(pilot->evm));
    EXPECT_NE(lines[0].find(evm), std::string::npos) << lines[0];
    EXPECT_LT(pilot->evm, -10.0f);
  }
}

TEST(HdzTryAir, NoiseGivesNoPilot) {
  test_log::Capture log;
  const auto pilot = try_hdz({"F4", 5800e6, 0.0f}, test_air::white(kTry, 300.0, 9), 5800e6, 1);
  EXPECT_FALSE(pilot.has_value());
  // A failed try still writes its one line, with 0.0 dB in place of a measured EVM.
  EXPECT_EQ(info_lines(log),
            std::vector<std::string>{"scan: HDZero F4 5800 MHz (carrier +0.00 MHz of the centre) -> no lock evm 0.0 dB"});
}

TEST(HdzTryAir, ShortCapturesAreScoredOnWhatTheyHold) {
  // The transmitter is narrow in all three cases. At 1000 samples and at none, no band stands out
  // and the text falls back to wide, the answer hdz_try_band gives for two zero scores. The
  // carrier offset is the same even for an empty capture, since it follows from the channel and
  // the centre: 5658 - 5659.5 = -1.50 MHz.
  const struct {
    size_t n;
    int mode;
    char const* expected;
  } cases[] = {
      // Fewer samples than the scored stretch: still seen as narrow.
      {100'000, 5,
       "scan: HDZero R1 5658 MHz (carrier -1.50 MHz of the centre, narrow band) -> no lock evm 0.0 dB"},
      // Shorter than either band's prefix lag, and empty.
      {1000, 5, "scan: HDZero R1 5658 MHz (carrier -1.50 MHz of the centre) -> no lock evm 0.0 dB"},
      {0, 5, "scan: HDZero R1 5658 MHz (carrier -1.50 MHz of the centre) -> no lock evm 0.0 dB"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.n);
    test_log::Capture log;
    const auto pilot = try_hdz({"R1", kR1, 0.0f}, transmitter(c.mode, c.n, -1.5e6, 3), kR1 + 1.5e6, 1);
    EXPECT_FALSE(pilot.has_value());
    EXPECT_EQ(info_lines(log), std::vector<std::string>{c.expected});
  }
}

}  // namespace
}  // namespace zk
