// The receiver's front end on the transmitter's captures: it must lock at
// the first attempt and find the carrier where the transmitter put it,
// whether the signal comes from a capture or from the scene's air.
#include "hdz/frontend.h"
#include "sim/air/air.h"
#include "sim/air/cs16.h"
#include "sim/air/hdz_tx_air.h"
#include "sim/air/scene.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace sim::hdz_tx {
namespace {

// Past the front end's first 212,256 OFDM samples (201 symbols) at 40 MS/s.
size_t lock_samples(int rate_msps) { return 212'256 * 40 / size_t(rate_msps) + 16'000; }

TEST(HdzTxReceiver, FrontEndLocksOnACapture) {
  const struct {
    int mode;
    double channel_hz, offset_bins, snr_db, ppm;
    bool two;
  } cases[] = {
      {0, 2.5e6, 0.37, 20, 0, false},
      {0, -1.0e6, -3.0, 15, 50, true},
      {5, 0.0, -0.45, 15, -50, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kModes[c.mode].name);
    Config config;
    config.mode = c.mode;
    config.content = Config::Content::random;
    Impairments imp;
    imp.snr_db = c.snr_db;
    imp.clock_ppm = c.ppm;
    imp.dc_tau_us = 5.6;
    imp.two_antennas = c.two;
    // The carrier offset of each case is given in bins, but Impairments wants hertz, so this
    // throwaway capture exists only to tell the bin spacing of the mode. The real capture must be
    // made after carrier_hz is set.
    Capture probe(config, 0, imp);
    imp.carrier_hz = c.offset_bins * probe.spacing_hz();
    Capture cap(config, c.channel_hz, imp);
    const size_t n = lock_samples(kModes[c.mode].rate_msps());
    std::vector<int16_t> a(2 * n), b(2 * n);
    cap.render_int16(n, a.data(), c.two ? b.data() : nullptr);
    const hdz::Band band = kModes[c.mode].band ? hdz::Band::narrow : hdz::Band::wide;
    hdz::FrontEnd fe(c.channel_hz, 8, c.two ? 2 : 1, band);
    fe.push(a.data(), n, {}, c.two ? b.data() : nullptr);
    ASSERT_TRUE(fe.locked);
    EXPECT_EQ(fe.search_pos, 0u);
    // A tenth of a bin is the tolerance, so a lock that lands on a neighbouring bin fails even
    // though the front end reports itself locked.
    EXPECT_NEAR(fe.cfo_hz, imp.carrier_hz, 0.1 * probe.spacing_hz());
  }
}

TEST(HdzTxReceiver, SceneEmitterAndRecordingCarryTheChannel) {
  register_hdz_tx();
  const nlohmann::json scene = {
      {"seed", 3},
      {"noise_db", -45},
      {"top_bits", "random"},
      {"emitters", {{{"type", "hdz_tx"}, {"mode", "540p60"}, {"level_db", -20}, {"mhz", 5801.5}}}},
  };
  Air air(Scene::parse(scene));
  air.begin_run(5800e6, 1);
  std::vector<int16_t> a(2 * kBankSamples), all;
  // The vector counts int16 values, two per sample, and grows by whole banks, so it may end a
  // little past the target. At 17 MS/s the target is 212,256 * 40 / 17 + 16,000 = 515,425 samples.
  while (all.size() < 2 * lock_samples(17)) {
    air.render_counts(a.data(), nullptr);
    for (int16_t v : a) all.push_back(int16_t(v * 16));
  }
  // The scene is tuned to 5800 MHz and the emitter sits at 5801.5 MHz, so the channel lies 1.5 MHz
  // above the centre.
  hdz::FrontEnd fe(1.5e6, 8, 1, hdz::Band::narrow);
  fe.push(all.data(), all.size() / 2, {});
  ASSERT_TRUE(fe.locked);
  // 16,601.5625 Hz is one bin at 17 MS/s: 17e6 / 1024.
  EXPECT_NEAR(fe.cfo_hz, 0.0, 0.1 * 16'601.5625);

  // The same transmitter recorded: the side file tells the shift, the
  // samples are whole counts.
  const std::string base = (std::filesystem::temp_directory_path() / "hdztx_cs16_test").string();
  Config config;
  config.mode = 0;
  config.content = Config::Content::random;
  Impairments imp;
  imp.two_antennas = true;
  Capture cap(config, 3e6, imp);
  cap.write_cs16(base, 20000);
  Cs16Reader reader(base + ".json");
  EXPECT_EQ(reader.side().shift_hz, 3e6);
  EXPECT_EQ(reader.side().sample_rate, 40e6);
  EXPECT_TRUE(reader.has_b());
  ASSERT_EQ(reader.samples(), 20000u);
  // A second capture built from the same config, shift and impairments supplies the expected
  // samples, so the check does not depend on where the first one stands after writing.
  Capture twin(config, 3e6, imp);
  std::vector<int16_t> want_a(2 * 20000), want_b(2 * 20000), got_a(2 * 20000), got_b(2 * 20000);
  twin.render_int16(20000, want_a.data(), want_b.data());
  reader.read(got_a.data(), got_b.data(), 20000);
  for (size_t k = 0; k < want_a.size(); ++k) {
    // The file holds counts, a sixteenth of the int16 scale. The division truncates towards zero,
    // so -17 becomes -1.
    ASSERT_EQ(got_a[k], want_a[k] / 16) << k;
    ASSERT_EQ(got_b[k], want_b[k] / 16) << k;
  }
  for (const char* ext : {".cs16", "_b.cs16", ".json"}) std::remove((base + ext).c_str());
}

}  // namespace
}  // namespace sim::hdz_tx
