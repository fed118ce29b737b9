#pragma once
// The Spectrum tab's body: which marks the plot shows and which band it
// sweeps, and the list of recognised signals.

#include "app/app.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tovarin {

void draw_spectrum_tab(App& app);

// A band row's click: sets the band, sweeps the new range when the band
// moved between the low band and the rest while the adapter runs, and saves
// when the letter changed.
void spectrum_band_chosen(App& app, char band);

// One line of the list of recognised signals: label, range in whole MHz,
// and "  (idle)" for an inactive one.
std::string spectrum_signal_line(nlohmann::json const& signal);

}  // namespace tovarin
