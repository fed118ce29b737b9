/*
 * Computes the screen corners of the main viewport's area right of the panel and hands them to one
 * of two drawers, chosen afresh on each call; the texture and the time serve only the picture.
 */
#include "app/ui_big_view.h"

#include "app/ui_picture_view.h"
#include "app/ui_plot.h"

namespace tovarin {

bool big_view_shows_spectrum(App const& app) { return app.tab == 1 && app.show_panel; }

void draw_big_view(App& app, float panel_w, PictureTexture const& texture, double now) {
  ImGuiViewport const* viewport = ImGui::GetMainViewport();
  const ImVec2 view_min(viewport->Pos.x + panel_w, viewport->Pos.y);
  const ImVec2 view_max(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y);
  if (big_view_shows_spectrum(app)) {
    draw_spectrum_plot(app, view_min, view_max);
  } else {
    draw_picture_view(app, view_min, view_max, texture, now);
  }
}

}  // namespace tovarin
