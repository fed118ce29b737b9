#include "receiver/analog/colour.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace zk {

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
constexpr float kQuarterPi = float(std::numbers::pi / 4);
// Smoothed absolute burst error, rad, above which a PAL lock is taken to
// rest half a turn off: that point sits at pi/2 and above, a burst of pure
// noise averages about 1 rad, a true lock settles near 0.
constexpr float kFalseLockError = 1.3f;

float arg_of(std::complex<float> z) { return std::atan2(z.imag(), z.real()); }

std::complex<float> turn(double radians) {
  return {float(std::cos(radians)), float(std::sin(radians))};
}

}  // namespace

bool BurstLock::line(Burst const& burst, int64_t n, float span, bool& vswitch) {
  const float amplitude = std::abs(burst.phasor);
  const double p = last_line >= 0 ? phase + drift * double(n - last_line) : arg_of(burst.phasor);
  const int mode = !weak ? 0 : (hold && !pal ? 2 : 1);
  if ((mode == 2) != mean_mode) {
    mean_mode = mode == 2;
    mean = 0;
    mean_power[0] = mean_power[1] = 0;
    mean_count = 0;
  }
  vswitch = false;
  if (mode == 2) return follow_mean(burst.phasor, amplitude, burst.noise, p, n);

  float e = arg_of(burst.phasor * std::conj(turn(p)));
  if (pal) {
    // PAL bursts swing 45 degrees either side of their mean with the V switch.
    vswitch = e > 0;
    e += vswitch ? -kQuarterPi : kQuarterPi;
  }
  double step;
  if (last_line >= 0) {
    drift += 0.01 * e / double(std::max<int64_t>(1, n - last_line));
    step = 0.2 * e;
  } else {
    drift = 0;
    step = e;
  }
  phase = std::remainder(p + step, kTwoPi);
  note(n, amplitude, e);
  level = average[0];
  const bool good = mode == 0 && average[0] > 0.08f * span && average[1] < 0.5f;
  const bool on = killer(good);
  // The switched PAL burst has a second resting point half a turn from the
  // true one: there the corrected error swings +-90 degrees line by line, the
  // mean step is nil and the killer keeps colour off for good. A jump of the
  // subcarrier phase (blocks lost before the decoder) can drop the lock into
  // it, so once the killer has counted down while the error sits above what
  // even a burst of pure noise gives, the next burst seeds the lock afresh.
  if (pal && mode == 0 && count == 0 && average[1] > kFalseLockError) last_line = -1;
  return on;
}

bool BurstLock::follow_mean(std::complex<float> z, float amplitude, float noise, double p,
                            int64_t n) {
  const int32_t k = mean_count;
  mean_count = std::min(k, 127) + 1;
  const float w = 1.0f / float(mean_count);
  mean_power[0] += w * (amplitude - mean_power[0]);
  mean_power[1] += w * (noise - mean_power[1]);
  const std::complex<float> r = z * std::conj(turn(p));
  mean += w * (r - mean);
  const float phi = arg_of(mean);
  drift += 0.0005 * phi / double(std::max<int64_t>(1, n - last_line));
  const double step = 0.05 * phi;
  phase = std::remainder(p + step, kTwoPi);
  mean *= std::conj(turn(step));
  note(n, amplitude, arg_of(r));
  // The first lines of a fresh mean say too little to judge the colour by.
  if (k <= 30) return colour;
  bool good = false;
  if (mean_power[0] > 0) {
    const float coherence = std::min(std::abs(mean) / mean_power[0], 1.0f);
    good = coherence > (colour ? 0.25f : 0.4f);
  }
  killer(good);
  const float m2 = std::norm(mean);
  const float q = m2 / std::max(m2 + 0.3f * mean_power[1], 1e-12f);
  level = std::abs(mean) / std::max(q, 0.02f);
  return colour;
}

void BurstLock::note(int64_t n, float amplitude, float error) {
  last_line = n;
  average[0] += 0.05f * (amplitude - average[0]);
  average[1] += 0.05f * (std::fabs(error) - average[1]);
}

bool BurstLock::killer(bool good) {
  count = good ? std::min(count + 1, 60) : std::max(count - 2, 0);
  if (!colour && count >= 40)
    colour = true;
  else if (colour && count == 0)
    colour = false;
  return colour;
}

Calm BurstLock::calm() const {
  if (mean_mode) return {0.1f, 3};
  if (pal) return {};
  if (!(snr > 0) || snr >= 50) return {};
  const float x = std::min(2.5f - 0.05f * snr, 1.0f);
  return {1 - 0.7f * x, int32_t(std::lroundf(2 * x))};
}

void BurstLock::weak_update(float s) {
  if (!(s > 0)) return;
  weak_share[0] += 0.02f * ((s < weak_snr[0] ? 1.0f : 0.0f) - weak_share[0]);
  weak_share[1] += 0.02f * ((s < weak_snr[1] ? 1.0f : 0.0f) - weak_share[1]);
  if (weak) {
    weak = weak_share[1] >= 0.2f;
  } else if (weak_share[0] > 0.5f) {
    weak = true;
    weak_share[1] = std::max(weak_share[1], weak_share[0]);
  }
  snr = snr <= 0 ? s : snr + 0.1f * (s - snr);
}

void BurstLock::set_std(bool is_pal) {
  pal = is_pal;
  colour = false;
  count = 0;
  snr = 0;
  last_line = -1;
}

FilterColour::FilterColour(double rate) : rate(rate) { std::fill(gain, gain + kEntries, 1.0f); }

void FilterColour::set_std(VideoStd const& std) {
  if (std.fsc_hz == fsc) return;
  fsc = std.fsc_hz;
  make();
}

void FilterColour::set_filter(ChannelFilter::Shape s) {
  const bool rebuild = s.width_mhz != shape.width_mhz;
  shape = s;
  if (rebuild) make();
}

void FilterColour::make() {
  if (!(shape.width_mhz > 0)) return;
  float taps[ChannelFilter::kTaps];
  ChannelFilter::taps(shape.width_mhz, rate, taps);
  const int mid = ChannelFilter::kTaps / 2;
  // Zero-phase response of the symmetric filter at f MHz.
  auto response = [&](double f) {
    double h = taps[mid];
    for (int k = 1; k <= mid; ++k) h += 2.0 * taps[mid + k] * std::cos(kTwoPi * k * f * 1e6 / rate);
    return h;
  };
  const double fsc_mhz = fsc * 1e-6;
  float previous = 1.0f;
  for (int i = 0; i < kEntries; ++i) {
    const double f = 0.0125 + 0.025 * i;
    const double h = response(f);
    if (h >= 0.1) {
      // The subcarrier's two sidebands pass with the filter's response either
      // side of the instantaneous frequency; the carrier itself with h.
      const double u = std::clamp((response(f + fsc_mhz) + response(f - fsc_mhz)) / (2 * h), 0.125, 8.0);
      previous = float(1.0 / u);
    }
    gain[i] = previous;
  }
}

int FilterColour::index(float mhz) const {
  const float d = std::fabs(mhz - shape.centre_mhz) * 40.0f;
  if (!(d < float(kEntries - 1))) return kEntries - 1;
  return int(d);
}

}  // namespace zk
