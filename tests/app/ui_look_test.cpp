// The toolkit's look and the UI font.

#include "app/ui_look.h"

#include "app/ui_common.h"

#include <imgui.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace tovarin {
namespace {

// Gives each test its own toolkit context, so style and font changes made by one do not reach the
// next.
class Toolkit : public ::testing::Test {
 protected:
  void SetUp() override { context_ = ImGui::CreateContext(); }
  void TearDown() override { ImGui::DestroyContext(context_); }
  ImGuiContext* context_ = nullptr;
};

// Exact comparison of floats fits here, since the colours are expected to be plain copies of one
// another.
bool same(ImVec4 a, ImVec4 b) { return a.x == b.x && a.y == b.y && a.z == b.z && a.w == b.w; }

TEST_F(Toolkit, TabsLookTheSameWithAndWithoutFocus) {
  apply_look();
  ImVec4 const* c = ImGui::GetStyle().Colors;
  EXPECT_TRUE(same(c[ImGuiCol_TabActive], kAccent));
  EXPECT_TRUE(same(c[ImGuiCol_TabUnfocusedActive], c[ImGuiCol_TabActive]));
  EXPECT_TRUE(same(c[ImGuiCol_TabUnfocused], c[ImGuiCol_Tab]));
  EXPECT_EQ(ImGui::GetStyle().WindowBorderSize, 0.0f);
}

// The font is loaded at 15 pixels times the scale, with scales below 1 counting as 1, and the
// global scale divides it back. At scale 2 that is 30 pixels shown as 15. Without a file the
// built-in font takes over at 13 times the scale, 26 here.
TEST_F(Toolkit, UiFontAtTheContentScale) {
  const std::string dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  struct {
    char const* name;
    float scale;
    std::vector<std::string> files;
    std::string taken;
    float pixels;
  } const cases[] = {
      {"first file that opens", 1.0f, {"/no/such/font.ttf", dejavu}, dejavu, 15},
      {"high density", 2.0f, {dejavu}, dejavu, 30},
      {"scale below 1", 0.5f, {dejavu}, dejavu, 15},
      {"none found", 2.0f, {"/no/such/font.ttf"}, "", 26},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Skipping ends the whole test, not just this case.
    if (!c.taken.empty() && !std::ifstream(c.taken).good()) GTEST_SKIP() << "no " << c.taken;
    ImGuiIO& io = ImGui::GetIO();
    // Drops the previous case's font, so exactly one entry is expected after loading.
    io.Fonts->Clear();
    EXPECT_EQ(load_ui_font(c.scale, c.files), c.taken);
    ASSERT_EQ(io.Fonts->ConfigData.Size, 1);
    EXPECT_EQ(io.Fonts->ConfigData[0].SizePixels, c.pixels);
    EXPECT_EQ(io.FontGlobalScale, 1.0f / std::max(c.scale, 1.0f));
    if (!c.taken.empty()) {
      EXPECT_EQ(io.Fonts->ConfigData[0].OversampleH, 2);
    }
    // The en dash of the Wi-Fi labels is in the atlas.
    unsigned char* pixels = nullptr;
    int w = 0, h = 0;
    // Asking for the pixels builds the atlas, which must happen before glyphs can be looked up.
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    if (!c.taken.empty()) {
      // The lookup without fallback returns null for a missing glyph instead of a substitute.
      EXPECT_NE(io.Fonts->Fonts[0]->FindGlyphNoFallback(0x2013), nullptr);
    }
  }
}

}  // namespace
}  // namespace tovarin
