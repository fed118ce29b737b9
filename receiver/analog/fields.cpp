/*
 * Turns sync samples into field starts and judges them against a learnt rhythm. For every line,
 * VertSync measures two half-line levels through SyncSamples::window and looks for a run of low
 * halves in its history; where the run falls gives the parity. FieldRhythm holds, per parity, the
 * gap to the next field and its confidence. Its seen() and found() take a start, snap it to the
 * due line or turn it down, while overdue() supplies one that failed to come. Misses and votes
 * persist between calls, so the order of calls matters.
 */
#include "receiver/analog/fields.h"

#include "receiver/log.h"

#include <cmath>
#include <cstdlib>

namespace zk {

// Gives the half-open range of whole samples in from .. to. The negated comparisons also turn away
// NaN, and since first < end <= now, the age subtraction cannot wrap.
bool SyncSamples::window(double from, double to, uint64_t& first, uint64_t& end) const {
  if (!(from >= 0) || !(to > from) || !std::isfinite(to)) return false;
  const double f = std::ceil(from), e = std::ceil(to);
  if (e > double(now) || f >= e) return false;
  first = uint64_t(f);
  end = uint64_t(e);
  return now - first <= kMaxAge;
}

std::optional<FieldStart> VertSync::line(SyncSamples const& samples, double start, double line_len,
                                         double rate, float sign, LevelPair levels, bool pal,
                                         int64_t line_index) {
  const float span = levels.blank - levels.tip;
  for (int h = 0; h < 2; ++h) {
    // A half that cannot be measured counts as blank, so missing samples or collapsed levels never
    // add to a low run.
    float value = 1;
    if (span > 0.02f) {
      const double at = start + h * 0.5 * line_len;
      uint64_t first = 0, end = 0;
      // An ordinary hsync of about 4.7 us is over before the window opens, so only a broad pulse
      // keeps the mean near the tip.
      if (samples.window(at + 5.5e-6 * rate, at + 26e-6 * rate, first, end)) {
        double sum = 0;
        int n = 0;
        for (uint64_t i = first; i < end; i += 4, ++n) sum += samples.at(i);
        value = float((sum / n * sign - levels.tip) / span);
      }
    }
    history[count & 15] = value;
    ++count;
  }
  if (count < 12) return std::nullopt;
  auto high = [&](int j) { return half(j) >= 0.5f; };
  auto low_run = [&](int from, int to) {
    for (int j = from; j <= to; ++j)
      if (high(j)) return false;
    return true;
  };
  int parity = -1;
  // PAL has five broad halves, the other standard six. A high half is required at both ends, and
  // parity 1 is the same pattern half a line later.
  if (pal) {
    if (high(-7) && high(-1) && low_run(-6, -2)) parity = 0;
    else if (high(-6) && high(0) && low_run(-5, -1)) parity = 1;
  } else {
    if (high(-7) && high(0) && low_run(-6, -1)) parity = 0;
    else if (high(-6) && high(1) && low_run(-5, 0)) parity = 1;
  }
  if (parity < 0) return std::nullopt;
  return FieldStart{parity, line_index - 3};
}

void FieldRhythm::learn(FieldStart current, FieldStart next, int64_t lpf) {
  const bool have = current.parity == 0 || current.parity == 1;
  const int64_t gap = next.line - current.line;
  // The number of fields in the gap. With lpf 312, parity 1 and a gap of 938, n is 3: 313 + 312 +
  // 313 lines, ending on parity 0, which fits.
  const int64_t n = have ? std::llround(double(gap) / (double(lpf) + 0.5)) : 0;
  const bool fits = have && n <= 16 && gap == n * lpf + (n + current.parity) / 2 &&
                    next.parity == (n + current.parity) % 2;
  // Unless a rhythm was given up before, the interlaced one is assumed at full confidence without
  // proof.
  if (!relearn || fits) {
    relearn = false;
    after[0] = {lpf, 1, 2};
    after[1] = {lpf + 1, 0, 2};
    return;
  }
  if (!have || n < 1 || n > 16 || !(n == 1 || next.parity == current.parity)) return;
  if (gap % n != 0) return;
  const int64_t g = gap / n;
  if (std::llabs(g - lpf) > 3) return;
  After& a = after[size_t(current.parity)];
  // A measured gap needs a second equal sighting to reach confidence 2, below which overdue()
  // stays silent.
  if (a.confidence >= 1 && a.gap == g && a.next_parity == next.parity)
    a.confidence = 2;
  else
    a = {g, next.parity, 1};
}

std::optional<FieldStart> FieldRhythm::seen(FieldStart current, FieldStart found, int64_t lpf,
                                            Signal s) {
  if (!learnt(current)) {
    votes = 0;
    in_doubt = false;
    if (found == current) return std::nullopt;
    learn(current, found, lpf);
    return found;
  }
  if (in_doubt) {
    in_doubt = false;
    if (found == current) return std::nullopt;
    return found;
  }
  After const& a = after[size_t(current.parity)];
  const FieldStart due{a.next_parity, current.line + a.gap};
  // The start is compared with the nearer of the due field and the current one; a tie goes to the
  // due field.
  const bool due_is_reference =
      std::llabs(found.line - due.line) <= std::llabs(found.line - current.line);
  const FieldStart reference = due_is_reference ? due : current;
  if (found == reference) {
    misses = votes = 0;
    if (due_is_reference) return found;
    return std::nullopt;
  }
  bool voted = false;
  if (votes > 0) {
    // Does this start follow the last odd one by whole fields?
    const int max_steps = s != kPlain ? 16 : 8;
    FieldStart at{vote_parity, vote_line};
    for (int k = 0; k < max_steps && at.line < found.line; ++k) {
      at.line += lpf + at.parity;
      at.parity = 1 - at.parity;
    }
    if (at == found) {
      voted = true;
      ++votes;
      vote_parity = found.parity;
      vote_line = found.line;
      if (votes >= (s != kPlain ? 2 : 3)) {
        logf(kDebug, "video: the fields begin %lld lines from where the rhythm had them: %d vertical syncs say so",
             static_cast<long long>(found.line - reference.line), votes);
        misses = votes = 0;
        return found;
      }
    }
  }
  // A start that does not continue the chain replaces the candidate and begins the count again.
  if (!voted) {
    votes = 1;
    vote_parity = found.parity;
    vote_line = found.line;
  }
  if (s == kHeld && due_is_reference && std::llabs(found.line - due.line) < 3) return due;
  return std::nullopt;
}

std::optional<FieldStart> FieldRhythm::found(FieldStart current, FieldStart pending, int64_t lpf) {
  if (!learnt(current)) {
    in_doubt = false;
    learn(current, pending, lpf);
    return pending;
  }
  if (in_doubt) {
    in_doubt = false;
    return pending;
  }
  After const& a = after[size_t(current.parity)];
  const FieldStart due{a.next_parity, current.line + a.gap};
  const int64_t d = pending.line - due.line;
  if (pending == due) misses = 0;
  // One or two lines late is no miss; early by as little as one line is, though the due start is
  // still returned.
  if (d < 0 || d > 2) {
    if (++misses >= 3) {
      logf(kDebug, "video: the fields' rhythm is forgotten (a start %lld lines from where it was due)",
           static_cast<long long>(d));
      forget();
      relearn = true;
      return pending;
    }
  }
  if (std::llabs(d) >= 3) return std::nullopt;
  return due;
}

std::optional<FieldStart> FieldRhythm::overdue(FieldStart current, int64_t now) const {
  if (confidence(current.parity) <= 1) return std::nullopt;
  After const& a = after[size_t(current.parity)];
  if (now < current.line + a.gap + 2) return std::nullopt;
  return FieldStart{a.next_parity, current.line + a.gap};
}

void FieldRhythm::forget() {
  after[0].confidence = after[1].confidence = 0;
  misses = votes = 0;
  in_doubt = false;
}

// Keeps the learnt gaps, but the next start is taken without being held against them.
void FieldRhythm::doubt() {
  misses = votes = 0;
  in_doubt = true;
}

void FieldRhythm::clear() {
  forget();
  after = {};
  relearn = false;
  vote_parity = -1;
  vote_line = 0;
}

}  // namespace zk
