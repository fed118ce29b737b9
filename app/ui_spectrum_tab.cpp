#include "app/ui_spectrum_tab.h"

namespace tovarin {

void draw_spectrum_tab(App&) {}

}  // namespace tovarin
