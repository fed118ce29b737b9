/*
 * Draws the control panel for one frame, or a floating button that brings it back. The caller asks
 * panel_width first, gives the rest of the window to the big view and passes the same width to
 * draw_panel. The open tab lives in app.tab; other code changes it by also setting app.select_tab,
 * which draw_tabs turns into a selection request and then clears. Each tab's body is a plain
 * function from a table.
 */
#include "app/ui_panel.h"

#include "app/ui_channel_tab.h"
#include "app/ui_common.h"
#include "app/ui_picture_tab.h"
#include "app/ui_radio_tab.h"
#include "app/ui_spectrum_tab.h"
#include "app/ui_status.h"

#include <algorithm>

namespace tovarin {

// A viewport 800 wide gives 360; one 1280 wide would give 576 and is held at 420.
float panel_width(App const& app, float viewport_w) {
  return app.show_panel ? std::min(0.45f * viewport_w, 420.0f) : 0.0f;
}

namespace {

void draw_menu_button(App& app) {
  ImGuiViewport const* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(ImVec2(view->Pos.x + view->Size.x - 90, view->Pos.y + view->Size.y - 46));
  ImGui::SetNextWindowBgAlpha(0.0f);
  ImGui::Begin("menu", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                   ImGuiWindowFlags_AlwaysAutoResize);
  if (ImGui::Button("Menu")) app.show_panel = true;
  ImGui::End();
}

void draw_tabs(App& app) {
  struct Tab {
    char const* label;
    void (*body)(App&);
  };
  static constexpr Tab kTabs[] = {
      {"Channel", draw_channel_tab},
      {"Spectrum", draw_spectrum_tab},
      {"Picture", draw_picture_tab},
      {"Radio", draw_radio_tab},
  };
  if (!ImGui::BeginTabBar("tabs")) return;
  for (int i = 0; i < 4; ++i) {
    // select_tab is -1 while nobody asks for a tab, so no item gets the flag and the user's own
    // choice stands.
    const ImGuiTabItemFlags flags = app.select_tab == i ? ImGuiTabItemFlags_SetSelected : 0;
    if (!ImGui::BeginTabItem(kTabs[i].label, nullptr, flags)) continue;
    // The tab bar takes a requested selection one frame late; until then it
    // still reports the old tab, which must not overwrite the request.
    if (app.select_tab < 0 || app.select_tab == i) app.tab = i;
    ImGui::BeginChild("tabbody");
    kTabs[i].body(app);
    ImGui::EndChild();
    ImGui::EndTabItem();
  }
  ImGui::EndTabBar();
  // The request lasts for one pass. The early return above leaves it set, so it is tried again
  // when the tab bar is drawn.
  app.select_tab = -1;
}

}  // namespace

void tab_section(char const* title) {
  ImGui::Dummy(ImVec2(0, 4));
  ImGui::TextDisabled("%s", title);
  ImGui::Separator();
}

void draw_panel(App& app, float width) {
  if (!app.show_panel) {
    draw_menu_button(app);
    return;
  }
  ImGuiViewport const* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(ImVec2(width, view->Size.y));
  ImGui::Begin("panel", nullptr,
               ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoBringToFrontOnFocus);

  // Taken before any item is placed, while it is still the full content width.
  const float line_width = ImGui::GetContentRegionAvail().x;
  ImGui::TextColored(kAccent, "Tovarin");
  ImGui::SameLine(line_width - 70);
  // The rest of the panel is still drawn this frame, so Begin and End stay paired; the button
  // appears on the next one.
  if (ImGui::SmallButton("Hide (Tab)")) app.show_panel = false;

  const StatusLine line = status_line(app.state.load(), app.said(), app.status, app.settings.band);
  ImGui::PushStyleColor(ImGuiCol_Text, line.colour);
  ImGui::PushTextWrapPos(0.0f);
  // Unformatted, so a percent sign in the status text is printed as it is.
  ImGui::TextUnformatted(line.text.c_str());
  ImGui::PopTextWrapPos();
  ImGui::PopStyleColor();

  ImGui::Dummy(ImVec2(0, 2));
  draw_tabs(app);
  ImGui::End();
}

}  // namespace tovarin
