// A video scan that finds analog transmitters on the simulated receiver:
// each hump confirmed by decoding, named by its channel, an image of a
// stronger carrier dropped as a copy, and the scan ending in a watch.

#include "sim/air/composite.h"
#include "tests/receiver/scan_driving_support.h"

#include <string>

namespace zk::test {
namespace {

// An FM transmitter whose mean frequency is mean_mhz.  The emitter is
// placed by its blanking level, which lies below the mean by half the
// deviation less the sync's share of it.
nlohmann::json fm_video(char const* standard, double mean_mhz, double level_db) {
  const double deviation_mhz = 5.6;
  const bool pal = std::string(standard) == "PAL";
  const auto& timing = sim::composite_timing(pal ? sim::VideoStandard::pal : sim::VideoStandard::ntsc);
  const double blank_mhz = -deviation_mhz / 2 + deviation_mhz * -timing.v_sync / (1 - timing.v_sync);
  return {{"type", "fm_video"},        {"mhz", mean_mhz + blank_mhz}, {"level_db", level_db},
          {"standard", standard},      {"content", "bars75"},         {"deviation_mhz", deviation_mhz}};
}

// F4 strongest, then R2 (1.2 MHz off its channel), then L3, 4 dB apart; a
// PAL image 14 MHz above F4 and 6 dB under it; the flat block that needs an
// extra step.
std::string scene_b() {
  nlohmann::json scene = {{"seed", 21}, {"noise_db", -60}};
  scene["emitters"] = {
      fm_video("NTSC", 5696.2, -44),
      fm_video("PAL", 5800, -40),
      fm_video("PAL", 5814, -46),
      fm_video("NTSC", 5436, -48),
      {{"type", "noise_band"}, {"mhz", 5661}, {"width_mhz", 22}, {"level_db", -51.5}},
  };
  return scene.dump();
}

struct StartCase {
  char const* name;
  double hz;  // 0: the scan starts idle
};

class ScanVideoTest : public ScanDrivingTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(ScanVideoTest, FindsNamesAndWatchesTheStrongestTransmitter) {
  const std::string scene = scene_b();
  use_scene(scene.c_str());
  Radio radio;
  keep_up(radio);
  radio.open(-1);
  radio.scan(GetParam().hz, Kind::analog);
  ASSERT_TRUE(log().wait_for("scan: done, ", std::chrono::seconds(180)));
  ASSERT_TRUE(eventually([&] { return status(radio)["mode"] != "scan"; }));

  const std::vector<std::string> copies = log().starting("scan: ");
  std::vector<Measured> copy_lines;
  for (std::string const& line : copies) {
    if (line.find("taken as a copy of") == std::string::npos) continue;
    copy_lines.push_back(measured(line));
  }
  ASSERT_EQ(copy_lines.size(), 1u) << ::testing::PrintToString(log().texts());
  EXPECT_EQ(copy_lines[0].shape, "scan: # MHz taken as a copy of # MHz");
  ASSERT_EQ(copy_lines[0].values.size(), 2u);
  EXPECT_NEAR(copy_lines[0].values[0], 5814.0, 1.0);
  EXPECT_NEAR(copy_lines[0].values[1], 5800.0, 1.0);

  // R1 (under the flat block) and R5 (beside F4) show energy and are tried;
  // neither locks.
  EXPECT_EQ(log().count("scan: HDZero, 2 of 20 channels to try"), 1u);
  EXPECT_EQ(log().count("scan: done, 3 pilot(s), 1 extra step(s), 2 HDZero channel(s) tried, watching"), 1u)
      << ::testing::PrintToString(log().starting("scan: "));

  const nlohmann::json s = status(radio);
  struct Want {
    char const* name;
    char const* std;
    double mhz;
  };
  const Want want[] = {{"F4", "PAL", 5800}, {"R2", "NTSC", 5696.2}, {"L3", "NTSC", 5436}};
  ASSERT_EQ(s["pilots"].size(), 3u) << s["pilots"].dump();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(want[i].name);
    nlohmann::json const& p = s["pilots"][i];
    EXPECT_EQ(p["name"], want[i].name);
    EXPECT_EQ(p["std"], want[i].std);
    EXPECT_EQ(p["kind"], "analog");
    EXPECT_FALSE(p.contains("evm"));
    EXPECT_NEAR(p["mhz"].get<double>(), want[i].mhz, 1.0);
  }
  // The scene's levels set the order with room to spare.
  for (size_t i = 1; i < 3; ++i)
    EXPECT_GE(s["pilots"][i - 1]["snr"].get<double>(), s["pilots"][i]["snr"].get<double>() + 3.0);
  EXPECT_EQ(s["mode"], "watch");
  EXPECT_EQ(s["kind"], "analog");
  EXPECT_NEAR(s["watch_hz"].get<double>(), 5800e6, 1e6);
}

INSTANTIATE_TEST_SUITE_P(Table, ScanVideoTest,
                         ::testing::Values(StartCase{"StartedIdle", 0}, StartCase{"FromF4", 5800e6}),
                         [](::testing::TestParamInfo<StartCase> const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk::test
