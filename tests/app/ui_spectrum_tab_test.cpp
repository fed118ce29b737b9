// The Spectrum tab: marks and band rows clicked in a headless frame, the
// sweeps they ask for observed on the controller over the simulated
// receiver, and the list of recognised signals.

#include "app/ui_spectrum_tab.h"

#include "app/ui_common.h"

#include "tests/app/radio_fixture.h"
#include "tests/app/ui_harness.h"

#include <imgui_internal.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>

namespace tovarin::test {
namespace {

TEST(SpectrumSignalLine, LabelRangeAndIdle) {
  struct {
    char const* signal;
    char const* line;
  } const cases[] = {
      {R"({"lo_mhz":5735.0,"hi_mhz":5815.0,"kind":"wifi","label":"Wi-Fi 149–161","active":false})",
       "Wi-Fi 149–161  5735-5815 MHz  (idle)"},
      {R"({"lo_mhz":5650.0,"hi_mhz":5670.0,"kind":"dji","label":"DJI","active":true})", "DJI  5650-5670 MHz"},
      {R"({"lo_mhz":5650.4,"hi_mhz":5669.6,"label":"HDZero"})", "HDZero  5650-5670 MHz"},
      {R"({"hi_mhz":5700})", "?  0-5700 MHz"},
      {R"({"label":7,"lo_mhz":"x","active":"no"})", "?  0-0 MHz"},
      {R"(12)", "?  0-0 MHz"},
  };
  for (auto const& c : cases) EXPECT_EQ(spectrum_signal_line(nlohmann::json::parse(c.signal)), c.line) << c.signal;
  const nlohmann::json long_label = {{"label", std::string(400, 'x')}};
  EXPECT_EQ(spectrum_signal_line(long_label).size(), 159u);  // cut to its buffer
}

class SpectrumTab : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_.tab = 1;
    // The font's size is known from the first frame on.
    frame();
  }
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(kWidth, 800));
    ImGui::Begin("panel", nullptr, ImGuiWindowFlags_NoDecoration);
    draw_spectrum_tab(app_);
    end_y_ = ImGui::GetCursorPosY();
    ImGui::End();
  }
  void frame() {
    ui_.frame([&] { draw(); });
  }
  void open() {
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
  }
  std::string mode() { return status().value("mode", ""); }
  std::string settled_mode() {
    control().step(3);
    return mode();
  }
  bool reaches(char const* wanted) {
    return eventually([&] {
      control().step(1);
      return mode() == wanted;
    }, std::chrono::seconds(30));
  }

  // Row k of the tab (0 the marks row, 1 the row under it), button i of n.
  ImVec2 button(int row, int i, int n) const {
    ImGuiStyle const& st = ImGui::GetStyle();
    const float fs = ImGui::GetFontSize();
    const float frame_h = fs + 2 * st.FramePadding.y;
    // A 4-pixel spacer, the dimmed title and the separator, each followed
    // by the item spacing.
    const float first = st.WindowPadding.y + 4 + st.ItemSpacing.y + fs + st.ItemSpacing.y + st.ItemSpacing.y;
    const float y = first + static_cast<float>(row) * (frame_h + st.ItemSpacing.y) + frame_h / 2;
    const float gap = st.ItemSpacing.x / 2;
    const float content = kWidth - 2 * st.WindowPadding.x;
    const float w = (content - gap * static_cast<float>(n - 1)) / static_cast<float>(n);
    return ImVec2(st.WindowPadding.x + static_cast<float>(i) * (w + gap) + w / 2, y);
  }
  void click(ImVec2 at) {
    // A window is hovered only from its second frame on.
    frame();
    ui_.click(at.x, at.y, [&] { draw(); });
  }
  bool saved_exists() const { return std::filesystem::exists(home_.app_dir() + "/settings.json"); }
  void forget_saved() { std::filesystem::remove(home_.app_dir() + "/settings.json"); }
  nlohmann::json saved() { return nlohmann::json::parse(read_file(home_.app_dir() + "/settings.json")); }
  size_t sweeps_logged(char const* range) {
    return lines_starting(std::string("radio: sweep ") + range).size();
  }
  // The controller logs a sweep as it begins it, just after the status
  // shows the mode.
  bool sweep_logged(char const* range, size_t count = 1) {
    return eventually([&] {
      control().step(1);
      return sweeps_logged(range) == count;
    }, std::chrono::seconds(30));
  }

  static constexpr float kWidth = 420;
  UiHarness ui_;
  float end_y_ = 0;
};

TEST_F(SpectrumTab, MarksClickSavesEvenWhenAlreadySelected) {
  frame();
  forget_saved();
  click(button(0, 0, 3));
  EXPECT_EQ(app_.settings.marks, 0);
  EXPECT_TRUE(saved_exists());
  click(button(0, 2, 3));
  EXPECT_EQ(app_.settings.marks, 2);
  EXPECT_EQ(saved().value("marks", -1), 2);
}

TEST_F(SpectrumTab, DjiMarksShowTheModelInsteadOfTheBand) {
  click(button(0, 1, 3));
  ASSERT_EQ(app_.settings.marks, 1);
  // Where the band row was, the model combo opens; the band stays.
  click(button(1, 5, 6));
  EXPECT_EQ(app_.settings.band, 'R');
  ImGuiContext const& g = *ImGui::GetCurrentContext();
  ASSERT_EQ(g.OpenPopupStack.Size, 1);
  ImGuiWindow const* popup = g.OpenPopupStack.back().Window;
  ASSERT_NE(popup, nullptr);
  frame();  // placed once its size is known
  // The third entry, "O4".
  const float fs = ImGui::GetFontSize();
  const float y = popup->DC.CursorStartPos.y + 2 * (fs + ImGui::GetStyle().ItemSpacing.y) + fs / 2;
  forget_saved();
  click(ImVec2(popup->Pos.x + 20, y));
  EXPECT_EQ(app_.settings.dji_model, 2);
  EXPECT_EQ(saved().value("dji_model", -1), 2);
  EXPECT_EQ(app_.settings.band, 'R');
}

TEST_F(SpectrumTab, LowbandUnderHdzeroMarksSweepsTheLowBand) {
  open();
  app_.settings.marks = 2;
  app_.adopt_scan = true;
  click(button(1, 1, 2));
  EXPECT_EQ(app_.settings.band, 'L');
  EXPECT_EQ(saved().value("band", ""), "L");
  EXPECT_FALSE(app_.adopt_scan);
  ASSERT_TRUE(reaches("sweep"));
  EXPECT_TRUE(sweep_logged("5340..5640 MHz"));
  // And back to the upper band.
  click(button(1, 0, 2));
  EXPECT_EQ(app_.settings.band, 'R');
  EXPECT_TRUE(sweep_logged("5635..5955 MHz"));
}

TEST_F(SpectrumTab, AnalogBandsSweepOnlyAcrossTheLowBand) {
  open();
  click(button(1, 1, 6));  // F
  EXPECT_EQ(app_.settings.band, 'F');
  EXPECT_EQ(saved().value("band", ""), "F");
  EXPECT_EQ(settled_mode(), "idle");
  click(button(1, 5, 6));  // L
  EXPECT_EQ(app_.settings.band, 'L');
  ASSERT_TRUE(reaches("sweep"));
  EXPECT_TRUE(sweep_logged("5340..5640 MHz"));
  click(button(1, 5, 6));  // L again: no change, no sweep, no save
  forget_saved();
  click(button(1, 5, 6));
  EXPECT_FALSE(saved_exists());
  control().step(3);
  EXPECT_EQ(sweeps_logged("5340..5640 MHz"), 1u);
}

TEST_F(SpectrumTab, RacebandIsChosenForAnyUpperLetter) {
  open();
  app_.settings.marks = 2;
  app_.settings.band = 'F';
  frame();
  // The chosen segment is painted in the accent colour: the left one.
  ImDrawList const* dl = ImGui::FindWindowByName("panel")->DrawList;
  const ImU32 accent = ImGui::ColorConvertFloat4ToU32(kAccent);
  float min_x = 1e9f, max_x = -1e9f;
  const float row_y = button(1, 0, 2).y;
  for (ImDrawVert const& v : dl->VtxBuffer) {
    if (v.col != accent || std::fabs(v.pos.y - row_y) > 12) continue;
    min_x = std::min(min_x, v.pos.x);
    max_x = std::max(max_x, v.pos.x);
  }
  EXPECT_LT(max_x, kWidth / 2);
  EXPECT_GT(max_x, min_x);
  click(button(1, 0, 2));
  EXPECT_EQ(app_.settings.band, 'R');
  EXPECT_EQ(saved().value("band", ""), "R");
  EXPECT_EQ(settled_mode(), "idle");
  EXPECT_EQ(lines_starting("radio: sweep").size(), 0u);
}

TEST_F(SpectrumTab, WithoutAnAdapterTheBandIsOnlySaved) {
  app_.adopt_scan = true;
  click(button(1, 5, 6));
  EXPECT_EQ(app_.settings.band, 'L');
  EXPECT_EQ(saved().value("band", ""), "L");
  EXPECT_TRUE(app_.adopt_scan);
  EXPECT_EQ(lines_starting("radio: sweep").size(), 0u);
}

TEST_F(SpectrumTab, RecognisedSignalsOnlyWhenThereAreSome) {
  struct {
    char const* spectrum;
    bool listed;
  } const cases[] = {
      {R"({})", false},
      {R"({"signals":[]})", false},
      {R"({"signals":null})", false},
      {R"({"signals":{"label":"x"}})", false},
      {R"([1,2])", false},
      {R"({"signals":[{"label":"DJI","lo_mhz":5650,"hi_mhz":5670}]})", true},
      {R"({"signals":[1,"x",null]})", true},
  };
  app_.spectrum = nlohmann::json::object();
  frame();
  const float bare = end_y_;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.spectrum);
    app_.spectrum = nlohmann::json::parse(c.spectrum);
    frame();
    EXPECT_EQ(end_y_ > bare, c.listed);
  }
}

}  // namespace
}  // namespace tovarin::test
