/*
 * Times a run by differences: the constructor takes a first clock and transfer reading, each lap
 * reports the change since the previous reading and moves it forward, and total reports against
 * the first one. Lap and total both run sync, when there is one, before they read the clock, and
 * both write through emit.
 */
#include "driver/jaguar3/init_timer.h"

#include "driver/clock.h"
#include "driver/events.h"

#include <chrono>
#include <cstdio>
#include <utility>

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             quarnell::clock().now().time_since_epoch())
      .count();
}

}  // namespace

InitTimer::InitTimer(std::shared_ptr<Logger> logger_in, const char* name_in,
                     std::function<uint64_t()> xfers_in, std::function<void()> sync_in)
    : logger(std::move(logger_in)),
      name(name_in),
      xfers(std::move(xfers_in)),
      sync(std::move(sync_in)) {
  t0 = t_last = now_ns();
  x0 = x_last = xfers ? xfers() : 0;
}

InitTimer::~InitTimer() {
  // Runs while an exception may be leaving the bring-up: nothing may
  // escape from here.
  try {
    total();
  } catch (...) {
  }
}

void InitTimer::emit(const char* stage, int64_t ms, int64_t xfer_count) {
  char text[96];
  std::snprintf(text, sizeof text, "%s.%s", name ? name : "", stage ? stage : "");
  quarnell::Ev ev(logger->sink, "init.timing");
  ev.f("stage", text).f("ms", static_cast<long long>(ms));
  if (xfers) ev.f("xfers", static_cast<long long>(xfer_count));
  ev.emit();
}

void InitTimer::lap(const char* stage) {
  if (sync) sync();
  const int64_t t = now_ns();
  const uint64_t x = xfers ? xfers() : 0;
  // The division drops the fraction: 1,999,999 ns is reported as 1 ms.
  emit(stage, (t - t_last) / 1000000, int64_t(x - x_last));
  t_last = t;
  x_last = x;
}

void InitTimer::total() {
  if (total_done) return;
  // Set before the work, so that if sync or the record throws out of an explicit call, the
  // destructor does not try again.
  total_done = true;
  if (sync) sync();
  const uint64_t x = xfers ? xfers() : 0;
  emit("total", (now_ns() - t0) / 1000000, int64_t(x - x0));
}
