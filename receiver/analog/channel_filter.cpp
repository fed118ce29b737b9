#include "receiver/analog/channel_filter.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

namespace zk {

ChannelFilter::ChannelFilter(double rate, bool always) : rate(rate), always(always) {}

void ChannelFilter::steer(Sync const& sync, double dt) {
  Shape s = requested_shape();
  const bool measured = sync.snr > 0 && std::isfinite(sync.snr) && std::isfinite(sync.tip_mhz) &&
                        std::isfinite(sync.blank_mhz) && std::isfinite(sync.depth_mhz) &&
                        std::isfinite(sync.sign) && std::isfinite(dt);
  if (!measured) {
    if (sync.searching && s.width_mhz > 0 && std::isfinite(dt)) {
      // Quiet time adds up across calls until a usable measurement resets it, so brief sync losses
      // keep the current shape.
      quiet_s += dt;
      // A small allowance so that blocks adding up to a second count as one.
      if (quiet_s >= 1.0 - 1e-9) {
        s.width_mhz = 0;
        // Zero makes the next measurement replace the smoothed values outright (k = 1) instead of
        // blending with the lost signal's.
        updates = 0;
        active = false;
        bad[0] = bad[1] = 0;
        shape.store(pack(s), std::memory_order_release);
      }
    }
    return;
  }
  quiet_s = 0;
  const float span = sync.blank_mhz - sync.tip_mhz;
  const float target[2] = {(sync.tip_mhz + 1.75f * span) * sync.sign, span};
  const float k = updates == 0 ? 1.0f : float(std::min(3.333 * dt, 1.0));
  ++updates;
  for (int i = 0; i < 2; ++i) smoothed[i] += k * (target[i] - smoothed[i]);
  // Peak hold: a larger depth counts at once, while an old peak fades over about a minute.
  deviation = std::max({float(deviation * (1.0 - dt / 60.0)), smoothed[1], sync.depth_mhz});
  const float rate_fast = float(std::min(10.0 * dt, 1.0));
  const float rate_slow = float(std::min(dt, 1.0));
  bad[0] += rate_fast * ((sync.snr < thresholds[0] ? 1.0f : 0.0f) - bad[0]);
  bad[1] += rate_slow * ((sync.snr < thresholds[1] ? 1.0f : 0.0f) - bad[1]);

  if (active) {
    active = bad[1] >= 0.2f;
  } else if (bad[0] > 0.5f) {
    active = true;
    // Seeds the slow share, which may still be below 0.2 and would otherwise release the filter on
    // the next call.
    bad[1] = std::max(bad[1], bad[0]);
  }
  if (!active && !always) {
    if (s.width_mhz != 0) {
      s.width_mhz = 0;
      shape.store(pack(s), std::memory_order_release);
    }
    return;
  }
  // Six times the deviation carries the video's FM sidebands.
  float w = 13;
  // A deviation of 1.6 MHz gives 9.6, rounded to 10 MHz; below 1 MHz the width stays at 13.
  if (!(deviation < 1.0f)) w = float(std::clamp<long>(std::lround(6.0f * deviation), 7, 13));
  const float centre = std::round(4.0f * smoothed[0]) / 4.0f;
  if (s.width_mhz == 0) {
    s = {w, centre};
  } else {
    // Hysteresis against constant retuning: from 10 MHz, a wish for 11 is ignored and 12 is taken.
    if (std::fabs(w - s.width_mhz) >= 2) s.width_mhz = w;
    if (std::fabs(smoothed[0] - s.centre_mhz) > 0.5f) s.centre_mhz = centre;
  }
  shape.store(pack(s), std::memory_order_release);
}

bool ChannelFilter::retune() {
  const Shape s = requested_shape();
  // With the filter off, a leftover centre must not register as a change.
  const float c = s.width_mhz > 0 ? s.centre_mhz : 0.0f;
  if (s.width_mhz == taps_width && c == taps_centre) return false;
  taps_width = s.width_mhz;
  taps_centre = c;
  changes.fetch_add(1, std::memory_order_relaxed);
  if (s.width_mhz > 0) taps(s.width_mhz, rate, tap);
  applied.store(pack({s.width_mhz, c}), std::memory_order_release);
  return true;
}

void ChannelFilter::taps(float width_mhz, double rate, float* out) {
  const double fc = width_mhz * 500000.0 / rate;
  const double pi = std::numbers::pi;
  double h[kTaps];
  double sum = 0;
  for (int n = 0; n < kTaps; ++n) {
    const int k = n - kHistory / 2;
    const double ideal = k == 0 ? 2 * fc : std::sin(2 * pi * fc * k) / (pi * k);
    const double window = 0.42 - 0.5 * std::cos(2 * pi * n / 22.0) + 0.08 * std::cos(4 * pi * n / 22.0);
    h[n] = ideal * window;
    sum += h[n];
  }
  // Dividing by the sum gives unity gain at zero frequency for any width.
  for (int n = 0; n < kTaps; ++n) out[n] = float(h[n] / sum);
}

std::pair<float const*, float const*> ChannelFilter::run(float* i, float* q, int n) {
  if (n < 0) n = 0;
  std::memcpy(i, history_i, sizeof history_i);
  std::memcpy(q, history_q, sizeof history_q);
  // Must follow the copies above: with n below 22, the saved tail still includes some of the old
  // history.
  std::memcpy(history_i, i + n, sizeof history_i);
  std::memcpy(history_q, q + n, sizeof history_q);
  // Skipping 11 samples matches the filter's delay, so switching it on or off does not shift the
  // picture.
  if (taps_width <= 0) return {i + kHistory / 2, q + kHistory / 2};
  fir(i, n, out_i);
  fir(q, n, out_q);
  return {out_i.data(), out_q.data()};
}

void ChannelFilter::fir(float const* x, int n, std::vector<float>& out) const {
  out.resize(size_t(std::max(n, 0)));
  float* o = out.data();
  // Tap by tap over the whole block, folding the symmetric pairs: the inner
  // loops run over consecutive samples.
  for (int k = 0; k < n; ++k) o[k] = tap[11] * x[k + 11];
  for (int t = 0; t < 11; ++t) {
    const float c = tap[t];
    float const* a = x + t;
    float const* b = x + 22 - t;
    for (int k = 0; k < n; ++k) o[k] += c * (a[k] + b[k]);
  }
}

}  // namespace zk
