// The Radio tab, clicked headless on the controller over the simulated
// receiver: which option changes ask for the running watch again, what
// reaches the controller without an adapter, the adapter lines and the log
// folder button.

#include "app/platform.h"
#include "app/ui_panel.h"
#include "app/ui_radio_tab.h"
#include "tests/app/ui_panel_fixture.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

namespace tovarin {
namespace {

using nlohmann::json;
using test::UiHarness;

// Clicks the widgets of the Radio tab and follows each change to the places it can reach: the
// settings in the App, the saved file, the controller's own values and a new watch request. The
// last two depend on state, so tests first open the simulated receiver and mark the adapter as
// running, or leave that out on purpose. Tests of retuning also need watch(), which brings the
// controller into a running watch. The adapter texts are checked by direct calls, without the
// fixture.
class RadioTab : public test::PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    show_tab(3);
  }
  void TearDown() override {
    // The open command is shared by the whole process, so a test's own opener must not stay set
    // for the next one.
    platform::testing::set_open_command("xdg-open");
    PanelFixture::TearDown();
  }
  // An analog watch of 5800 MHz at 40 MS/s, as the main loop would see it.
  void watch() {
    // The order matters: the receiver is opened and marked as running before the settings are
    // applied, and the channel is set before the watch is asked for.
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
    app_.settings.channel_mhz = 5800;
    apply_settings(app_);
    watch_current(app_, true);
    // Status is copied into the App by hand, as no main loop runs here, and the tab decides by its
    // mode whether a change needs a new watch.
    app_.status = status_when([](json const& s) { return s.value("mode", "") == "watch"; });
    ASSERT_EQ(app_.status.value("watch_msps", 0.0), 40);
  }
};

// The cases run in order on one watch and are not undone, so the checks after the loop see all of
// them together. Changes to the antennas or the repair, and choosing the rate already in use, are
// saved but need no retuning; changes to gain, tuning offset or rate do.
TEST_F(RadioTab, RetuningChangesAskForTheWatchAgainKeepingThePicture) {
  struct {
    char const* name;
    std::vector<UiHarness::IdStep> item;
    bool rewatch;
  } const cases[] = {
      {"antennas", {"div", 0, "One (A)"}, false},
      {"blind spot repair", {"Blind spot repair"}, false},
      {"40 MS/s while at 40", {"rate", 0, "40 MS/s"}, false},
      {"automatic gain off", {"Automatic"}, true},
      {"off-centre tuning off", {"Off-centre tuning (no stripes from the chip's DC point)"}, true},
      {"20 MS/s", {"rate", 1, "20 MS/s"}, true},
  };
  watch();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Every watch request clears adopt_scan: a probe of whether one was made.
    app_.adopt_scan = true;
    // The picture counter must not move, since a repeated request for the same channel keeps what
    // is on screen.
    const uint64_t pictures = g_pic.updates;
    // Removed before each click, so a file found afterwards was written by that click.
    std::filesystem::remove(settings_path());
    ASSERT_TRUE(click(c.item));
    EXPECT_TRUE(saved_file());
    EXPECT_EQ(app_.adopt_scan, !c.rewatch);
    EXPECT_EQ(g_pic.updates, pictures);
  }
  const Settings s = saved();
  EXPECT_EQ(s.diversity, 0);
  EXPECT_FALSE(s.blind_spot_repair);
  EXPECT_FALSE(s.gain_auto);
  EXPECT_FALSE(s.offset_tune);
  EXPECT_FALSE(s.rate40);
  EXPECT_EQ(app_.radio->antennas.load(), 0);
  EXPECT_FALSE(app_.radio->repair.enabled.load());
  // With automatic off, the controller gets the slider's value, 30 dB by default.
  EXPECT_EQ(app_.radio->gain.setting_db.load(), 30.0);
  // The last watch request carries the new rate.
  const json after = status_when([](json const& st) { return st.value("watch_msps", 0.0) == 20; });
  EXPECT_EQ(after.value("watch_msps", 0.0), 20);
  EXPECT_EQ(after.value("mode", ""), "watch");
}

// The new gain reaches the open receiver at once, but in idle mode there is no watch to repeat, so
// the probe flag stays set.
TEST_F(RadioTab, GainChangeOutsideAWatchAsksForNothing) {
  app_.radio->open(-1);
  app_.state.store(kAdapterRunning);
  app_.status = json::parse(R"({"mode":"idle"})");
  app_.adopt_scan = true;
  ASSERT_TRUE(click({"Automatic"}));
  EXPECT_EQ(app_.radio->gain.setting_db.load(), 30.0);
  EXPECT_TRUE(app_.adopt_scan);
}

// The position of a segment is not the stored value: "Best of two" is second but stored as 2, and
// "Combine" is third but stored as 1. Saved files and the controller use the stored values, so
// reordering the buttons must not change them.
TEST_F(RadioTab, DiversitySegmentsInTheirOrder) {
  app_.radio->open(-1);
  app_.state.store(kAdapterRunning);
  struct {
    int segment;
    char const* label;
    int diversity;
  } const cases[] = {{0, "One (A)", 0}, {1, "Best of two", 2}, {2, "Combine", 1}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(click({"div", c.segment, c.label}));
    EXPECT_EQ(app_.settings.diversity, c.diversity);
    EXPECT_EQ(saved().diversity, c.diversity);
    EXPECT_EQ(app_.radio->antennas.load(), c.diversity);
  }
}

TEST_F(RadioTab, WithoutAnAdapterOnlyTheSettingsChange) {
  // Values the clicks below would not produce, so any write to the controller would show. The
  // adapter is never marked as running in this test.
  app_.radio->antennas.store(-1);
  app_.radio->gain.setting_db.store(99.0);
  app_.radio->repair.enabled.store(true);
  ASSERT_TRUE(click({"div", 1, "Best of two"}));
  ASSERT_TRUE(click({"Automatic"}));
  ASSERT_TRUE(click({"Blind spot repair"}));
  ASSERT_TRUE(click({"rate", 1, "20 MS/s"}));
  const Settings s = saved();
  EXPECT_EQ(s.diversity, 2);
  EXPECT_FALSE(s.gain_auto);
  EXPECT_FALSE(s.blind_spot_repair);
  EXPECT_FALSE(s.rate40);
  EXPECT_EQ(app_.radio->antennas.load(), -1);
  EXPECT_EQ(app_.radio->gain.setting_db.load(), 99.0);
  EXPECT_TRUE(app_.radio->repair.enabled.load());
  EXPECT_TRUE(app_.radio->set_watch_rate(2));  // still at the rate it had
}

TEST_F(RadioTab, GainSliderTakesNoInputWhileAutomatic) {
  const auto at = find({"##gain"});
  ASSERT_TRUE(at);
  // Two pixels into the slider is its lowest end, so a click that is accepted would set 0 dB.
  ui_.click(at->x + 2, at->y, drawer());
  EXPECT_EQ(app_.settings.gain_db, 30.0f);
  EXPECT_FALSE(saved_file());

  // Set directly instead of by a click, so nothing is saved before the slider is used and the file
  // checked below comes from it.
  app_.settings.gain_auto = false;
  ui_.click(at->x + 2, at->y, drawer());
  EXPECT_EQ(app_.settings.gain_db, 0.0f);
  EXPECT_EQ(saved().gain_db, 0.0f);
}

// A missing field or one of the wrong type reads as its default: "?" for the chip, USB 2, and 0
// for loads and counts. Loads are fractions shown as per cent, so 0.25 becomes 25. Counts are held
// between 0 and the largest signed 64-bit number, so -4 shows 0 and 1e300 shows
// 9223372036854775807.
TEST(RadioTabText, AdapterLines) {
  EXPECT_EQ(adapter_line(""), "None");
  EXPECT_EQ(adapter_line("RTL8812BU (0bda:b812)"), "RTL8812BU (0bda:b812)");
  struct {
    char const* status;
    char const* chip;
    char const* load;
    char const* dropped;
  } const cases[] = {
      {R"({"chip":"RTL8822B","usb3":true,"dsp_load":0.25,"decode_load":0.5,"dropped":3,"restarts":1})",
       "Chip: RTL8822B   USB 3", "Load: radio 25 %  decoder 50 %", "Dropped: 3   restarts: 1"},
      {R"({"chip":"RTL8822B"})", "Chip: RTL8822B   USB 2 (too slow)", "Load: radio 0 %  decoder 0 %",
       "Dropped: 0   restarts: 0"},
      {R"({"usb3":false,"chip":7,"dropped":"x","restarts":-4})", "Chip: ?   USB 2 (too slow)",
       "Load: radio 0 %  decoder 0 %", "Dropped: 0   restarts: 0"},
      {R"({"dropped":18446744073709551615,"restarts":1e300})", "Chip: ?   USB 2 (too slow)",
       "Load: radio 0 %  decoder 0 %", "Dropped: 9223372036854775807   restarts: 9223372036854775807"},
      {R"([])", "Chip: ?   USB 2 (too slow)", "Load: radio 0 %  decoder 0 %", "Dropped: 0   restarts: 0"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.status);
    const json s = json::parse(c.status);
    EXPECT_EQ(chip_line(s), c.chip);
    EXPECT_EQ(load_line(s), c.load);
    EXPECT_EQ(dropped_line(s), c.dropped);
  }
}

TEST_F(RadioTab, LogFolderWarnsOnlyWhenTheOpenerFails) {
  const std::string seen = home_.root() + "/opened";
  // Builds a small script that writes its first argument to a file and ends with the given status.
  // It prints no newline, so the file can be compared with the folder's path as it is.
  auto opener = [&](int status) {
    const std::string path = home_.root() + "/opener" + std::to_string(status);
    test::write_file(path, "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen + "'\nexit " + std::to_string(status) + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  };
  struct {
    char const* name;
    std::string command;
    bool warned;
  } const cases[] = {
      {"opener ends with 0", opener(0), false},
      {"opener ends with 1", opener(1), true},
      {"no opener", home_.root() + "/missing-opener", true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::set_open_command(c.command);
    // The log keeps the lines of earlier cases, so only the growth in their number tells whether
    // this click warned.
    const size_t before = test::lines_starting("could not open the log folder").size();
    ASSERT_TRUE(click({"Open the log folder"}));
    // Read straight after the click, so a warning has to be logged by the time the click returns.
    const auto warnings = test::lines_starting("could not open the log folder");
    EXPECT_EQ(warnings.size(), before + (c.warned ? 1 : 0));
  }
  // The opener was given the application folder as its one argument.
  EXPECT_EQ(test::read_file(seen), Settings::dir());
  for (auto const& line : test::log_lines()) {
    if (line.text == "could not open the log folder") {
      EXPECT_EQ(line.level, zk::kWarning);
    }
  }
}

}  // namespace
}  // namespace tovarin
