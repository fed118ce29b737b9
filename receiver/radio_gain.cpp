// The controller's side of the gain control: handing the gain to the sampler.

#include "receiver/radio.h"

#include "receiver/log.h"

#include <algorithm>
#include <cmath>

namespace zk {

void Radio::watch_gain(Bank const& bank, int64_t now) {
  bool change = gain.watch(iq_a.data(), iq_a.size(), now);
  // Both paths feed one window, so either one clipping counts.
  if (!change && antennas_applied != 0) {
    std::vector<std::complex<float>> const& b = path_b(bank);
    change = gain.watch(b.data(), b.size(), now);
  }
  if (!change) return;
  const double written = write_watch_gain();
  logf(kInfo, "radio: gain to %.0f dB: the stream %s (shape %+.3f off round, size %.0f counts)", written,
       written < GainControl::kNormalDb ? "is clipped" : "has room again", double(gain.shape), double(gain.size));
}

double Radio::write_watch_gain() {
  const double g = gain.for_tune(true);
  std::lock_guard lock(receiver_mutex);
  if (receiver) {
    wsdr::RxSettings settings = receiver->settings();
    settings.gain_db = g;
    receiver->set(settings);
  }
  return g;
}

void Radio::hdz_gain(double level) {
  if (!gain.hdz_mode || !(gain.setting_db.load() < 0)) return;
  // A reading that is no number says nothing about the level.
  if (std::isnan(level)) return;
  const double g = gain.hdz_db;
  double next = g;
  if (gain.hdz_skip) {
    // The reading right after a change still saw the old gain.
    gain.hdz_skip = false;
  } else if (level < 85 || level > 260) {
    // 150 counts RMS sits in the middle of the converter's comfortable range.
    double step = 20 * std::log10(150 / std::max(level, 0.001));
    step = step < -18 ? -18 : std::round(std::min(step, 6.0));
    next = g + step;
    next = next < 0 ? 0 : std::min(next, gain.max_db);
    gain.hdz_skip = next != g;
    gain.hdz_db = next;
  }
  if (next == g) return;
  const double before = gain.gain_db.load();
  const double written = write_watch_gain();
  logf(kInfo, "radio: HDZero gain %.0f -> %.0f dB (level %.0f)", before, written, level);
}

}  // namespace zk
