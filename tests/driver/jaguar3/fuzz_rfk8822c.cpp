// The RTL8822C calibration's loops over chip answers taken from the input:
// the offset measurement with the DAC code it leads to, and power tracking
// (thermal readings, the re-lock's poll). Each must end within its bounds
// with every index inside its table, whatever the chip says.

#include "driver/clock.h"
#include "driver/jaguar3/halrf_8822c.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Reads answer the input's next 32-bit word (0 once it runs out); writes
// are kept for the swing registers.
class InputTransport final : public quarnell::ITransport {
 public:
  InputTransport(const uint8_t* d, size_t n) : data_(d), size_(n) {}
  uint64_t reads = 0;
  uint32_t swing[2] = {0xFFFFFFFF, 0xFFFFFFFF};

  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t) override { return uint8_t(next()); }
  uint16_t read16(uint16_t) override { return uint16_t(next()); }
  uint32_t read32(uint16_t) override { return next(); }
  bool write8(uint16_t, uint8_t) override { return true; }
  bool write16(uint16_t, uint16_t) override { return true; }
  bool write32(uint16_t a, uint32_t v) override {
    if (a == 0x18A0) swing[0] = v;
    if (a == 0x41A0) swing[1] = v;
    return true;
  }
  bool write_bytes(uint16_t, const uint8_t*, size_t) override { return true; }
  bool write32_wide(uint32_t, uint32_t) override { return true; }
  uint32_t read32_wide(uint32_t) override { return next(); }
  void write_batch_begin() override {}
  bool write_batch_end() override { return true; }
  void flush_writes() override {}
  uint64_t ctrl_xfers() const override { return reads; }
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return true; }
  int tx_sync(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return 0; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return {}; }
  TxStats tx_stats() const override { return {}; }

 private:
  uint32_t next() {
    ++reads;
    uint32_t v = 0;
    if (at_ + 4 <= size_) std::memcpy(&v, data_ + at_, 4);
    at_ += 4;
    return v;
  }
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }

 private:
  time_point t_{};
};

bool in_tables(uint32_t field, int path) {
  using H = jaguar3::Halrf8822c;
  auto const& warmer = path ? H::p5b : H::p5a;
  auto const& cooler = path ? H::n5b : H::n5a;
  for (size_t d = 0; d < 30; ++d) {
    if (field == (uint32_t(warmer[d]) & 0x7F) || field == (uint32_t(-cooler[d]) & 0x7F)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static CountingClock clock;
  quarnell::ScopedClock installed(clock);
  auto logger = std::make_shared<Logger>();
  logger->level = 5;
  auto t = std::make_shared<InputTransport>(data + 1, size - 1);
  quarnell::DeviceConfig config;
  RtlAdapter adapter(t, logger, config);
  jaguar3::Halrf8822c cal(adapter, logger);
  const uint64_t start = t->reads;
  if (data[0] & 1) {
    uint32_t first = 0, second = 0;
    cal.dack_mode(first, second);
    if (t->reads - start > 10000 + 2 * 100) std::abort();
    if (first > 1023 || second > 1023) std::abort();
    // The code a measurement leads to, on unsigned arithmetic.
    volatile uint32_t code = jaguar3::Halrf8822c::dack_code(first) + jaguar3::Halrf8822c::dack_code(second);
    (void)code;
  } else {
    // A few tracking steps: 14 reads each, 100 more for a re-lock's poll
    // and the reads of its RF writes.
    for (int step = 0; step < 4; ++step) {
      const uint64_t before = t->reads;
      t->swing[0] = t->swing[1] = 0xFFFFFFFF;
      cal.pwr_track();
      if (t->reads - before > 14 + 10 + 100) std::abort();
      for (int p = 0; p < 2; ++p) {
        if (t->swing[p] != 0xFFFFFFFF && !in_tables(t->swing[p] & 0x7F, p)) std::abort();
      }
    }
  }
  return 0;
}
