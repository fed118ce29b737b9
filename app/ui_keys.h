#pragma once
// The keyboard: channel stepping, scan, system, panel and full screen.

#include "app/app.h"

#include <functional>

namespace tovarin {

// The keys read, as GLFW key codes (the keypad is never read).
namespace key {
inline constexpr int kTab = 258;
inline constexpr int kEscape = 256;
inline constexpr int kRight = 262;
inline constexpr int kLeft = 263;
inline constexpr int kDown = 264;
inline constexpr int kUp = 265;
inline constexpr int k1 = '1';  // the top-row digits '1'..'8'
inline constexpr int kF = 'F';
inline constexpr int kH = 'H';
inline constexpr int kI = 'I';
inline constexpr int kM = 'M';
inline constexpr int kO = 'O';
inline constexpr int kS = 'S';
}  // namespace key

// Reads this frame's keys (GLFW key codes) and acts on them; nothing while a
// text field has the keyboard.
void handle_keys(App& app);

// Moves the saved channel by delta through the current channel list
// (wrapping at both ends; a channel not in the list gives the first), saves
// and watches it.
void step_channel(App& app, int delta);

// The window's full-screen switch, installed by the window's owner: F and
// (in full screen) Escape call it. Without one these keys do nothing.
void set_fullscreen_toggle(std::function<void(App&)> toggle);

}  // namespace tovarin
