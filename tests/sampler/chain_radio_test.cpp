// The whole receiving road without a window: the controller opens the
// emulated RTL8812BU through the real sampler, session and driver on the
// fake bus, watches the PAL bars on the synthetic air, and its decoder's
// pictures reach the sink in colour. Everything runs on the real clock, as
// the controller's timers do. The air plays at a quarter of real time and
// waits for a reader that falls behind: at full speed a loaded machine
// makes the chip skip banks or the decoder drop blocks, and the pictures
// then tear. Waits are bounded safety nets, not timing checks.

#include "receiver/analog/types.h"
#include "receiver/radio.h"
#include "sim/air/composite.h"
#include "sim/air/frame_recorder.h"
#include "sim/usb/bus_control.h"
#include "tests/receiver/analog/decoder_air.h"
#include "tests/receiver/watch_checks.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace zk::test {
namespace {

using namespace std::chrono_literals;

// The PAL bars transmitter of the controller's own watch tests: its carrier
// (at blanking) on the given frequency.
nlohmann::json pal_bars_air(double carrier_hz) {
  const sim::CompositeTiming& timing = sim::composite_timing(sim::VideoStandard::pal);
  const double deviation_mhz = 5.6;
  const double blank_mhz = -2.8 + deviation_mhz * -timing.v_sync / (1 - timing.v_sync);
  return {
      {"seed", 11},
      {"noise_db", -45},
      {"adapter", {{"tau_us", 5.6}, {"dc_offset_a", {37, -23}}}},
      {"emitters",
       {{
           {"type", "fm_video"},
           {"mhz", carrier_hz * 1e-6 + blank_mhz},
           {"level_db", -30},
           {"standard", "PAL"},
           {"content", "bars75"},
           {"deviation_mhz", deviation_mhz},
           {"setup", false},
           {"active_us", {kPal.active_start_us, kPal.active_start_us + kPal.active_us}},
       }}},
  };
}

class ChainRadioTest : public ::testing::Test {
 protected:
  sim::usb::Bus bus;

  // The emulated RTL8812BU on USB 3 (at a place on the bus no parallel test
  // process shares), the air on the chip's clock moving with each bank
  // taken, at most a quarter as fast as real time.
  void SetUp() override {
    const std::string scene = bus.folder() + "/scene.json";
    std::ofstream(scene) << pal_bars_air(5.8e9).dump();
    ::setenv("SIM_SCENE", scene.c_str(), 1);
    sim::usb::DeviceSpec spec;
    spec.speed = 4;
    spec.chip = {{"model", "rtl8822b"}, {"pacing", {{"mode", "consumed"}, {"cap", 0.25}}}};
    bus.add(spec);
  }
  void TearDown() override { ::unsetenv("SIM_SCENE"); }

  static nlohmann::json status(Radio& radio) { return nlohmann::json::parse(radio.status_json()); }

  // Until pred holds; false after the limit (a broken case, not a slow one).
  static bool eventually(std::function<bool()> const& pred, std::chrono::seconds limit = 120s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > until) return pred();
      std::this_thread::sleep_for(20ms);
    }
    return true;
  }
};

TEST_F(ChainRadioTest, PalBarsAt5800MhzReachTheSinkInColourThroughTheDriver) {
  LogCapture log;
  Sink sink;
  Radio radio([&sink](Frame const& f) { sink(f); });
  radio.set_offset_tuning(true);
  radio.open(-1);
  radio.watch(5.8e9, Kind::analog);

  nlohmann::json video;
  ASSERT_TRUE(eventually([&] {
    video = status(radio)["video"];
    return video.value("locked", false) && video.value("fps", 0.0) > 0;
  })) << status(radio).dump();
  const nlohmann::json whole = status(radio);
  SCOPED_TRACE(whole.dump());

  EXPECT_EQ(whole["rx_state"], "streaming");
  EXPECT_EQ(whole["chip"], "RTL8822B");
  EXPECT_EQ(whole["usb3"], true);
  EXPECT_EQ(whole["watch_msps"], 40);

  EXPECT_EQ(log.with("radio: watch 5800.000 MHz at 40 MS/s").size(), 1u);
  expect_pal_bars_watched(whole, video, log.with("video: acquired, "));

  EXPECT_TRUE(eventually([&] { return sink.count() >= 12; })) << sink.count();
  radio.close();

  // Every picture 720 x 576; from the fifth kept on (the first ones may
  // still carry the acquisition's settling) the bars within 12 of the model.
  ASSERT_GE(sink.count(), 4u);
  std::lock_guard lock(sink.mutex);
  for (auto const& [w, h] : sink.sizes) {
    EXPECT_EQ(w, 720);
    EXPECT_EQ(h, 576);
  }
  ASSERT_GE(sink.pictures.size(), 5u);
  for (size_t i = 4; i < sink.pictures.size(); ++i) EXPECT_LE(bar_error(sink.pictures[i], kPal), 12) << i;
}

}  // namespace
}  // namespace zk::test
