/*
 * Formats the adapter's status lines, draws the receiver options as ImGui widgets and carries
 * changes over to the radio. Each frame draw_radio_tab lets the widgets write straight into
 * app.settings and gathers their results in one flag, so radio_options_changed runs at most once a
 * frame, after the last option. That function saves, updates the radio and asks for a running
 * watch again only where a change calls for it.
 */
#include "app/ui_radio_tab.h"

#include "app/platform.h"
#include "app/ui_common.h"
#include "app/ui_panel.h"
#include "receiver/log.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>

namespace tovarin {
namespace {

// Counters are unsigned 64-bit in the status text; anything odd reads 0 and
// anything too large stops at the top of long long.
long long counter(nlohmann::json const& status, char const* key) {
  const double v = jnum(status, key);
  // Written as !(v > 0) so that NaN ends here too, along with zero and negatives.
  if (!(v > 0)) return 0;
  // 2^63 is one past the largest long long, and casting a double that large is undefined, so the
  // bound is tested before the cast: 1e19 gives 9223372036854775807.
  if (v >= 0x1p63) return std::numeric_limits<long long>::max();
  return static_cast<long long>(v);
}

// Segment order of the antennas row against the stored diversity value:
// one antenna, the better of two (2), combined (1).
int diversity_segment(int diversity) { return diversity == 0 ? 0 : diversity == 2 ? 1 : 2; }
// Has to stay the inverse of diversity_segment, or a click would light another segment than the
// one pressed: segment 1 stores 2, which maps back to segment 1.
int diversity_of_segment(int segment) { return segment == 0 ? 0 : segment == 1 ? 2 : 1; }

}  // namespace

std::string adapter_line(std::string const& name) { return name.empty() ? "None" : name; }

std::string chip_line(nlohmann::json const& status) {
  char text[200];
  std::snprintf(text, sizeof text, "Chip: %s   USB %s", jstr(status, "chip", "?").c_str(),
                jbool(status, "usb3") ? "3" : "2 (too slow)");
  return text;
}

std::string load_line(nlohmann::json const& status) {
  char text[200];
  // The loads are scaled by 100 for display, so 0.42 reads as 42 %.
  std::snprintf(text, sizeof text, "Load: radio %.0f %%  decoder %.0f %%", jnum(status, "dsp_load") * 100,
                jnum(status, "decode_load") * 100);
  return text;
}

std::string dropped_line(nlohmann::json const& status) {
  char text[200];
  std::snprintf(text, sizeof text, "Dropped: %lld   restarts: %lld", counter(status, "dropped"),
                counter(status, "restarts"));
  return text;
}

void radio_options_changed(App& app) {
  Settings const& s = app.settings;
  // Saving comes before the adapter check, so options changed without a running adapter are kept
  // as well.
  s.save();
  if (app.state.load() != kAdapterRunning || !app.radio) return;
  zk::Radio& radio = *app.radio;
  // The rate and tuning setters answer whether anything changed; asked here
  // first, their second call inside apply_settings changes nothing.
  const bool rate_changed = radio.set_watch_rate(s.rate40 ? 1 : 2);
  const bool offset_changed = radio.set_offset_tuning(s.offset_tune);
  const double gain_before = radio.gain.setting_db.load();
  apply_settings(app);
  const double gain_after = radio.gain.setting_db.load();
  // A NaN on either side counts as a change.
  const bool gain_changed = !(gain_before == gain_after);
  // The state is loaded a second time because it can change while the setters run. Only the watch
  // mode is asked for again, and a change of just the antennas or blind spot repair does not lead
  // here.
  if ((gain_changed || rate_changed || offset_changed) && app.state.load() == kAdapterRunning &&
      jstr(app.status, "mode") == "watch") {
    watch_current(app, false);
  }
}

void open_log_folder() {
  if (!platform::open_folder(Settings::dir())) zk::logf(zk::kWarning, "could not open the log folder");
}

void draw_radio_tab(App& app) {
  Settings& s = app.settings;
  bool changed = false;

  tab_section("Gain");
  // The |= evaluates its right side even when changed is already true, so each widget is still
  // drawn; a short-circuiting || would skip it.
  changed |= ImGui::Checkbox("Automatic", &s.gain_auto);
  ImGui::BeginDisabled(s.gain_auto);
  ImGui::SetNextItemWidth(-FLT_MIN);
  changed |= ImGui::SliderFloat("##gain", &s.gain_db, 0.0f, 45.0f, "%.0f dB");
  ImGui::EndDisabled();
  if (jhas(app.status, "gain_db")) ImGui::TextDisabled("Now: %.0f dB", jnum(app.status, "gain_db"));

  tab_section("Antennas (both of the adapter's)");
  if (const int clicked = segmented("div", {"One (A)", "Best of two", "Combine"}, diversity_segment(s.diversity));
      clicked >= 0) {
    s.diversity = diversity_of_segment(clicked);
    changed = true;
  }

  tab_section("Analog tuning");
  changed |= ImGui::Checkbox("Off-centre tuning (no stripes from the chip's DC point)", &s.offset_tune);
  changed |= ImGui::Checkbox("Blind spot repair", &s.blind_spot_repair);
  if (const int clicked = segmented("rate", {"40 MS/s", "20 MS/s"}, s.rate40 ? 0 : 1); clicked >= 0) {
    s.rate40 = clicked == 0;
    changed = true;
  }

  if (changed) radio_options_changed(app);

  tab_section("Adapter");
  std::string name;
  {
    // The name is copied out so that the mutex is not held while drawing.
    std::lock_guard lock(app.message_mutex);
    name = app.adapter_name;
  }
  ImGui::TextUnformatted(adapter_line(name).c_str());
  if (app.state.load() == kAdapterRunning) {
    ImGui::TextUnformatted(chip_line(app.status).c_str());
    ImGui::TextUnformatted(load_line(app.status).c_str());
    ImGui::TextUnformatted(dropped_line(app.status).c_str());
    if (jbool(app.status, "fallback")) ImGui::TextColored(ImVec4(1.0f, 0.6f, 0.2f, 1.0f), "Fell back to 20 MS/s");
  }

  ImGui::Dummy(ImVec2(0, 4));
  if (ImGui::Button("Open the log folder")) open_log_folder();
}

}  // namespace tovarin
