#pragma once
// A toolkit context without a renderer for drawing tests: a built font
// atlas, a display size, frames driven by hand, mouse and keys set by the
// test (keys indexed by GLFW key codes, as the program reads them).

#include <imgui.h>
#include <imgui_internal.h>

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace tovarin::test {

class UiHarness {
 public:
  explicit UiHarness(float width = 1280, float height = 800) {
    context_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60.0f;
    unsigned char* pixels = nullptr;
    int w = 0;
    int h = 0;
    io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
  }
  ~UiHarness() { ImGui::DestroyContext(context_); }
  UiHarness(UiHarness const&) = delete;
  UiHarness& operator=(UiHarness const&) = delete;

  // One whole frame around draw.
  void frame(std::function<void()> const& draw) {
    ImGui::NewFrame();
    if (draw) draw();
    ImGui::Render();
  }
  void mouse(float x, float y, bool down = false) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
  }
  // A click at (x, y): a frame with the button down, then one with it up
  // (buttons report on release). draw runs in both frames.
  void click(float x, float y, std::function<void()> const& draw) {
    mouse(x, y, false);
    frame(draw);
    mouse(x, y, true);
    frame(draw);
    mouse(x, y, false);
    frame(draw);
  }
  void key(int glfw_code, bool down) { ImGui::GetIO().KeysDown[glfw_code] = down; }
  // A key pressed for one frame, then released for one.
  void press(int glfw_code, std::function<void()> const& draw) {
    key(glfw_code, true);
    frame(draw);
    key(glfw_code, false);
    frame(draw);
  }
  ImDrawData* draw_data() { return ImGui::GetDrawData(); }

  // The window drawn in the last frame whose name begins with prefix (a
  // child window is named "<parent>/<child>_<hex id>"), or null.
  static ImGuiWindow* drawn_window(char const* prefix) {
    for (ImGuiWindow* w : GImGui->Windows) {
      if (w->Active && std::strncmp(w->Name, prefix, std::strlen(prefix)) == 0) return w;
    }
    return nullptr;
  }
  // An item's identity inside a window: each step is a text or number that
  // the drawing code pushed on the identity stack, the last one the item's
  // label.
  using IdStep = std::variant<char const*, int>;
  static ImGuiID item_id(ImGuiWindow const* window, std::vector<IdStep> const& path) {
    ImGuiID id = window->ID;
    for (IdStep const& step : path) {
      if (auto const* text = std::get_if<char const*>(&step)) {
        id = ImHashStr(*text, 0, id);
      } else {
        const int n = std::get<int>(step);
        id = ImHashData(&n, sizeof n, id);
      }
    }
    return id;
  }
  // Where the item is under the mouse: moves the mouse over the window's
  // visible rectangle in steps, one frame each, until the item is hovered.
  std::optional<ImVec2> find(char const* window_prefix, std::vector<IdStep> const& path,
                             std::function<void()> const& draw, ImVec2 step = ImVec2(10, 4)) {
    frame(draw);
    ImGuiWindow const* window = drawn_window(window_prefix);
    if (window == nullptr) return std::nullopt;
    const ImGuiID id = item_id(window, path);
    const ImRect area = window->InnerRect;
    for (float y = area.Min.y + 1; y < area.Max.y; y += step.y) {
      for (float x = area.Min.x + 1; x < area.Max.x; x += step.x) {
        mouse(x, y);
        frame(draw);
        if (GImGui->HoveredId == id) return ImVec2(x, y);
      }
    }
    return std::nullopt;
  }
  // Every item hovered while the mouse moves over the window's visible
  // rectangle in steps, with the first point where each was seen.
  std::map<ImGuiID, ImVec2> hover_map(char const* window_prefix, std::function<void()> const& draw,
                                      ImVec2 step = ImVec2(10, 4)) {
    std::map<ImGuiID, ImVec2> seen;
    frame(draw);
    ImGuiWindow const* window = drawn_window(window_prefix);
    if (window == nullptr) return seen;
    const ImRect area = window->InnerRect;
    for (float y = area.Min.y + 1; y < area.Max.y; y += step.y) {
      for (float x = area.Min.x + 1; x < area.Max.x; x += step.x) {
        mouse(x, y);
        frame(draw);
        if (GImGui->HoveredId != 0) seen.emplace(GImGui->HoveredId, ImVec2(x, y));
      }
    }
    return seen;
  }

 private:
  ImGuiContext* context_ = nullptr;
};

}  // namespace tovarin::test
