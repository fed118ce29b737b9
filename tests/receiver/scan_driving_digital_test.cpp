// Sweeps over scenes of digital links and of Wi-Fi networks on the
// simulated receiver: each link shows in the spectrum JSON by kind, with its
// carrier, and is announced once; Wi-Fi traffic beside a strong carrier is
// not taken for a network.
//
// The band picture forgets a signal not seen for 8 s, and the air here runs
// only as fast as the controller takes it: the controller's clock follows
// the air (use_air_time), so a loaded machine changes nothing. The sweeps
// play seconds of air, so the program runs among the long ones.

#include "tests/receiver/scan_driving_support.h"

#include <chrono>
#include <cmath>
#include <string>

namespace zk::test {
namespace {

class DigitalSceneTest : public ScanDrivingTest {
 protected:
  // Waits until the spectrum JSON shows at least passes finished passes.
  void wait_passes(Radio& radio, uint64_t passes) {
    ASSERT_TRUE(eventually([&] { return spectrum(radio, 5635e6, 5955e6)["sweeps"] >= passes; },
                           std::chrono::seconds(180)));
  }
};

struct Expected {
  char const* kind;
  char const* label;
  double lo_mhz, hi_mhz;
};

TEST_F(DigitalSceneTest, EachLinkShowsByKindWithItsCarrierAndIsAnnouncedOnce) {
  use_scene(R"({"seed": 22, "noise_db": -60, "emitters": [
    {"type": "tdd", "mhz": 5680, "width_mhz": 20, "frame_ms": 2.5, "on_share": 0.6, "level_db": -38},
    {"type": "noise_band", "mhz": 5780, "width_mhz": 25, "level_db": -38},
    {"type": "noise_band", "mhz": 5843, "width_mhz": 17, "level_db": -38},
    {"type": "noise_band", "mhz": 5917, "width_mhz": 24, "level_db": -38},
    {"type": "fm_video", "mhz": 5732, "standard": "PAL", "content": "bars75", "level_db": -35}]})");
  Radio radio;
  keep_up(radio);
  use_air_time();
  radio.open(-1);
  radio.sweep(5635e6, 5955e6);
  wait_passes(radio, 2);

  const Expected expected[] = {{"dji", "DJI", 5670, 5690},
                               {"digital", "Digital", 5767.5, 5792.5},
                               {"hdzero_narrow", "HDZero narrow", 5834.5, 5851.5},
                               {"hdzero", "HDZero", 5905, 5929}};
  const nlohmann::json sp = spectrum(radio, 5635e6, 5955e6);
  const nlohmann::json& signals = sp["signals"];
  ASSERT_EQ(signals.size(), 4u) << signals.dump();
  for (size_t i = 0; i < 4; ++i) {
    Expected const& e = expected[i];
    nlohmann::json const& s = signals[i];
    EXPECT_EQ(s["kind"], e.kind) << s.dump();
    EXPECT_EQ(s["label"], e.label) << s.dump();
    EXPECT_NEAR(s["lo_mhz"].get<double>(), e.lo_mhz, 1.0) << s.dump();
    EXPECT_NEAR(s["hi_mhz"].get<double>(), e.hi_mhz, 1.0) << s.dump();
    EXPECT_EQ(s["active"], true) << s.dump();
  }

  // The carrier at each link carries its kind; the analog one none.
  auto carrier_near = [&](double mhz) -> nlohmann::json {
    for (auto const& c : sp["carriers"]) {
      if (std::fabs(c["mhz"].get<double>() - mhz) < 4) return c;
    }
    return nullptr;
  };
  for (Expected const& e : expected) {
    const nlohmann::json c = carrier_near((e.lo_mhz + e.hi_mhz) / 2);
    ASSERT_TRUE(c.is_object()) << e.kind << " " << sp["carriers"].dump();
    EXPECT_EQ(c.value("kind", ""), e.kind) << c.dump();
  }
  const nlohmann::json analog = carrier_near(5732);
  ASSERT_TRUE(analog.is_object()) << sp["carriers"].dump();
  EXPECT_FALSE(analog.contains("kind")) << analog.dump();

  // Each link is announced once over three passes.
  wait_passes(radio, 3);
  for (char const* code : {"dji", "digital", "hdzero_narrow", "hdzero"}) {
    size_t announced = 0;
    for (LogLine const& l : log().lines()) {
      if (l.level == kInfo && l.text.rfind(std::string("digital: ") + code + " at ", 0) == 0) ++announced;
    }
    EXPECT_EQ(announced, 1u) << code;
  }
}

struct WifiCase {
  char const* name;
  double carrier_db;  // the FM carrier at 5530 MHz; -90: none
  char const* wifi;   // the "signals" entries of kind "wifi"
};

class WifiSweepTest : public ScanDrivingTest, public ::testing::WithParamInterface<WifiCase> {
 protected:
  void wait_passes(Radio& radio, uint64_t passes, double lo_hz, double hi_hz) {
    ASSERT_TRUE(eventually([&] { return spectrum(radio, lo_hz, hi_hz)["sweeps"] >= passes; },
                           std::chrono::seconds(180)));
  }
  nlohmann::json signal_list(Radio& radio, double lo_hz, double hi_hz) {
    return spectrum(radio, lo_hz, hi_hz)["signals"];
  }
};

// Channels 100 and 116-128 stand within 2 dB of each other; the carrier
// stands more than 10 dB over channel 104 and less over the others.
TEST_P(WifiSweepTest, TrafficBesideAStrongCarrierIsNotANetwork) {
  const WifiCase& c = GetParam();
  const std::string scene = R"({"seed": 23, "noise_db": -60, "emitters": [
    {"type": "wifi", "channel": 100, "width_mhz": 20, "duty": 0.5, "level_db": -40},
    {"type": "wifi", "channel": 116, "width_mhz": 80, "duty": 0.5, "level_db": -34},
    {"type": "wifi", "channel": 104, "width_mhz": 20, "duty": 0.5, "level_db": -50},
    {"type": "fm_video", "mhz": 5530, "standard": "PAL", "content": "bars75", "level_db": )" +
                            std::to_string(c.carrier_db) + "}]}";
  use_scene(scene.c_str());
  Radio radio;
  keep_up(radio);
  use_air_time();
  radio.open(-1);
  radio.sweep(5340e6, 5640e6);
  ASSERT_TRUE(log().wait_for("radio: sweep 5340..5640 MHz, 10 steps a pass"));
  // Each step catches the bursts at another phase of the traffic; six
  // passes usually give the weak channel 104 enough steps to show its
  // bursts. Where a busy machine made the controller skip banks the phases
  // differ, so the band is read again after each further pass, up to twelve.
  const nlohmann::json expected = nlohmann::json::parse(c.wifi);
  nlohmann::json wifi;
  for (uint64_t passes = 6; passes <= 12; ++passes) {
    wait_passes(radio, passes, 5340e6, 5640e6);
    wifi = nlohmann::json::array();
    for (auto const& s : signal_list(radio, 5340e6, 5640e6)) {
      if (s["kind"] == "wifi") wifi.push_back(s);
    }
    if (wifi == expected) break;
  }
  EXPECT_EQ(wifi, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, WifiSweepTest,
    ::testing::Values(
        WifiCase{"CarrierBeside104", -38,
                 R"([{"lo_mhz":5490.0,"hi_mhz":5510.0,"kind":"wifi","label":"Wi-Fi 100","active":true},
                     {"lo_mhz":5570.0,"hi_mhz":5650.0,"kind":"wifi","label":"Wi-Fi 116–128","active":true}])"},
        // The same traffic on 104 alone is part of the network on 100.
        WifiCase{"NoCarrier", -90,
                 R"([{"lo_mhz":5490.0,"hi_mhz":5530.0,"kind":"wifi","label":"Wi-Fi 100–104","active":true},
                     {"lo_mhz":5570.0,"hi_mhz":5650.0,"kind":"wifi","label":"Wi-Fi 116–128","active":true}])"}),
    [](::testing::TestParamInfo<WifiCase> const& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zk::test
