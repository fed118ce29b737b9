// The control panel: the status line's choice of text and colour, the
// panel's width, the tab bar's requested selection, hiding and the "Menu"
// button.

#include "app/ui_panel.h"
#include "app/ui_common.h"
#include "app/ui_status.h"
#include "tests/app/temp_home.h"
#include "tests/app/ui_harness.h"

#include <gtest/gtest.h>

namespace tovarin {
namespace {

using nlohmann::json;

// The adapter's state is looked at first. While it is not running the message is shown as it
// stands, except that no adapter with an empty message gives the hint to plug one in. When it
// runs, USB 2 outranks the mode, and a mode that is missing or unknown reads as ready.
TEST(StatusLine, EveryRowOfTheTable) {
  struct {
    char const* name;
    int state;
    char const* message;
    char const* status;
    // Names the range in a sweep whose status gives no range, and decides between channels at the
    // same frequency: 5880 MHz is R7 as well as F8, and band F picks F8.
    char band;
    char const* text;
    ImU32 colour;
  } const cases[] = {
      {"switching", kAdapterSwitching, "Switching the adapter to USB 3...", "{}", 'R',
       "Switching the adapter to USB 3...", kAmber},
      {"starting", kAdapterStarting, "Starting the radio...", "{}", 'R', "Starting the radio...", kAmber},
      {"failed", kAdapterFailed, "The adapter did not start", "{}", 'R', "The adapter did not start", kRed},
      {"stopped and looked for", kAdapterNone, "The adapter stopped", "{}", 'R', "The adapter stopped", kGrey},
      {"nothing on the bus", kAdapterNone, "", "{}", 'R', "Plug in the Wi-Fi adapter (RTL8812BU) - a USB 3 port",
       kGrey},
      {"USB 2 whatever the mode", kAdapterRunning, "", R"({"usb3":false,"mode":"watch","watch_hz":5.658e+09})", 'R',
       "The adapter is on USB 2: video needs USB 3 (try another port, cable or hub)", kWarn},
      {"sweep", kAdapterRunning, "", R"({"usb3":true,"mode":"sweep"})", 'R', "Spectrum: sweeping 5635-5955 MHz",
       kAmber},
      {"sweep named by the settings band", kAdapterRunning, "", R"({"mode":"sweep"})", 'L',
       "Spectrum: sweeping 5340-5640 MHz", kAmber},
      {"locked analog", kAdapterRunning, "", R"({"mode":"watch","watch_hz":5.658e+09,"video":{"locked":true}})",
       'R', "Watching R1 (5658 MHz)", kLive},
      {"HDZero without a picture", kAdapterRunning, "",
       R"({"mode":"watch","watch_hz":5.658e+09,"kind":"hdzero","video":{"locked":false}})", 'R',
       "No picture on HDZero R1 (5658 MHz)", kWarn},
      {"no channel near", kAdapterRunning, "", R"({"mode":"watch","watch_hz":5.7004e+09,"video":{"locked":true}})",
       'R', "Watching 5700 (5700 MHz)", kLive},
      {"six digits of a measured carrier", kAdapterRunning, "", R"({"mode":"watch","watch_hz":5.7678e+09})", 'R',
       "No picture on R4 (5768 MHz)", kWarn},
      {"the band breaks a tie", kAdapterRunning, "", R"({"mode":"watch","watch_hz":5.88e+09,"video":{"locked":true}})",
       'F', "Watching F8 (5880 MHz)", kLive},
      {"no video member", kAdapterRunning, "", R"({"mode":"watch","watch_hz":5.8e+09})", 'R',
       "No picture on F4 (5800 MHz)", kWarn},
      {"locked of another type", kAdapterRunning, "", R"({"mode":"watch","watch_hz":5.8e+09,"video":{"locked":1}})",
       'R', "No picture on F4 (5800 MHz)", kWarn},
      {"no watch frequency", kAdapterRunning, "", R"({"mode":"watch"})", 'R', "No picture on 0 (0 MHz)", kWarn},
      {"scan", kAdapterRunning, "", R"({"mode":"scan","scan_step":3,"scan_steps":16})", 'R',
       "Scanning... step 3 of 16", kAmber},
      {"scan without its counts", kAdapterRunning, "", R"({"mode":"scan"})", 'R', "Scanning... step 0 of 0", kAmber},
      {"before the first status", kAdapterRunning, "", "{}", 'R', "Ready: pick a channel or press Scan", kGrey},
      {"idle", kAdapterRunning, "", R"({"usb3":true,"mode":"idle"})", 'R', "Ready: pick a channel or press Scan",
       kGrey},
      {"not an object", kAdapterRunning, "", "[1,2]", 'R', "Ready: pick a channel or press Scan", kGrey},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Members that are missing or of the wrong type count as absent: "locked":1 is no lock, a
    // watch without a frequency shows 0, and an array in place of the object reads as idle.
    const StatusLine line = status_line(c.state, c.message, json::parse(c.status), c.band);
    EXPECT_EQ(line.text, c.text);
    EXPECT_EQ(line.colour, c.colour);
  }
}

// 1e300 Hz is 1e294 MHz, nearly three hundred digits when written out, so the text has to be cut.
TEST(StatusLine, AbsurdFrequenciesStayInTheBuffer) {
  const StatusLine line =
      status_line(kAdapterRunning, "", json::parse(R"({"mode":"watch","watch_hz":1e300})"), 'R');
  // Searching backwards from position 0 can match at the start alone, which makes this a test of
  // the prefix.
  EXPECT_EQ(line.text.rfind("No picture on 1", 0), 0u);
  EXPECT_LE(line.text.size(), 199u);
}

// A measured carrier need not hit the channel exactly: 5917.2 is still R8. Away from any channel
// the number is rounded. 5700.5 is exactly half way and must go up to 5701, where rounding half to
// even would give 5700, and -0.3 must come out as "0" without a sign.
TEST(ChannelLabel, NameNearAChannelElseWholeMegahertz) {
  struct {
    double mhz;
    char band;
    char const* text;
  } const cases[] = {
      {5658, 'R', "R1"}, {5917.2, 'R', "R8"}, {5700, 'R', "5700"}, {5700.5, 'R', "5701"},
      {5880, 'F', "F8"}, {5880, 'R', "R7"},   {0, 'R', "0"},       {-0.3, 'R', "0"},
  };
  for (auto const& c : cases) EXPECT_EQ(channel_label(c.mhz, c.band), c.text) << c.mhz << " " << c.band;
}

// At 800 the panel takes 360, which is 45 percent. The same share of 1280 would be 576, so there
// the limit of 420 applies. A hidden panel has width 0, which gives the whole window to the view.
TEST(PanelWidth, ShareOfTheViewportUpToAFixedWidth) {
  App app;
  EXPECT_FLOAT_EQ(panel_width(app, 800), 360);
  EXPECT_FLOAT_EQ(panel_width(app, 1280), 420);
  app.show_panel = false;
  EXPECT_FLOAT_EQ(panel_width(app, 1280), 0);
}

// Draws the panel with a plain App, without opening a radio; the state and status a test needs are
// written straight into app_.
class Panel : public ::testing::Test {
 protected:
  // The width is worked out anew for each frame, so hiding the panel shows in the next one.
  void draw() { draw_panel(app_, panel_width(app_, 1280)); }
  std::function<void()> drawer() {
    return [this] { draw(); };
  }

  // Members are built in this order and destroyed in reverse, so the temporary home outlasts both
  // the harness and the app.
  test::TempHome home_;
  test::UiHarness ui_;
  App app_;
};

TEST_F(Panel, WindowTakesTheLeftEdgeAtFullHeight) {
  ui_.frame(drawer());
  ImGuiWindow const* w = test::UiHarness::drawn_window("panel");
  // Stops here if the window was not drawn, since the lines below read through the pointer.
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->Pos.x, 0);
  EXPECT_EQ(w->Pos.y, 0);
  EXPECT_EQ(w->Size.x, 420);
  EXPECT_EQ(w->Size.y, 800);
}

TEST_F(Panel, RequestedTabIsSelectedAndTheRequestCleared) {
  ui_.frame(drawer());
  ASSERT_EQ(app_.tab, 0);
  // Goes forwards, backwards and back to the first tab, so that each request differs from the tab
  // shown before it.
  for (int wanted : {2, 3, 1, 0}) {
    SCOPED_TRACE(wanted);
    const int before = app_.tab;
    app_.select_tab = wanted;
    ui_.frame(drawer());
    // -1 stands for no request. It must be cleared in the same frame, or it would override a later
    // click.
    EXPECT_EQ(app_.select_tab, -1);
    // The tab bar may still report the old tab in this frame; that must not
    // count as a choice.
    EXPECT_TRUE(app_.tab == before || app_.tab == wanted) << app_.tab;
    ui_.frame(drawer());
    EXPECT_EQ(app_.tab, wanted);
    // A third frame without a request shows that the choice holds and does not fall back.
    ui_.frame(drawer());
    EXPECT_EQ(app_.tab, wanted);
  }
}

TEST_F(Panel, StaleTabDoesNotOverwriteARequest) {
  ui_.frame(drawer());
  for (int wanted : {1, 3, 0}) {
    SCOPED_TRACE(wanted);
    // A request that already names the tab as chosen (as a key or a script
    // step may leave it) stays chosen in every frame.
    app_.tab = wanted;
    app_.select_tab = wanted;
    // Checked from the very first frame, in which the tab bar may still report the tab shown
    // before. Taking that report as a choice would undo the request.
    for (int i = 0; i < 3; ++i) {
      ui_.frame(drawer());
      EXPECT_EQ(app_.tab, wanted) << "frame " << i;
    }
  }
}

TEST_F(Panel, ClickingATabSelectsIt) {
  ui_.frame(drawer());
  const auto at = ui_.find("panel", {"tabs", "Radio"}, drawer());
  ASSERT_TRUE(at);
  ui_.click(at->x, at->y, drawer());
  // One more frame, so the tab bar has settled on the clicked tab before app_.tab is read.
  ui_.frame(drawer());
  EXPECT_EQ(app_.tab, 3);
}

TEST_F(Panel, HideThenMenuBringsItBack) {
  const auto hide = ui_.find("panel", {"Hide (Tab)"}, drawer());
  ASSERT_TRUE(hide);
  ui_.click(hide->x, hide->y, drawer());
  EXPECT_FALSE(app_.show_panel);
  EXPECT_EQ(panel_width(app_, 1280), 0);

  // The hiding click falls inside a drawn frame. The next frame is the first that starts with the
  // panel hidden, so the windows are looked up after it.
  ui_.frame(drawer());
  ImGuiWindow const* menu = test::UiHarness::drawn_window("menu");
  ASSERT_NE(menu, nullptr);
  // The button's window keeps to the lower right corner, 90 from the right edge and 46 from the
  // bottom of the 1280 x 800 view.
  EXPECT_EQ(menu->Pos.x, 1280 - 90);
  EXPECT_EQ(menu->Pos.y, 800 - 46);
  EXPECT_EQ(test::UiHarness::drawn_window("panel"), nullptr);
  const auto button = ui_.find("menu", {"Menu"}, drawer(), ImVec2(4, 4));
  ASSERT_TRUE(button);
  ui_.click(button->x, button->y, drawer());
  EXPECT_TRUE(app_.show_panel);
}

TEST_F(Panel, OddStatusTextsDrawEveryTabWithoutAnException) {
  // All of these parse, so what is tested is the reading: members of the wrong type, pilots as an
  // object or with odd entries, numbers far outside an int, and a name longer than its label.
  char const* const texts[] = {
      "null",
      "[1,2,3]",
      R"("text")",
      R"({"mode":7,"usb3":"yes","watch_hz":"5800","video":[true],"kind":null})",
      R"({"mode":"watch","watch_hz":-1e300,"video":{"locked":true},"kind":"hdzero"})",
      R"({"mode":"scan","scan_step":1e300,"scan_steps":-1e300})",
      R"({"pilots":{"a":{"mhz":5800,"kind":"analog"},"b":3}})",
      R"({"pilots":[null,[],{"mhz":1e300,"snr":-1e300,"name":""},{"mhz":"x","kind":5,"std":[],"name":{}}]})",
      R"({"pilots":[{"mhz":5800,"name":"a name far longer than the sixty-three characters that the label may hold"}]})",
      R"({"chip":{},"dsp_load":1e300,"decode_load":-1e300,"dropped":-1,"restarts":1.5,"fallback":"true","gain_db":[]})",
  };
  // Without a running adapter the status line would show the message and never look at the mode.
  app_.state.store(kAdapterRunning);
  for (char const* text : texts) {
    SCOPED_TRACE(text);
    app_.status = json::parse(text);
    for (int tab : {0, 2, 3}) {
      app_.select_tab = tab;
      ui_.frame(drawer());
      // The first frame may still show the previous tab; the second surely draws the wanted one
      // with this text. An exception from either fails the test.
      ui_.frame(drawer());
      EXPECT_EQ(app_.tab, tab);
    }
  }
}

}  // namespace
}  // namespace tovarin
