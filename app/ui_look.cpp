/*
 * Writes the program's theme and font into the current ImGui context, which must exist before
 * either function is called. apply_look sets fixed values, so calling it again gives the same
 * look. load_ui_font walks the candidate paths until one loads and otherwise adds the built-in
 * font, so the atlas gets one font per call.
 */
#include "app/ui_look.h"

#include "app/ui_common.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <fstream>

namespace tovarin {

void apply_look() {
  // Fills the whole colour table, so it must come before the single entries set below or it would
  // overwrite them.
  ImGui::StyleColorsDark();
  ImGuiStyle& st = ImGui::GetStyle();
  st.WindowPadding = ImVec2(16, 14);
  st.WindowRounding = 0;
  st.WindowBorderSize = 0;
  st.FramePadding = ImVec2(10, 6);
  st.FrameRounding = 6;
  st.ItemSpacing = ImVec2(10, 8);
  st.GrabRounding = 6;
  ImVec4* c = st.Colors;
  c[ImGuiCol_WindowBg] = ImVec4(0.08f, 0.085f, 0.10f, 0.97f);
  c[ImGuiCol_FrameBg] = ImVec4(0.16f, 0.17f, 0.21f, 1.0f);
  c[ImGuiCol_FrameBgHovered] = ImVec4(0.22f, 0.23f, 0.28f, 1.0f);
  c[ImGuiCol_CheckMark] = kAccent;
  c[ImGuiCol_SliderGrab] = kAccent;
  c[ImGuiCol_SliderGrabActive] = kAccent;
  c[ImGuiCol_Button] = ImVec4(0.18f, 0.19f, 0.23f, 1.0f);
  c[ImGuiCol_ButtonHovered] = ImVec4(0.26f, 0.27f, 0.32f, 1.0f);
  c[ImGuiCol_ButtonActive] = ImVec4(0.96f, 0.45f, 0.10f, 1.0f);
  c[ImGuiCol_Header] = ImVec4(0.96f, 0.45f, 0.10f, 0.35f);
  c[ImGuiCol_HeaderHovered] = ImVec4(0.96f, 0.45f, 0.10f, 0.5f);
  c[ImGuiCol_Separator] = ImVec4(1, 1, 1, 0.08f);
  c[ImGuiCol_TabHovered] = ImVec4(0.30f, 0.20f, 0.12f, 1.0f);
  c[ImGuiCol_Tab] = ImVec4(0.14f, 0.15f, 0.18f, 1.0f);
  c[ImGuiCol_TabActive] = kAccent;
  // The look must not change with window focus.
  c[ImGuiCol_TabUnfocused] = c[ImGuiCol_Tab];
  // These are copies, so Tab and TabActive must already have their final colours.
  c[ImGuiCol_TabUnfocusedActive] = c[ImGuiCol_TabActive];
  c[ImGuiCol_TableRowBgAlt] = ImVec4(1, 1, 1, 0.03f);
}

std::vector<std::string> const& ui_font_candidates() {
  static const std::vector<std::string> files = {
      "/System/Library/Fonts/Supplemental/Arial.ttf",
      "/Library/Fonts/Arial.ttf",
      "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
  };
  return files;
}

std::string load_ui_font(float content_scale, std::vector<std::string> const& candidates) {
  // NaN and infinity count as 1, and a scale below 1 is raised to 1, so the division below is
  // never by zero.
  const float s = std::isfinite(content_scale) ? std::max(content_scale, 1.0f) : 1.0f;
  ImGuiIO& io = ImGui::GetIO();
  // At scale 2 the glyphs are rasterised at 30 pixels and drawn at half size, which is 15 units
  // with sharp edges.
  io.FontGlobalScale = 1.0f / s;
  // Latin-1, and the dashes, quotes, bullets and ellipsis of the labels.
  static const ImWchar kRanges[] = {0x0020, 0x00FF, 0x2010, 0x2027, 0};
  for (std::string const& path : candidates) {
    // The toolkit treats a file it cannot read as a programming error, so
    // only files that open are handed to it.
    if (!std::ifstream(path, std::ios::binary).good()) continue;
    ImFontConfig config;
    config.OversampleH = 2;
    // The atlas keeps the pointer to the ranges until it is built, which is why the array is
    // static.
    if (io.Fonts->AddFontFromFileTTF(path.c_str(), 15.0f * s, &config, kRanges) != nullptr) return path;
  }
  ImFontConfig config;
  config.SizePixels = 13.0f * s;
  io.Fonts->AddFontDefault(&config);
  return {};
}

}  // namespace tovarin
