#pragma once
// A transport that passes everything to another and writes each register
// access down with the thread that made it: for tests where a radio's own
// thread (thermal tracking) touches the chip beside the test's.

#include "driver/clock.h"
#include "driver/usb_transport.h"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace j2test {

class LockedTrace final : public quarnell::ITransport {
 public:
  struct Access {
    char op = 'r';  // 'r', 'w', or 'm' for a mark of the test's
    uint32_t addr = 0;
    uint32_t value = 0;  // of writes
    std::thread::id thread;
  };

  explicit LockedTrace(std::shared_ptr<quarnell::ITransport> inner) : inner_(std::move(inner)) {}

  std::vector<Access> accesses() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  void mark(uint32_t tag) {
    std::lock_guard lock(mutex_);
    log_.push_back({'m', tag, 0, std::this_thread::get_id()});
  }

  bool is_usb() const override { return inner_->is_usb(); }
  uint8_t read8(uint16_t a) override { return uint8_t(read(a, [&] { return uint32_t(inner_->read8(a)); })); }
  uint16_t read16(uint16_t a) override { return uint16_t(read(a, [&] { return uint32_t(inner_->read16(a)); })); }
  uint32_t read32(uint16_t a) override { return read(a, [&] { return inner_->read32(a); }); }
  bool write8(uint16_t a, uint8_t v) override { return write(a, v, [&] { return inner_->write8(a, v); }); }
  bool write16(uint16_t a, uint16_t v) override { return write(a, v, [&] { return inner_->write16(a, v); }); }
  bool write32(uint16_t a, uint32_t v) override { return write(a, v, [&] { return inner_->write32(a, v); }); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return inner_->write_bytes(a, d, n); }
  bool write32_wide(uint32_t a, uint32_t v) override { return inner_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return inner_->read32_wide(a); }
  void write_batch_begin() override { inner_->write_batch_begin(); }
  bool write_batch_end() override { return inner_->write_batch_end(); }
  void flush_writes() override { inner_->flush_writes(); }
  uint64_t ctrl_xfers() const override { return inner_->ctrl_xfers(); }
  bool tx_async(uint8_t e, const uint8_t* d, size_t n, uint32_t t) override { return inner_->tx_async(e, d, n, t); }
  int tx_sync(uint8_t e, const uint8_t* d, size_t n, int t) override { return inner_->tx_sync(e, d, n, t); }
  void set_tx_sync_zlp(bool on) override { inner_->set_tx_sync_zlp(on); }
  int tx_sync_data(uint8_t e, const uint8_t* d, size_t n, int t) override { return inner_->tx_sync_data(e, d, n, t); }
  void rx_loop(int b, int t, RxData d, RxStop s) override { inner_->rx_loop(b, t, std::move(d), std::move(s)); }
  int rx_raw(uint8_t* b, int n, int t) override { return inner_->rx_raw(b, n, t); }
  void set_rx_max_wait_us(uint32_t us) override { inner_->set_rx_max_wait_us(us); }
  int clear_halt(uint8_t e) override { return inner_->clear_halt(e); }
  void quiesce_tx() override { inner_->quiesce_tx(); }
  UsbInfo usb_info() const override { return inner_->usb_info(); }
  TxStats tx_stats() const override { return inner_->tx_stats(); }

 private:
  // Each access is written down as it starts; the access itself runs
  // outside the lock, so that two threads' accesses could interleave if
  // the code under test let them.
  template <typename F>
  uint32_t read(uint32_t a, F f) {
    note('r', a, 0);
    return f();
  }
  template <typename F>
  bool write(uint32_t a, uint32_t v, F f) {
    note('w', a, v);
    return f();
  }
  void note(char op, uint32_t a, uint32_t v) {
    std::lock_guard lock(mutex_);
    log_.push_back({op, a, v, std::this_thread::get_id()});
  }

  std::shared_ptr<quarnell::ITransport> inner_;
  std::mutex mutex_;
  std::vector<Access> log_;
};

// Moves a manual clock by d, then waits (real time, briefly) until the other
// thread that sleeps on it has done its work and sleeps again.
inline void step(quarnell::ManualClock& clock, std::chrono::nanoseconds d) {
  clock.wait_for_sleepers(1);
  const uint64_t before = clock.sleeps();
  clock.advance(d);
  while (clock.sleeps() == before) std::this_thread::yield();
}

}  // namespace j2test
