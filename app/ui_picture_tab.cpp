#include "app/ui_picture_tab.h"

#include "app/ui_common.h"
#include "app/ui_panel.h"

#include <cfloat>

namespace tovarin {
namespace {

// The decoder reads its switches once per line and the HDZero watch reads
// its flags while it runs, so a store shows at once without a new watch; it
// is made with or without an adapter, so the next watch starts with it.
void store_picture_switches(App& app) {
  if (!app.radio) return;
  Settings const& s = app.settings;
  app.radio->picture.store(zk::PictureOpts((s.comb ? zk::kPictureComb : 0) | (s.smooth_lines ? zk::kPictureSmooth : 0) |
                                           (s.low_latency ? zk::kPictureLowLatency : 0)));
  app.radio->hdz_settings.low_latency.store(s.low_latency);
  app.radio->hdz_settings.show_osd.store(s.osd);
}

}  // namespace

void draw_picture_tab(App& app) {
  Settings& s = app.settings;
  bool layout = false;

  tab_section("Shape");
  if (const int clicked = segmented("aspect", {"4:3", "16:9"}, s.wide ? 1 : 0); clicked >= 0) {
    s.wide = clicked == 1;
    layout = true;
  }
  ImGui::TextDisabled("An analog camera's shape. HDZero's comes from its VTX.");

  tab_section("Scaling");
  if (const int clicked = segmented("fit", {"Fit", "Stretch", "Crop"}, s.fit); clicked >= 0) {
    s.fit = clicked;
    layout = true;
  }
  float percent = s.scale * 100.0f;
  ImGui::SetNextItemWidth(-FLT_MIN);
  if (ImGui::SliderFloat("##size", &percent, 50.0f, 150.0f, "Size %.0f %%")) {
    s.scale = percent / 100.0f;
    layout = true;
  }

  bool switches = false;
  tab_section("Analog picture");
  switches |= ImGui::Checkbox("Comb filter (sharper, no colour fringes)", &s.comb);
  switches |= ImGui::Checkbox("Smooth lines (no stair-steps or shimmer)", &s.smooth_lines);
  switches |= ImGui::Checkbox("Low latency (draw each field as it decodes)", &s.low_latency);

  tab_section("HDZero");
  switches |= ImGui::Checkbox("Show the flight controller's OSD", &s.osd);

  tab_section("Overlay");
  const bool pill = ImGui::Checkbox("Status pill over the picture  (I)", &s.stats);

  if (switches) {
    store_picture_switches(app);
    s.save();
  } else if (layout || pill) {
    s.save();
  }
}

}  // namespace tovarin
