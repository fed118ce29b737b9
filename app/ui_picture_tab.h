#pragma once
// The Picture tab's body: shape, scaling and size of the picture in the big
// view, the analog decoder's switches, the HDZero OSD and the status pill.

#include "app/app.h"

namespace tovarin {

void draw_picture_tab(App& app);

}  // namespace tovarin
