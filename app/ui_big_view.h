#pragma once
// The big view right of the panel: the swept spectrum while the Spectrum tab
// is shown, the picture with its status pill otherwise.

#include "app/app.h"
#include "app/ui_common.h"

namespace tovarin {

// The spectrum plot while the Spectrum tab is shown with the panel; the
// picture otherwise (hiding the panel on that tab shows the picture, while
// the sweep goes on).
bool big_view_shows_spectrum(App const& app);

// Draws the big view over the window right of panel_w; now is the loop
// pass's steady-clock time in seconds.
void draw_big_view(App& app, float panel_w, PictureTexture const& texture, double now);

}  // namespace tovarin
