/*
 * Walks a receiver over a list of centre frequencies and adds centres where a signal was cut by a
 * step's edge. ScanPlan::step() takes the findings of one analysed step, pairs its cut parts with
 * those carried over from the planned step before and returns extra centres. Steps holds the walk
 * itself: insert() puts new centres next, next() advances, and take() gathers samples bank by bank
 * until the step's target is met. step() counts the extras it hands out, so it has to be called
 * once for each of them before the next planned centre.
 */
#include "receiver/scan/scan_plan.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk {

namespace {

constexpr double kMHz = 1e6;
// Neighbouring steps lie 20 MHz apart, so windows of this half-width share 13 MHz: 5652 reaches up
// to 5668.5 and 5672 down to 5655.5.
constexpr double kStepHalfSpan = 16.5e6;
constexpr size_t kMaxExtras = 8;
// Banks skipped after a retune while the chip's gain and filters settle.
constexpr int kSettleBanks = 40;
// Gaps after which a capture starts over; later gaps are accepted so that a
// step on a shaky stream still ends.
constexpr int kMaxRestarts = 8;

// Negative when the ranges are apart, by the width of the gap.
double overlap(double a_lo, double a_hi, double b_lo, double b_hi) {
  return std::min(a_hi, b_hi) - std::max(a_lo, b_lo);
}

// Truncates toward zero and saturates; NaN becomes 0.
inline int16_t saturate(float v) {
  if (std::isnan(v)) return 0;
  v = std::min(std::max(v, -32768.0f), 32767.0f);
  return static_cast<int16_t>(static_cast<int32_t>(v));
}

// Converts n floats to 16-bit parts. The vector path exists because the
// compiler's own vectorisation of saturate() spends most of a bank's time
// emulating the 32-to-16-bit narrowing that one saturating pack does.
void convert(float const* f, size_t n, int16_t* o) {
  size_t j = 0;
#if defined(__SSE2__)
  const __m128 lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  for (; j + 8 <= n; j += 8) {
    __m128 a = _mm_loadu_ps(f + j), b = _mm_loadu_ps(f + j + 4);
    a = _mm_and_ps(a, _mm_cmpord_ps(a, a));  // NaN to 0
    b = _mm_and_ps(b, _mm_cmpord_ps(b, b));
    // Clamped before the conversion: an out-of-range float converts to the lowest 32-bit integer,
    // which the pack would turn into -32768 even for a large positive value.
    a = _mm_min_ps(_mm_max_ps(a, lo), hi);
    b = _mm_min_ps(_mm_max_ps(b, lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(o + j),
                     _mm_packs_epi32(_mm_cvttps_epi32(a), _mm_cvttps_epi32(b)));
  }
#endif
  for (; j < n; ++j) o[j] = saturate(f[j]);
}

// Appends n converted samples, I first.
void append(std::vector<Iq16>& to, std::complex<float> const* in, size_t n) {
  static_assert(sizeof(Iq16) == 2 * sizeof(int16_t));
  const size_t at = to.size();
  to.resize(at + n);
  convert(reinterpret_cast<float const*>(in), 2 * n, reinterpret_cast<int16_t*>(to.data() + at));
}

}  // namespace

std::vector<double> ScanPlan::plan() {
  std::vector<double> out;
  for (double mhz = 5652; mhz <= 5940; mhz += 20) out.push_back(mhz * kMHz);
  for (double mhz = 5370; mhz <= 5630; mhz += 20) out.push_back(mhz * kMHz);
  return out;
}

std::vector<double> ScanPlan::hz_of(std::vector<Extra> const& extras) {
  std::vector<double> out;
  out.reserve(extras.size());
  for (auto const& e : extras) out.push_back(e.centre);
  return out;
}

ScanPlan::Extra ScanPlan::one_end(Part const& part) {
  // The one end a step saw is the signal's edge; a video carrier's middle
  // lies about 12 MHz inside it.
  if (part.high_edge) return {part.low + 12 * kMHz, part.low, 0, part.level};
  return {part.high - 12 * kMHz, 0, part.high, part.level};
}

std::vector<double> ScanPlan::start() {
  steps = plan();
  handled = 0;
  pending_extras = 0;
  seen_spans.clear();
  extra_centres.clear();
  carried.clear();
  return steps;
}

bool ScanPlan::covered(Part const& part) const {
  // More than half must lie within a single span; shares of several spans are not added up.
  const double half = (part.high - part.low) / 2;
  for (auto const& [lo, hi] : seen_spans) {
    if (overlap(lo, hi, part.low, part.high) > half) return true;
  }
  for (double c : extra_centres) {
    if (part.low >= c - kStepHalfSpan && part.high <= c + kStepHalfSpan) return true;
  }
  return false;
}

void ScanPlan::give(Extra const& extra, std::vector<Extra>& out) {
  if (extra_centres.size() >= kMaxExtras) return;
  for (double c : extra_centres) {
    if (std::fabs(c - extra.centre) < 5 * kMHz) return;
  }
  extra_centres.push_back(extra.centre);
  out.push_back(extra);
}

std::vector<ScanPlan::Extra> ScanPlan::step(double centre_hz, std::vector<Hump> const& humps,
                                            std::vector<CutSignal> const& cuts) {
  std::vector<Extra> out;
  for (auto const& h : humps) {
    seen_spans.emplace_back(centre_hz + h.centre - h.width / 2, centre_hz + h.centre + h.width / 2);
  }
  // An extra step contributes its humps and nothing else: its cuts are ignored, while handled and
  // carried stay as the last planned step left them.
  if (pending_extras > 0) {
    --pending_extras;
    return out;
  }
  const size_t me = handled;
  // A cut part is held back if the next planned step looks 20 MHz higher; the jump from 5932 to
  // 5370 and the end of the plan fail this.
  const bool next_adjacent =
      me + 1 < steps.size() && me < steps.size() &&
      std::fabs(steps[me + 1] - steps[me] - 20 * kMHz) < 1.0;
  ++handled;

  std::vector<Part> parts;
  std::vector<bool> matched(cuts.size(), false);
  for (auto const& c : cuts) parts.push_back({centre_hz + c.lo, centre_hz + c.hi, c.high_edge, c.level});

  for (auto const& r : carried) {
    if (covered(r)) continue;
    size_t found = parts.size();
    for (size_t i = 0; i < parts.size(); ++i) {
      if (!matched[i] && overlap(parts[i].low, parts[i].high, r.low, r.high) >= 1 * kMHz) {
        found = i;
        break;
      }
    }
    if (found == parts.size()) {
      if (r.level >= 10.0f) give(one_end(r), out);
      continue;
    }
    Part& p = parts[found];
    // Cut on the same side, the two show no second end; the part stays unmatched and goes on to
    // the loop below with the higher level.
    if (p.high_edge == r.high_edge) {
      p.level = std::max(p.level, r.level);
      continue;
    }
    // The two halves of one signal, seen from both sides.
    matched[found] = true;
    Extra joined;
    // Each half supplies the end its step did not cut: r from 5653 to 5668 cut above and p from
    // 5656 to 5671 cut below give 5653 to 5671, centre 5662.
    joined.low = r.high_edge ? r.low : p.low;
    joined.high = r.high_edge ? p.high : r.high;
    joined.centre = (joined.low + joined.high) / 2;
    joined.level = std::max(p.level, r.level);
    if (joined.high - joined.low <= 24 * kMHz && joined.level >= 10.0f) give(joined, out);
  }
  carried.clear();

  for (size_t i = 0; i < parts.size(); ++i) {
    if (matched[i] || covered(parts[i])) continue;
    if (next_adjacent) {
      carried.push_back(parts[i]);
    } else if (parts[i].level >= 10.0f) {
      give(one_end(parts[i]), out);
    }
  }
  pending_extras = out.size();
  return out;
}

void Steps::start(std::vector<double> list, size_t per_step) {
  centres = std::move(list);
  index = 0;
  samples_per_step = per_step;
  settle = -1;
  rest.clear();
}

void Steps::insert(std::vector<double> const& list) {
  const size_t at = std::min(centres.size(), index + 1);
  centres.insert(centres.begin() + static_cast<std::ptrdiff_t>(at), list.begin(), list.end());
}

bool Steps::next() {
  settle = -1;
  rest.clear();
  ++index;
  return index < centres.size();
}

bool Steps::take(std::vector<std::complex<float>> const& iq, uint64_t seq, uint32_t generation,
                 double centre_hz) {
  if (settle < 0) {
    restarts = 0;
    target = samples_per_step;
    capture.clear();
    capture.reserve(target);
    rest.clear();
    // This bank is the first one skipped, so 39 remain; the 41st bank of a step is the first to be
    // stored.
    settle = kSettleBanks - 1;
    last_seq = seq;
    last_gen = generation;
    return false;
  }
  if (settle > 0) {
    --settle;
    last_seq = seq;
    last_gen = generation;
    return false;
  }
  const bool gap = seq != last_seq + 1 || generation != last_gen;
  if (gap) {
    // The rest no longer adjoins the incoming bank, so it goes even when the restarts are used up.
    rest.clear();
    if (!capture.empty()) {
      ++restarts;
      if (restarts <= kMaxRestarts) capture.clear();
    }
  }
  last_seq = seq;
  last_gen = generation;
  capture_centre = centre_hz;

  // The kept rest comes first: it is the stream right before this bank.
  if (!rest.empty() && capture.size() < target) {
    const size_t from_rest = std::min(rest.size(), target - capture.size());
    capture.insert(capture.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(from_rest));
    rest.erase(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(from_rest));
  }
  const size_t room = capture.size() < target ? target - capture.size() : 0;
  // What is left of the rest must stay ahead of the bank, which then goes wholly behind it. With
  // no rest and 900 of 1000 samples held, a bank of 256 splits into 100 and 156.
  const size_t into_capture = rest.empty() ? std::min(room, iq.size()) : 0;
  append(capture, iq.data(), into_capture);
  append(rest, iq.data() + into_capture, iq.size() - into_capture);
  return capture.size() >= target;
}

std::vector<std::complex<float>> Steps::iq() const {
  std::vector<std::complex<float>> out(capture.size());
  for (size_t k = 0; k < capture.size(); ++k) {
    out[k] = {static_cast<float>(capture[k].i), static_cast<float>(capture[k].q)};
  }
  return out;
}

}  // namespace zk
