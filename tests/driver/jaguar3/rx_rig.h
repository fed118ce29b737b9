#pragma once
// A Jaguar3 radio on the emulated chip whose bulk-IN stream the test
// writes: the transport hands the test's transfers to the receive loop (and
// to rx_raw), then waits on the clock seam for the loop's stop. Loops run on
// a worker thread while the test thread moves the manual clock.

#include "sim/chip/rx_aggregate.h"
#include "tests/driver/jaguar3/device_rig.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace j3test {

class FeedTransport final : public quarnell::ITransport {
 public:
  explicit FeedTransport(std::shared_ptr<quarnell::ITransport> t) : t_(std::move(t)) {}

  void feed(std::vector<uint8_t> transfer) {
    std::lock_guard lock(mutex_);
    in_.push_back(std::move(transfer));
  }
  void feed_raw(std::vector<uint8_t> transfer) {
    std::lock_guard lock(mutex_);
    raw_.push_back(std::move(transfer));
  }
  size_t pending() {
    std::lock_guard lock(mutex_);
    return in_.size();
  }
  int loop_buffer = 0, loop_transfers = 0;
  std::atomic<int> raw_reads{0};
  // What tx_sync_data answers instead of the chip's count, when set: a
  // function of the length asked.
  std::function<int(size_t)> short_send;
  // Called with the address before each 32-bit register read, when set
  // (on the reading thread).
  std::function<void(uint16_t)> on_read32;

  bool is_usb() const override { return t_->is_usb(); }
  uint8_t read8(uint16_t a) override { return t_->read8(a); }
  uint16_t read16(uint16_t a) override { return t_->read16(a); }
  uint32_t read32(uint16_t a) override {
    if (on_read32) on_read32(a);
    return t_->read32(a);
  }
  bool write8(uint16_t a, uint8_t v) override { return t_->write8(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return t_->write16(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return t_->write32(a, v); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return t_->write_bytes(a, d, n); }
  bool write32_wide(uint32_t a, uint32_t v) override { return t_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return t_->read32_wide(a); }
  void write_batch_begin() override { t_->write_batch_begin(); }
  bool write_batch_end() override { return t_->write_batch_end(); }
  void flush_writes() override { t_->flush_writes(); }
  uint64_t ctrl_xfers() const override { return t_->ctrl_xfers(); }
  bool tx_async(uint8_t e, const uint8_t* d, size_t n, uint32_t ms) override { return t_->tx_async(e, d, n, ms); }
  int tx_sync(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync(e, d, n, ms); }
  void set_tx_sync_zlp(bool on) override { t_->set_tx_sync_zlp(on); }
  int tx_sync_data(uint8_t e, const uint8_t* d, size_t n, int ms) override {
    const int sent = t_->tx_sync_data(e, d, n, ms);
    return short_send ? short_send(n) : sent;
  }
  void rx_loop(int b, int n, RxData data, RxStop stop) override {
    loop_buffer = b;
    loop_transfers = n;
    while (!stop()) {
      std::vector<uint8_t> next;
      bool have = false;
      {
        std::lock_guard lock(mutex_);
        if (!in_.empty()) {
          next = std::move(in_.front());
          in_.pop_front();
          have = true;
        }
      }
      if (have) {
        data(next.data(), int(next.size()));
      } else {
        quarnell::clock().sleep_for(std::chrono::milliseconds(1));
      }
    }
  }
  int rx_raw(uint8_t* b, int n, int ms) override {
    ++raw_reads;
    std::vector<uint8_t> next;
    {
      std::lock_guard lock(mutex_);
      if (!raw_.empty()) {
        next = std::move(raw_.front());
        raw_.pop_front();
      }
    }
    if (next.empty()) {
      quarnell::clock().sleep_for(std::chrono::milliseconds(ms));
      return -7;  // time-out
    }
    const size_t k = std::min(next.size(), size_t(std::max(n, 0)));
    std::copy(next.begin(), next.begin() + long(k), b);
    return int(k);
  }
  void set_rx_max_wait_us(uint32_t us) override { t_->set_rx_max_wait_us(us); }
  int clear_halt(uint8_t e) override { return t_->clear_halt(e); }
  void quiesce_tx() override { t_->quiesce_tx(); }
  void hci_setup() override { t_->hci_setup(); }
  UsbInfo usb_info() const override { return t_->usb_info(); }
  TxStats tx_stats() const override { return t_->tx_stats(); }

 private:
  std::shared_ptr<quarnell::ITransport> t_;
  std::mutex mutex_;
  std::deque<std::vector<uint8_t>> in_;
  std::deque<std::vector<uint8_t>> raw_;
};

// Runs fn (an Init, say) on a worker thread while this thread moves the
// clock; once the receive loop has started it is asked to stop. The
// worker's exception, if any, comes back here.
inline void run_until_loop_started(DeviceRig& r, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::exception_ptr failure;
  std::thread worker([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    done = true;
  });
  while (!done) {
    // Asked again while it runs: a start clears a stop that came too early.
    if (Access3::rx_running(*r.dev)) r.dev->StopRxLoop();
    r.clock.advance(std::chrono::milliseconds(1));
    std::this_thread::yield();
  }
  worker.join();
  if (failure) std::rethrow_exception(failure);
}

struct RxRig : DeviceRig {
  std::shared_ptr<FeedTransport> feed;
  // speed: the libusb speed code of the link (4 super speed, 3 high speed).
  explicit RxRig(Die d, sim::chip::Options o = {}, bool usb = true, int speed = 4)
      : DeviceRig(d, std::move(o), usb) {
    if (speed != 4) {
      transport = std::make_shared<sim::chip::ChipTransport>(*chip, usb, speed);
      noting = std::make_shared<NotingTransport>(transport);
    }
    feed = std::make_shared<FeedTransport>(noting);
    adapter = std::make_unique<RtlAdapter>(feed, log.logger, config);
  }
  // Makes the radio and brings it up for injection on the channel.
  RtlJaguar3Device& up_on(SelectedChannel sc = {36, 0, CHANNEL_WIDTH_20, 0}) {
    auto& d = make();
    d.InitWrite(sc);
    mark();
    return d;
  }
  // Runs fn on a worker thread while this thread moves the clock in steps
  // of step; stop_when (checked between steps) may ask the loop to end.
  // With sleepers above 0 the clock moves only once that many threads
  // sleep on it (until the stop is asked), so none falls behind. The
  // worker's exception, if any, comes back here.
  void run(const std::function<void()>& fn, const std::function<bool()>& stop_when,
           std::chrono::nanoseconds step = std::chrono::milliseconds(1), int sleepers = 0) {
    std::atomic<bool> done{false};
    std::exception_ptr failure;
    std::thread worker([&] {
      try {
        fn();
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });
    bool stopping = false;
    while (!done) {
      // Asked again while it runs: a start clears a stop that came early.
      if (stop_when && Access3::rx_running(*dev) && stop_when()) {
        dev->StopRxLoop();
        stopping = true;
      }
      while (sleepers > 0 && !stopping && !done && clock.sleepers() < sleepers) std::this_thread::yield();
      clock.advance(step);
      std::this_thread::yield();
    }
    worker.join();
    if (failure) std::rethrow_exception(failure);
  }
  // Runs the loop until every fed transfer was handed over.
  void loop_over_fed(RtlJaguar3Device::RxCallback cb = [](const Packet&) {}) {
    run([&] { dev->StartRxLoop(cb); }, [&] { return feed->pending() == 0; });
  }
};

// Moves the clock by d, then gives a sleeper it woke the chance to run up
// to its next wait, so the clock never runs ahead of the radio's threads
// by more than a step.
inline void step(RxRig& r, std::chrono::nanoseconds d) {
  const uint64_t sleeps = r.clock.sleeps();
  r.clock.advance(d);
  for (int i = 0; i < 2000 && r.clock.sleepers() > 0 && r.clock.sleeps() == sleeps; ++i) {
    std::this_thread::yield();
  }
}

// The runtime thread's chip accesses all happen under the device mutex:
// holding it, the test may read and change the chip between ticks. A tick
// may sleep on the clock holding it, so the clock moves while the test
// waits for it.
template <typename F>
auto between_ticks(RxRig& r, F&& f) {
  std::unique_lock lock(Access3::device_mutex(*r.dev), std::try_to_lock);
  while (!lock.owns_lock()) {
    if (r.clock.sleepers() > 0) step(r, std::chrono::milliseconds(1));
    std::this_thread::yield();
    lock.try_lock();
  }
  return f();
}

// Moves the clock in small steps, each once the runtime thread sleeps on
// it (so none of its waits is skipped over), until done() holds or limit
// has passed on the clock. A thread that never sleeps again ends the
// pumping after a real-time bound, as a failure.
inline bool pump_until(RxRig& r, const std::function<bool()>& done, std::chrono::nanoseconds limit) {
  const auto end = r.clock.now() + limit;
  while (!done()) {
    if (r.clock.now() >= end) return false;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.clock.sleepers() < 1) {
      if (std::chrono::steady_clock::now() > bound) return false;
      std::this_thread::yield();
    }
    step(r, std::chrono::milliseconds(5));
  }
  return true;
}

// Runs fn (a Stop, the radio's destruction, a query that needs the device
// mutex) while a second thread moves the clock: the join or the lock
// inside it waits for the runtime thread asleep on the clock.
inline void with_clock_moving(RxRig& r, const std::function<void()>& fn) {
  std::atomic<bool> gone{false};
  std::thread pump([&] {
    while (!gone) {
      // Only while the runtime thread waits on it: time it would not see
      // would bunch its ticks up.
      if (r.clock.sleepers() > 0) step(r, std::chrono::milliseconds(5));
      std::this_thread::yield();
    }
  });
  fn();
  gone = true;
  pump.join();
}

}  // namespace j3test
