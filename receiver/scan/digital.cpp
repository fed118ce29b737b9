/*
 * Recognises wide digital signals in one step's spectrum and remembers them across steps.
 * DigitalScan::step takes the blocks found in the smoothed levels, measures on the step's time
 * grid how much of the time their middle is on and with what period, joins blocks cut at the
 * border of two neighbouring steps, and passes whole ones to judge. DigitalMap holds the results
 * by centre frequency until they are forgotten, and digital_for matches them to carriers. Steps
 * must come in rising frequency for joining to work, because only the previous step's regions are
 * kept.
 */
#include "receiver/scan/digital.h"

#include <algorithm>
#include <cmath>

#include "receiver/log.h"
#include "receiver/scan/channels.h"
#include "receiver/scan/index.h"

namespace zk {

namespace {

// A range of grid positions [first, end).
struct Bins {
  int32_t first = 0;
  int32_t end = 0;
};

// Grid positions whose offset lies in the middle 80 % of [lo, hi]: the
// edges of a block pick up its neighbours and the receiver's roll-off.
Bins middle_of(StepGrid const& grid, double lo, double hi) {
  // A block from -13.5 to 13.5 MHz has a margin of 2.7 MHz, which leaves -10.8 to 10.8 MHz.
  const double margin = 0.1 * (hi - lo);
  Bins b{StepGrid::kSize, 0};
  for (int k = 0; k < StepGrid::kSize; ++k) {
    const double offset = (k - StepGrid::kSize / 2) * grid.rate / StepGrid::kSize;
    if (offset >= lo + margin && offset <= hi - margin) {
      b.first = std::min(b.first, k);
      b.end = k + 1;
    }
  }
  if (b.end <= b.first) return {0, 0};
  return b;
}

// Per range, the power of every grid row summed over the range's positions.
std::vector<std::vector<double>> frame_power(StepGrid const& grid, std::vector<Bins> const& ranges) {
  std::vector<std::vector<double>> out(ranges.size(), std::vector<double>(grid.rows, 0.0));
  for (size_t r = 0; r < grid.rows; ++r) {
    float const* row = grid.row(r);
    for (size_t j = 0; j < ranges.size(); ++j) {
      double sum = 0;
      for (int32_t k = ranges[j].first; k < ranges[j].end; ++k) sum += row[k];
      out[j][r] = sum;
    }
  }
  return out;
}

// Share of 16-row groups holding at least a quarter of the power of the
// busiest groups (their 95th percentile).
float duty_of(std::vector<double> const& values) {
  const size_t n = values.size();
  // Fewer than eight groups are too few to judge by; the 0 returned also fails judge's test for
  // steady power.
  if (n < 128) return 0.0f;
  const size_t groups = n / 16;
  std::vector<double> g(groups, 0.0);
  for (size_t i = 0; i < groups; ++i) {
    for (size_t k = 0; k < 16; ++k) g[i] += values[16 * i + k];
  }
  std::vector<double> sorted = g;
  const size_t rank = std::min(95 * groups / 100, groups - 1);
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(rank), sorted.end());
  const double x = 0.25 * sorted[rank];
  size_t on = 0;
  for (double v : g) on += v >= x ? 1 : 0;
  return static_cast<float>(on) / static_cast<float>(groups);
}

// The TDD frame: the on/off pattern of the power, in units of two rows
// (512 samples), compared with itself at lags of 1 to 4 ms.
double frame_of(std::vector<double> const& values, double rate) {
  if (!(rate > 0) || !std::isfinite(rate)) return 0;
  const size_t n = values.size();
  const size_t m = n / 2;
  const double unit = 512.0 / rate;
  // At 60 MHz a unit lasts 8.53 us, so at least 352 units, or 704 rows, are needed; the lags below
  // then run from 118 to 468 units unless n / 4 is smaller.
  if (static_cast<double>(m) * unit < 0.003) return 0;

  std::vector<float> lev(m);
  for (size_t i = 0; i < m; ++i) {
    lev[i] = static_cast<float>(10.0 * std::log10(values[2 * i] + values[2 * i + 1] + 1e-9));
  }
  std::vector<float> sorted = lev;
  std::sort(sorted.begin(), sorted.end());
  const float p5 = sorted[5 * m / 100];
  const float p90 = sorted[90 * m / 100];
  if (p90 - p5 < 8.0f) return 0;  // no on/off contrast
  const float mid = (p5 + p90) / 2;
  std::vector<char> on(m);
  for (size_t i = 0; i < m; ++i) on[i] = lev[i] > mid;

  // Dips of one or two units inside a burst are fading, not off time.
  for (size_t i = 1; i < m;) {
    if (on[i]) {
      ++i;
      continue;
    }
    size_t e = i;
    while (e < m && !on[e]) ++e;
    if (e == m) break;
    // on[i - 1] is 0 only for a run that begins with the first unit; it has no burst before it and
    // is not filled.
    if (e - i <= 2 && on[i - 1]) std::fill(on.begin() + static_cast<std::ptrdiff_t>(i), on.begin() + static_cast<std::ptrdiff_t>(e), 1);
    i = e;
  }

  size_t on_count = 0;
  for (char v : on) on_count += v ? 1 : 0;
  const double duty = static_cast<double>(on_count) / static_cast<double>(m);
  // Nearly constant patterns agree with themselves at many lags. The bounds also keep 1 - base,
  // the divisor below, at 0.095 or more.
  if (duty < 0.15 || duty > 0.95) return 0;

  const int64_t min_lag = clamp_index(std::ceil(0.001 / unit), 0, static_cast<int64_t>(m), 0);
  // The cap at a quarter of the rows, which is half the units, leaves at least half of the units
  // to compare at the longest lag.
  const int64_t max_lag = std::min(clamp_index(std::floor(0.004 / unit), 0, static_cast<int64_t>(m), 0),
                                   static_cast<int64_t>(n / 4));
  if (max_lag < min_lag) return 0;

  // Agreement expected of two independent on/off sequences of this duty.
  const double base = (1 - duty) * (1 - duty) + duty * duty;
  std::vector<double> c(static_cast<size_t>(max_lag - min_lag + 1));
  double best = -1;
  for (int64_t lag = min_lag; lag <= max_lag; ++lag) {
    const size_t count = m - static_cast<size_t>(lag);
    size_t same = 0;
    for (size_t i = 0; i < count; ++i) same += on[i] == on[i + static_cast<size_t>(lag)] ? 1 : 0;
    const double a = count > 0 ? static_cast<double>(same) / static_cast<double>(count) : 0;
    // 0 is chance agreement and 1 a perfect repeat: at half duty base is 0.5, so 90 % agreement
    // gives 0.8.
    const double v = (a - base) / (1 - base);
    c[static_cast<size_t>(lag - min_lag)] = v;
    best = std::max(best, v);
  }
  if (best < 0.7) return 0;
  // The first near-best lag, not the best: a frame's multiples agree as well.
  int64_t lag = min_lag;
  while (c[static_cast<size_t>(lag - min_lag)] < best - 0.05) ++lag;
  while (lag < max_lag && c[static_cast<size_t>(lag + 1 - min_lag)] > c[static_cast<size_t>(lag - min_lag)]) ++lag;
  // A 1.2 ms frame also repeats at 2.4 and 3.6 ms; the earliest one wins, then the climb moves
  // from its flank to its crest.
  return static_cast<double>(lag) * unit;
}

double width_of(WideRegion const& r) { return r.hi - r.lo; }

}  // namespace

char const* digital_code(DigitalKind kind) {
  switch (kind) {
    case DigitalKind::hdzero: return "hdzero";
    case DigitalKind::hdzero_narrow: return "hdzero_narrow";
    case DigitalKind::dji: return "dji";
    case DigitalKind::digital: return "digital";
    default: return "";
  }
}

char const* digital_label(DigitalKind kind) {
  switch (kind) {
    case DigitalKind::hdzero: return "HDZero";
    case DigitalKind::hdzero_narrow: return "HDZero narrow";
    case DigitalKind::dji: return "DJI";
    case DigitalKind::digital: return "Digital";
    default: return "";
  }
}

float band_duty(StepGrid const& grid, double lo_hz, double hi_hz) {
  const Bins b = middle_of(grid, lo_hz, hi_hz);
  if (b.end <= b.first) return 0.0f;
  return duty_of(frame_power(grid, {b})[0]);
}

double tdd_frame(StepGrid const& grid, double lo_hz, double hi_hz) {
  const Bins b = middle_of(grid, lo_hz, hi_hz);
  if (b.end <= b.first) return 0;
  return frame_of(frame_power(grid, {b})[0], grid.rate);
}

// The frame is tested before the duty, because a framed signal is off part of the time and could
// fail the duty test. For example, a block 27 MHz wide at 5800 MHz with 10 dB, flatness 0.9, duty
// 1 and no frame passes down to the channel test, matches F4 and is HDZero.
DigitalKind judge(WideRegion const& r) {
  const double width = width_of(r);
  // Written as negated ranges so that a NaN width or level is rejected too.
  if (!(width >= 12e6 && width <= 31e6) || !(r.level >= 8.0f)) return DigitalKind::none;
  if (std::fabs(r.frame - 0.0025) <= 0.0001) {
    // Inside 2.4 to 2.6 ms the answer is final: a block too uneven for DJI is not tried as another
    // kind.
    return r.flatness >= 0.3f ? DigitalKind::dji : DigitalKind::none;
  }
  if (r.flatness < 0.8f) return DigitalKind::none;
  if (r.frame > 0) return DigitalKind::digital;
  if (r.duty < 0.9f) return DigitalKind::none;
  const double centre = (r.lo + r.hi) / 2;
  bool near_channel = false;
  for (auto const& ch : kHdzChannels) near_channel = near_channel || std::fabs(centre - ch.hz) <= 2e6;
  if (!near_channel) return DigitalKind::digital;
  if (width >= 22e6) return DigitalKind::hdzero;
  if (width >= 14e6) return DigitalKind::hdzero_narrow;
  return DigitalKind::digital;
}

std::vector<DigitalSignal> DigitalScan::step(std::vector<float> const& levels, StepGrid const& grid,
                                             double centre_hz, double half_span_hz) {
  std::vector<WideRegion> regions = find_wide_regions(levels, grid.rate, half_span_hz);

  std::vector<size_t> candidates;
  std::vector<Bins> middles;
  for (size_t i = 0; i < regions.size(); ++i) {
    auto const& r = regions[i];
    const double width = width_of(r);
    if (!(r.level >= 8.0f) || !(r.flatness >= 0.3f) || !(width <= 31e6)) continue;
    // A cut block may be narrower than 12 MHz, as its other half in the neighbouring step can
    // still bring it up to width.
    if (!(r.cut_low || r.cut_high || width >= 12e6)) continue;
    // Regions are still offsets from the step's centre here, as middle_of needs; the loop below
    // makes them absolute.
    const Bins b = middle_of(grid, r.lo, r.hi);
    if (b.end <= b.first) continue;
    candidates.push_back(i);
    middles.push_back(b);
  }
  if (!candidates.empty()) {
    const auto powers = frame_power(grid, middles);
    for (size_t j = 0; j < candidates.size(); ++j) {
      regions[candidates[j]].duty = duty_of(powers[j]);
      regions[candidates[j]].frame = frame_of(powers[j], grid.rate);
    }
  }

  std::vector<WideRegion> to_judge;
  for (auto& r : regions) {
    r.lo += centre_hz;
    r.hi += centre_hz;
    logf(kDebug, "digital: %.1f MHz step, block %.1f..%.1f MHz%s%s, %.1f dB, flat %.2f, duty %.2f, frame %.3f ms",
         centre_hz / 1e6, r.lo / 1e6, r.hi / 1e6, r.cut_low ? " [cut low]" : "",
         r.cut_high ? " [cut high]" : "", static_cast<double>(r.level), static_cast<double>(r.flatness),
         static_cast<double>(r.duty), r.frame * 1e3);
    if (!r.cut_low && !r.cut_high) to_judge.push_back(r);
  }

  // Only the next step of the same pass continues the last one; at the wrap
  // of a pass the centre falls back and nothing joins.
  if (!previous.empty() && previous_centre < centre_hz && centre_hz <= previous_centre + 2 * half_span_hz) {
    // With a half span of 20 MHz, a step at 5438 MHz continues one at 5400 MHz. Pieces at 5405 to
    // 5420 and 5418 to 5432 MHz overlap by 2 MHz and join into one 27 MHz wide.
    for (auto const& r : regions) {
      for (auto const& s : previous) {
        if (!(s.cut_high && !s.cut_low && r.cut_low && !r.cut_high)) continue;
        if (std::min(s.hi, r.hi) - std::max(s.lo, r.lo) < 1e6) continue;
        WideRegion j;
        j.lo = s.lo;
        j.hi = r.hi;
        j.level = std::max(s.level, r.level);
        j.flatness = std::max(s.flatness, r.flatness);
        j.duty = std::max(s.duty, r.duty);
        // 0 means that half showed no frame, so the other half's value is used.
        j.frame = s.frame > 0 ? s.frame : r.frame;
        to_judge.push_back(j);
      }
    }
  }
  // Stored even when empty, so a step without regions ends the chain.
  previous = regions;
  previous_centre = centre_hz;

  std::vector<DigitalSignal> out;
  for (auto const& r : to_judge) {
    const DigitalKind kind = judge(r);
    if (kind == DigitalKind::none) continue;
    DigitalSignal s{(r.lo + r.hi) / 2, r.hi - r.lo, r.level, kind, 0};
    logf(kDebug, "digital: %s at %.1f MHz, %.1f MHz wide, %.1f dB", digital_code(kind), s.centre / 1e6,
         s.width / 1e6, static_cast<double>(s.level));
    out.push_back(s);
  }
  return out;
}

void DigitalMap::add(std::vector<DigitalSignal> const& found, int64_t t_ms) {
  for (auto const& f : found) {
    bool same_kind = false;
    // Whatever lies within 4 MHz is replaced, even by another kind or by a later entry of the same
    // list; the log line appears only for a new signal or a changed kind.
    std::erase_if(signals, [&](DigitalSignal const& s) {
      if (!(std::fabs(s.centre - f.centre) < 4e6)) return false;
      same_kind = same_kind || s.kind == f.kind;
      return true;
    });
    if (!same_kind) {
      logf(kInfo, "digital: %s at %.1f MHz, %.1f MHz wide, %.1f dB", digital_code(f.kind), f.centre / 1e6,
           f.width / 1e6, static_cast<double>(f.level));
    }
    DigitalSignal s = f;
    s.t_ms = t_ms;
    signals.push_back(s);
  }
}

void DigitalMap::forget(double lo_hz, double hi_hz, int64_t before_ms) {
  std::erase_if(signals, [&](DigitalSignal const& s) {
    return lo_hz <= s.centre && s.centre <= hi_hz && s.t_ms < before_ms;
  });
}

DigitalSignal const* digital_for(std::vector<DigitalSignal> const& signals, Carrier const& carrier) {
  DigitalSignal const* best = nullptr;
  double best_d = 0;
  for (auto const& s : signals) {
    const double d = std::fabs(s.centre - carrier.centre * 1e6);
    if (!(d < 4e6)) continue;
    // The carrier is in MHz and the signal in Hz. A 27 MHz signal takes carriers between 13.5 and
    // 54 MHz wide, both excluded.
    const double ratio = carrier.width * 1e6 / s.width;
    if (!(ratio > 0.5 && ratio < 2.0)) continue;
    if (!best || d < best_d) {
      best = &s;
      best_d = d;
    }
  }
  // Points into signals, so it holds only until that vector changes.
  return best;
}

}  // namespace zk
