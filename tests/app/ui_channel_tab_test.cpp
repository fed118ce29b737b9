// The Channel tab, clicked headless on the controller over the simulated
// receiver: system, band, channel grid, pilot dots, the scan button and the
// pilots table.

#include "app/ui_channel_tab.h"

#include "app/channels.h"
#include "app/ui_common.h"
#include "app/ui_panel.h"
#include "tests/app/ui_panel_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace tovarin {
namespace {

using nlohmann::json;
using test::UiHarness;

// Tests click the tab through the harness and then look in up to three places: the settings in
// memory, the saved file, and the mode the controller reports. Those that need the controller to
// act call open first; tests of drawing alone do without it.
class ChannelTab : public test::PanelFixture {
 protected:
  // Two steps are needed: the radio has to be open to carry out a request, and the tab judges from
  // app_.state whether there is an adapter.
  void open() {
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
  }
  // The controller comes to watch this system at hz.
  void expect_watch(char const* kind, double hz) {
    // Settings hold whole megahertz and the controller reports hertz, so channel 5769 is expected
    // as 5.769e9.
    const json s = status_when([](json const& st) { return st.value("mode", "") == "watch"; });
    EXPECT_EQ(s.value("kind", ""), kind);
    EXPECT_DOUBLE_EQ(s.value("watch_hz", 0.0), hz);
  }
};

// A switch keeps the channel if the new system offers it in the band and asks to watch it;
// otherwise the channel becomes 0 and nothing is requested. The band letter stays in either case.
TEST_F(ChannelTab, SystemSwitchKeepsOrDropsTheChannel) {
  struct {
    char const* name;
    bool hdzero;
    char band;
    int channel;
    // Position of the clicked half of the switch, 0 for Analog and 1 for HDZero, and so also the
    // system expected afterwards.
    int segment;
    int channel_after;
    bool watched;
  } const cases[] = {
      {"R4 is on the HDZero list", false, 'R', 5769, 1, 5769, true},
      {"A1 is not", false, 'A', 5865, 1, 0, false},
      {"E1 is not in analog Raceband", true, 'R', 5705, 0, 0, false},
  };
  open();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings.hdzero = c.hdzero;
    app_.settings.band = c.band;
    app_.settings.channel_mhz = c.channel;
    app_.adopt_scan = true;  // cleared by every watch request
    // The counter is global and runs on from case to case, so only its growth is compared.
    const uint64_t pictures = g_pic.updates;
    ASSERT_TRUE(click({"sys", c.segment, c.segment == 1 ? "HDZero" : "Analog"}));
    EXPECT_EQ(app_.settings.hdzero, c.segment == 1);
    EXPECT_EQ(app_.settings.channel_mhz, c.channel_after);
    EXPECT_EQ(app_.settings.band, c.band);
    EXPECT_EQ(saved().hdzero, c.segment == 1);
    EXPECT_EQ(saved().channel_mhz, c.channel_after);
    // Still being true shows that no watch request was made.
    EXPECT_EQ(app_.adopt_scan, !c.watched);
    EXPECT_EQ(g_pic.updates, pictures + (c.watched ? 1 : 0));
  }
  // Only the first case asks for a watch, so its channel must still be the one watched after all
  // three.
  expect_watch("hdzero", 5.769e9);
}

// No settings file exists at the start, so its absence afterwards proves that the click did not
// save.
TEST_F(ChannelTab, ClickOnTheChosenSystemChangesAndSavesNothing) {
  open();
  app_.settings.channel_mhz = 5800;
  ASSERT_TRUE(click({"sys", 0, "Analog"}));
  EXPECT_FALSE(std::filesystem::exists(settings_path()));
  // The controller moves only when stepped; these steps let a request sent by mistake show up in
  // the mode.
  control().step(3);
  EXPECT_EQ(status().value("mode", ""), "idle");
}

// Choosing a band only changes which buttons are offered. Unlike the system switch, a click on the
// band already chosen still saves.
TEST_F(ChannelTab, BandClicksSaveAndRequestNothing) {
  struct {
    char const* name;
    bool hdzero;
    char band;
    std::vector<UiHarness::IdStep> segment;
    char band_after;
  } const cases[] = {
      {"analog F", false, 'R', {"aband", 1, "F"}, 'F'},
      {"analog L", false, 'E', {"aband", 5, "L"}, 'L'},
      {"analog, the chosen one again", false, 'B', {"aband", 3, "B"}, 'B'},
      {"analog from a letter not in the row", false, 'Q', {"aband", 4, "E"}, 'E'},
      {"HDZero low band", true, 'R', {"hband", 1, "Lowband"}, 'L'},
      {"HDZero, the chosen one again", true, 'R', {"hband", 0, "Raceband"}, 'R'},
      {"HDZero from an analog band", true, 'F', {"hband", 0, "Raceband"}, 'R'},
  };
  open();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing the file before each case makes its return proof that this very click saved.
    std::filesystem::remove(settings_path());
    app_.settings.hdzero = c.hdzero;
    app_.settings.band = c.band;
    app_.settings.channel_mhz = 5800;
    ASSERT_TRUE(click(c.segment));
    EXPECT_EQ(app_.settings.band, c.band_after);
    EXPECT_EQ(app_.settings.channel_mhz, 5800);  // kept even where the band has no channel at it
    ASSERT_TRUE(std::filesystem::exists(settings_path()));
    EXPECT_EQ(saved().band, c.band_after);
  }
  control().step(3);
  EXPECT_EQ(status().value("mode", ""), "idle");
}

// Any letter without a name of its own falls through to Lowband, as 'x' shows.
TEST(BandName, EveryLetter) {
  EXPECT_STREQ(band_name('R'), "Raceband");
  EXPECT_STREQ(band_name('F'), "Fatshark");
  EXPECT_STREQ(band_name('A'), "Boscam A");
  EXPECT_STREQ(band_name('B'), "Boscam B");
  EXPECT_STREQ(band_name('E'), "Boscam E");
  EXPECT_STREQ(band_name('L'), "Lowband");
  EXPECT_STREQ(band_name('x'), "Lowband");
}

// HDZero Raceband has the eight R channels followed by E1, F1, F2 and F4. The test finds the
// buttons by moving the mouse over the tab and so checks what can really be reached.
TEST_F(ChannelTab, HdzeroRacebandGridIsTwelveButtonsInThreeRows) {
  app_.settings.hdzero = true;
  app_.settings.band = 'R';
  const auto seen = ui_.hover_map("panel/tabbody_", drawer(), ImVec2(20, 4));
  ImGuiWindow const* body = UiHarness::drawn_window("panel/tabbody_");
  ASSERT_NE(body, nullptr);
  // Dear ImGui does not show the part after ## but includes it in the item's identity, so both the
  // text and the running index must match the tab exactly.
  char const* const labels[] = {"R1\n5658##ch0", "R2\n5695##ch1", "R3\n5732##ch2", "R4\n5769##ch3",
                                "R5\n5806##ch4", "R6\n5843##ch5", "R7\n5880##ch6", "R8\n5917##ch7",
                                "E1\n5705##ch8", "F1\n5740##ch9", "F2\n5760##ch10", "F4\n5800##ch11"};
  std::vector<ImVec2> at;
  for (char const* label : labels) {
    const auto it = seen.find(UiHarness::item_id(body, {label}));
    ASSERT_NE(it, seen.end()) << label;
    at.push_back(it->second);
  }
  EXPECT_EQ(seen.count(UiHarness::item_id(body, {"L1\n5362##ch0"})), 0u);
  // Four to a row, left to right, rows top to bottom: the first point seen
  // of each lies on its button's top edge.
  for (size_t i = 0; i < at.size(); ++i) {
    // For example R5 has index 4 and starts a row: it must lie below R4 and share its x with R1.
    if (i % 4 != 0) {
      EXPECT_EQ(at[i].y, at[i - 1].y) << i;
      EXPECT_GT(at[i].x, at[i - 1].x) << i;
    } else if (i > 0) {
      EXPECT_GT(at[i].y, at[i - 1].y) << i;
      EXPECT_EQ(at[i].x, at[0].x) << i;
    }
  }
}

// F4 is the fourth Fatshark channel, hence ##ch3. One click has to set the channel, save it and
// tune to 5.8 GHz.
TEST_F(ChannelTab, ChannelButtonSavesAndWatches) {
  open();
  app_.settings.band = 'F';
  ASSERT_TRUE(click({"F4\n5800##ch3"}));
  EXPECT_EQ(app_.settings.channel_mhz, 5800);
  EXPECT_EQ(saved().channel_mhz, 5800);
  expect_watch("analog", 5.8e9);
}

// Centres of the filled kLive circles in the tab body's draw list.
std::vector<ImVec2> live_dots() {
  std::vector<ImVec2> dots;
  // Works on the window as last drawn, so a frame must have run before the dots mean anything.
  ImGuiWindow const* body = UiHarness::drawn_window("panel/tabbody_");
  if (body == nullptr) return dots;
  std::vector<std::vector<ImVec2>> groups;
  for (ImDrawVert const& v : body->DrawList->VtxBuffer) {
    // The colour must match exactly, which leaves out the transparent outer vertices that Dear
    // ImGui adds to smooth an edge.
    if (v.col != kLive) continue;
    bool placed = false;
    for (auto& g : groups) {
      // Vertices within 10 pixels of a group's first one, on both axes, count as the same dot.
      // This holds as long as dots are smaller than that and lie farther apart.
      if (std::fabs(g[0].x - v.pos.x) < 10 && std::fabs(g[0].y - v.pos.y) < 10) {
        g.push_back(v.pos);
        placed = true;
        break;
      }
    }
    if (!placed) groups.push_back({v.pos});
  }
  for (auto const& g : groups) {
    // The vertices lie around the rim, so their average is the centre.
    ImVec2 sum(0, 0);
    for (ImVec2 p : g) sum = ImVec2(sum.x + p.x, sum.y + p.y);
    dots.push_back(ImVec2(sum.x / float(g.size()), sum.y / float(g.size())));
  }
  return dots;
}

// The pilot is at 5805.5 MHz throughout. R5 at 5806 and A4 at 5805 are half a megahertz away and
// get the dot; F4 at 5800 does not. The kind must belong to the same system as the buttons, with
// "pal" counting as analog. R5 is the fifth button, so column 0 of row 1.
TEST_F(ChannelTab, PilotDotsOnTheButtonsOfTheSameSystem) {
  struct {
    char const* name;
    char const* kind;
    bool hdzero;
    char band;
    int column;  // of the one dot, -1 for none
    int row;
  } const cases[] = {
      {"R5 at 5806", "analog", false, 'R', 0, 1},
      {"A4 at 5805", "analog", false, 'A', 3, 0},
      {"F4 at 5800 is 5.5 MHz away", "analog", false, 'F', -1, 0},
      {"another analog standard", "pal", false, 'R', 0, 1},
      {"HDZero pilot, analog buttons", "hdzero", false, 'R', -1, 0},
      {"HDZero pilot, HDZero R5", "hdzero", true, 'R', 0, 1},
      {"analog pilot, HDZero buttons", "analog", true, 'R', -1, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.settings.hdzero = c.hdzero;
    app_.settings.band = c.band;
    // The innermost braces make one pilot object and the pair around them an array holding it, the
    // shape the controller's status has.
    app_.status = {{"pilots", {{{"mhz", 5805.5}, {"kind", c.kind}}}}};
    ui_.frame(drawer());
    ui_.frame(drawer());
    const auto dots = live_dots();
    if (c.column < 0) {
      EXPECT_TRUE(dots.empty());
      continue;
    }
    ASSERT_EQ(dots.size(), 1u);
    // Near the top-right corner of the button in that column and row.
    ImGuiWindow const* body = UiHarness::drawn_window("panel/tabbody_");
    // Repeats the tab's layout: four equal columns with three gaps of half the item spacing. For
    // column 3 the right edge comes to four widths plus three gaps, the full content width.
    // Changes to the grid's spacing have to be made here as well.
    const float gap = ImGui::GetStyle().ItemSpacing.x * 0.5f;
    const float width = (body->ContentRegionRect.GetWidth() - 3 * gap) / 4;
    const float right = body->ContentRegionRect.Min.x + float(c.column + 1) * width + float(c.column) * gap;
    EXPECT_NEAR(dots[0].x, right - 8, 1.0);
    // The first channel button's top edge, as the mouse first finds it.
    const Channel first = (c.hdzero ? hdz_channels(c.band) : analog_channels(c.band))[0];
    const std::string label = first.name() + "\n" + std::to_string(first.mhz) + "##ch0";
    // A vertical step of one pixel finds the top edge closely enough for the tolerance of 2 below.
    const auto top = ui_.find("panel/tabbody_", {label.c_str()}, drawer(), ImVec2(20, 1));
    ASSERT_TRUE(top);
    const float height = 2.6f * ImGui::GetFontSize();
    // Rows are one button height plus one gap apart, and the dot sits 8 pixels below its button's
    // top, as it does from the right edge.
    EXPECT_NEAR(dots[0].y, top->y + float(c.row) * (height + gap) + 8, 2.0);
  }
}

// An absent or empty list, pilots of the wrong type and a status that is not even an object must
// all draw without dots.
TEST_F(ChannelTab, NoPilotsNoDotsNoTable) {
  for (char const* text : {R"({})", R"({"pilots":[]})", R"({"pilots":{}})", R"({"pilots":7})", R"([1])"}) {
    SCOPED_TRACE(text);
    app_.status = json::parse(text);
    ui_.frame(drawer());
    EXPECT_TRUE(live_dots().empty());
  }
}

// A pilot's own name wins, as R7 does even in band F. Without one, the nearby channel of the given
// band is used, so 5917.2 reads R8; failing that, the frequency itself. A frequency that is not a
// number counts as 0.
TEST(PilotChannelText, OwnNameElseTheChannelText) {
  struct {
    char const* pilot;
    char band;
    char const* text;
  } const cases[] = {
      {R"({"mhz":5917.2,"name":""})", 'R', "R8"},
      {R"({"mhz":5700,"name":""})", 'R', "5700"},
      {R"({"mhz":5700})", 'R', "5700"},
      {R"({"mhz":5880.4})", 'F', "F8"},
      {R"({"mhz":5880.4,"name":"R7"})", 'F', "R7"},
      {R"({"mhz":"5800","name":5})", 'R', "0"},
      {R"(3)", 'R', "0"},
  };
  for (auto const& c : cases) EXPECT_EQ(pilot_channel_text(json::parse(c.pilot), c.band), c.text) << c.pilot;
}

// The tab starts on analog band A while the pilot is HDZero at 5740. One click must change system,
// band and channel together; the band becomes R because the HDZero Raceband grid holds 5740, as
// F1.
TEST_F(ChannelTab, PilotRowTakesTheFoundSignal) {
  open();
  app_.settings.band = 'A';
  app_.status = json::parse(R"({"mode":"idle","pilots":[{"mhz":5740,"kind":"hdzero","name":"","snr":21}]})");
  // The one row is the lowest item that can be clicked.
  const auto seen = ui_.hover_map("panel/tabbody_", drawer(), ImVec2(100, 3));
  ASSERT_FALSE(seen.empty());
  ImVec2 lowest(0, 0);
  // Larger y is lower on the screen. This relies on the pilots table being drawn below the
  // buttons.
  for (auto const& [id, at] : seen) {
    if (at.y > lowest.y) lowest = at;
  }
  ui_.click(lowest.x, lowest.y, drawer());
  EXPECT_TRUE(app_.settings.hdzero);
  EXPECT_EQ(app_.settings.band, 'R');
  EXPECT_EQ(app_.settings.channel_mhz, 5740);
  const Settings s = saved();
  EXPECT_TRUE(s.hdzero);
  EXPECT_EQ(s.band, 'R');
  EXPECT_EQ(s.channel_mhz, 5740);
  expect_watch("hdzero", 5.74e9);
}

// A scan request sets adopt_scan, where a watch request clears it, and both add one to the picture
// counter.
TEST_F(ChannelTab, ScanButtonScansFromTheSavedChannel) {
  open();
  app_.settings.channel_mhz = 5800;
  const uint64_t pictures = g_pic.updates;
  ASSERT_TRUE(click({"Scan for video  (S)"}));
  EXPECT_TRUE(app_.adopt_scan);
  EXPECT_EQ(g_pic.updates, pictures + 1);
  const json s = status_when([](json const& st) { return st.value("mode", "") == "scan"; });
  EXPECT_EQ(s.value("mode", ""), "scan");
}

// The radio is open and idle in both cases, so what disables the button is app_.state or
// app_.status alone.
TEST_F(ChannelTab, ScanButtonDisabledWhileScanningOrWithoutAdapter) {
  struct {
    char const* name;
    bool running;
    char const* status;
    char const* label;
  } const cases[] = {
      {"scanning", true, R"({"mode":"scan"})", "Scanning..."},
      {"no adapter", false, "{}", "Scan for video  (S)"},
  };
  open();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    app_.state.store(c.running ? kAdapterRunning : kAdapterNone);
    app_.status = json::parse(c.status);
    const uint64_t pictures = g_pic.updates;
    // The button must still be found under its label, which changes during a scan; the click then
    // has no effect.
    ASSERT_TRUE(click({c.label}));
    EXPECT_FALSE(app_.adopt_scan);
    EXPECT_EQ(g_pic.updates, pictures);
  }
  // After both clicks the controller must still be idle, even when given the chance to act.
  control().step(3);
  EXPECT_EQ(status().value("mode", ""), "idle");
}

}  // namespace
}  // namespace tovarin
