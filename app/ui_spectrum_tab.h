#pragma once
// The Spectrum tab's body: which marks the plot shows and which band it
// sweeps, and the list of recognised signals.

#include "app/app.h"

namespace tovarin {

void draw_spectrum_tab(App& app);

}  // namespace tovarin
