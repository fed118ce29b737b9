#pragma once
// A toolkit context without a renderer for drawing tests: a built font
// atlas, a display size, frames driven by hand, mouse and keys set by the
// test (keys indexed by GLFW key codes, as the program reads them).

#include <imgui.h>

#include <functional>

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

 private:
  ImGuiContext* context_ = nullptr;
};

}  // namespace tovarin::test
