#pragma once
// The toolkit's look: the dark theme with the program's own spacing and
// colours, and the UI font at the display's content scale.

#include <string>
#include <vector>

namespace tovarin {

// Applies the theme to the current toolkit context.
void apply_look();

// The UI font files tried in order.
std::vector<std::string> const& ui_font_candidates();

// Loads the first candidate that can be read at 15 x scale pixels (scale:
// the display's horizontal content scale, at least 1), else the built-in
// font at 13 x scale; text is drawn at 1 / scale, so it has the same size on
// every display. Returns the file taken, or "" for the built-in font.
std::string load_ui_font(float content_scale, std::vector<std::string> const& candidates = ui_font_candidates());

}  // namespace tovarin
