// The keyboard: channel stepping and bands as tables on the settings, and
// the keys that make requests observed on the controller over the simulated
// receiver.

#include "app/ui_keys.h"

#include "app/ui_loop.h"
#include "tests/app/radio_fixture.h"
#include "tests/app/ui_harness.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

namespace zk {
// The scan's preferred frequency and kind are not in the status text.
class RadioTestAccess {
 public:
  // Returns a copy read under the state mutex, so the caller holds no lock afterwards. Wait until
  // the controller reports the scan before calling it, as the request is carried out on a later
  // bank.
  static double scan_hz(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    return r.scan_hz;
  }
  static Kind scan_kind(Radio& r) {
    std::lock_guard lock(r.state_mutex);
    return r.scan_kind;
  }
};
}  // namespace zk

namespace tovarin::test {
namespace {

// Joins the toolkit harness to the application fixture. A key press changes the settings at once,
// but a request to the radio shows in the status only after the test has stepped the controller
// through some banks. Tests of settings alone therefore check right after the press, while tests
// of requests wait with reaches or settled_mode.
class Keys : public AppFixture {
 protected:
  // Runs handle_keys in two frames, one with the key down and one with it up, so the next press of
  // the same key counts as new.
  void press(int code) {
    ui_.press(code, [&] { handle_keys(app_); });
  }
  // Both parts are needed: the radio has to be open to carry out requests, and S is ignored unless
  // the adapter state is running.
  void open() {
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
  }
  std::string mode() { return status().value("mode", ""); }
  // Steps banks until the controller reports the mode (a safety net, not a
  // timing check).
  bool reaches(char const* wanted) {
    // The predicate itself drives the simulation, one bank before each look at the mode, so
    // waiting is what makes progress.
    return eventually([&] {
      control().step(1);
      return mode() == wanted;
    }, std::chrono::seconds(30));
  }
  // The mode after a few more banks, once any pending request was taken.
  std::string settled_mode() {
    // Meant for checks that nothing was requested: an unwanted request gets three banks to show up
    // before the mode is read.
    control().step(3);
    return mode();
  }
  // Reads the file from disk, so a passing check shows that the key press also saved the change
  // and did not only alter it in memory.
  nlohmann::json saved() {
    return nlohmann::json::parse(read_file(home_.app_dir() + "/settings.json"));
  }

  UiHarness ui_;
};

// A step moves through the band in channel order and wraps at both ends: Right on 5917 gives 5658
// in analog R. Order is not frequency order, as in A, where 5865 is followed by 5845. With HDZero,
// R runs on past R8 to 5705 and ends at 5800. A frequency that is 0 or outside the band leads to
// the band's first channel, whichever arrow is pressed. Digit n picks the nth channel, written as
// k1 + n - 1.
TEST_F(Keys, ChannelStepping) {
  struct {
    char const* name;
    bool hdzero;
    char band;
    int channel;
    int key;
    int expect;
  } const cases[] = {
      {"Right on R8", false, 'R', 5917, key::kRight, 5658},
      {"Left on R1", false, 'R', 5658, key::kLeft, 5917},
      {"Right on R3", false, 'R', 5732, key::kRight, 5769},
      {"HDZero Right on R8", true, 'R', 5917, key::kRight, 5705},
      {"HDZero Right on F4", true, 'R', 5800, key::kRight, 5658},
      {"HDZero Left on R1", true, 'R', 5658, key::kLeft, 5800},
      {"HDZero L wraps", true, 'L', 5621, key::kRight, 5362},
      {"no channel saved", false, 'R', 0, key::kRight, 5658},
      {"no channel saved, Left", false, 'R', 0, key::kLeft, 5658},
      {"F4 while the band is A", false, 'A', 5800, key::kRight, 5865},
      {"A steps in channel order", false, 'A', 5865, key::kRight, 5845},
      {"key 3 in band E", false, 'E', 0, key::k1 + 2, 5665},
      {"key 3 in HDZero L", true, 'L', 0, key::k1 + 2, 5436},
      {"key 8 in HDZero R", true, 'R', 5658, key::k1 + 7, 5917},
      {"key 1 in band F", false, 'F', 5800, key::k1, 5740},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings.hdzero = c.hdzero;
    app_.settings.band = c.band;
    app_.settings.channel_mhz = c.channel;
    press(c.key);
    EXPECT_EQ(app_.settings.channel_mhz, c.expect);
    EXPECT_EQ(app_.settings.band, c.band);  // stepping never changes the band
    // The default of -1 matches no expected channel, so a key absent from the file fails the
    // check.
    EXPECT_EQ(saved().value("channel_mhz", -1), c.expect);
  }
}

// Up goes from F to R to L, and Down goes back the same way. An unknown band behaves like R, so Up
// gives L and Down gives F. HDZero has only R and L to move between, and from a band it lacks,
// such as A, either key gives L.
TEST_F(Keys, BandKeysChangeOnlyTheBand) {
  struct {
    char const* name;
    bool hdzero;
    char band;
    int key;
    char expect;
  } const cases[] = {
      {"Up on R", false, 'R', key::kUp, 'L'},      {"Down on L", false, 'L', key::kDown, 'R'},
      {"Up on F", false, 'F', key::kUp, 'R'},      {"Down on R", false, 'R', key::kDown, 'F'},
      {"Down on E", false, 'E', key::kDown, 'L'},  {"Up on unknown", false, 'x', key::kUp, 'L'},
      {"Down on unknown", false, 'x', key::kDown, 'F'},
      {"HDZero Up on R", true, 'R', key::kUp, 'L'}, {"HDZero Down on L", true, 'L', key::kDown, 'R'},
      {"HDZero Up on A", true, 'A', key::kUp, 'L'}, {"HDZero Down on A", true, 'A', key::kDown, 'L'},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings.hdzero = c.hdzero;
    app_.settings.band = c.band;
    // A channel of F, kept while the band moves elsewhere, shows that the frequency does not
    // follow the band.
    app_.settings.channel_mhz = 5740;
    press(c.key);
    EXPECT_EQ(app_.settings.band, c.expect);
    EXPECT_EQ(app_.settings.channel_mhz, 5740);
    EXPECT_EQ(saved().value("band", ""), std::string(1, c.expect));
  }
}

// Going to HDZero replaces a band it does not have, here A, with R, but L stays; going back to
// analog leaves the band alone.
TEST_F(Keys, HSwitchesTheSystemAndKeepsTheFrequency) {
  struct {
    char const* name;
    bool hdzero;
    char band;
    bool expect_hdzero;
    char expect_band;
  } const cases[] = {
      {"analog A to HDZero", false, 'A', true, 'R'},
      {"analog L keeps L", false, 'L', true, 'L'},
      {"back to analog keeps the band", true, 'R', false, 'R'},
      {"back to analog from L", true, 'L', false, 'L'},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings.hdzero = c.hdzero;
    app_.settings.band = c.band;
    app_.settings.channel_mhz = 5745;  // A7, no HDZero channel
    press(key::kH);
    EXPECT_EQ(app_.settings.hdzero, c.expect_hdzero);
    EXPECT_EQ(app_.settings.band, c.expect_band);
    EXPECT_EQ(app_.settings.channel_mhz, 5745);
    // The default is the opposite of the expected value, so a missing entry cannot pass.
    EXPECT_EQ(saved().value("hdzero", !c.expect_hdzero), c.expect_hdzero);
  }
}

TEST_F(Keys, SwitchesPanelPillAndOsd) {
  press(key::kTab);
  EXPECT_FALSE(app_.show_panel);
  press(key::kM);
  EXPECT_TRUE(app_.show_panel);

  app_.settings.stats = true;
  press(key::kI);
  EXPECT_FALSE(app_.settings.stats);
  EXPECT_FALSE(saved().value("stats", true));

  app_.settings.osd = true;
  app_.settings.comb = true;
  app_.settings.smooth_lines = false;
  app_.settings.low_latency = true;
  // The radio's values start out different from the settings, so the checks below show that O
  // hands over the whole picture setup and not just the overlay switch.
  app_.radio->picture.store(0);
  app_.radio->hdz_settings.show_osd.store(true);
  app_.radio->hdz_settings.low_latency.store(false);
  press(key::kO);
  EXPECT_FALSE(app_.settings.osd);
  EXPECT_FALSE(saved().value("osd", true));
  // Comb and low latency are on and smooth lines is off, which makes 1 + 4 = 5 with the 2 left
  // clear.
  EXPECT_EQ(int(app_.radio->picture.load()), 1 + 4);
  EXPECT_FALSE(app_.radio->hdz_settings.show_osd.load());
  EXPECT_TRUE(app_.radio->hdz_settings.low_latency.load());
}

TEST_F(Keys, FullScreenKeysCallTheWindowsSwitch) {
  int calls = 0;
  // The callback holds a reference to the local counter and is kept outside this test, so it must
  // be cleared before the function returns.
  set_fullscreen_toggle([&](App& a) {
    ++calls;
    a.fullscreen = !a.fullscreen;
  });
  press(key::kEscape);  // windowed: nothing
  EXPECT_EQ(calls, 0);
  press(key::kF);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(app_.fullscreen);
  press(key::kEscape);
  EXPECT_EQ(calls, 2);
  EXPECT_FALSE(app_.fullscreen);
  set_fullscreen_toggle({});
  press(key::kF);  // no window: nothing, no crash
  EXPECT_EQ(calls, 2);
}

// The harness advances the toolkit's clock by a fixed 1/60 s per frame, so the repeat count does
// not depend on how fast the machine runs.
TEST_F(Keys, HeldArrowRepeatsHeldDigitSelectsOnce) {
  app_.settings.channel_mhz = 5658;
  int steps = 0;
  int last = app_.settings.channel_mhz;
  ui_.key(key::kRight, true);
  for (int i = 0; i < 60; ++i) {  // one second at 60 frames a second
    ui_.frame([&] { handle_keys(app_); });
    // Counts changes rather than distance, so wrapping past the end of the band does not disturb
    // the count.
    if (app_.settings.channel_mhz != last) ++steps;
    last = app_.settings.channel_mhz;
  }
  ui_.key(key::kRight, false);
  ui_.frame([&] { handle_keys(app_); });
  // The press itself gives one step; more than two can only come from repeats.
  EXPECT_GT(steps, 2);

  ui_.key(key::k1 + 2, true);
  ui_.frame([&] { handle_keys(app_); });
  EXPECT_EQ(app_.settings.channel_mhz, 5732);
  app_.settings.channel_mhz = 0;  // a second selection would bring it back
  for (int i = 0; i < 60; ++i) ui_.frame([&] { handle_keys(app_); });
  ui_.key(key::k1 + 2, false);
  EXPECT_EQ(app_.settings.channel_mhz, 0);
}

TEST_F(Keys, NothingWhileATextFieldHasTheKeyboard) {
  open();
  char text[32] = "";
  bool focus = true;
  auto draw = [&] {
    ImGui::Begin("field");
    // Focus is requested in the first frame only and takes effect in a later one, hence the three
    // frames and the assertion before any key is tried.
    if (focus) ImGui::SetKeyboardFocusHere();
    focus = false;
    ImGui::InputText("##t", text, sizeof text);
    ImGui::End();
    handle_keys(app_);
  };
  for (int i = 0; i < 3; ++i) ui_.frame(draw);
  ASSERT_TRUE(ImGui::GetIO().WantTextInput);
  app_.settings.channel_mhz = 5800;
  // S raises this counter when it starts a scan, so an unchanged value is a further sign that the
  // key was ignored.
  const uint64_t pictures = g_pic.updates;
  for (int code : {key::kS, key::k1, key::kRight, key::kH, key::kTab}) ui_.press(code, draw);
  EXPECT_EQ(app_.settings.channel_mhz, 5800);
  EXPECT_FALSE(app_.settings.hdzero);
  EXPECT_TRUE(app_.show_panel);
  EXPECT_FALSE(app_.adopt_scan);
  EXPECT_EQ(g_pic.updates, pictures);
  EXPECT_EQ(settled_mode(), "idle");
}

TEST_F(Keys, ChannelKeysWatchTheNewChannel) {
  open();
  app_.settings.channel_mhz = 5917;
  press(key::kRight);
  ASSERT_TRUE(reaches("watch"));
  EXPECT_DOUBLE_EQ(status().value("watch_hz", 0.0), 5.658e9);
  EXPECT_EQ(status().value("kind", ""), "analog");

  app_.settings.hdzero = true;
  app_.settings.band = 'L';
  press(key::k1 + 2);
  // The mode is already watch from the first key, so waiting for it would succeed at once. Waiting
  // for both frequency and kind makes sure the new request has arrived: key 3 in HDZero L is 5436
  // MHz, or 5.436e9 Hz.
  EXPECT_TRUE(eventually([&] {
    control().step(1);
    return status().value("watch_hz", 0.0) == 5.436e9 && status().value("kind", "") == "hdzero";
  }, std::chrono::seconds(30)));

  press(key::kH);  // back to analog on the same frequency
  EXPECT_TRUE(eventually([&] {
    control().step(1);
    return status().value("kind", "") == "analog";
  }, std::chrono::seconds(30)));
  EXPECT_DOUBLE_EQ(status().value("watch_hz", 0.0), 5.436e9);
}

// The saved channel is passed on in Hz, 5769 becoming 5769e6, and 0 stays 0 when none is saved.
// The kind follows the HDZero switch.
TEST_F(Keys, SStartsAScanFromTheSavedChannel) {
  struct {
    char const* name;
    int channel;
    bool hdzero;
    double hz;
  } const cases[] = {
      {"saved R4", 5769, false, 5769e6},
      {"no channel saved", 0, false, 0},
      {"HDZero", 5658, true, 5658e6},
  };
  open();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Idle first, so every case starts a new scan.
    app_.radio->idle();
    ASSERT_TRUE(reaches("idle"));
    // handle_keys judges by this copy, not by the controller; one left over from the previous case
    // would still say scan and S would do nothing.
    app_.status = status();
    app_.settings.channel_mhz = c.channel;
    app_.settings.hdzero = c.hdzero;
    app_.tab = 3;
    app_.last_tab = 3;
    app_.adopt_scan = false;
    const uint64_t pictures = g_pic.updates;
    press(key::kS);
    EXPECT_EQ(app_.tab, 0);
    EXPECT_EQ(app_.select_tab, 0);
    EXPECT_EQ(app_.last_tab, 0);
    EXPECT_TRUE(app_.adopt_scan);
    EXPECT_EQ(g_pic.updates, pictures + 1);
    ASSERT_TRUE(reaches("scan"));
    EXPECT_DOUBLE_EQ(zk::RadioTestAccess::scan_hz(*app_.radio), c.hz);
    EXPECT_EQ(zk::RadioTestAccess::scan_kind(*app_.radio), c.hdzero ? zk::Kind::hdzero : zk::Kind::analog);
  }
}

TEST_F(Keys, SDoesNothingWhileScanningOrStarting) {
  open();
  app_.settings.channel_mhz = 5800;
  // A real sweep runs throughout while only the application's view of state and mode is altered,
  // so a scan started by mistake would show as a change from sweep.
  app_.radio->sweep(5635e6, 5955e6);
  ASSERT_TRUE(reaches("sweep"));
  struct {
    char const* name;
    int state;
    char const* status_mode;
  } const cases[] = {
      {"scanning", kAdapterRunning, "scan"},
      {"starting", kAdapterStarting, "idle"},
      {"no adapter", kAdapterNone, "idle"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.state.store(c.state);
    app_.status = {{"mode", c.status_mode}};
    app_.tab = 2;
    press(key::kS);
    EXPECT_EQ(app_.tab, 2);
    EXPECT_FALSE(app_.adopt_scan);
    EXPECT_EQ(settled_mode(), "sweep");
  }
}

// Starts each test on the spectrum tab with a sweep running. tab and last_tab are equal, so the
// tab rule sees no change until a test makes one.
class KeysOnSpectrum : public Keys {
 protected:
  void SetUp() override {
    Keys::SetUp();
    open();
    app_.settings.channel_mhz = 5800;
    app_.tab = 1;
    app_.last_tab = 1;
    app_.radio->sweep(5635e6, 5955e6);
    EXPECT_TRUE(reaches("sweep"));
    app_.status = status();
  }
  // Main-loop passes with the tab rule, each after a few banks.
  void passes(int n) {
    // The clock is simulated, a quarter second per pass. The rule runs before the banks are
    // stepped, so a request it makes can be taken up within the same pass.
    for (int i = 0; i < n; ++i) {
      now_ += 0.25;
      spectrum_tab_rule(app_, now_);
      control().step(2);
    }
  }
  double now_ = 100;
};

// Leaving the spectrum tab normally starts watching the saved channel. S changes the tab too, and
// four passes of the rule must not replace its scan with that watch.
TEST_F(KeysOnSpectrum, SKeepsItsScanThroughTheTabChange) {
  press(key::kS);
  EXPECT_EQ(app_.tab, 0);
  ASSERT_TRUE(reaches("scan"));
  passes(4);
  EXPECT_EQ(mode(), "scan");
  EXPECT_TRUE(app_.adopt_scan);
}

// On this tab H only stores the new system; the watch request is put off until the tab is left,
// and then uses 5800 MHz with the kind chosen here.
TEST_F(KeysOnSpectrum, HSwitchesTheSystemAndTheSweepGoesOn) {
  press(key::kH);
  EXPECT_TRUE(app_.settings.hdzero);
  EXPECT_TRUE(saved().value("hdzero", false));
  passes(2);
  EXPECT_EQ(mode(), "sweep");
  // Leaving the tab watches the saved channel with the new system.
  app_.tab = 0;
  passes(1);
  ASSERT_TRUE(reaches("watch"));
  EXPECT_EQ(status().value("kind", ""), "hdzero");
  EXPECT_DOUBLE_EQ(status().value("watch_hz", 0.0), 5.8e9);
}

TEST_F(KeysOnSpectrum, ArrowsAndDigitsChangeNothing) {
  for (int code : {key::kRight, key::kLeft, key::kUp, key::kDown, key::k1 + 4}) press(code);
  EXPECT_EQ(app_.settings.channel_mhz, 5800);
  EXPECT_EQ(app_.settings.band, 'R');
  EXPECT_EQ(settled_mode(), "sweep");
}

}  // namespace
}  // namespace tovarin::test
