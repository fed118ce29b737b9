#pragma once
// The clock that paces the simulated receiver: bank due times, the settings
// debounce, stalls and hanging closes all read it, so a test can drive the
// schedule by hand instead of waiting for wall time.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <mutex>

namespace sim {

inline constexpr int64_t kForever = std::numeric_limits<int64_t>::max();

class PaceClock {
 public:
  virtual ~PaceClock() = default;

  // Nanoseconds on a steady time line.
  virtual int64_t now_ns() = 0;

  // Returns when the time has reached deadline_ns (kForever: never) or when
  // wake() is true.  wake is evaluated under the clock's lock and again after
  // every poke(), so whoever changes what it reads must poke() afterwards.
  virtual void wait_until(int64_t deadline_ns, const std::function<bool()>& wake) = 0;

  // Lets every waiter re-evaluate its wake condition.
  virtual void poke() = 0;
};

// std::chrono::steady_clock.
class SteadyPaceClock final : public PaceClock {
 public:
  int64_t now_ns() override;
  void wait_until(int64_t deadline_ns, const std::function<bool()>& wake) override;
  void poke() override;

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

// Moves only when the test says so.  Starts at 0.
class ManualPaceClock final : public PaceClock {
 public:
  int64_t now_ns() override;
  void wait_until(int64_t deadline_ns, const std::function<bool()>& wake) override;
  void poke() override;

  void advance_ns(int64_t ns);
  void set_ns(int64_t ns);  // never backwards

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int64_t now_ = 0;
};

}  // namespace sim
