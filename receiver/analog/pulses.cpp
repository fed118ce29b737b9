/*
 * Finds line sync pulses in demodulated video in two ways. score_pulses slices the samples midway
 * between tip and blanking level and rates how regular the pulses are. acquire_by_fold lays the
 * lines of eight successive parts over one another and fits the pulse's drift from part to part,
 * which gives phase and line length. Fold does the measuring: shape() sets the windows in bins,
 * pulse() turns sums and counts into prefix sums, and mean(), pulse_at() and edge_of() read those,
 * so this order must hold.
 */
#include "receiver/analog/pulses.h"

#include "receiver/analog/sync_levels.h"
#include "receiver/log.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

namespace zk {

namespace {

constexpr int kParts = 8;

// The first index from i on whose sample is below the slice (below true) or
// not below it (below false); n where there is none. Not a number is never
// below.
size_t next_crossing(float const* x, size_t i, size_t n, float sign, float slice, bool below) {
#if defined(__SSE2__)
  const __m128 s = _mm_set1_ps(sign);
  const __m128 t = _mm_set1_ps(slice);
  // The compare sets one bit per lane below the slice; flipping all four asks for "not below" and
  // puts NaN lanes there, as the scalar loop does. Mask 0011 becomes 1100, whose lowest set bit
  // gives i + 2.
  const int flip = below ? 0 : 0xF;
  for (; i + 4 <= n; i += 4) {
    const int m = _mm_movemask_ps(_mm_cmplt_ps(_mm_mul_ps(_mm_loadu_ps(x + i), s), t)) ^ flip;
    if (m != 0) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(m)));
  }
#endif
  for (; i < n; ++i) {
    if ((x[i] * sign < slice) == below) return i;
  }
  return n;
}

}  // namespace

PulseScore score_pulses(std::vector<float> const& buf, size_t n, double rate, float sign) {
  // Checked before the survey runs; the negated comparison also turns away a rate that is NaN.
  if (std::min(n, buf.size()) == 0 || !(rate > 0)) return {};
  return score_pulses(buf, n, rate, sign, SyncLevels(rate, false).survey(buf, n, sign));
}

PulseScore score_pulses(std::vector<float> const& buf, size_t n, double rate, float sign,
                        std::optional<LevelPair> const& found) {
  PulseScore out;
  n = std::min(n, buf.size());
  if (n == 0 || !(rate > 0)) return out;
  if (!found) return out;
  out.levels = *found;
  const float slice = (found->tip + found->blank) / 2;

  // Pulses are recorded by their start index. A pulse is a run of samples
  // below the slice; the runs are found by searching for the next sample on
  // the other side, four at a time where the processor allows (the same
  // products and comparisons). A pulse still open at the end is not counted.
  std::vector<size_t> starts;
  float const* x = buf.data();
  for (size_t i = next_crossing(x, 0, n, sign, slice, true); i < n;
       i = next_crossing(x, i, n, sign, slice, true)) {
    const size_t start = i;
    i = next_crossing(x, start + 1, n, sign, slice, false);
    if (i == n) break;
    const double width_us = double(i - start) * 1e6 / rate;
    // Keeps pulses near the 4.7 us of line sync: at 20 MHz a run of 94 samples passes, while an
    // equalising pulse of about 46 samples (2.3 us) does not.
    if (width_us > 3.0 && width_us < 6.5) starts.push_back(start);
  }
  out.pulses = starts.size();
  // Too few pulses to judge: the caller gets the levels and the count, but no score.
  if (starts.size() < 30) return out;

  std::vector<double> good;
  for (size_t k = 1; k < starts.size(); ++k) {
    const double spacing_us = double(starts[k] - starts[k - 1]) * 1e6 / rate;
    // The range takes in both 63.56 us (NTSC) and 64 us (PAL). A missed pulse makes a gap of about
    // 128 us, which lowers the score but stays out of the median.
    if (spacing_us > 62.5 && spacing_us < 65.0) good.push_back(spacing_us);
  }
  out.score = float(double(good.size()) / double(starts.size() - 1));
  if (!good.empty()) {
    std::sort(good.begin(), good.end());
    out.line_us = good[good.size() / 2];
  }
  // Means only that there were enough pulses; the score may still be 0, with line_us left unset.
  out.ok = true;
  return out;
}

FoldLock acquire_by_fold(std::vector<float> const& buf, size_t n, double rate, float sign,
                         int standard_option, VideoStd const* current,
                         std::optional<double> known_period) {
  FoldLock best;
  n = std::min(n, buf.size());
  if (!(rate > 0) || n < size_t(kParts)) return best;
  const double per_us = rate * 1e-6;
  const size_t part_len = n / kParts;

  Fold fold;
  for (VideoStd const* std : {&kNtsc, &kPal}) {
    if (standard_option == 1 && std != &kNtsc) continue;
    if (standard_option == 2 && std != &kPal) continue;

    double u = std->line_us * per_us;
    // The known period is in samples, like u, and replaces the nominal one only for the standard
    // it was measured on.
    if (known_period && std == current) u = *known_period;
    if (!(u > 0) || !std::isfinite(u)) continue;
    const int step = std::max(1, int(std::lround(0.2 * per_us)));
    const double bins_real = std::floor(u / step);
    if (bins_real < 40.0 * per_us / step || double(part_len) < 32.0 * u) continue;
    const size_t v = size_t(bins_real);

    fold.shape(v, rate, step, true);
    // shape() leaves counts empty, which pulse() would read as sums that need no division.
    fold.counts.assign(v, 0);
    bool shows[kParts] = {};
    double position[kParts] = {};
    float tips[kParts] = {}, porches[kParts] = {};
    for (int k = 0; k < kParts; ++k) {
      std::fill(fold.sums.begin(), fold.sums.end(), 0.0f);
      std::fill(fold.counts.begin(), fold.counts.end(), 0);
      const size_t from = size_t(k) * part_len;
      const size_t to = from + part_len;
      // Phase counts from sample 0 of the buffer in all parts, so their pulse positions can be
      // compared.
      double phase = std::fmod(double(from), u);
      for (size_t s = from; s < to; s += size_t(step)) {
        // u need not be a multiple of step, so the end of a line can fall past the last whole bin.
        const size_t bin = std::min(v - 1, size_t(phase / step));
        fold.sums[bin] += buf[s] * sign;
        ++fold.counts[bin];
        phase += step;
        if (phase >= u) phase -= u;
      }
      const Fold::Pulse p = fold.pulse(0, int(v) - 1);
      // The deepest pulse must also lie near the lowest level seen: with a depth of 0.4, its tip
      // may be at most 0.1 higher.
      if (p.found && p.tip <= p.lowest_tip + 0.25f * p.depth) {
        shows[k] = true;
        position[k] = p.edge * step;
        tips[k] = p.tip;
        porches[k] = p.porch;
      }
    }

    // Unwrap the positions part by part.
    double x[kParts] = {};
    int with_pulse = 0;
    int prev = -1;
    for (int k = 0; k < kParts; ++k) {
      if (!shows[k]) continue;
      ++with_pulse;
      // Takes the shortest way round the line: with u = 1280, going from 1278 to 2 is a move of
      // +4, giving 1282.
      x[k] = prev < 0 ? position[k]
                      : std::remainder(position[k] - position[prev], u) + x[prev];
      prev = k;
    }
    logf(kDebug, "video acq by fold: %s: %d of %d parts show a pulse", std->name, with_pulse,
         kParts);
    if (with_pulse < 5) continue;

    double sk = 0, sx = 0, skk = 0, skx = 0;
    for (int k = 0; k < kParts; ++k) {
      if (!shows[k]) continue;
      sk += k;
      sx += x[k];
      skk += double(k) * k;
      skx += k * x[k];
    }
    const double m = with_pulse;
    const double denom = m * skk - sk * sk;
    const double b = denom > 0 ? (m * skx - sk * sx) / denom : 0.0;
    const double a = (sx - b * sk) / m;
    int agree = 0;
    double tip_sum = 0, porch_sum = 0;
    for (int k = 0; k < kParts; ++k) {
      if (!shows[k] || !(std::fabs(x[k] - (a + b * k)) <= 0.5 * per_us)) continue;
      ++agree;
      tip_sum += tips[k];
      porch_sum += porches[k];
    }
    // Strictly more parts must agree to replace an earlier result, so a tie keeps the standard
    // tried first.
    if (agree < 5 || agree <= best.parts || !(std::fabs(b) <= 1.5 * per_us)) continue;
    // A part's position is an average that belongs to its middle, k + 0.5, so the buffer's end,
    // eight parts in, is at k = 7.5. This constant depends on kParts.
    const double e = a + 7.5 * b;
    best.std = std;
    best.parts = agree;
    best.phase = e + std::floor((double(n) - e) / u) * u;
    // b is the drift per part, and a part holds part_len / u lines. With u = 1280, 100 lines per
    // part and b = 10, the line is 1280.1 samples long.
    best.line_len = u + b * u / double(part_len);
    best.tip = float(tip_sum / agree);
    best.blank = float(porch_sum / agree);
    best.ok = true;
  }
  return best;
}

int32_t Fold::bins_of_us(double us) const {
  return int32_t(std::lround(us * samples_per_us / step));
}

void Fold::shape(size_t bins, double rate, int s, bool w) {
  bins_ = bins;
  sums.assign(bins, 0.0f);
  counts.clear();
  wrap = w;
  prefix.assign(bins * (2 * size_t(wrap) + 1) + 1, 0.0f);
  samples_per_us = rate * 1e-6;
  step = std::max(1, s);
  // With wrap, prefix covers three copies of the line and position 0 is in the middle one, so
  // windows may run over either end. samples_per_us and step must be set before the bins_of_us()
  // calls below.
  base = wrap ? int64_t(bins) : 0;
  front_a = bins_of_us(-0.9);
  front_b = bins_of_us(-0.3);
  tip_a = bins_of_us(0.8);
  tip_b = bins_of_us(4.0);
  back_a = bins_of_us(5.6);
  back_b = bins_of_us(8.6);
  edge_step = std::max(1, bins_of_us(0.15));
  search_a = bins_of_us(-1.5);
  search_b = bins_of_us(1.0);
  fit_a = bins_of_us(-0.7);
  fit_b = bins_of_us(1.0);
  fit_c = bins_of_us(2.1);
  // Without wrap, pulse() keeps its candidates this far from the ends, leaving room for the level
  // windows and the edge search.
  margin_left = std::max(-(search_a + fit_a), -front_a);
  margin_right = std::max(back_b, fit_b + std::max(fit_c, 2 * edge_step));
}

// Mean of bins p + a up to but excluding p + b, from two prefix entries; false, with out
// untouched, if the range is empty or leaves the data.
bool Fold::mean(int64_t p, int64_t a, int64_t b, float& out) const {
  if (b <= a) return false;
  const int64_t i0 = base + p + a, i1 = base + p + b;
  if (i0 < 0 || i1 >= int64_t(prefix.size())) return false;
  out = (prefix[size_t(i1)] - prefix[size_t(i0)]) / float(b - a);
  return true;
}

Fold::At Fold::pulse_at(int p, float& tip, float& back_porch) const {
  At at;
  float front = 0;
  if (!mean(p, tip_a, tip_b, tip) || !mean(p, back_a, back_b, back_porch) ||
      !mean(p, front_a, front_b, front))
    return at;
  // The lower porch counts, so a mere step in level, high on one side only, has no depth.
  at.depth = std::min(back_porch, front) - tip;
  at.front_porch = front;
  return at;
}

Fold::Pulse Fold::pulse(int from, int to) {
  Pulse out;
  const size_t bins = sums.size();
  bins_ = bins;
  if (bins == 0) return out;
  const size_t reps = wrap ? 3 : 1;
  prefix.assign(bins * reps + 1, 0.0f);
  for (size_t i = 0; i < bins * reps; ++i) {
    const size_t b = i % bins;
    const float value = counts.empty() ? sums[b] : sums[b] / float(std::max(counts[b], 1));
    prefix[i + 1] = prefix[i] + value;
  }
  if (!wrap) {
    from = std::max(from, int(margin_left));
    to = std::min(to, int(bins) - int(margin_right));
  }
  bool have = false;
  int best_p = 0;
  float best_depth = 0, best_tip = 0, best_porch = 0;
  bool have_lowest = false;
  for (int p = from; p <= to; ++p) {
    float tip = 0, back = 0, front = 0;
    if (!mean(p, tip_a, tip_b, tip) || !mean(p, back_a, back_b, back) ||
        !mean(p, front_a, front_b, front))
      continue;
    const float depth = std::min(front, back) - tip;
    if (!have_lowest || tip < out.lowest_tip) {
      out.lowest_tip = tip;
      have_lowest = true;
    }
    if (!have || depth > best_depth) {
      // A NaN taken as the first best would win for good, since no later depth compares greater
      // than it.
      if (std::isnan(depth)) continue;
      have = true;
      best_p = p;
      best_depth = depth;
      best_tip = tip;
      best_porch = back;
    }
  }
  if (!have) return out;
  out.tip = best_tip;
  out.porch = best_porch;
  out.depth = best_depth;
  // Too shallow to be a pulse; the levels are still reported, but no edge is looked for.
  if (!(best_depth >= 0.02f)) return out;
  out.found = edge_of(best_p, best_tip, best_porch, out.edge);
  return out;
}

bool Fold::edge_of(int p, float tip, float porch, double& edge, int* first_estimate) const {
  const float half = (tip + porch) / 2;
  int64_t j = int64_t(p) + search_a;
  const int64_t give_up = int64_t(p) + search_b;
  for (;; ++j) {
    if (j >= give_up) return false;
    float m1 = 0, m2 = 0;
    if (!mean(j, 0, edge_step, m1) || !mean(j, edge_step, 2 * edge_step, m2)) return false;
    // Two adjoining windows must both be below half level, so a dip shorter than that does not end
    // the search.
    if (!(m1 >= half) && !(m2 >= half)) break;
  }
  // The edge within [j - 0.7, j + 1) us from the share of that window still at porch level.
  auto fit = [&](int64_t at, double& out) {
    float after = 0, m = 0;
    if (!mean(at, fit_b, fit_c, after) || !mean(at, fit_a, fit_b, m)) return false;
    const float drop = porch - after;
    if (!(drop >= (porch - tip) / 2) || !(drop > 0)) return false;
    // The mean m falls from porch to after as the edge moves left. With fit_a = -4, fit_b = 5,
    // porch 0.3, after 0 and m = 0.1, a third of the nine bins is porch, so the edge is at - 1.
    out = double(at) + fit_a + double(fit_b - fit_a) * (m - after) / drop;
    return std::isfinite(out);
  };
  double first = 0;
  if (!fit(j, first)) return false;
  const int64_t rounded = std::llround(first);
  if (first_estimate) *first_estimate = int(rounded);
  edge = first;
  // A second fit with the window placed on the first estimate refines it; if that estimate is
  // further than fit_b from j, it stands as it is.
  if (std::llabs(rounded - j) <= fit_b) {
    double again = 0;
    if (!fit(rounded, again)) return false;
    edge = again;
  }
  return true;
}

}  // namespace zk
