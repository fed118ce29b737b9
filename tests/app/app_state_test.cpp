/*
 * Checks how settings become values inside the controller, how the shared picture is emptied, and
 * how the frequency to watch is chosen from the saved channel, the pilots in the status and a
 * found signal. The settings tests need only a bare controller, while the watch tests open the
 * receiver first and then step it, because a request shows in the status only after the dsp thread
 * has taken it in. The picture is one global that outlives each test, so its update counter is
 * compared with a value read beforehand, not with a fixed number.
 */
#include "app/app.h"

#include "tests/app/radio_fixture.h"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

using test::eventually;

TEST(ApplySettings, NothingWithoutAController) {
  App app;
  apply_settings(app);  // must not crash
}

TEST(ApplySettings, ControllerMembersFollowTheSettings) {
  // In the picture column, bit 1 follows the comb setting, bit 2 the line smoothing, and bit 4
  // stays set in each case, so the defaults give 7 and "no comb" gives 6. A gain of -1.0 means
  // automatic: 40 dB with gain_auto left on still arrives as -1.0, while 12.5 dB with it off
  // arrives unchanged.
  struct {
    char const* name;
    std::function<void(Settings&)> change;
    int antennas;
    int picture;
    bool hdz_low_latency, show_osd;
    double setting_db;
    bool repair;
  } const cases[] = {
      {"defaults", [](Settings&) {}, 1, 1 | 2 | 4, true, true, -1.0, true},
      {"antenna A only", [](Settings& s) { s.diversity = 0; }, 0, 7, true, true, -1.0, true},
      {"the better antenna", [](Settings& s) { s.diversity = 2; }, 2, 7, true, true, -1.0, true},
      {"no comb", [](Settings& s) { s.comb = false; }, 1, 2 | 4, true, true, -1.0, true},
      {"no smoothing", [](Settings& s) { s.smooth_lines = false; }, 1, 1 | 4, true, true, -1.0, true},
      {"latency off", [](Settings& s) { s.low_latency = false; }, 1, 1 | 2, false, true, -1.0, true},
      {"no OSD", [](Settings& s) { s.osd = false; }, 1, 7, true, false, -1.0, true},
      {"manual gain", [](Settings& s) { s.gain_auto = false; s.gain_db = 12.5f; }, 1, 7, true, true, 12.5, true},
      {"automatic whatever the gain", [](Settings& s) { s.gain_db = 40.0f; }, 1, 7, true, true, -1.0, true},
      {"no repair", [](Settings& s) { s.blind_spot_repair = false; }, 1, 7, true, true, -1.0, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    app.radio = std::make_unique<zk::Radio>();
    // Start from the opposite of what is expected, so every store shows.
    app.radio->antennas.store(-1);
    app.radio->picture.store(0xF0);
    app.radio->hdz_settings.low_latency.store(!c.hdz_low_latency);
    app.radio->hdz_settings.show_osd.store(!c.show_osd);
    app.radio->gain.setting_db.store(99.0);
    app.radio->repair.enabled.store(!c.repair);
    c.change(app.settings);
    apply_settings(app);
    EXPECT_EQ(app.radio->antennas.load(), c.antennas);
    EXPECT_EQ(int(app.radio->picture.load()), c.picture);
    EXPECT_EQ(app.radio->hdz_settings.low_latency.load(), c.hdz_low_latency);
    EXPECT_EQ(app.radio->hdz_settings.show_osd.load(), c.show_osd);
    // An exact comparison works because 12.5 has no rounding error as a float, the type of the
    // setting; a value such as 12.3 would differ once widened to double.
    EXPECT_EQ(app.radio->gain.setting_db.load(), c.setting_db);
    EXPECT_EQ(app.radio->repair.enabled.load(), c.repair);
  }
}

TEST(ApplySettings, WatchRateAndOffsetTuningReachTheController) {
  // Both values of each setting are tried because one of them may equal the controller's starting
  // value and would pass even if nothing were applied.
  for (bool rate40 : {true, false}) {
    for (bool offset : {true, false}) {
      App app;
      app.radio = std::make_unique<zk::Radio>();
      app.settings.rate40 = rate40;
      app.settings.offset_tune = offset;
      apply_settings(app);
      // The setters answer whether they changed anything: the value applied
      // is the one that changes nothing.
      EXPECT_FALSE(app.radio->set_watch_rate(rate40 ? 1 : 2));
      EXPECT_FALSE(app.radio->set_offset_tuning(offset));
    }
  }
}

TEST(ClearPicture, EmptiesThePictureAndCountsAnUpdate) {
  {
    std::lock_guard lock(g_pic.mutex);
    g_pic.width = 2;
    g_pic.height = 1;
    // Two by one pixels at four bytes each make the 8 bytes that the capacity check below relies
    // on.
    g_pic.rgba.assign(8, 0x55);
    g_pic.time = 12.5;
  }
  const uint64_t before = g_pic.updates;
  clear_picture();
  std::lock_guard lock(g_pic.mutex);
  EXPECT_EQ(g_pic.width, 0);
  EXPECT_EQ(g_pic.height, 0);
  EXPECT_TRUE(g_pic.rgba.empty());
  EXPECT_GE(g_pic.rgba.capacity(), 8u);  // storage kept for the next frame
  EXPECT_EQ(g_pic.updates, before + 1);
  EXPECT_EQ(g_pic.time, 0.0);
}

TEST(AppSay, StoresAndClearsTheMessage) {
  App app;
  app.say("Starting the radio...");
  EXPECT_EQ(app.said(), "Starting the radio...");
  app.say("");
  EXPECT_EQ(app.said(), "");
}

class WatchCurrent : public test::AppFixture {
 protected:
  // The state is set by hand because watch_current() leaves the controller alone in a state such
  // as kAdapterStarting.
  void open() {
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
  }
  // The watch frequency the controller reports once its dsp thread took the
  // request in.
  double watch_hz() {
    // If the mode does not become "watch" within 5 s, the last value read is returned, or 0 when
    // the status has no such field, and the caller's comparison has to catch it.
    double hz = 0;
    eventually([&] {
      control().step(1);
      hz = status().value("watch_hz", 0.0);
      return status().value("mode", "") == "watch";
    }, std::chrono::seconds(5));
    return hz;
  }
  void pilots(double mhz, char const* kind) {
    app_.status = nlohmann::json::parse(app_.radio->status_json());
    // The order matters: 5700 is too far from 5769 to be taken, the test's own pilot comes next,
    // and 5769.5 follows as a second one in range.
    app_.status["pilots"] = nlohmann::json::array({{{"mhz", 5700.0}, {"kind", "analog"}},
                                                   {{"mhz", mhz}, {"kind", kind}},
                                                   {{"mhz", 5769.5}, {"kind", "analog"}}});
  }
};

TEST_F(WatchCurrent, AnalogWatchTakesAPilotNearTheSavedChannel) {
  open();
  app_.settings.channel_mhz = 5769;  // R4
  pilots(5767.8, "analog");
  app_.adopt_scan = true;
  watch_current(app_, false);
  // The first analog pilot in range wins, not the nearest: 5767.8 is 1.2 MHz from the channel, and
  // 5769.5 is only 0.5 MHz away.
  EXPECT_DOUBLE_EQ(watch_hz(), 5.7678e9);
  EXPECT_EQ(app_.radio->status_json().find("\"watch_hz\":5.7678e+09") != std::string::npos, true);
  EXPECT_FALSE(app_.adopt_scan);
}

TEST_F(WatchCurrent, PilotsOfAnotherKindAreNotTaken) {
  open();
  app_.settings.channel_mhz = 5769;
  pilots(5767.8, "hdzero");
  watch_current(app_, false);
  // The first analog pilot within 4 MHz is 5769.5, after the HDZero one.
  EXPECT_DOUBLE_EQ(watch_hz(), 5.7695e9);
}

TEST_F(WatchCurrent, HdzeroIgnoresPilots) {
  open();
  app_.settings.channel_mhz = 5769;
  app_.settings.hdzero = true;
  pilots(5767.8, "analog");
  watch_current(app_, false);
  EXPECT_DOUBLE_EQ(watch_hz(), 5.769e9);
  EXPECT_NE(app_.radio->status_json().find("\"watch_hz\":5.769e+09"), std::string::npos);
}

TEST_F(WatchCurrent, MalformedPilotsAreSkipped) {
  open();
  app_.settings.channel_mhz = 5800;
  // In turn: no object at all, a kind that is a number, a frequency that is a string, and no
  // frequency. The second lies 1 MHz from the channel, so taking it would show as 5801.
  app_.status["pilots"] = nlohmann::json::array({7, {{"kind", 3}, {"mhz", 5801}}, {{"kind", "analog"}, {"mhz", "x"}},
                                                 {{"kind", "analog"}}});
  watch_current(app_, true);
  EXPECT_DOUBLE_EQ(watch_hz(), 5.8e9);
}

TEST_F(WatchCurrent, ClearEmptiesThePicture) {
  open();
  app_.settings.channel_mhz = 5800;
  const uint64_t before = g_pic.updates;
  watch_current(app_, true);
  EXPECT_EQ(g_pic.updates, before + 1);
}

TEST_F(WatchCurrent, NothingWithoutAChannelOrARunningAdapter) {
  open();
  const uint64_t before = g_pic.updates;
  app_.adopt_scan = true;
  app_.settings.channel_mhz = 0;
  watch_current(app_, true);
  app_.settings.channel_mhz = 5800;
  app_.state.store(kAdapterStarting);
  watch_current(app_, true);
  // Gives the dsp thread time to take in a request made by mistake before the mode is checked.
  control().step(3);
  EXPECT_EQ(status().value("mode", ""), "idle");
  EXPECT_EQ(g_pic.updates, before);
  // A call that watches nothing leaves the flag set, so a later call that does watch can still
  // clear it.
  EXPECT_TRUE(app_.adopt_scan);
}

TEST_F(WatchCurrent, FoundSignalBecomesTheSavedChannel) {
  open();
  // The band letter is kept where that band fits, so 5880 stays on F or R, whichever was set. It
  // also stays when no channel is near, as with 5700.
  struct {
    char const* name;
    double mhz;
    bool hdzero;
    char band_before;
    int channel;
    char band;
  } const cases[] = {
      {"analog on F8", 5880.4, false, 'F', 5880, 'F'},
      {"analog on R7", 5880.4, false, 'R', 5880, 'R'},
      {"analog from another band", 5732.1, false, 'F', 5732, 'R'},
      {"HDZero on the upper list", 5740, true, 'A', 5740, 'R'},
      {"HDZero on the low band", 5621, true, 'R', 5621, 'L'},
      {"no channel near", 5700, false, 'E', 5700, 'E'},
      {"rounded", 5711.6, true, 'B', 5712, 'B'},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings.band = c.band_before;
    // Starts from the opposite mode so that the store shows.
    app_.settings.hdzero = !c.hdzero;
    const uint64_t before = g_pic.updates;
    take_found_signal(app_, c.mhz, c.hdzero);
    EXPECT_EQ(app_.settings.channel_mhz, c.channel);
    EXPECT_EQ(app_.settings.band, c.band);
    EXPECT_EQ(app_.settings.hdzero, c.hdzero);
    EXPECT_EQ(g_pic.updates, before + 1);  // watched with the picture cleared
    // A fresh object loaded from storage shows that the values were saved, not just changed in
    // memory.
    Settings saved;
    saved.load();
    EXPECT_EQ(saved.channel_mhz, c.channel);
    EXPECT_EQ(saved.band, c.band);
    EXPECT_EQ(saved.hdzero, c.hdzero);
  }
  // Only the last case counts here: HDZero ignores pilots, so the rounded 5712 is watched and not
  // 5711.6.
  EXPECT_DOUBLE_EQ(watch_hz(), 5.712e9);
}

}  // namespace
}  // namespace tovarin
