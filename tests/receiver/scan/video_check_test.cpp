// The scan's video check on captures of the synthetic air, the way a scan
// step hands them over: one contiguous run at 40 MS/s around the tuned
// centre, with the hump's offset from that centre.

#include "receiver/scan/video_check.h"

#include "sim/air/air.h"
#include "sim/air/composite.h"
#include "sim/air/scene.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

namespace zk {
namespace {

using cf = std::complex<float>;

constexpr double kRate = 40e6;
constexpr double kCentreHz = 5800e6;
constexpr size_t kLongCapture = 3600000;
constexpr double kLevelDb = -12;
// 20 dB of carrier over the noise in the 20 MHz the front end keeps.
constexpr double kNoiseDb = kLevelDb - 20 - 3.0103;

// An analog transmitter whose mean frequency lies offset_mhz from the centre.
// The emitter is placed by its blanking level, which sits above the mean by
// half the deviation less the sync's share of it.
nlohmann::json fm_video(bool pal, double offset_mhz) {
  const double deviation_mhz = 5.6;
  const auto& timing = sim::composite_timing(pal ? sim::VideoStandard::pal : sim::VideoStandard::ntsc);
  const double blank_mhz = -deviation_mhz / 2 + deviation_mhz * -timing.v_sync / (1 - timing.v_sync);
  return {{"type", "fm_video"},
          {"mhz", kCentreHz * 1e-6 + offset_mhz + blank_mhz},
          {"level_db", kLevelDb},
          {"standard", pal ? "PAL" : "NTSC"},
          {"content", "bars75"},
          {"deviation_mhz", deviation_mhz}};
}

// n samples of the air at 40 MS/s around kCentreHz, as the receiver
// converts its 12-bit counts.
std::vector<cf> capture(nlohmann::json const& emitters, size_t n, unsigned seed = 7) {
  sim::Air air(sim::Scene::parse({{"seed", seed}, {"noise_db", kNoiseDb}, {"emitters", emitters}}));
  air.begin_run(kCentreHz, 1);
  std::vector<int16_t> counts(2 * sim::kBankSamples);
  std::vector<cf> iq;
  iq.reserve(n + sim::kBankSamples);
  while (iq.size() < n) {
    air.render_counts(counts.data(), nullptr);
    for (size_t i = 0; i < sim::kBankSamples; ++i) iq.emplace_back(float(counts[2 * i]), float(counts[2 * i + 1]));
  }
  iq.resize(n);
  return iq;
}

TEST(CheckVideo, ConfirmsFmVideoAtHumpOffsets) {
  struct Case {
    bool pal;
    double offset_mhz;
  };
  const Case cases[] = {
      {false, -10}, {false, 4}, {false, 9.2}, {true, -10}, {true, 4}, {true, 9.2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.pal ? "PAL" : "NTSC") + " at " + std::to_string(c.offset_mhz) + " MHz");
    const auto iq = capture(nlohmann::json::array({fm_video(c.pal, c.offset_mhz)}), kLongCapture);
    const VideoCheck r = check_video(iq.data(), iq.size(), kRate, c.offset_mhz * 1e6);
    EXPECT_TRUE(r.video);
    EXPECT_EQ(r.std, c.pal ? "PAL" : "NTSC");
    EXPECT_GT(r.lock, 0.6f);
    EXPECT_LE(r.lock, 1.0f);
  }
}

TEST(CheckVideo, RefusesHumpsThatAreNotVideo) {
  struct Case {
    char const* what;
    nlohmann::json emitters;
    double offset_mhz;
  };
  const Case cases[] = {
      {"noise only", nlohmann::json::array(), 4},
      {"flat noise block", {{{"type", "noise_band"}, {"mhz", 5804}, {"width_mhz", 10}, {"level_db", kLevelDb}}}, 4},
      {"TDD block", {{{"type", "tdd"}, {"mhz", 5790}, {"width_mhz", 10}, {"level_db", kLevelDb}}}, -10},
      {"CW tone", {{{"type", "cw"}, {"mhz", 5809.2}, {"level_db", kLevelDb}}}, 9.2},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    const auto iq = capture(c.emitters, kLongCapture);
    const VideoCheck r = check_video(iq.data(), iq.size(), kRate, c.offset_mhz * 1e6);
    EXPECT_FALSE(r.video);
  }
}

// Video that the check looks at in the wrong place is no video either: the
// pilot would name a channel nobody transmits on.
TEST(CheckVideo, RefusesVideoAwayFromTheHump) {
  const auto iq = capture(nlohmann::json::array({fm_video(true, -10)}), kLongCapture);
  EXPECT_FALSE(check_video(iq.data(), iq.size(), kRate, 9.2e6).video);
}

// Less than one acquisition buffer of 60 ms never locks, however clean.
TEST(CheckVideo, ShortCaptureOfVideoIsNotVideo) {
  const auto iq = capture(nlohmann::json::array({fm_video(false, 4)}), 2000000);
  const VideoCheck r = check_video(iq.data(), iq.size(), kRate, 4e6);
  EXPECT_FALSE(r.video);
}

TEST(CheckVideo, ShortOrBadInputGivesNoVideo) {
  const auto iq = capture(nlohmann::json::array({fm_video(false, 4)}), 4096);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    size_t n;
    double rate;
    double offset_hz;
  };
  const Case cases[] = {
      {0, kRate, 4e6},    {1, kRate, 4e6},   {255, kRate, 4e6}, {256, kRate, 4e6}, {4095, kRate, 4e6},
      {4096, 0, 4e6},     {4096, -kRate, 4e6}, {4096, nan, 4e6}, {4096, inf, 4e6},  {4096, kRate, nan},
      {4096, kRate, inf},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(::testing::Message() << "n " << c.n << ", rate " << c.rate << ", offset " << c.offset_hz);
    const VideoCheck r = check_video(iq.data(), c.n, c.rate, c.offset_hz);
    EXPECT_FALSE(r.video);
    EXPECT_GE(r.lock, 0.0f);
    EXPECT_LE(r.lock, 1.0f);
  }
  EXPECT_FALSE(check_video(nullptr, 100, kRate, 0).video);
}

}  // namespace
}  // namespace zk
