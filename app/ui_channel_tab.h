#pragma once
// The Channel tab's body: the system, the band, a grid of the band's
// channels, the scan button and what the last scan found.

#include "app/app.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tovarin {

void draw_channel_tab(App& app);

// The name shown under the analog band row: "Raceband", "Fatshark",
// "Boscam A", "Boscam B", "Boscam E", and "Lowband" for any other letter.
char const* band_name(char band);

// Whether a pilot of the status JSON's "pilots" of the same system lies
// closer than 4 MHz to mhz (HDZero pilots for HDZero, every other kind for
// analog).
bool pilot_near(nlohmann::json const& status, double mhz, bool hdzero);

// A pilot's channel text: its own "name" when not empty, else the channel
// text of its MHz in the band.
std::string pilot_channel_text(nlohmann::json const& pilot, char band);

}  // namespace tovarin
