/*
 * Keeps a map of signal level over frequency, built from the spectra of single tuning steps, and
 * finds carriers in such levels. Each spectrum is averaged onto the map's grid, reduced to dB
 * above its noise floor and blended with recent values. A parallel array of times decides which
 * levels count: time 0 means unknown, whatever level is stored. Reading the map bridges short
 * unknown stretches in the returned copy only, and the carrier search works on a plain list of
 * levels with its first frequency and step.
 */
#include "receiver/scan/band_map.h"

#include <algorithm>
#include <cmath>

#include "receiver/scan/index.h"

namespace zk {

namespace {

// Bins this close to a step's centre hold the receiver's own DC spur.
constexpr double kDcGuardHz = 750000.0;
// A bin written again within this time is averaged with what is there.
constexpr int64_t kRecentMs = 5000;

// Both ends get a bin, hence the added one: 0 to 10 in steps of 1 gives 11 bins. A NaN, or a stop
// below the start, gives a single bin, so the map is never empty.
int bin_count(double start, double stop, double step) {
  const double n = std::round((stop - start) / step);
  if (!(n >= 1.0)) return 1;                 // also NaN
  if (n > 10'000'000.0) return 10'000'001;   // keeps a bad grid from eating memory
  return static_cast<int>(n) + 1;
}

// Takes its own copy because nth_element reorders the values. The rank must be below the size.
float rank_of(std::vector<float> v, size_t rank) {
  auto at = v.begin() + static_cast<std::ptrdiff_t>(rank);
  std::nth_element(v.begin(), at, v.end());
  return *at;
}

}  // namespace

TimedBins::TimedBins(double start_hz, double stop_hz, double step_hz)
    : start(start_hz), step(step_hz), times(static_cast<size_t>(bin_count(start_hz, stop_hz, step_hz)), 0) {}

// Rounds inward, so only bins whose frequency lies within the range are named. If there are none,
// last comes out below first, and a loop from first to last does nothing.
void TimedBins::inside(double lo_hz, double hi_hz, int* first, int* last) const {
  const int64_t n = count();
  *first = static_cast<int>(clamp_index(std::ceil((lo_hz - start) / step), 0, n, n));
  *last = static_cast<int>(clamp_index(std::floor((hi_hz - start) / step), -1, n - 1, -1));
}

// Rounds outward, unlike inside: with start 0 and step 10, the range 12 to 18 covers bins 1 and 2
// here but none there. Only the time is cleared, which is enough to make a level unknown.
void TimedBins::forget(double lo_hz, double hi_hz, int64_t before_ms) {
  const int64_t n = count();
  const int64_t a = clamp_index(std::floor((lo_hz - start) / step), 0, n, n);
  const int64_t b = clamp_index(std::ceil((hi_hz - start) / step), -1, n - 1, -1);
  for (int64_t j = a; j <= b; ++j) {
    int64_t& t = times[static_cast<size_t>(j)];
    if (t > 0 && t < before_ms) t = 0;
  }
}

BandMap::BandMap(double start_hz, double stop_hz, double step_hz)
    : TimedBins(start_hz, stop_hz, step_hz), levels(times.size(), kUnknown) {}

void BandMap::add(std::vector<float> const& in, double rate, double centre_hz, double half_span_hz,
                  int64_t t_ms) {
  const size_t n = in.size();
  if (n < 16 || !(rate > 0) || !std::isfinite(rate) || !std::isfinite(centre_hz) ||
      !std::isfinite(half_span_hz)) {
    return;
  }
  const double bin = rate / static_cast<double>(n);
  const int64_t half_n = static_cast<int64_t>(n / 2);
  std::vector<float> span;
  for (size_t k = 0; k < n; ++k) {
    // The spectrum has its centre at bin n / 2, so the lower half gets negative offsets.
    const double offset = static_cast<double>(static_cast<int64_t>(k) - half_n) * bin;
    if (std::fabs(offset) <= half_span_hz) span.push_back(in[k]);
  }
  if (span.size() < 8) return;
  // The lower quartile serves as the floor, which holds as long as signals fill less than about
  // three quarters of the span.
  float noise = rank_of(span, span.size() / 4);

  const int64_t count_j = count();
  const int64_t first = clamp_index(std::ceil((centre_hz - half_span_hz - start) / step), 0, count_j, count_j);
  const int64_t last = clamp_index(std::floor((centre_hz + half_span_hz - start) / step), -1, count_j - 1, -1);
  if (last < first) return;

  // Raw value of each map bin of the step: the mean dB of the step bins
  // within half a map bin of it.
  const int64_t big = static_cast<int64_t>(n) * 4;
  std::vector<double> value(static_cast<size_t>(last - first + 1), 0.0);
  std::vector<char> has(value.size(), 0);
  for (int64_t j = first; j <= last; ++j) {
    const double g = freq_of(static_cast<int>(j)) - centre_hz;
    // Skipped bins keep their old level and time, so a neighbouring step with another centre can
    // supply them.
    if (std::fabs(g) < kDcGuardHz) continue;
    int64_t lo = half_n + clamp_index(std::ceil((g - step / 2) / bin), -big, big, 0);
    int64_t hi = half_n + clamp_index(std::floor((g + step / 2) / bin), -big, big, 0);
    // When the map is finer than the spectrum, no spectrum bin may fall within the half step, and
    // the nearest is used. With 100 kHz bins, a 10 kHz step and g = 1230 kHz, lo is 13 and hi 12,
    // so both become 12.
    if (hi < lo) lo = hi = half_n + clamp_index(std::round(g / bin), -big, big, 0);
    lo = std::max<int64_t>(0, lo);
    hi = std::min<int64_t>(static_cast<int64_t>(n) - 1, hi);
    if (lo > hi) continue;
    double sum = 0;
    for (int64_t k = lo; k <= hi; ++k) sum += in[static_cast<size_t>(k)];
    value[static_cast<size_t>(j - first)] = sum / static_cast<double>(hi - lo + 1);
    has[static_cast<size_t>(j - first)] = 1;
  }

  // A step mostly covered by signals has too high a floor of its own; where
  // it overlaps recent neighbours, their levels tell the true floor.
  const int64_t recent = std::max<int64_t>(t_ms - kRecentMs, 0);
  std::vector<float> diffs;
  for (int64_t j = first; j <= last; ++j) {
    const size_t i = static_cast<size_t>(j - first);
    // The raw value minus the stored level is the floor this bin implies. As recent is never below
    // 0, bins with time 0 don't take part even when t_ms is small.
    if (has[i] && times[static_cast<size_t>(j)] > recent) {
      diffs.push_back(static_cast<float>(value[i] - levels[static_cast<size_t>(j)]));
    }
  }
  // At least four bins must agree through their median, and the floor is only ever lowered, by
  // more than 3 dB: an own floor of -80 gives way to an implied -90, but not to -82.
  if (diffs.size() >= 4) {
    const float median = rank_of(diffs, diffs.size() / 2);
    if (median < noise - 3.0f) noise = median;
  }

  for (int64_t j = first; j <= last; ++j) {
    const size_t i = static_cast<size_t>(j - first);
    if (!has[i]) continue;
    const size_t b = static_cast<size_t>(j);
    float v = static_cast<float>(value[i] - noise);
    // Half of the old level stays: a stored 10 dB and a new 14 dB give 12 dB.
    if (times[b] > recent) v = (v + levels[b]) / 2;
    levels[b] = v;
    // At least 1, because 0 would mark the bin just written as unknown.
    times[b] = std::max<int64_t>(t_ms, 1);
  }
}

std::vector<float> BandMap::get(double lo_hz, double hi_hz, double* first_hz) const {
  const int64_t n = count();
  const int64_t i0 = clamp_index(std::round((lo_hz - start) / step), 0, n - 1, 0);
  const int64_t i1 = clamp_index(std::round((hi_hz - start) / step), i0, n - 1, i0);
  std::vector<float> out(static_cast<size_t>(i1 - i0 + 1));
  for (int64_t j = i0; j <= i1; ++j) {
    const size_t b = static_cast<size_t>(j);
    out[static_cast<size_t>(j - i0)] = times[b] >= 1 ? levels[b] : kUnknown;
  }
  // Gaps of up to 3 MHz are bridged, which is 12 bins at a step of 250 kHz.
  const int64_t max_gap = clamp_index(std::floor(3'000'000.0 / step), 0, n, 0);
  int64_t prev = -1;
  for (int64_t i = 0; i < static_cast<int64_t>(out.size()); ++i) {
    // Looks at the times and not at the output, so interpolated values never serve as the end of
    // another gap. Unknown bins before the first known one or after the last stay unknown.
    if (times[static_cast<size_t>(i0 + i)] < 1) continue;
    const int64_t gap = prev >= 0 ? i - prev - 1 : 0;
    if (gap >= 1 && gap <= max_gap) {
      const float a = out[static_cast<size_t>(prev)], b = out[static_cast<size_t>(i)];
      // Straight line between the known ends: 4 dB at bin 2 and 10 dB at bin 5 put 6 and 8 dB in
      // between.
      for (int64_t k = 1; k <= gap; ++k) {
        out[static_cast<size_t>(prev + k)] =
            a + static_cast<float>(k) * (b - a) / static_cast<float>(i - prev);
      }
    }
    prev = i;
  }
  if (first_hz) *first_hz = start + static_cast<double>(i0) * step;
  return out;
}

// Joins bins above 6 dB into runs, drops runs narrower than 2 MHz and reports centre and width in
// MHz with the peak level.
std::vector<Carrier> find_carriers(std::vector<float> const& levels, double first_hz,
                                   double step_hz) {
  std::vector<Carrier> out;
  const size_t n = levels.size();
  if (n == 0 || !(step_hz > 0) || !std::isfinite(step_hz)) return out;
  auto up = [&](size_t k) { return levels[k] > 6.0f; };
  const size_t gap = static_cast<size_t>(
      std::max<int64_t>(1, clamp_index(std::floor(2'000'000.0 / step_hz), 1, static_cast<int64_t>(n) + 1, 1)));
  size_t i = 0;
  while (i < n) {
    if (!up(i)) {
      ++i;
      continue;
    }
    size_t e = i + 1;
    // The search restarts from each new end, so a run may bridge several holes. At a 250 kHz step
    // gap is 8, so a hole of 7 low bins is bridged and one of 8 ends the run.
    for (size_t b = e; b < n && b - e < gap; ++b) {
      if (up(b)) e = b + 1;
    }
    if (step_hz * static_cast<double>(e - i) >= 2'000'000.0) {
      float peak = levels[i];
      for (size_t k = i; k < e; ++k) {
        if (up(k)) peak = std::max(peak, levels[k]);
      }
      // Weights relative to the peak: the same centroid, without overflow.
      double sum_w = 0, sum_kw = 0;
      // The centre is weighted by linear power, not dB: the peak bin weighs 1 and a bin 10 dB
      // lower 0.1. Low bins inside the run add to its width but not to its centre.
      for (size_t k = i; k < e; ++k) {
        if (!up(k)) continue;
        const double w = std::pow(10.0, (levels[k] - peak) / 10.0);
        sum_w += w;
        sum_kw += static_cast<double>(k) * w;
      }
      out.push_back({((sum_kw / sum_w) * step_hz + first_hz) / 1e6,
                     step_hz * static_cast<double>(e - i) / 1e6, peak});
    }
    i = e;
  }
  return out;
}

}  // namespace zk
