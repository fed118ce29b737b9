/*
 * Turns the key presses of one toolkit frame into changes of the settings, the panel flag and the
 * radio's job. handle_keys calls small helpers that work on the shared App. A channel step or a
 * digit writes channel_mhz, saves, then calls watch_current, which reads the new value; a band
 * step only saves the new letter. The full-screen switch is a callback set from outside and
 * skipped while empty.
 */
#include "app/ui_keys.h"

#include "app/channels.h"
#include "app/ui_common.h"

#include <imgui.h>

#include <cstring>
#include <utility>
#include <vector>

namespace tovarin {
namespace {

constexpr int kSpectrumTab = 1;

std::function<void(App&)>& fullscreen_toggle() {
  static std::function<void(App&)> toggle;
  return toggle;
}

void switch_fullscreen(App& app) {
  if (fullscreen_toggle()) fullscreen_toggle()(app);
}

std::vector<Channel> current_list(tovarin::Settings const& s) {
  return s.hdzero ? hdz_channels(s.band) : analog_channels(s.band);
}

// An unknown letter counts as Raceband, the first.
int band_position(char band) {
  // strchr also finds the terminating zero, so without the test for '\0' that letter would give
  // the position one past the last band.
  char const* at = std::strchr(kBands, band);
  return band != '\0' && at != nullptr ? static_cast<int>(at - kBands) : 0;
}

char step_band(tovarin::Settings const& s, int delta) {
  // HDZero has two lists, so both directions swap them and delta plays no part.
  if (s.hdzero) return s.band == 'L' ? 'R' : 'L';
  const int n = static_cast<int>(std::strlen(kBands));
  // Adding n keeps the dividend from going negative: at position 0 with delta -1 the result is n -
  // 1, the last letter.
  return kBands[(band_position(s.band) + delta + n) % n];
}

void pick_channel(App& app, int k) {
  const std::vector<Channel> list = current_list(app.settings);
  if (k < 1 || k > static_cast<int>(list.size())) return;
  app.settings.channel_mhz = list[static_cast<size_t>(k - 1)].mhz;
  app.settings.save();
  watch_current(app, true);
}

void start_scan(App& app) {
  tovarin::Settings const& s = app.settings;
  app.tab = 0;
  app.select_tab = 0;
  // The tab rule must not read this as leaving the Spectrum tab, which
  // would replace the scan with a watch.
  app.last_tab = 0;
  const double hz = s.channel_mhz > 0 ? double(s.channel_mhz) * 1'000'000.0 : 0.0;
  if (app.radio) app.radio->scan(hz, s.hdzero ? zk::Kind::hdzero : zk::Kind::analog);
  // Lets poll_status hand the scan's outcome to adopt_scan_result, which saves the channel once
  // the mode is no longer "scan".
  app.adopt_scan = true;
  clear_picture();
}

void store_picture_switches(App& app) {
  if (!app.radio) return;
  tovarin::Settings const& s = app.settings;
  // One bit per switch: comb and low latency without smooth lines give 1 + 0 + 4 = 5.
  app.radio->picture.store(zk::PictureOpts((s.comb ? 1 : 0) + 2 * (s.smooth_lines ? 1 : 0) + 4 * (s.low_latency ? 1 : 0)));
  app.radio->hdz_settings.low_latency.store(s.low_latency);
  app.radio->hdz_settings.show_osd.store(s.osd);
}

}  // namespace

void set_fullscreen_toggle(std::function<void(App&)> toggle) { fullscreen_toggle() = std::move(toggle); }

void step_channel(App& app, int delta) {
  const std::vector<Channel> list = current_list(app.settings);
  if (list.empty()) return;
  const int n = static_cast<int>(list.size());
  int p = -1;
  for (int i = 0; i < n; ++i) {
    if (list[static_cast<size_t>(i)].mhz == app.settings.channel_mhz) p = i;
  }
  // In C++ the remainder keeps the dividend's sign. With n = 8, p = 0 and delta = -1 the inner one
  // is -1, and adding 8 turns it into 7, the last channel.
  const int next = p < 0 ? 0 : ((p + delta) % n + n) % n;
  app.settings.channel_mhz = list[static_cast<size_t>(next)].mhz;
  app.settings.save();
  watch_current(app, true);
}

void handle_keys(App& app) {
  if (ImGui::GetIO().WantTextInput) return;
  auto once = [](int code) { return ImGui::IsKeyPressed(code, false); };
  auto held = [](int code) { return ImGui::IsKeyPressed(code, true); };
  tovarin::Settings& s = app.settings;
  const bool spectrum = app.tab == kSpectrumTab;

  if (once(key::kTab) || once(key::kM)) app.show_panel = !app.show_panel;
  if (once(key::kF)) switch_fullscreen(app);
  if (app.fullscreen && once(key::kEscape)) switch_fullscreen(app);
  if (once(key::kS) && app.state.load() == kAdapterRunning && jstr(app.status, "mode") != "scan") start_scan(app);
  if (once(key::kI)) {
    s.stats = !s.stats;
    s.save();
  }
  if (once(key::kO)) {
    s.osd = !s.osd;
    s.save();
    store_picture_switches(app);
  }
  if (!spectrum && held(key::kRight)) step_channel(app, +1);
  if (!spectrum && held(key::kLeft)) step_channel(app, -1);
  // A band step does not retune. If the saved channel is not in the new list, the next Left or
  // Right takes that list's first entry.
  if (!spectrum && held(key::kUp)) {
    s.band = step_band(s, -1);
    s.save();
  }
  if (!spectrum && held(key::kDown)) {
    s.band = step_band(s, +1);
    s.save();
  }
  for (int k = 1; k <= 8; ++k) {
    if (!spectrum && once(key::k1 + k - 1)) pick_channel(app, k);
  }
  if (once(key::kH)) {
    s.hdzero = !s.hdzero;
    // An analog letter such as 'E' becomes 'R' here, and switching back to analog keeps the 'R'.
    if (s.hdzero && s.band != 'L') s.band = 'R';
    s.save();
    // On the Spectrum tab the sweep goes on; leaving the tab watches the
    // saved channel with the new system.
    if (!spectrum && s.channel_mhz != 0) watch_current(app, true);
  }
}

}  // namespace tovarin
