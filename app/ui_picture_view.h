#pragma once
// The big view in picture mode: the decoded picture scaled by the user's
// aspect, fit and size, a centred message while no fresh picture is there,
// and the status pill that tells what is being watched.
//
// The sizes and texts are plain functions; draw_picture_view puts them
// together once per frame into the background draw list.

#include "app/app.h"
#include "app/ui_common.h"

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tovarin {

// The picture's aspect ratio: 16/9 with the "wide" setting, else 4/3; an
// HDZero watch whose status carries "video" takes the transmitter's aspect
// instead.
double picture_aspect(nlohmann::json const& status, bool wide);

// The picture's size in a view of the given size: fit 0 shows it whole, 1
// stretches it over the view, 2 (and any other value) covers the view;
// then scaled by scale.
ImVec2 picture_size(ImVec2 view, double aspect, int fit, float scale);

// The message while no fresh picture is shown.
char const* big_view_message(int adapter_state, nlohmann::json const& status);

// The status pill: shown only with the "stats" setting on, the adapter
// running and a watch in the status.
struct Pill {
  bool shown = false;
  bool locked = false;
  std::string text;
};
Pill status_pill(nlohmann::json const& status, int adapter_state, bool stats, char band);

// Draws the picture (or the message) and the pill over the view rectangle.
// The picture counts as fresh while now - Picture::time is under 1 s.
void draw_picture_view(App& app, ImVec2 view_min, ImVec2 view_max, PictureTexture const& texture, double now);

}  // namespace tovarin
