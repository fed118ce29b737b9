#include "receiver/fallback.h"

#include "receiver/log.h"

namespace zk {
namespace {

// Evidence older than this says nothing about the stream as it is now.
constexpr int64_t kWindowMs = 5000;
// A watch's first seconds carry the retune and the decoder's start; they are
// not held against the stream.
constexpr int64_t kSettleMs = 10'000;
constexpr double kFullRate = 40'000'000.0;

}  // namespace

int FallbackPolicy::rate_for(int shift) const {
  std::lock_guard lock(mutex);
  return shift == 1 && state != kNone ? 2 : shift;
}

bool FallbackPolicy::active() const {
  std::lock_guard lock(mutex);
  return state != kNone;
}

bool FallbackPolicy::disabled() const {
  std::lock_guard lock(mutex);
  return off;
}

void FallbackPolicy::adapter_opened() {
  std::lock_guard lock(mutex);
  if (state == kThisOpen) state = kNone;
}

void FallbackPolicy::watch_rate_set() {
  std::lock_guard lock(mutex);
  state = kNone;
}

void FallbackPolicy::clear_windows() {
  restarts.clear();
  marks.clear();
}

void FallbackPolicy::watch_started(int64_t now_ms, bool counts_for_rules) {
  std::lock_guard lock(mutex);
  watching = true;
  counted = counts_for_rules;
  watch_start_ms = now_ms;
  next_poll_ms = now_ms;
  first_reading_ms = -1;
  clear_windows();
}

void FallbackPolicy::watch_ended() {
  std::lock_guard lock(mutex);
  watching = false;
  counted = true;
  first_reading_ms = -1;
  clear_windows();
}

bool FallbackPolicy::counts(int64_t now_ms, double rate_hz) const {
  return rate_hz == kFullRate && counted && !off && now_ms - watch_start_ms >= kSettleMs;
}

void FallbackPolicy::fall_back(Fallback kind) {
  // A fallback for good is never shortened to one for this open.
  if (state != kForGood) state = kind;
  clear_windows();
  first_reading_ms = -1;
}

bool FallbackPolicy::stream_restarted(int64_t now_ms, double rate_hz) {
  std::lock_guard lock(mutex);
  if (!counts(now_ms, rate_hz)) return false;
  restarts.push_back(now_ms);
  while (!restarts.empty() && now_ms - restarts.front() > kWindowMs) restarts.pop_front();
  if (restarts.size() <= 2) return false;
  logf(kWarning, "radio: 40 MS/s restarted %zu times in %lld s: watching at 20 MS/s from now on",
       restarts.size(), static_cast<long long>(kWindowMs / 1000));
  fall_back(kThisOpen);
  return true;
}

bool FallbackPolicy::poll_due(int64_t now_ms) {
  std::lock_guard lock(mutex);
  if (now_ms < next_poll_ms) return false;
  next_poll_ms = now_ms + 200;
  return true;
}

bool FallbackPolicy::blocks_lost(int64_t now_ms, double rate_hz, uint64_t lost_total, double load) {
  std::lock_guard lock(mutex);
  if (first_reading_ms == -1) first_reading_ms = now_ms;

  uint64_t busy = 0;
  if (!marks.empty()) {
    const Mark& last = marks.back();
    busy = last.busy;
    if (load > 0.8 && lost_total > last.lost) busy += lost_total - last.lost;
  }
  marks.push_back({now_ms, lost_total, busy});
  while (!marks.empty() && now_ms - marks.front().t_ms > kWindowMs) marks.pop_front();

  if (!counts(now_ms, rate_hz)) return false;
  // Losses from before the watch settled are not counted: the base is the
  // oldest reading taken after it did.
  const Mark* base = nullptr;
  for (const Mark& m : marks) {
    if (m.t_ms - watch_start_ms >= kSettleMs) {
      base = &m;
      break;
    }
  }
  if (base == nullptr) return false;
  // The count only grows while one receiver runs; a smaller one is no loss.
  const uint64_t lost = lost_total > base->lost ? lost_total - base->lost : 0;
  if (lost < 10) return false;
  logf(kWarning, "radio: 40 MS/s lost %llu blocks in %.1f s: watching at 20 MS/s from now on",
       static_cast<unsigned long long>(lost), double(now_ms - base->t_ms) / 1000.0);
  fall_back(kThisOpen);
  return true;
}

uint64_t FallbackPolicy::late_busy(int64_t now_ms) const {
  std::lock_guard lock(mutex);
  if (!watching || first_reading_ms == -1 || marks.empty()) return 0;
  // The first readings of a watch still carry the start's backlog.
  for (const Mark& m : marks) {
    if (m.t_ms - first_reading_ms >= 250 && now_ms - m.t_ms <= kWindowMs) {
      const uint64_t last = marks.back().busy;
      return last > m.busy ? last - m.busy : 0;
    }
  }
  return 0;
}

void FallbackPolicy::receiver_stopped(int stopped, bool watching_now, double rate_hz) {
  std::lock_guard lock(mutex);
  if (!watching_now || !counted || off) return;
  if (stopped == kGaveUp && rate_hz == kFullRate && state == kNone) {
    logf(kWarning,
         "radio: 40 MS/s would not stream (the receiver gave up): watching at 20 MS/s from now on, "
         "also when the adapter is opened again");
    fall_back(kForGood);
  } else if (stopped == kWedged && state == kThisOpen) {
    // Wedging at 20 MS/s too means the rate was not the trouble.
    off = true;
    logf(kWarning, "radio: wedged at 20 MS/s after falling back from 40: no more falling back this session");
  }
}

}  // namespace zk
