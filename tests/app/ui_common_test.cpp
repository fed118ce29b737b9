// The JSON readers never throw and fall back on a wrong type; the segmented
// control shares the line among its buttons.

#include "app/ui_common.h"
#include "tests/app/ui_harness.h"

#include <gtest/gtest.h>

namespace tovarin::test {
namespace {

TEST(JsonRead, WrongTypesAndNonObjectsGiveTheDefault) {
  const nlohmann::json v = nlohmann::json::parse(
      R"({"n":2.5,"i":7,"big":1e300,"neg":-1e300,"s":"x","b":true,"a":[1],"o":{"k":1},"nul":null})");
  EXPECT_EQ(jnum(v, "n"), 2.5);
  EXPECT_EQ(jnum(v, "s", -1), -1);
  EXPECT_EQ(jnum(v, "missing", 3), 3);
  EXPECT_EQ(jint(v, "i"), 7);
  EXPECT_EQ(jint(v, "n"), 2);
  EXPECT_EQ(jint(v, "big"), std::numeric_limits<int>::max());
  EXPECT_EQ(jint(v, "neg"), std::numeric_limits<int>::min());
  EXPECT_EQ(jstr(v, "s"), "x");
  EXPECT_EQ(jstr(v, "n", "d"), "d");
  EXPECT_TRUE(jbool(v, "b"));
  EXPECT_TRUE(jbool(v, "i", true));
  EXPECT_EQ(jarr(v, "a").size(), 1u);
  EXPECT_TRUE(jarr(v, "o").is_array());
  EXPECT_TRUE(jarr(v, "o").empty());
  EXPECT_EQ(jobj(v, "o").size(), 1u);
  EXPECT_TRUE(jobj(v, "a").is_object());
  EXPECT_TRUE(jhas(v, "nul"));
  for (nlohmann::json const& odd : {nlohmann::json(), nlohmann::json::array({1, 2}), nlohmann::json("text")}) {
    EXPECT_EQ(jnum(odd, "n", 4), 4);
    EXPECT_FALSE(jhas(odd, "n"));
    EXPECT_TRUE(jobj(odd, "o").empty());
  }
}

// Records the buttons a frame drew (the toolkit's last item after each).
struct Row {
  float width = 300;
  int selected = -1;
  int clicked = -2;
  std::vector<char const*> labels{"A", "B", "C"};
  void draw() {
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width + 16, 200));
    ImGui::Begin("w", nullptr, ImGuiWindowFlags_NoDecoration);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
    ImGui::SetCursorPos(ImVec2(8, 8));
    ImGui::PushItemWidth(width);
    // A child of exactly the wanted width keeps the line's room exact.
    ImGui::BeginChild("line", ImVec2(width, 100));
    start = ImGui::GetCursorScreenPos();
    clicked = segmented("row", labels, selected);
    ImGui::EndChild();
    ImGui::PopItemWidth();
    ImGui::PopStyleVar();
    ImGui::End();
  }
  ImVec2 start;
};

TEST(Segmented, ThreeButtonsShareTheLineWithHalfGaps) {
  UiHarness ui;
  Row row;
  ui.frame([&] { row.draw(); });
  // (300 - 2 x 4) / 3 = 97.33 px each, gaps of 4: the second starts at
  // 101.33, the third at 202.67.
  const float w = (300.0f - 8.0f) / 3.0f;
  const float x0 = row.start.x;
  for (int i = 0; i < 3; ++i) {
    const float left = x0 + static_cast<float>(i) * (w + 4);
    int seen = -1;
    auto draw = [&] {
      row.draw();
      if (row.clicked >= 0) seen = row.clicked;
    };
    ui.click(left + 1, row.start.y + 5, draw);
    EXPECT_EQ(seen, i) << "left edge of button " << i;
    seen = -1;
    ui.click(left + w - 1, row.start.y + 5, draw);
    EXPECT_EQ(seen, i) << "right edge of button " << i;
    if (i < 2) {
      seen = -1;
      ui.click(left + w + 2, row.start.y + 5, draw);  // inside the gap
      EXPECT_EQ(seen, -1) << "gap after button " << i;
    }
  }
}

TEST(Segmented, NothingChosenStillReportsClicksAndAnEmptyListDrawsNothing) {
  UiHarness ui;
  Row row;
  row.selected = -1;
  int seen = -1;
  auto draw = [&] {
    row.draw();
    if (row.clicked >= 0) seen = row.clicked;
  };
  ui.frame(draw);
  ui.click(row.start.x + 10, row.start.y + 5, draw);
  EXPECT_EQ(seen, 0);

  row.labels.clear();
  ui.frame([&] { row.draw(); });
  EXPECT_EQ(row.clicked, -1);
}

}  // namespace
}  // namespace tovarin::test
