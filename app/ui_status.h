#pragma once
// The texts the panel shows about the adapter and the receiver, chosen
// without drawing anything so that every case can be checked headless.

#include <imgui.h>
#include <nlohmann/json.hpp>

#include <string>

namespace tovarin {

// A frequency as the user knows it: the name of the analog channel within
// 4 MHz (the band given is preferred on a tie), otherwise the MHz rounded to
// a whole number.
std::string channel_label(double mhz, char band);

struct StatusLine {
  std::string text;
  ImU32 colour = 0;
};

// The panel's status line for an adapter state, the adapter-watch thread's
// message, the last status JSON and the settings band.
StatusLine status_line(int state, std::string const& message, nlohmann::json const& status, char band);

}  // namespace tovarin
