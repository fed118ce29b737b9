#pragma once
// The Radio tab's body: gain, antennas, off-centre tuning, blind-spot
// repair and the analog watch rate; what the adapter is and how the receiver
// copes; a button that opens the log folder.

#include "app/app.h"

#include <nlohmann/json.hpp>

#include <string>

namespace tovarin {

void draw_radio_tab(App& app);

// The adapter's name, or "None" before any adapter was found.
std::string adapter_line(std::string const& name);
// The lines shown from the status JSON while the adapter runs.
std::string chip_line(nlohmann::json const& status);
std::string load_line(nlohmann::json const& status);
std::string dropped_line(nlohmann::json const& status);

// Saves the options and, while the adapter runs, hands them to the
// controller; asks for the running watch again (keeping the picture) when
// the gain, the watch rate or off-centre tuning changed.
void radio_options_changed(App& app);

// Shows the application folder with the desktop's opener; logs a warning
// when that fails.
void open_log_folder();

}  // namespace tovarin
