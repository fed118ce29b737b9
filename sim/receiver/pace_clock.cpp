/*
 * Blocks a thread until a deadline passes or its wake condition holds, on steady time or on a
 * hand-moved counter. Waiters on one clock share its mutex and condition variable, so a
 * notification makes them all recheck.
 */
#include "sim/receiver/pace_clock.h"

#include <algorithm>
#include <chrono>

namespace sim {

int64_t SteadyPaceClock::now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SteadyPaceClock::wait_until(int64_t deadline_ns, const std::function<bool()>& wake) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (deadline_ns == kForever) {
    // No timeout here: only wake() turning true ends this wait.
    cv_.wait(lock, wake);
    return;
  }
  const std::chrono::steady_clock::time_point deadline{std::chrono::nanoseconds(deadline_ns)};
  cv_.wait_until(lock, deadline, wake);
}

void SteadyPaceClock::poke() {
  // Taking the lock orders the change the waiter looks for before its next
  // evaluation of wake(), so the notification cannot fall between the two.
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

int64_t ManualPaceClock::now_ns() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_;
}

void ManualPaceClock::wait_until(int64_t deadline_ns, const std::function<bool()>& wake) {
  std::unique_lock<std::mutex> lock(mutex_);
  // wake() runs with mutex_ held, so it must not call this clock's own methods, now_ns() included:
  // the mutex is not recursive.
  cv_.wait(lock, [&] { return now_ >= deadline_ns || wake(); });
}

void ManualPaceClock::poke() {
  std::lock_guard<std::mutex> lock(mutex_);
  cv_.notify_all();
}

void ManualPaceClock::advance_ns(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A negative step counts as 0: at 100, advance_ns(-5) leaves 100.
  now_ += std::max<int64_t>(ns, 0);
  cv_.notify_all();
}

void ManualPaceClock::set_ns(int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ = std::max(now_, ns);
  cv_.notify_all();
}

}  // namespace sim
