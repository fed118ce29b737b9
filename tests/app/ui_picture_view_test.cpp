// The big view in picture mode: fitted sizes, the aspect, the message and
// the status pill as tables, and what the drawing puts where.

#include "app/ui_big_view.h"
#include "app/ui_picture_view.h"

#include "tests/app/ui_harness.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tovarin::test {
namespace {

// Throws on text that is not JSON, so a slip in a table fails the test.
nlohmann::json parse(char const* text) { return nlohmann::json::parse(text); }

// The scale is applied after the fit. For the 1000 x 500 view at 4:3, fit takes the full height:
// 500 x 4 / 3 = 666.67 wide. Crop takes the full width: 1000 x 3 / 4 = 750 high. At 1.5 the fitted
// 666.67 x 500 grows to 1000 x 750, larger than the view.
TEST(PictureSize, FitStretchCropAndScale) {
  struct {
    char const* name;
    ImVec2 view;
    double aspect;
    int fit;
    float scale;
    float w, h;
  } const cases[] = {
      {"fit, bars left and right", ImVec2(1000, 500), 4.0 / 3, 0, 1.0f, 666.67f, 500},
      {"crop, cut top and bottom", ImVec2(1000, 500), 4.0 / 3, 2, 1.0f, 1000, 750},
      {"stretch", ImVec2(1000, 500), 4.0 / 3, 1, 1.0f, 1000, 500},
      {"fit at half size", ImVec2(1000, 500), 4.0 / 3, 0, 0.5f, 333.33f, 250},
      {"fit, bars above and below", ImVec2(860, 800), 4.0 / 3, 0, 1.0f, 860, 645},
      {"crop, cut left and right", ImVec2(860, 800), 4.0 / 3, 2, 1.0f, 1066.67f, 800},
      {"unknown fit crops", ImVec2(1000, 500), 4.0 / 3, 7, 1.0f, 1000, 750},
      {"wide fit", ImVec2(860, 800), 16.0 / 9, 0, 1.0f, 860, 483.75f},
      {"fit at 1.5", ImVec2(1000, 500), 4.0 / 3, 0, 1.5f, 1000, 750},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const ImVec2 s = picture_size(c.view, c.aspect, c.fit, c.scale);
    // The table holds thirds rounded to two places, hence the tolerance.
    EXPECT_NEAR(s.x, c.w, 0.01);
    EXPECT_NEAR(s.y, c.h, 0.01);
  }
}

// The user's setting decides for analog and when there is no status. For HDZero a video member
// overrules it: "16:9" gives wide, while no aspect, or a video that is not an object, gives 4:3.
// Without a video member the setting applies again.
TEST(PictureAspect, SettingOrTheTransmitters) {
  struct {
    char const* name;
    char const* status;
    bool wide;
    double aspect;
  } const cases[] = {
      {"analog 4:3", R"({"kind":"analog"})", false, 4.0 / 3},
      {"analog wide", R"({"kind":"analog"})", true, 16.0 / 9},
      {"analog ignores aspect", R"({"kind":"analog","video":{"aspect":"16:9"}})", false, 4.0 / 3},
      {"HDZero says 16:9", R"({"kind":"hdzero","video":{"aspect":"16:9"}})", false, 16.0 / 9},
      {"HDZero says 4:3 over wide", R"({"kind":"hdzero","video":{"aspect":"4:3"}})", true, 4.0 / 3},
      {"HDZero without aspect", R"({"kind":"hdzero","video":{}})", true, 4.0 / 3},
      {"HDZero video not an object", R"({"kind":"hdzero","video":3})", true, 4.0 / 3},
      {"HDZero without video", R"({"kind":"hdzero"})", true, 16.0 / 9},
      {"no status", R"(null)", true, 16.0 / 9},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(picture_aspect(parse(c.status), c.wide), c.aspect);
  }
}

// The adapter's state comes before the mode: a scan reported without an adapter still reads "No
// adapter". With a running adapter, any mode other than "scan" gives "No signal", even one of the
// wrong type.
TEST(BigViewMessage, ByAdapterStateAndMode) {
  struct {
    int state;
    char const* status;
    char const* message;
  } const cases[] = {
      {kAdapterNone, R"({"mode":"scan"})", "No adapter"},
      {kAdapterSwitching, "{}", "Starting..."},
      {kAdapterStarting, "{}", "Starting..."},
      {kAdapterRunning, R"({"mode":"scan"})", "Scanning..."},
      {kAdapterRunning, R"({"mode":"watch"})", "No signal"},
      {kAdapterRunning, R"({"mode":"sweep"})", "No signal"},
      {kAdapterRunning, R"({"mode":5})", "No signal"},
      {kAdapterFailed, "{}", "No adapter"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_STREQ(big_view_message(c.state, parse(c.status)), c.message);
  }
}

// The pill needs the setting on, a running adapter and the mode "watch"; otherwise it has neither
// text nor lock. Numbers are rounded to whole ones: 21.6 dB shows as 22 and 59.9 fps as 60.
TEST(StatusPill, LineAndLock) {
  struct {
    char const* name;
    char const* status;
    int state;
    bool stats;
    // Used for the channel's name. The frequency beside it stays the measured one, so 5767.8 MHz
    // reads "R4  5768 MHz".
    char band;
    bool shown, locked;
    // The last part is "no lock" without a lock. With one it is the HDZero mode or the analog
    // standard, and it stays empty when that is missing, leaving three spaces at the end.
    char const* text;
  } const cases[] = {
      {"unlocked analog R4", R"({"mode":"watch","kind":"analog","watch_hz":5.769e+09})", kAdapterRunning, true, 'R',
       true, false, "R4  5769 MHz   SNR 0 dB   0 fps   no lock"},
      {"locked HDZero R1", R"({"mode":"watch","kind":"hdzero","watch_hz":5.658e+09,"snr_db":21.6,)"
                           R"("video":{"locked":true,"fps":59.9},"hdz":{"mode":"720p60"}})",
       kAdapterRunning, true, 'R', true, true, "HDZero R1  5658 MHz   SNR 22 dB   60 fps   720p60"},
      {"locked analog PAL", R"({"mode":"watch","kind":"analog","watch_hz":5.8e+09,"snr_db":18.2,)"
                            R"("video":{"locked":true,"std":"PAL","fps":25}})",
       kAdapterRunning, true, 'F', true, true, "F4  5800 MHz   SNR 18 dB   25 fps   PAL"},
      {"no channel at 5700", R"({"mode":"watch","watch_hz":5.7e+09})", kAdapterRunning, true, 'R', true, false,
       "5700  5700 MHz   SNR 0 dB   0 fps   no lock"},
      {"locked HDZero without hdz", R"({"mode":"watch","kind":"hdzero","watch_hz":5.658e+09,"video":{"locked":true}})",
       kAdapterRunning, true, 'R', true, true, "HDZero R1  5658 MHz   SNR 0 dB   0 fps   "},
      {"5767.8 reads as R4", R"({"mode":"watch","watch_hz":5.7678e+09})", kAdapterRunning, true, 'R', true, false,
       "R4  5768 MHz   SNR 0 dB   0 fps   no lock"},
      {"pill off", R"({"mode":"watch","watch_hz":5.8e+09})", kAdapterRunning, false, 'R', false, false, ""},
      {"adapter not running", R"({"mode":"watch","watch_hz":5.8e+09})", kAdapterStarting, true, 'R', false, false, ""},
      {"scanning", R"({"mode":"scan"})", kAdapterRunning, true, 'R', false, false, ""},
      {"sweeping", R"({"mode":"sweep"})", kAdapterRunning, true, 'R', false, false, ""},
      {"not an object", R"([1])", kAdapterRunning, true, 'R', false, false, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const Pill p = status_pill(parse(c.status), c.state, c.stats, c.band);
    EXPECT_EQ(p.shown, c.shown);
    EXPECT_EQ(p.locked, c.locked);
    EXPECT_EQ(p.text, c.text);
  }
}

TEST(StatusPill, AbsurdNumbersAreCutToTheBuffer) {
  const Pill p = status_pill(parse(R"({"mode":"watch","watch_hz":1e300,"snr_db":-1e300,"video":{"fps":1e300}})"),
                             kAdapterRunning, true, 'R');
  EXPECT_TRUE(p.shown);
  // Exactly 199 characters: the text was longer and has been cut, not dropped.
  EXPECT_EQ(p.text.size(), 199u);
}

// ---- drawing ----

// Vertices of one colour in the background draw list, and their bounds.
struct Found {
  size_t count = 0;
  // Starts inside out, so the first vertex sets both corners. With a count of 0 the bounds mean
  // nothing, and a test should look at the count first.
  ImVec2 min{1e9f, 1e9f}, max{-1e9f, -1e9f};
};
// Reads the draw list of the frame drawn last, so it must be called before the next draw(). The
// colour has to match in full, alpha included.
Found of_colour(ImU32 colour) {
  Found f;
  for (ImDrawVert const& v : ImGui::GetBackgroundDrawList()->VtxBuffer) {
    if (v.col != colour) continue;
    ++f.count;
    f.min = ImVec2(std::min(f.min.x, v.pos.x), std::min(f.min.y, v.pos.y));
    f.max = ImVec2(std::max(f.max.x, v.pos.x), std::max(f.max.y, v.pos.y));
  }
  return f;
}

// The draw commands' texture ids in the background draw list.
bool draws_texture(ImTextureID id) {
  for (ImDrawCmd const& c : ImGui::GetBackgroundDrawList()->CmdBuffer) {
    // A command without elements draws nothing, even if it names the texture.
    if (c.TextureId == id && c.ElemCount > 0) return true;
  }
  return false;
}

class PictureDrawing : public ::testing::Test {
 protected:
  void SetUp() override {
    // With anti-aliasing ImGui moves the coloured vertices of a filled shape half a pixel inwards
    // and adds a transparent fringe. That would shift the bounds measured here by more than the
    // tolerance of 0.01.
    ImGui::GetStyle().AntiAliasedFill = false;
    std::lock_guard lock(g_pic.mutex);
    // The moment from which draw() reckons the picture's age: drawing at 100.5 finds it half a
    // second old. The lock is released when SetUp ends, before anything is drawn.
    g_pic.time = 100.0;
  }
  // The time set above is in the global picture and would reach the tests that follow.
  void TearDown() override { clear_picture(); }
  void draw(double now, float panel_w = 420) {
    ui_.frame([&] { draw_big_view(app_, panel_w, texture_, now); });
  }

  UiHarness ui_;
  App app_;
  // The id is just a value to look for in the draw commands. The size is 5:4, yet the picture is
  // expected at 4:3, so its shape comes from the aspect rule and not from the texture.
  PictureTexture texture_{reinterpret_cast<ImTextureID>(uintptr_t{0x5eed}), 720, 576};
};

// ImGui multiplies an image by its vertex colour, so a picture shown unchanged has white vertices.
constexpr ImU32 kUntinted = IM_COL32(255, 255, 255, 255);
constexpr ImU32 kMessage = IM_COL32(120, 120, 130, 255);

TEST_F(PictureDrawing, FreshPictureFitsTheViewBesideThePanel) {
  draw(100.5);
  ASSERT_TRUE(draws_texture(texture_.id));
  // 860 x 800 view at 4:3, fit: 860 x 645 centred on (850, 400).
  const Found img = of_colour(kUntinted);
  EXPECT_NEAR(img.min.x, 420, 0.01);
  EXPECT_NEAR(img.max.x, 1280, 0.01);
  EXPECT_NEAR(img.min.y, 77.5, 0.01);
  EXPECT_NEAR(img.max.y, 722.5, 0.01);
  EXPECT_EQ(of_colour(kMessage).count, 0u);

  // No status says otherwise, so the setting gives 16:9: 860 x 9 / 16 = 483.75 high. Half of the
  // remaining 316.25 is 158.125, the upper edge.
  app_.settings.wide = true;
  draw(100.5);
  const Found wide = of_colour(kUntinted);
  EXPECT_NEAR(wide.min.y, 158.125, 0.01);
  EXPECT_NEAR(wide.max.y, 641.875, 0.01);
}

// At 800 high the cropped picture is 1066.67 wide, centred on 850, so it reaches from about 317 to
// 1383. Without the clip it would run under the panel.
TEST_F(PictureDrawing, CropIsClippedToTheView) {
  app_.settings.fit = 2;
  draw(100.5);
  ImDrawList const* dl = ImGui::GetBackgroundDrawList();
  bool clipped = false;
  for (ImDrawCmd const& c : dl->CmdBuffer) {
    if (c.TextureId != texture_.id || c.ElemCount == 0) continue;
    // ClipRect holds the left, top, right and bottom edges, not a width and height: here the view
    // from the panel's edge to the window's corner.
    clipped = c.ClipRect.x == 420 && c.ClipRect.y == 0 && c.ClipRect.z == 1280 && c.ClipRect.w == 800;
  }
  EXPECT_TRUE(clipped);
}

TEST_F(PictureDrawing, StalePictureOrNoTextureGivesTheMessage) {
  // A picture counts as fresh for less than one second, so an age of exactly 1.0 is already stale.
  // A texture with either side at 0 counts as none.
  struct {
    char const* name;
    double now;
    int tex_w, tex_h;
    bool picture;
  } const cases[] = {
      {"fresh", 100.99, 720, 576, true},
      {"one second old", 101.0, 720, 576, false},
      {"no texture", 100.5, 0, 0, false},
      {"no height", 100.5, 720, 0, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    texture_.width = c.tex_w;
    texture_.height = c.tex_h;
    draw(c.now);
    EXPECT_EQ(draws_texture(texture_.id), c.picture);
    // One or the other must be drawn, never both and never neither.
    EXPECT_EQ(of_colour(kMessage).count > 0, !c.picture);
  }
}

TEST_F(PictureDrawing, MessageIsCentredInTheView) {
  // 100 s after the picture's time, so it is stale and the message takes its place.
  draw(200);
  const Found text = of_colour(kMessage);
  ASSERT_GT(text.count, 0u);
  // The middle of the view is 420 + 860 / 2 = 850. The tolerances allow for the glyphs not filling
  // the text's box evenly.
  EXPECT_NEAR((text.min.x + text.max.x) / 2, 850, 3);
  EXPECT_NEAR((text.min.y + text.max.y) / 2, 400, 6);
  // Larger than the normal font: 2.2 times its size.
  EXPECT_GT(text.max.y - text.min.y, ImGui::GetFontSize() * 1.5f);
  // With the panel hidden the view is the whole window.
  draw(200, 0);
  const Found whole = of_colour(kMessage);
  EXPECT_NEAR((whole.min.x + whole.max.x) / 2, 640, 3);
}

TEST_F(PictureDrawing, PillDotAndBoxAtTheViewsCorner) {
  // The pill stays hidden while the adapter is not running.
  app_.state.store(kAdapterRunning);
  app_.status = parse(R"({"mode":"watch","kind":"analog","watch_hz":5.8e+09})");
  draw(200);
  const Found dot = of_colour(kWarn);
  ASSERT_GT(dot.count, 0u);
  const float th = ImGui::CalcTextSize("F4").y;
  // The box starts 14 from the view's left edge, at 434, and the dot's centre lies 13 further in,
  // at 447.
  EXPECT_NEAR((dot.min.x + dot.max.x) / 2, 420 + 14 + 13, 0.5);
  // 14 down to the box, 6 of padding, then half a line of text, so the dot sits level with the
  // text.
  EXPECT_NEAR((dot.min.y + dot.max.y) / 2, 14 + 6 + th / 2, 0.5);
  EXPECT_NEAR(dot.max.x - dot.min.x, 10, 0.5);
  const Found box = of_colour(IM_COL32(0, 0, 0, 170));
  EXPECT_NEAR(box.min.x, 434, 0.01);
  EXPECT_NEAR(box.min.y, 14, 0.01);
  // One line of text with the padding of 6 above and below.
  EXPECT_NEAR(box.max.y, 14 + th + 12, 0.01);
  EXPECT_GT(of_colour(IM_COL32(235, 235, 235, 255)).count, 0u);

  // A lock changes the dot from the warning colour to the live one; the same frame must hold none
  // of the old colour.
  app_.status["video"] = {{"locked", true}, {"std", "PAL"}};
  draw(200);
  EXPECT_EQ(of_colour(kWarn).count, 0u);
  EXPECT_GT(of_colour(kLive).count, 0u);

  app_.settings.stats = false;
  draw(200);
  EXPECT_EQ(of_colour(kLive).count, 0u);
}

// The plot needs both the spectrum tab and the panel. With the panel hidden, tab 1 shows the
// picture view like the others.
TEST_F(PictureDrawing, SpectrumTabWithThePanelShowsThePlot) {
  struct {
    int tab;
    bool show_panel;
    bool plot;
  } const cases[] = {{1, true, true}, {1, false, false}, {0, true, false}, {2, true, false}};
  for (auto const& c : cases) {
    app_.tab = c.tab;
    app_.show_panel = c.show_panel;
    EXPECT_EQ(big_view_shows_spectrum(app_), c.plot);
    draw(200, c.show_panel ? 420 : 0);
    // This colour is drawn with the plot and not in picture mode, so it shows that the drawing
    // agrees with big_view_shows_spectrum().
    EXPECT_EQ(of_colour(IM_COL32(14, 15, 20, 255)).count > 0, c.plot) << c.tab << " " << c.show_panel;
  }
}

}  // namespace
}  // namespace tovarin::test
