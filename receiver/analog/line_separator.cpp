/*
 * Resamples a composite line onto the pixel grid, mixes its colour down to baseband and measures
 * its burst. set_std() must come first, since it sizes the rows and builds the tables and filters.
 * For each line, take() claims a ring slot, fills it through onto_grid() and returns the burst;
 * refer() then turns that newest slot's colour to the decoder's reference phase. A slot whose
 * samples could not be read stays in the ring with taken false, so line spacing is kept.
 */
#include "receiver/analog/line_separator.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>

namespace zk {

namespace {

constexpr double kPi = std::numbers::pi;

typedef float F4 __attribute__((vector_size(16)));

inline F4 load4(float const* p) {
  F4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The 16-tap sum in four partial sums, one per lane, added pairwise at the
// end: a single running sum waits for each addition before the next.
inline float dot16(float const* tap, float const* s) {
  F4 acc = load4(tap) * load4(s);
  for (int t = 4; t < 16; t += 4) acc += load4(tap + t) * load4(s + t);
  return (acc[0] + acc[1]) + (acc[2] + acc[3]);
}

}  // namespace

// Ratio of two Bessel I0 values, each summed as a power series until a term no longer matters.
// Beyond t = 1 the root is clamped to 0, giving the edge value 1 / I0(beta).
double kaiser(double t, double beta) {
  auto i0 = [](double x) {
    double sum = 1, term = 1;
    for (int n = 1; n <= 59; ++n) {
      const double r = x / (2.0 * n);
      term *= r * r;
      sum += term;
      if (term < 1e-14 * sum) break;
    }
    return sum;
  };
  return i0(beta * std::sqrt(std::max(0.0, 1 - t * t))) / i0(beta);
}

// Expects odd n, so that the sinc peaks on the middle tap. Dividing by the sum makes the gain at
// zero frequency exactly 1 before rounding to float.
void lowpass(float* taps, int n, double cutoff) {
  const int a = n / 2;
  std::vector<double> h(static_cast<size_t>(n));
  double sum = 0;
  for (int i = 0; i < n; ++i) {
    const int c = i - a;
    const double x = 2 * kPi * cutoff * c;
    const double sinc = c == 0 ? 1.0 : std::sin(x) / x;
    h[size_t(i)] = sinc * 2 * cutoff * kaiser(double(c) / a, 5.0);
    sum += h[size_t(i)];
  }
  for (int i = 0; i < n; ++i) taps[i] = float(h[size_t(i)] / sum);
}

// len is a multiple of four, as filter() requires, and leaves at least 24 points after the
// picture: width 720 gives 816, which is 72 lead, 720 picture and 24 tail.
LineSeparator::LineSeparator(double rate, int width, FilterColour const& colour_filter)
    : rate(rate),
      width(width),
      len((width + 99) / 4 * 4),
      colour_filter(colour_filter),
      taps(kPhases) {}

void LineSeparator::set_std(VideoStd const& std) {
  pal = &std == &kPal || std.fsc_hz == kPal.fsc_hz;
  luma_per_span = pal ? 3.0f / 7.0f : 0.4f;
  span_per_luma = pal ? 7.0 / 3.0 : 2.5;
  chroma_per_level = pal ? float(0.215 * 7.0 / 3.0) : 0.5375f;
  brightness_scale = pal ? float(7.0 / 3.0 / 16.0) : 0.15625f;
  delay = pal ? 2 : 1;
  start_offset = (std.active_start_us - 0.17) * 1e-6 * rate;
  step = rate * std.active_us * 1e-6 / width;
  carrier_step = 2 * kPi * std.fsc_hz / rate;
  const double per_point = width / std.active_us;
  // The burst gate is 5.97 to 7.57 us after the line start, in grid points. For a picture starting
  // at 10 us with 13.5 points per us, -54 + 72 gives 18 and -33 + 72 gives 39.
  gate_begin = int32_t(std::lround((5.97 - std.active_start_us) * per_point)) + kLead;
  gate_end = int32_t(std::lround((7.57 - std.active_start_us) * per_point)) + kLead;

  // Grid interpolator: 65 phases of a 16-tap windowed sinc at 11.6 MHz.
  const double h = double(11.6e6f) / rate;
  // Tap 7 sits on the sample at or before the grid point. Phase 64 is a full sample later and has
  // its own row, so a fraction that rounds up to 1 needs no carry into the sample index.
  for (int p = 0; p < kPhases; ++p) {
    double k[kInterpTaps];
    double sum = 0;
    for (int j = 0; j < kInterpTaps; ++j) {
      const double m = (j - 7) - p / 64.0;
      const double x = kPi * h * m;
      k[j] = (m == 0 ? h : h * std::sin(x) / x) * kaiser(m / 8, 6.0);
      sum += k[j];
    }
    for (int j = 0; j < kInterpTaps; ++j) taps[size_t(p)][size_t(j)] = float(k[j] / sum);
  }
  // Mean response of the interpolator at the subcarrier over the phases; burst_of() and refer()
  // divide by it.
  double gain = 0;
  for (int p = 0; p < kPhases; ++p) {
    std::complex<double> z = 0;
    for (int j = 0; j < kInterpTaps; ++j)
      z += double(taps[size_t(p)][size_t(j)]) * std::polar(1.0, -j * carrier_step);
    gain += std::abs(z);
  }
  interp_gain = float(gain / kPhases);

  cos_table.assign(size_t(len), 0);
  sin_table.assign(size_t(len), 0);
  for (int j = 0; j < len; ++j) {
    // Phases count from the first grid point, so one table serves every line; each line's own
    // starting phase is kept in phase0.
    cos_table[size_t(j)] = float(std::cos(j * carrier_step * step));
    sin_table[size_t(j)] = float(std::sin(j * carrier_step * step));
  }
  const double per_mhz = 1e6 * step / rate;  // cycles per grid point for 1 MHz
  lowpass(chroma_lowpass.data(), int(chroma_lowpass.size()), 1.3 * per_mhz);
  lowpass(low_lowpass.data(), int(low_lowpass.size()), 1.0 * per_mhz);
  lowpass(grey_lowpass.data(), int(grey_lowpass.size()), 3.0 * per_mhz);

  const size_t n = size_t(len);
  for (Line& line : lines) {
    for (auto* row : {&line.y, &line.chroma_i, &line.chroma_q, &line.low}) row->assign(n, 0.0f);
  }
  for (auto* row : {&prev_chroma_i, &prev_chroma_q, &calm_i, &calm_q, &luma, &out_i, &out_q})
    row->assign(n, 0.0f);
  padded_.assign(n + 2 * kPad, 0.0f);
  scratch_.assign(n, 0.0f);
  scratch2_.assign(n, 0.0f);
  forget();
  luma_on = luma_mhz > 0;
  if (luma_on) lowpass(luma_lowpass.data(), int(luma_lowpass.size()), luma_mhz * per_mhz);
}

// Zero, negative or NaN turns the filter off. Small changes are measured against the last designed
// value, so creep still adds up: after 3.0, a request for 3.08 is ignored but 3.16 redesigns.
// Before set_std() the value is just stored.
void LineSeparator::set_luma_mhz(float mhz) {
  if (!(mhz > 0)) {
    luma_on = false;
    luma_mhz = mhz;
    return;
  }
  if (luma_on && std::fabs(mhz - luma_mhz) <= 0.1f) return;
  luma_on = true;
  luma_mhz = mhz;
  if (step > 0) lowpass(luma_lowpass.data(), int(luma_lowpass.size()), mhz * 1e6 * step / rate);
}

void LineSeparator::forget() {
  for (Line& line : lines) {
    line.field = -1;
    line.row = -1;
    line.generation = 0;
    line.coloured = false;
    line.taken = false;
  }
  last_field = -1;
  last_row = -1;
  prev_coloured = false;
  prev_calm = false;
}

// Overwrites the oldest of five slots, enough for a PAL row with the rows two above and two below.
// Old samples remain in the slot, so taken must be checked before they are used.
LineSeparator::Line& LineSeparator::next(Place place) {
  current = (current + 1) % kLines;
  Line& line = lines[size_t(current)];
  line.field = place.field;
  line.row = place.row;
  line.generation = place.generation;
  line.coloured = false;
  line.taken = false;
  return line;
}

void LineSeparator::pass(Place place) { next(place); }

// The input is copied before out is written, so both may be the same row. kPad must cover half the
// longest filter, 12 points for 25 taps.
void LineSeparator::filter(float const* f, int n, float const* in, float* out) {
  float* pad = padded_.data();
  std::fill(pad, pad + kPad, in[0]);
  std::copy(in, in + len, pad + kPad);
  std::fill(pad + kPad + len, pad + 2 * kPad + len, in[len - 1]);
  const int a = n / 2;
  float const* src = pad + kPad - a;
  // Eight points at a time with every tap in registers, each point's sum
  // still taken tap by tap from 0 (len is a multiple of four).
  int j = 0;
  for (; j + 8 <= len; j += 8) {
    F4 lo{}, hi{};
    for (int t = 0; t < n; ++t) {
      const F4 c = F4{} + f[t];
      lo += c * load4(src + j + t);
      hi += c * load4(src + j + t + 4);
    }
    std::memcpy(out + j, &lo, sizeof lo);
    std::memcpy(out + j + 4, &hi, sizeof hi);
  }
  for (; j < len; j += 4) {
    F4 acc{};
    for (int t = 0; t < n; ++t) acc += (F4{} + f[t]) * load4(src + j + t);
    std::memcpy(out + j, &acc, sizeof acc);
  }
}

Burst LineSeparator::take(SampleRings const& rings, double start, Place place, float sign,
                          LevelPair levels) {
  Line& line = next(place);
  line.span = levels.blank - levels.tip;
  line.sign = sign;
  line.blank_freq = levels.blank * sign;
  const double x = start + start_offset - kLead * step;
  // The bound keeps the conversion to int64_t defined, and a zero step means set_std() has not
  // run.
  if (!std::isfinite(x) || !(std::fabs(x) < 4e18) || step <= 0) return {};
  const int64_t first = int64_t(std::floor(x));
  if (!onto_grid(rings, line, x, first)) return {};
  return burst_of(line);
}

// The 16 taps reach from 7 samples before a point to 8 after it, so that margin must be present in
// the ring at both ends of the line.
bool LineSeparator::onto_grid(SampleRings const& rings, Line& line, double x, int64_t first) {
  const double last_pos = std::floor(x + step * (len - 1));
  if (first < 7 || !(last_pos < 4e18)) return false;
  const int64_t last = int64_t(last_pos);
  if (last + 9 >= rings.now || rings.now - (first - 7) > SampleRings::kMaxAge) return false;
  if (!(line.span > 0)) return false;

  const int64_t from = first - 7;
  const size_t count = size_t(last + 9 - from);
  if (copied_.size() < count) copied_.resize(count);
  // Unrolling the ring lets each 16-tap product read straight across the wrap.
  for (size_t k = 0; k < count; ++k)
    copied_[k] = rings.composite[SampleRings::index(from + int64_t(k))];

  // Scales blanking to 0 and white to 1 for either polarity. In NTSC white is 2.5 spans above
  // blanking, and 2.5 times 0.4 is 1; the sync tip lands at -0.4.
  const float k_norm = luma_per_span * line.sign / line.span;
  const float blank_freq = line.blank_freq;  // y's stores could alias the member
  float* y = line.y.data();
  for (int j = 0; j < len; ++j) {
    const double q = x + j * step;
    const int64_t i = int64_t(q);
    const int phase = int((q - double(i)) * 64 + 0.5);
    float const* tap = taps[size_t(phase)].data();
    float const* s = copied_.data() + (i - 7 - from);
    y[j] = (dot16(tap, s) - blank_freq) * k_norm;
  }
  for (int j = 0; j < len; ++j) {
    scratch_[size_t(j)] = y[j] * cos_table[size_t(j)];
    scratch2_[size_t(j)] = -y[j] * sin_table[size_t(j)];
  }
  filter(chroma_lowpass.data(), int(chroma_lowpass.size()), scratch_.data(), line.chroma_i.data());
  filter(chroma_lowpass.data(), int(chroma_lowpass.size()), scratch2_.data(), line.chroma_q.data());
  filter(low_lowpass.data(), int(low_lowpass.size()), y, line.low.data());
  line.phase0 = std::remainder(x * carrier_step, 2 * kPi);
  line.taken = true;
  return true;
}

Burst LineSeparator::burst_of(Line const& line) const {
  Burst out;
  const int n = gate_end - gate_begin;
  if (n <= 0) return out;
  double mi = 0, mq = 0;
  for (int j = gate_begin; j < gate_end; ++j) {
    mi += line.chroma_i[size_t(j)];
    mq += line.chroma_q[size_t(j)];
  }
  mi /= n;
  mq /= n;
  double s2 = 0;
  for (int j = gate_begin; j < gate_end; ++j) {
    const double di = line.chroma_i[size_t(j)] - mi, dq = line.chroma_q[size_t(j)] - mq;
    s2 += di * di + dq * dq;
  }
  // Back to MHz of deviation, undoing the interpolator's loss at the subcarrier.
  const double g = line.span * span_per_luma / interp_gain;
  // Removing phase0 refers the burst to sample position 0, which makes phases from different lines
  // comparable. The noise is a variance, so it scales with g squared and ignores the rotation.
  const std::complex<double> phasor = g * std::complex<double>(mi, mq) * std::polar(1.0, -line.phase0);
  out.phasor = {float(phasor.real()), float(phasor.imag())};
  out.noise = float(g * g * s2 / n);
  out.valid = true;
  return out;
}

// Call once per taken line, right after take(): the colour rows are rotated in place, and a second
// call would rotate them again.
void LineSeparator::refer(LineColour const& colour) {
  Line& line = newest();
  line.coloured = colour.on && line.taken;
  line.calm = colour.calm;
  const double theta = colour.phase + line.phase0;
  const float c = float(std::cos(theta)), s = float(std::sin(theta));
  // Both matrices rotate by -theta; with vswitch set the second output is negated as well.
  if (colour.vswitch) {
    line.rotation[0] = c, line.rotation[1] = -s, line.rotation[2] = s, line.rotation[3] = -c;
  } else {
    line.rotation[0] = c, line.rotation[1] = -s, line.rotation[2] = -s, line.rotation[3] = c;
  }
  // The floor avoids dividing by zero when no colour level is known.
  line.chroma_gain = line.span * chroma_per_level / std::max(colour.level * interp_gain, 1e-6f);
  if (!line.coloured) return;
  float const* r = line.rotation;
  for (int j = 0; j < len; ++j) {
    const float ci = line.chroma_i[size_t(j)], cq = line.chroma_q[size_t(j)];
    line.chroma_i[size_t(j)] = ci * r[0] - cq * r[1];
    line.chroma_q[size_t(j)] = ci * r[2] + cq * r[3];
  }
}

}  // namespace zk
