/*
 * Chooses the one line of text and the colour that sum up what the receiver is doing. status_line
 * decides by the adapter state first and reads the status JSON only while the adapter runs; there
 * a USB 2 connection outranks the mode. For a watch it goes on to watch_line, which names the
 * channel through channel_label.
 */
#include "app/ui_status.h"

#include "app/app.h"
#include "app/channels.h"
#include "app/ui_common.h"

#include <cmath>
#include <cstdio>

namespace tovarin {

std::string channel_label(double mhz, char band) {
  if (const auto c = channel_at(mhz, band)) return c->name();
  // "%.0f" takes any finite value without the overflow of an integer
  // conversion; + 0.0 turns a rounded -0 into 0.
  char text[64];
  if (!std::isfinite(mhz)) mhz = 0;
  // std::round takes halves away from zero, so 5732.5 becomes 5733, where "%.0f" alone would
  // usually pick the even 5732.
  std::snprintf(text, sizeof text, "%.0f", std::round(mhz) + 0.0);
  return text;
}

namespace {

StatusLine watch_line(nlohmann::json const& status, char band) {
  // The status gives Hz while channels are looked up in MHz: 5800000000 becomes 5800.
  const double mhz = jnum(status, "watch_hz") / 1e6;
  std::string channel = channel_label(mhz, band);
  if (jstr(status, "kind") == "hdzero") channel = "HDZero " + channel;
  const bool locked = jbool(jobj(status, "video"), "locked");
  char text[200];
  std::snprintf(text, sizeof text, "%s %s (%.0f MHz)", locked ? "Watching" : "No picture on", channel.c_str(),
                std::isfinite(mhz) ? mhz : 0.0);
  return {text, locked ? kLive : kWarn};
}

}  // namespace

StatusLine status_line(int state, std::string const& message, nlohmann::json const& status, char band) {
  switch (state) {
    case kAdapterSwitching:
    case kAdapterStarting:
      return {message, kAmber};
    case kAdapterFailed:
      return {message, kRed};
    case kAdapterRunning:
      break;
    default:
      // In the remaining states a message, if there is one, takes the place of the hint to plug in
      // the adapter.
      if (!message.empty()) return {message, kGrey};
      return {"Plug in the Wi-Fi adapter (RTL8812BU) - a USB 3 port", kGrey};
  }
  // A status without "usb3" counts as USB 3, so the warning waits until the status really says
  // false.
  if (!jbool(status, "usb3", true)) {
    return {"The adapter is on USB 2: video needs USB 3 (try another port, cable or hub)", kWarn};
  }
  const std::string mode = jstr(status, "mode");
  char text[200];
  if (mode == "sweep") {
    // The range the main loop asked for, by the band the user chose.
    const bool low = band == 'L';
    std::snprintf(text, sizeof text, "Spectrum: sweeping %.0f-%.0f MHz", low ? 5340.0 : 5635.0,
                  low ? 5640.0 : 5955.0);
    return {text, kAmber};
  }
  if (mode == "watch") return watch_line(status, band);
  if (mode == "scan") {
    std::snprintf(text, sizeof text, "Scanning... step %d of %d", jint(status, "scan_step"),
                  jint(status, "scan_steps"));
    return {text, kAmber};
  }
  // Reached for an empty or unknown mode as well, so a running adapter gets a line in any case.
  return {"Ready: pick a channel or press Scan", kGrey};
}

}  // namespace tovarin
