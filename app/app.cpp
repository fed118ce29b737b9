/*
 * Carries the user's choices from the settings to the receiver and guards the shared picture and
 * status message with their mutexes. take_found_signal writes the channel into the settings first,
 * because watch_current takes its frequency and mode from there. For an analog channel,
 * watch_current may then replace the nominal frequency with a carrier from the last parsed status.
 */
#include "app/app.h"

#include "app/channels.h"

#include <cmath>

Picture g_pic;

void clear_picture() {
  std::lock_guard lock(g_pic.mutex);
  g_pic.width = 0;
  g_pic.height = 0;
  g_pic.rgba.clear();
  ++g_pic.updates;
  g_pic.time = 0;
}

void App::say(std::string const& text) {
  std::lock_guard lock(message_mutex);
  message = text;
}

std::string App::said() {
  std::lock_guard lock(message_mutex);
  return message;
}

void apply_settings(App& app) {
  if (!app.radio) return;
  zk::Radio& r = *app.radio;
  tovarin::Settings const& s = app.settings;
  r.picture.store(zk::PictureOpts((s.comb ? zk::kPictureComb : 0) | (s.smooth_lines ? zk::kPictureSmooth : 0) |
                                  (s.low_latency ? zk::kPictureLowLatency : 0)));
  r.hdz_settings.low_latency.store(s.low_latency);
  r.hdz_settings.show_osd.store(s.osd);
  r.antennas.store(s.diversity == 1 ? 1 : s.diversity == 2 ? 2 : 0);
  r.repair.enabled.store(s.blind_spot_repair);
  r.set_watch_rate(s.rate40 ? 1 : 2);
  r.gain.setting_db.store(s.gain_auto ? -1.0 : double(s.gain_db));
  r.set_offset_tuning(s.offset_tune);
}

void watch_current(App& app, bool clear) {
  tovarin::Settings const& s = app.settings;
  if (app.state.load() != kAdapterRunning || s.channel_mhz < 1 || !app.radio) return;
  double mhz = s.channel_mhz;
  // A scan measures each carrier's real centre, which may sit a few MHz
  // beside the nominal channel; the watch tunes to the measured one.
  if (!s.hdzero && app.status.is_object()) {
    const auto pilots = app.status.find("pilots");
    if (pilots != app.status.end() && pilots->is_array()) {
      for (auto const& p : *pilots) {
        if (!p.is_object()) continue;
        const auto kind = p.find("kind");
        if (kind == p.end() || !kind->is_string() || kind->get_ref<std::string const&>() != "analog") continue;
        const auto m = p.find("mhz");
        const double pilot = m != p.end() && m->is_number() ? m->get<double>() : 0.0;
        // The first analog carrier under 4 MHz away wins, not the nearest: with 5800 saved, 5803
        // is taken and 5804 is not. Leaving the loop keeps later entries from being compared with
        // the changed mhz.
        if (std::fabs(pilot - mhz) < 4.0) {
          mhz = pilot;
          break;
        }
      }
    }
  }
  app.radio->watch(mhz * 1e6, s.hdzero ? zk::Kind::hdzero : zk::Kind::analog);
  app.adopt_scan = false;
  if (clear) clear_picture();
}

void take_found_signal(App& app, double mhz, bool hdzero) {
  tovarin::Settings& s = app.settings;
  if (const auto c = channel_at(mhz, s.band)) {
    s.channel_mhz = c->mhz;
    // hdz_channels has just two lists, L and R, so an HDZero hit at 5740 (F1) is stored as band R,
    // whose list includes it.
    s.band = hdzero ? (c->band == 'L' ? 'L' : 'R') : c->band;
  } else if (std::isfinite(mhz) && std::fabs(mhz) < 2e9) {
    s.channel_mhz = int(std::lround(mhz));
  }
  s.hdzero = hdzero;
  s.save();
  watch_current(app, true);
}
