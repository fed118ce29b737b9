#include "receiver/gain_control.h"

#include <algorithm>
#include <cmath>

namespace zk {

double GainControl::for_tune(bool watching) {
  const double setting = setting_db.load();
  double g = kNormalDb;
  if (setting >= 0) {
    g = setting;  // the sampler limits it to the adapter's maximum
  } else if (watching) {
    if (hdz_mode) {
      g = hdz_db;
    } else if (backed_off) {
      g = 0;
    }
  }
  gain_db.exchange(g);
  return g;
}

void GainControl::watch_started(double hz) {
  hdz_mode = false;
  if (std::fabs(hz - watch_hz) <= 1'000'000) return;
  backed_off = false;
  sum_axes4 = sum_power2 = sum_power = 0;
  summed = 0;
  clipped_windows = 0;
  roomy_windows = 0;
  window_start = -1;
  hold_until = 0;
  restored_at = -1;
  size_then = 0;
  margin = 0.5f;
  shape = 0;
  size = 0;
  watch_hz = hz;
}

void GainControl::next_window(int64_t t_ms) {
  sum_axes4 = sum_power2 = sum_power = 0;
  summed = 0;
  window_start = t_ms;
}

void GainControl::changed(int64_t t_ms) {
  // The sampler writes the new gain at once, but the samples already on
  // their way still carry the old one.
  hold_until = t_ms + 100;
  clipped_windows = 0;
  roomy_windows = 0;
  sum_axes4 = sum_power2 = sum_power = 0;
  summed = 0;
  window_start = -1;
}

bool GainControl::watch(std::complex<float> const* samples, size_t n, int64_t now_ms) {
  if (now_ms < hold_until) return false;
  if (window_start == -1) window_start = now_ms;

  // One sample in eight shows the circle's shape as well as all of them.
  for (size_t k = 0; k < n; k += 8) {
    const double i2 = double(samples[k].real()) * samples[k].real();
    const double q2 = double(samples[k].imag()) * samples[k].imag();
    const double p = i2 + q2;
    sum_axes4 += i2 * i2 + q2 * q2;
    sum_power2 += p * p;
    sum_power += p;
  }
  summed += (n + 7) / 8;

  if (now_ms - window_start < 50) return false;

  shape = sum_power2 > 0 ? float(sum_axes4 / sum_power2 - 0.75) : 0.0f;
  size = summed > 0 ? float(std::sqrt(sum_power / double(summed))) : 0.0f;
  next_window(now_ms);

  if (!(setting_db.load() < 0)) return false;  // a manual gain is the user's

  const bool clipped = shape < -0.01f && size > 250.0f;
  if (!backed_off) {
    if (!clipped) {
      clipped_windows = 0;
      return false;
    }
    // One clipped window may be a burst of interference; two are the stream.
    if (++clipped_windows < 2) return false;
    // Backing off again soon after a restore means the restore was too
    // eager: ask for more room next time.
    if (restored_at != -1 && now_ms - restored_at < 5000) margin = std::max(0.125f, margin * 0.5f);
    size_then = size;
    backed_off = true;
  } else {
    if (clipped) {
      roomy_windows = 0;
      return false;
    }
    if (!(margin * size_then > kStepRatio * size)) {
      roomy_windows = 0;
      return false;
    }
    if (++roomy_windows < 8) return false;
    backed_off = false;
    restored_at = now_ms;
  }
  changed(now_ms);
  return true;
}

}  // namespace zk
