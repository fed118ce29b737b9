// The Picture tab, clicked headless: the picture switches reach the
// controller at once (with or without an adapter), the layout options are
// saved, the size slider's ends are exact.

#include "app/ui_panel.h"
#include "app/ui_picture_tab.h"
#include "tests/app/ui_panel_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace tovarin {
namespace {

using test::UiHarness;

// Clicks the real widgets and then checks three places: the settings in memory, the controller's
// values and the saved file. No test here opens an adapter.
class PictureTab : public test::PanelFixture {
 protected:
  void SetUp() override {
    PanelFixture::SetUp();
    // Runs after the base set-up. Each test then starts with the Picture tab already drawn, so its
    // widgets can be found.
    show_tab(2);
  }
};

TEST_F(PictureTab, SwitchesReachTheControllerWithoutAnAdapter) {
  struct {
    char const* label;
    int picture;  // comb + 2 x smooth lines + 4 x low latency
    bool low_latency;
    bool osd;
  } const cases[] = {
      {"Comb filter (sharper, no colour fringes)", 2 | 4, true, true},
      {"Smooth lines (no stair-steps or shimmer)", 1 | 4, true, true},
      {"Low latency (draw each field as it decodes)", 1 | 2, false, true},
      {"Show the flight controller's OSD", 1 | 2 | 4, true, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.label);
    // All four switches are on by default, so a click turns exactly one off. Without the comb
    // filter the picture bits are 7 - 1 = 6, written 2 | 4 in the table.
    app_.settings = Settings{};
    // The opposite of every expected value, so that each store shows.
    app_.radio->picture.store(zk::PictureOpts(~c.picture & 7));
    app_.radio->hdz_settings.low_latency.store(!c.low_latency);
    app_.radio->hdz_settings.show_osd.store(!c.osd);
    // With the old file gone, the one found after the click was written by that click.
    std::filesystem::remove(settings_path());
    ASSERT_TRUE(click({c.label}));
    EXPECT_EQ(int(app_.radio->picture.load()), c.picture);
    // Low latency goes to two places, bit 4 of the picture options and this flag for HDZero, and
    // both must follow the switch.
    EXPECT_EQ(app_.radio->hdz_settings.low_latency.load(), c.low_latency);
    EXPECT_EQ(app_.radio->hdz_settings.show_osd.load(), c.osd);
    ASSERT_TRUE(saved_file());
    const Settings s = saved();
    // Builds the same bits from the saved switches, so that file and controller are compared with
    // one expected number.
    EXPECT_EQ((s.comb ? 1 : 0) | (s.smooth_lines ? 2 : 0) | (s.low_latency ? 4 : 0), c.picture);
    EXPECT_EQ(s.osd, c.osd);
  }
}

TEST_F(PictureTab, TurningCombBackOnKeepsTheOtherBits) {
  app_.settings.comb = false;
  app_.settings.smooth_lines = false;
  ASSERT_TRUE(click({"Comb filter (sharper, no colour fringes)"}));
  // Comb gives 1 and low latency, on by default, gives 4. Smooth lines was switched off above, so
  // bit 2 must stay clear: 5 in all.
  EXPECT_EQ(int(app_.radio->picture.load()), 1 | 4);
}

TEST_F(PictureTab, LayoutAndPillAreSavedAndLeaveTheControllerAlone) {
  struct {
    char const* name;
    // The path to the widget: the group, the option's index within it and its label.
    std::vector<UiHarness::IdStep> item;
    // Puts the setting into a known state before the click. In the two "again" rows that is
    // already the chosen option, which must stay chosen, not toggle, and still be saved.
    std::function<void(Settings&)> before;
    std::function<bool(Settings const&)> after;
  } const cases[] = {
      {"16:9", {"aspect", 1, "16:9"}, [](Settings& s) { s.wide = false; }, [](Settings const& s) { return s.wide; }},
      {"16:9 again", {"aspect", 1, "16:9"}, [](Settings& s) { s.wide = true; }, [](Settings const& s) { return s.wide; }},
      {"4:3", {"aspect", 0, "4:3"}, [](Settings& s) { s.wide = true; }, [](Settings const& s) { return !s.wide; }},
      {"Crop", {"fit", 2, "Crop"}, [](Settings& s) { s.fit = 0; }, [](Settings const& s) { return s.fit == 2; }},
      {"Fit again", {"fit", 0, "Fit"}, [](Settings& s) { s.fit = 0; }, [](Settings const& s) { return s.fit == 0; }},
      {"pill off", {"Status pill over the picture  (I)"}, [](Settings& s) { s.stats = true; },
       [](Settings const& s) { return !s.stats; }},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // A marker that the three switches cannot produce, as their bits add up to 7 at most. If it is
    // still there after the click, nothing was stored.
    app_.radio->picture.store(zk::PictureOpts(0x55));
    c.before(app_.settings);
    std::filesystem::remove(settings_path());
    ASSERT_TRUE(click(c.item));
    EXPECT_TRUE(c.after(app_.settings));
    ASSERT_TRUE(saved_file());
    EXPECT_TRUE(c.after(saved()));
    EXPECT_EQ(int(app_.radio->picture.load()), 0x55);
  }
}

TEST_F(PictureTab, SizeSliderEndsAreExact) {
  const auto at = find({"##size"});
  ASSERT_TRUE(at);
  // Both ends lie outside the window, so the value has to be clamped to the slider's range.
  for (float end : {-50.0f, 2000.0f}) {
    ui_.mouse(at->x, at->y, true);
    // A frame with the button down on the slider makes it the active item. ImGui then lets it
    // follow the mouse outside its own area until the button is released.
    ui_.frame(drawer());
    ui_.mouse(end, at->y, true);
    ui_.frame(drawer());
    ui_.mouse(end, at->y, false);
    ui_.frame(drawer());
    // Both ends can be held exactly in a float, so they are compared without a tolerance, in
    // memory and in the file.
    const float expected = end < 0 ? 0.5f : 1.5f;
    EXPECT_EQ(app_.settings.scale, expected);
    EXPECT_EQ(saved().scale, expected);
  }
}

TEST_F(PictureTab, NothingChangedNothingSaved) {
  // Drawing alone must not write the file, or it would be written with every frame.
  for (int i = 0; i < 3; ++i) ui_.frame(drawer());
  EXPECT_FALSE(saved_file());
}

}  // namespace
}  // namespace tovarin
