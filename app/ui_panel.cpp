#include "app/ui_panel.h"

namespace tovarin {

float panel_width(App const&, float) { return 0; }

void draw_panel(App&, float) {}

}  // namespace tovarin
