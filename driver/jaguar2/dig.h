#pragma once
// Dynamic initial gain (DIG): every 100 ms the receiver's initial gain index
// (IGI) follows the false-alarm count of the last period, up where the
// baseband trips on noise, down where it stays quiet, inside 0x1C..0x3E.

#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace jaguar2 {

// What the last DIG step read: the false-alarm and CCA counters of its
// period and the IGI it found.
struct DigRecord {
  uint32_t total_false_alarms = 0;
  uint32_t ofdm_false_alarms = 0;
  uint32_t cck_false_alarms = 0;
  uint32_t ofdm_cca = 0;
  uint32_t cck_cca = 0;
  bool counters_valid = false;
  uint8_t igi = 0;
  bool igi_valid = false;
};

// The record as the DIG thread writes it and the measurement read-outs
// copy it. A copy of the holder takes the value, not the lock.
class DigStats {
 public:
  DigStats() = default;
  DigStats(const DigStats& other) : record_(other.get()) {}
  DigStats& operator=(const DigStats& other) {
    if (this != &other) set(other.get());
    return *this;
  }
  DigRecord get() const {
    std::lock_guard lock(mutex_);
    return record_;
  }
  void set(const DigRecord& r) {
    std::lock_guard lock(mutex_);
    record_ = r;
  }

 private:
  mutable std::mutex mutex_;
  DigRecord record_;
};

// IGI limits of the step.
inline constexpr uint8_t kIgiMin = 0x1C;
inline constexpr uint8_t kIgiMax = 0x3E;

// The IGI the step moves to from igi after total false alarms in a period.
uint8_t dig_next_igi(uint8_t igi, uint32_t total_false_alarms);

// One DIG iteration: read and store the counters, reset them, read the IGI
// of path A and write the new one to both paths when it changes. A failed
// register read throws the transport's I/O failure.
void dig_step(RtlAdapter& adapter, DigStats& stats);

// The DIG thread: one step every 100 ms of the clock seam until stopped or
// the process-wide stop flag is set. A step that throws is skipped and
// counted, with a warning on the 1st, 101st, 201st ... failure.
class DigLoop {
 public:
  using Step = std::function<void()>;

  explicit DigLoop(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}
  ~DigLoop() { stop(); }
  DigLoop(const DigLoop&) = delete;
  DigLoop& operator=(const DigLoop&) = delete;

  // Starts the thread (after stopping one that still runs).
  void start(Step step);
  // Asks the thread to end; it leaves within one period.
  void request_stop() { stop_ = true; }
  // Asks and joins.
  void stop();
  bool joinable() const { return thread_.joinable(); }
  uint64_t failures() const { return failures_.load(); }

 private:
  void run(const Step& step);

  std::shared_ptr<Logger> logger_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> failures_{0};
};

}  // namespace jaguar2
