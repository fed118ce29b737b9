#pragma once
// The control panel: product name, status line, the four tabs; the "Menu"
// button while it is hidden.

#include "app/app.h"

namespace tovarin {

// The panel's width for a viewport width: min(0.45 x viewport, 420) while
// shown, 0 while hidden.
float panel_width(App const& app, float viewport_w);

// Draws the panel (or the "Menu" button) for this frame.
void draw_panel(App& app, float width);

// The head of a section in a tab's body: a spacer 4 pixels high, the title
// as dimmed text and a separator line.
void tab_section(char const* title);

}  // namespace tovarin
