/*
 * Finds the sync tip and blanking level of the video and keeps them current, working on samples
 * multiplied by sign. Histograms give starting levels from a buffer (survey) or a gradual
 * correction from running samples (track), and both end in from_hist. Line by line, measure eases
 * the levels towards the means of that line's windows, while look jumps to new levels once three
 * sightings agree. These paths share tip, blank and slice, with slice kept midway, and the updates
 * and fast_lines counters that pick measure's gain.
 */
#include "receiver/analog/sync_levels.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

constexpr double kMhzPerBin = 0.02;

// A sample position truncated to a whole count; false when it is not a number
// a ring could hold.
bool to_count(double position, int64_t& out) {
  // Negated so that NaN fails too; casting NaN or an out-of-range value to int64_t is undefined.
  if (!(std::fabs(position) < 4.0e18)) return false;
  out = static_cast<int64_t>(position);
  return true;
}

}  // namespace

SyncLevels::SyncLevels(double rate, bool watch) : rate(rate), watch(watch), hist(kBins, 0) {}

int SyncLevels::bin_of(float signed_x) {
  // For example, x = -1 gives v = 350 and lands in bin 350.
  const float v = signed_x * 50.0f + 400.0f;
  // Truncation toward zero: anything above -1 lands in bin 0 or higher.
  if (!(v > -1.0f && v < float(kBins))) return -1;
  return static_cast<int>(v);
}

std::optional<LevelPair> SyncLevels::survey(std::vector<float> const& buf, size_t n,
                                            float sign) const {
  n = std::min(n, buf.size());
  std::vector<uint32_t> h(kBins, 0);
  uint32_t count = 0;
  for (size_t i = 0; i < n; i += 4) {
    const int b = bin_of(buf[i] * sign);
    if (b < 0) continue;
    ++h[b];
    ++count;
  }
  return from_hist(h, count);
}

std::pair<std::optional<LevelPair>, std::optional<LevelPair>> SyncLevels::survey_both(
    std::vector<float> const& buf, size_t n) const {
  n = std::min(n, buf.size());
  std::vector<uint32_t> up(kBins, 0), down(kBins, 0);
  uint32_t up_count = 0, down_count = 0;
  for (size_t i = 0; i < n; i += 4) {
    const int u = bin_of(buf[i] * 1.0f), d = bin_of(buf[i] * -1.0f);
    if (u >= 0) ++up[size_t(u)], ++up_count;
    if (d >= 0) ++down[size_t(d)], ++down_count;
  }
  return {from_hist(up, up_count), from_hist(down, down_count)};
}

std::optional<LevelPair> SyncLevels::from_hist(std::vector<uint32_t> const& hist,
                                               uint32_t entries) {
  // With every 4th sample taken, a survey needs at least 3997 samples to get past this.
  if (entries < 1000 || hist.size() < size_t(kBins)) return std::nullopt;
  // Half a percent of the entries is cut off at either end, so a few outliers cannot stretch the
  // spread: with 10000 entries, low is the first bin where the running sum reaches 50.
  const double edge_count = 0.005 * entries;
  int low = 0;
  {
    double sum = 0;
    bool reached = false;
    for (int b = 0; b < kBins; ++b) {
      sum += hist[b];
      if (sum >= edge_count) {
        low = b;
        reached = true;
        break;
      }
    }
    if (!reached) low = 0;
  }
  int high = kBins - 1;
  {
    double sum = 0;
    for (int b = kBins - 1; b >= 0; --b) {
      sum += hist[b];
      if (sum >= edge_count) {
        high = b;
        break;
      }
    }
  }
  const int spread = high - low;
  if (spread < 20) return std::nullopt;

  // 9-bin box over the bins that exist.
  float smooth[kBins];
  for (int k = 0; k < kBins; ++k) {
    double s = 0;
    for (int j = std::max(0, k - 4); j <= std::min(kBins - 1, k + 4); ++j) s += hist[j];
    smooth[k] = float(s * (1.0 / 9.0));
  }
  float largest = 0;
  for (int k = low; k <= high; ++k) largest = std::max(largest, smooth[k]);

  // A peak must be the highest within r bins on both sides; a spread of 200 gives r = 5. Equal
  // neighbours all pass that test, so on a plateau the later ones are dropped for lying within r
  // of the last kept peak.
  const int r = std::max(3, spread / 40);
  int peaks[kBins];
  int n_peaks = 0;
  for (int k = low; k <= high; ++k) {
    if (smooth[k] < 0.02f * largest) continue;
    bool top = true;
    for (int j = std::max(0, k - r); j <= std::min(kBins - 1, k + r) && top; ++j)
      if (smooth[j] > smooth[k]) top = false;
    if (!top) continue;
    if (n_peaks > 0 && k - peaks[n_peaks - 1] <= r) continue;
    peaks[n_peaks++] = k;
  }
  if (n_peaks < 2) return std::nullopt;

  // Centre of a bin: bin 350 spans -1.00 to -0.98 and gives -0.99.
  auto level = [](int bin) { return float(bin * kMhzPerBin - 7.99); };
  const float tip = level(peaks[0]);
  // The blank must stand clear of the tip by 12 % of the spread.
  const float gap = float(0.0024 * spread);
  // Peaks are in rising order, so the first is the tip and the nearest one far enough above it is
  // the blank. A spread of 100 bins asks for 0.24 MHz, so a peak 0.1 MHz above the tip is passed
  // over.
  for (int i = 1; i < n_peaks; ++i) {
    const float b = level(peaks[i]);
    if (b - tip > gap) return LevelPair{tip, b};
  }
  return std::nullopt;
}

void SyncLevels::acquired(float s, float t, float b) {
  sign = s;
  tip = t;
  blank = b;
  slice = (tip + blank) / 2;
}

void SyncLevels::set(float t, float b) {
  tip = t;
  blank = b;
  slice = (tip + blank) / 2;
  // From 64 updates on, measure no longer uses its start-up gain of 0.1.
  updates = std::max<uint64_t>(updates, 64);
}

void SyncLevels::empty_hist() {
  std::fill(hist.begin(), hist.end(), 0u);
  entries = 0;
}

// Forgets the tracking history but keeps sign, tip, blank and slice, so tracking resumes from the
// last known levels.
void SyncLevels::restart() {
  updates = 0;
  fast_lines = 0;
  drift = 0;
  drift_var = 0;
  candidate_lines = 0;
  odd_lines = 0;
  empty_hist();
}

void SyncLevels::track(float x) {
  if (tick++ % 8 != 0) return;
  const int b = bin_of(x * sign);
  if (b >= 0) {
    ++hist[b];
    ++entries;
  }
  // Entries come from every 8th sample, so a round lasts at least 40 ms: at 10 MHz, 50000 entries
  // or 400000 samples. Samples outside the bins lengthen it.
  if (double(entries) < rate * 0.005) return;
  if (auto found = from_hist(hist, uint32_t(std::min<uint64_t>(entries, UINT32_MAX)))) {
    tip = 0.2f * found->tip + 0.8f * tip;
    blank = 0.2f * found->blank + 0.8f * blank;
    slice = (tip + blank) / 2;
  }
  empty_hist();
}

bool SyncLevels::mean(SampleRings const& rings, double from, double to, float& out) const {
  int64_t a = 0, b = 0;
  if (!to_count(from, a) || !to_count(to, b)) return false;
  // index() masks the position, so a negative or too old one would still read a slot, but one
  // holding some other sample.
  if (a < 0 || b <= a || b >= rings.now || rings.now - a > SampleRings::kMaxAge) return false;
  double sum = 0;
  for (int64_t i = a; i < b; ++i) sum += rings.composite[SampleRings::index(i)];
  out = float(sum / double(b - a)) * sign;
  return true;
}

bool SyncLevels::window(SampleRings const& rings, double line_start, double from_us,
                        double to_us, float& out) const {
  const double per_us = rate * 1e-6;
  return mean(rings, line_start + from_us * per_us, line_start + to_us * per_us, out);
}

void SyncLevels::measure(SampleRings const& rings, double line_start) {
  float c = 0, d = 0;
  if (!window(rings, line_start, 1.2, 3.6, c) || !window(rings, line_start, 5.8, 8.2, d)) return;
  // Negated so that a NaN mean skips the line as well; blended in, it would stick in tip and
  // blank.
  if (!(d - c >= 0.05f)) return;
  float gain;
  if (updates < 64) {
    gain = 0.1f;
    if (fast_lines > 0) --fast_lines;
  } else if (fast_lines > 0) {
    gain = 0.25f;
    --fast_lines;
  } else {
    // sliding() judges the drift of earlier lines here, since drift is updated further down.
    gain = (watch && sliding().sliding) ? 0.25f : 1.0f / 64;
  }
  const float old_tip = tip, old_blank = blank;
  tip += gain * (c - tip);
  blank += gain * (d - blank);
  slice = (tip + blank) / 2;
  ++updates;
  const float delta = ((c - old_tip) + (d - old_blank)) / 2;
  // The errors are taken against the levels before this update. Noise changes sign and averages
  // out of drift, whereas levels lagging behind a steady slide leave errors of one sign that build
  // up in it.
  const float t = delta - drift;
  drift += t / 8;
  drift_var += (t * t - drift_var) / 32;
}

SyncLevels::Look SyncLevels::look(SampleRings const& rings, double line_start) {
  Look out;
  const float span = blank - tip;
  if (!watch || !(span >= 0.2f)) return out;
  float front = 0, tip1 = 0, tip2 = 0, porch1 = 0, porch2 = 0;
  if (!window(rings, line_start, -1.1, -0.4, front) || !window(rings, line_start, 1.2, 2.4, tip1) ||
      !window(rings, line_start, 2.4, 3.6, tip2) || !window(rings, line_start, 5.8, 7.0, porch1) ||
      !window(rings, line_start, 7.0, 8.2, porch2))
    return out;
  const float line_tip = (tip1 + tip2) / 2;
  const float line_porch = (porch1 + porch2) / 2;
  // Written so that a NaN anywhere makes the line inconsistent.
  const bool consistent = std::fabs(tip1 - tip2) < 0.2f * span &&
                          std::fabs(porch1 - porch2) < 0.2f * span &&
                          std::fabs(front - line_porch) < 0.3f * span &&
                          std::fabs((line_porch - line_tip) - span) < 0.3f * span;
  if (!consistent) {
    // Odd lines neither confirm nor refute a candidate at once: four since the last sighting are
    // tolerated, the fifth drops it.
    if (odd_lines >= 4) candidate_lines = 0;
    ++odd_lines;
    return out;
  }
  const float quarter = span / 4;
  // Both levels must be off by more than a quarter span. With tip -1 and blank 0, a line at -0.6
  // and 0.4 is a sighting.
  const bool sighting =
      std::fabs(line_tip - tip) > quarter && std::fabs(line_porch - blank) > quarter;
  if (!sighting) {
    candidate_lines = 0;
    return out;
  }
  odd_lines = 0;
  out.levels = LevelPair{line_tip, line_porch};
  if (candidate_lines > 0 && std::fabs(line_tip - candidate_tip) <= quarter &&
      std::fabs(line_porch - candidate_blank) <= quarter) {
    ++candidate_lines;
    // Running mean of the sightings: the second moves it halfway to the new line, the third by a
    // third.
    candidate_tip += (line_tip - candidate_tip) / float(candidate_lines);
    candidate_blank += (line_porch - candidate_blank) / float(candidate_lines);
    if (candidate_lines >= 3) {
      tip = candidate_tip;
      blank = candidate_blank;
      slice = (tip + blank) / 2;
      // Lets measure settle on the new levels at gain 0.25 instead of 1/64, once its start-up
      // phase is over.
      fast_lines = 128;
      drift = 0;
      candidate_lines = 0;
      ++jumps;
      out.moved = true;
    }
  } else {
    candidate_lines = 1;
    candidate_tip = line_tip;
    candidate_blank = line_porch;
  }
  return out;
}

SyncLevels::Slide SyncLevels::sliding() const {
  const float span = blank - tip;
  // The drift must be noticeable, outweigh its scatter, and the scatter itself be small. With span
  // 1 and drift 0.02, drift_var must stay below about 0.00067.
  const bool slides = std::fabs(drift) > 0.01f * span && drift * drift > 0.6f * drift_var &&
                      drift_var < 0.01f * span * span;
  return {slides, span};
}

}  // namespace zk
