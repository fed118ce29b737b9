/*
 * Predicts where each next line starts and decides whether found hsyncs or the sync fold should
 * steer the grid. line() is the step run per closed line: it feeds the sync fold, then watches the
 * hsync marks while free, or corrects the grid from the fold while holding. go_weak() and
 * acquired() begin a hold; returning marks or jumped() end it. Fold contents and anchors belong to
 * one grid position, so a fold is emptied by zeroing its fill count when the grid moves abruptly.
 */
#include "receiver/analog/line_hold.h"

#include "receiver/log.h"

#include <algorithm>
#include <cmath>

namespace zk {

namespace {

int32_t nearest(double x) { return int32_t(std::lround(x)); }

int32_t saturating_inc(int32_t x) { return x >= LineHold::kNever ? LineHold::kNever : x + 1; }

}  // namespace

LineHold::LineHold(double rate_, double limit) : rate(rate_), limit_s(limit) {
  // Bin where an hsync edge lands on an exact grid: the sync window opens 7 us before the line
  // start and spans 21 us at one bin per sample.
  edge_at = nearest(us(7));
  search_bins_ = nearest(us(4.5));
  sync_fold.shape(size_t(std::max(1, nearest(us(21)))), rate, 1, false);
  edge_offset = us(0.2);
}

void LineHold::set_std(double line_len) {
  period_known = false;
  line_fold.shape(size_t(std::max(1.0, std::floor(0.25 * line_len))), rate, 4, true);
  line_fill = 0;
}

// Leaves sync_fill alone, so that a sync fold gathered before the hold can steer it from the first
// lines.
void LineHold::enter() {
  holding = true;
  ++holds;
  tick = 0;
  unconfirmed = 0;
  held_lines = 0;
  shift_acc = 0;
  line_fill = 0;
  candidate_offset = 0;
  candidate_line = 0;
}

void LineHold::stale() {
  sync_fill = 0;
  tick = 0;
  anchor = -1;
  start_anchor = -1;
}

void LineHold::acquired() {
  enter();
  grace_marks = 0;
  sync_fill = 0;
}

void LineHold::jumped() {
  stale();
  holding = false;
  // With all 64 grace bits set good_marks() returns 64, so line() starts no hold for lack of
  // hsyncs while they stand.
  grace_marks = ~uint64_t(0);
  agrees = false;
  unconfirmed = 0;
}

void LineHold::restart() {
  jumped();
  since_hold = kNever;
  unconfirmed = 0;
  since_confirmed = 0;
  hsync_marks = 0;
}

// Takes p as the start of line n and measures the period as distance over line count from the
// start anchor. One sample of error in p over 2000 lines shifts the period by just 0.0005 sample;
// shorter baselines yield no period.
void LineHold::sure(double p, uint64_t n) {
  anchor = p;
  anchor_line = n;
  if (start_anchor < 0 || n <= start_line) {
    start_anchor = p;
    start_line = n;
    mid_anchor = -1;
    return;
  }
  const uint64_t k = n - start_line;
  if (k < 2000) return;
  period = (p - start_anchor) / double(k);
  period_known = true;
  if (k > 32767 && mid_anchor < 0) {
    mid_anchor = p;
    mid_line = n;
  }
  if (k > 65535 && mid_anchor >= 0) {
    // A baseline this long stops gaining; restart it from the middle so
    // that it keeps following a slowly drifting transmitter.
    start_anchor = mid_anchor;
    start_line = mid_line;
    mid_anchor = p;
    mid_line = n;
  }
}

void LineHold::fold_line(SyncSamples const& s, double start, float sign) {
  const size_t bins = sync_fold.sums.size();
  const double from = std::nearbyint(start) - edge_at;
  uint64_t first = 0, end = 0;
  if (!s.window(from, from + double(bins), first, end) || end - first != bins) return;
  // Weights run 1, 1/2, 1/3 down to 1/64: a plain mean first, then an exponential one. The first
  // weight of 1 overwrites the bins, which is why sync_fill = 0 empties the fold.
  const int32_t f = std::min(sync_fill + 1, 64);
  const float k = 1.0f / float(f);
  double sq = 0;
  for (size_t b = 0; b < bins; ++b) {
    const float x = s.at(first + b) * sign;
    float& bin = sync_fold.sums[b];
    const float d = x - bin;
    sq += double(d) * d;
    bin += k * d;
  }
  const float mean_sq = float(sq / double(bins));
  // The first line is compared with leftover bins rather than a mean, so its squares say nothing
  // about noise.
  if (sync_fill == 0) fold_power = 0;
  else if (sync_fill == 1) fold_power = mean_sq;
  else fold_power += std::max(k, 1.0f / 16) * (mean_sq - fold_power);
  sync_fill = f;
}

void LineHold::wide_fold(SyncSamples const& s, double start, float sign) {
  const size_t bins = line_fold.sums.size();
  const double from = std::nearbyint(start);
  uint64_t first = 0, end = 0;
  if (!s.window(from, from + 4.0 * double(bins), first, end) || end - first != 4 * bins) return;
  const int32_t f = std::min(line_fill + 1, 64);
  const float k = 1.0f / float(f);
  for (size_t b = 0; b < bins; ++b) {
    float& bin = line_fold.sums[b];
    bin += k * (s.at(first + 4 * b) * sign - bin);
  }
  line_fill = f;
}

float LineHold::fold_noise() const {
  // A mean of n lines keeps 1/n of the noise power; a running mean of weight 1/64 settles at
  // 1/127, taken as 1/128.
  const float d = sync_fill < 64 ? float(sync_fill < 2 ? 1 : sync_fill) : 128.0f;
  return std::sqrt(std::max(fold_power, 0.0f) / d);
}

bool LineHold::look(Fold::Pulse& p) {
  if (sync_fill < 16) return false;
  p = sync_fold.pulse(edge_at - search_bins_, edge_at + search_bins_);
  if (!p.found) return false;
  const float noise = fold_noise();
  if (!(p.depth >= 2.5f * noise)) return false;
  return std::fabs(p.edge - edge_at - edge_offset) <= us(1) || p.depth >= 4 * noise;
}

void LineHold::go_weak(Line const& l, Verdict& v) {
  enter();
  bool put_back = false;
  if (period_known) {
    v.line_len = period;
    const int64_t k = l.line_index + 1 - int64_t(anchor_line);
    if (anchor >= 0 && k <= 256) {
      Fold::Pulse p;
      const bool confirms = look(p) && std::fabs(p.edge - (edge_at + edge_offset)) < us(3);
      if (!confirms) {
        v.next = double(k) * period + anchor;
        sync_fill = 0;
        put_back = true;
      }
    }
  }
  logf(kDebug, "video: fewer than half of the lines find their hsync: held by the fold%s (line %lld, tip %.2f blank %.2f)",
       put_back ? ", from the grid as it was" : "", static_cast<long long>(l.line_index),
       double(l.tip), double(l.blank));
}

bool LineHold::wide_look(Line const& l, char const* note, Verdict& v, bool clear_on_miss) {
  if (line_fill < 32) return false;
  const int bins = int(line_fold.sums.size());
  const Fold::Pulse p = line_fold.pulse(0, bins - 1);
  const bool pulse = p.found && p.depth >= 4 * std::sqrt(std::max(fold_power, 0.0f) / 128) &&
                     p.tip <= p.lowest_tip + 0.25f * p.depth;
  // The remainder takes the shorter way round: with 1000-sample lines an offset of 900 becomes
  // -100. Offsets under 4.5 us are within reach of look() and are refused here.
  const double r = pulse ? std::remainder(p.edge * 4 - edge_offset, l.line_len) : 0;
  if (!pulse || !(std::fabs(r) >= us(4.5))) {
    if (clear_on_miss) {
      candidate_line = 0;
      candidate_offset = 0;
    }
    return false;
  }
  const uint64_t index = uint64_t(l.line_index);
  // Two sightings at least 32 lines apart must agree within 0.5 us before the grid jumps; a
  // differing offset restarts the wait.
  if (candidate_line != 0 && index >= candidate_line + 32 &&
      std::fabs(r - candidate_offset) < us(0.5)) {
    if (rephase_log.pass(l.start / rate)) {
      logf(kInfo, "video: re-phased the line grid by %+.2f us at line %lld of the field, by the fold of the lines (%s)",
           r / rate * 1e6, static_cast<long long>(l.field_line), note);
    }
    sync_fill = tick = unconfirmed = line_fill = 0;
    anchor = start_anchor = -1;
    candidate_line = 0;
    candidate_offset = 0;
    v.jumped = true;
    v.next = l.next + r;
    return true;
  }
  if (candidate_line == 0 || !(std::fabs(r - candidate_offset) < us(0.5))) {
    candidate_offset = r;
    candidate_line = std::max<uint64_t>(index, 1);
  }
  return false;
}

void LineHold::fold_moved(double t) {
  shift_acc += t;
  // Bins move by whole samples and the rest waits: three shifts of 0.4 move one bin and leave 0.2.
  const double whole = std::trunc(shift_acc);
  if (whole == 0) return;
  shift_acc -= whole;
  std::vector<float>& b = sync_fold.sums;
  const int64_t n = int64_t(b.size());
  if (std::fabs(whole) >= double(n)) {
    sync_fill = 0;
    return;
  }
  const int64_t v = int64_t(whole);
  if (v > 0) {
    std::copy(b.begin() + v, b.end(), b.begin());
    std::fill(b.end() - v, b.end(), b[size_t(n - v - 1)]);
  } else {
    std::copy_backward(b.begin(), b.end() + v, b.end());
    std::fill(b.begin(), b.begin() - v, b[size_t(-v)]);
  }
}

LineHold::Verdict LineHold::line(SyncSamples const& s, Line const& l) {
  Verdict v;
  v.next = l.next;
  v.line_len = l.line_len;
  const bool hsync = (hsync_marks & 1) != 0;
  if (hsync && !holding && good_marks() >= 52) sure(l.next, uint64_t(l.line_index + 1));
  if (hsync && __builtin_popcountll(hsync_marks) >= 52)
    since_confirmed = 0;
  else
    since_confirmed = saturating_inc(since_confirmed);
  if (!l.vsync_like) fold_line(s, l.start, l.sign);

  if (!holding) {
    since_hold = saturating_inc(since_hold);
    // A hold starts at 31 good marks or fewer and needs at least 60 to end; the gap prevents rapid
    // toggling.
    if (l.lines >= 64 && good_marks() <= 31) {
      go_weak(l, v);
      return v;
    }
    if (++tick % 16 != 0) return v;
    agrees = false;
    Fold::Pulse p;
    if (!look(p)) return v;
    const double diff = p.edge - edge_at;
    if (good_marks() >= 58 && diff > -us(0.1) && diff < us(0.5)) {
      // The first measurement has weight 1 and replaces the initial 0.2 us; later weights fall as
      // 1/2, 1/3 to a floor of 0.05.
      edge_offset += std::max(1.0 / (offset_count + 1), 0.05) * (diff - edge_offset);
      ++offset_count;
    }
    agrees = std::fabs(diff - edge_offset) < us(0.5);
    if (agrees) since_confirmed = 0;
    return v;
  }

  since_hold = 0;
  // With a positive limit_s, marks alone cannot end the hold after 128 unconfirmed lines or while
  // a known snr32 is under 3.
  if (good_marks() >= 60 && !(limit_s > 0 && (unconfirmed > 127 || (l.snr32 > 0 && l.snr32 < 3)))) {
    logf(kDebug, "video: the lines find their hsync again, after %d lines held by the fold (tip %.2f blank %.2f, noise %.2f)",
         held_lines, double(l.tip), double(l.blank), std::sqrt(std::max(fold_power, 0.0f)));
    holding = false;
    tick = 0;
    agrees = false;
    return v;
  }
  ++held_lines;
  ++unconfirmed;
  wide_fold(s, l.start, l.sign);
  if (++tick % 4 != 0) return v;
  Fold::Pulse p;
  if (!look(p)) {
    if (unconfirmed >= 128 && unconfirmed % 16 == 0) wide_look(l, "no hsync at the grid", v, false);
    return v;
  }
  const double h = p.edge - edge_at - edge_offset;
  if (held_lines % 64 == 0 && wide_look(l, "what it had at the grid was no hsync", v, true)) return v;
  unconfirmed = 0;
  since_confirmed = 0;
  // Taking a sixteenth of the error damps noise in a single look: an error of 1.6 samples moves
  // the grid by 0.1.
  const double t = h / 16;
  if (std::fabs(h) < us(0.5)) sure(l.next + t, uint64_t(l.line_index + 1));
  v.line_len = period_known ? period : l.line_len + h / 8192;
  fold_moved(t);
  v.set_levels = true;
  v.levels = {(l.tip + p.tip) / 2, (l.blank + p.porch) / 2};
  v.next = l.next + t;
  return v;
}

}  // namespace zk
