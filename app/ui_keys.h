#pragma once
// The keyboard: channel stepping, scan, system, panel and full screen.

#include "app/app.h"

namespace tovarin {

// Reads this frame's keys (GLFW key codes) and acts on them; nothing while a
// text field has the keyboard.
void handle_keys(App& app);

}  // namespace tovarin
