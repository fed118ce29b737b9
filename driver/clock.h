#pragma once
// The one clock of everything below the receiver core: the driver core, the
// chip families, the sampler, and the fake USB bus and emulated chips that
// stand in for the adapter in tests. Every wait, poll, pause, retry gap,
// time-out and thread schedule reads and sleeps through clock(), so a test
// that installs a ManualClock runs the adapter's seconds in no real time.
//
// Header-only on purpose: the fake bus, the emulated chips and the USB 3
// switch use it without linking the driver library.

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

namespace quarnell {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;

  void sleep_until(time_point t) {
    const auto left = t - now();
    if (left > std::chrono::nanoseconds::zero()) sleep_for(left);
  }
};

// The machine's steady clock. Short pauses spin: the kernel's sleep wakes
// 50-60 us late, which would turn the chips' 1 us settling pauses into a
// bring-up of seconds. A pause of n us lasts at least n us either way.
class SteadyClock final : public Clock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d <= std::chrono::nanoseconds::zero()) return;
    const auto until = std::chrono::steady_clock::now() + d;
    if (d >= kSpinBelow) {
      std::this_thread::sleep_until(until - kSpinBelow / 2);
    }
    while (std::chrono::steady_clock::now() < until) {
    }
  }

 private:
  static constexpr std::chrono::nanoseconds kSpinBelow = std::chrono::microseconds(20);
};

namespace detail {
inline SteadyClock& steady_clock_instance() {
  static SteadyClock c;
  return c;
}
inline std::atomic<Clock*>& installed_clock() {
  static std::atomic<Clock*> c{nullptr};
  return c;
}
}  // namespace detail

// The process's clock: the steady one unless a test installed another.
inline Clock& clock() {
  Clock* c = detail::installed_clock().load(std::memory_order_acquire);
  return c ? *c : detail::steady_clock_instance();
}

// Installs c as the process's clock; null puts the steady one back. The
// caller keeps c alive while it is installed.
inline void set_clock(Clock* c) { detail::installed_clock().store(c, std::memory_order_release); }

// Seconds on the process's clock, for code that keeps time as a double.
inline double clock_seconds() {
  return std::chrono::duration<double>(clock().now().time_since_epoch()).count();
}

// A clock for tests that moves only when told. A sleep on the thread that
// created the clock (the test's own thread) moves it to the wake time at
// once, so a single-threaded code path under test never blocks; a sleep on
// any other thread waits until the test has advanced the clock that far.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point(std::chrono::seconds(1000)))
      : now_(start), owner_(std::this_thread::get_id()) {}

  time_point now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  void sleep_for(std::chrono::nanoseconds d) override {
    if (d < std::chrono::nanoseconds::zero()) d = std::chrono::nanoseconds::zero();
    std::unique_lock lock(mutex_);
    const time_point wake = now_ + d;
    ++sleeps_;
    if (std::this_thread::get_id() == owner_) {
      if (wake > now_) now_ = wake;
      changed_.notify_all();
      return;
    }
    const auto entry = wakes_.insert(wake);
    changed_.notify_all();
    changed_.wait(lock, [&] { return now_ >= wake; });
    wakes_.erase(entry);
  }

  // Moves the clock forward by d and wakes the sleepers whose time came.
  void advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    if (d > std::chrono::nanoseconds::zero()) now_ += d;
    changed_.notify_all();
  }
  void advance_to(time_point t) {
    std::lock_guard lock(mutex_);
    if (t > now_) now_ = t;
    changed_.notify_all();
  }

  // Blocks the caller (real time) until n threads other than the owner are
  // asleep on this clock: lets a test advance time only once a worker waits.
  // A thread whose wake time has come counts as awake at once, before it
  // has run again, so a test cannot move the clock on past it meanwhile.
  void wait_for_sleepers(int n) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return asleep_locked() >= n; });
  }
  int sleepers() {
    std::lock_guard lock(mutex_);
    return asleep_locked();
  }
  // Every sleep so far, on any thread.
  uint64_t sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  time_point now_;
  int asleep_locked() const { return int(std::distance(wakes_.upper_bound(now_), wakes_.end())); }

  std::thread::id owner_;
  std::multiset<time_point> wakes_;  // of the threads in sleep_for
  uint64_t sleeps_ = 0;
};

// Installs a clock for the life of a scope (tests).
class ScopedClock {
 public:
  explicit ScopedClock(Clock& c) { set_clock(&c); }
  ~ScopedClock() { set_clock(nullptr); }
  ScopedClock(ScopedClock const&) = delete;
  ScopedClock& operator=(ScopedClock const&) = delete;
};

}  // namespace quarnell
