#pragma once
// The driver's transport interface straight onto an emulated chip's entry
// points, without the fake USB bus in between: a test or benchmark builds
// an RtlAdapter on it and drives the chip in-process. It can pretend to be
// a PCIe transport (is_usb false), charge a latency on the clock seam for
// every control transfer, and keep a trace of the register accesses as
// they reached the chip.

#include "driver/clock.h"
#include "driver/usb_transport.h"
#include "sim/chip/function.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

namespace sim::chip {

class ChipTransport final : public quarnell::ITransport {
 public:
  // One register access as it reached the chip; value holds the bytes
  // moved (little-endian), for reads the bytes answered.
  struct Access {
    char op = 'r';  // 'r' or 'w'
    uint32_t addr = 0;
    int width = 0;
    uint32_t value = 0;
    quarnell::Clock::time_point at;  // the clock seam when it reached the chip
  };

  // The chip outlives the transport. Bulk-OUT endpoints 0x05, 0x06 and 0x07
  // as the RTL8812BU's interface has them.
  explicit ChipTransport(Function& chip, bool usb = true, int speed = 4);

  void set_usb(bool usb) { usb_ = usb; }
  // Emulated time of one control transfer, slept on the clock seam.
  void set_latency_us(uint32_t us) { latency_us_ = us; }
  // Inside a write batch, up to n transfers are on the link at once, as
  // the USB transport pipelines them: a write returns at once unless n are
  // already in flight; each transfer completes one latency after it was
  // sent, and no sooner than latency / n after the one before it (the
  // link's throughput); a read, flush or batch end waits for the last
  // completion. 1 (the default): every transfer waits for itself.
  void set_writes_in_flight(uint32_t n) { in_flight_ = n == 0 ? 1 : n; }
  // Keeps every register access in trace() from now on (cleared here).
  void set_tracing(bool on);
  std::vector<Access> const& trace() const { return trace_; }
  void clear_trace() { trace_.clear(); }
  uint64_t bulk_outs() const { return bulk_outs_; }

  bool is_usb() const override { return usb_; }
  uint8_t read8(uint16_t address) override { return uint8_t(read(address, 1)); }
  uint16_t read16(uint16_t address) override { return uint16_t(read(address, 2)); }
  uint32_t read32(uint16_t address) override { return read(address, 4); }
  bool write8(uint16_t address, uint8_t value) override { return write(address, value, 1); }
  bool write16(uint16_t address, uint16_t value) override { return write(address, value, 2); }
  bool write32(uint16_t address, uint32_t value) override { return write(address, value, 4); }
  bool write_bytes(uint16_t address, const uint8_t* data, size_t length) override;
  bool write32_wide(uint32_t address, uint32_t value) override { return write(address, value, 4); }
  uint32_t read32_wide(uint32_t address) override;
  // A batch reports at its outermost end whether a write of it failed, as
  // the USB transport's pipelined batches do.
  void write_batch_begin() override;
  bool write_batch_end() override;
  void flush_writes() override;
  uint64_t ctrl_xfers() const override { return ctrl_xfers_; }
  bool tx_async(uint8_t endpoint, const uint8_t* data, size_t length, uint32_t) override {
    return tx_sync(endpoint, data, length, 0) == int(length);
  }
  int tx_sync(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) override;
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t endpoint, const uint8_t* data, size_t length, int timeout_ms) override {
    return tx_sync(endpoint, data, length, timeout_ms);
  }
  // Hands the chip's bulk-IN frames to data until stop answers true.
  void rx_loop(int buffer_length, int transfers, RxData data, RxStop stop) override;
  int rx_raw(uint8_t* buffer, int length, int timeout_ms) override;
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return info_; }
  TxStats tx_stats() const override { return {}; }

 private:
  uint32_t read(uint32_t address, int width);
  bool write(uint32_t address, uint32_t value, int width);
  void charge();
  void drain();
  // When a transfer sent now completes on the pipelined link.
  quarnell::Clock::time_point pipelined_done();

  Function& chip_;
  bool usb_;
  UsbInfo info_;
  uint32_t latency_us_ = 0;
  uint32_t in_flight_ = 1;
  int batch_depth_ = 0;
  bool batch_failed_ = false;
  std::deque<quarnell::Clock::time_point> in_flight_done_;  // completions of writes on the link
  quarnell::Clock::time_point last_done_{};
  bool tracing_ = false;
  std::vector<Access> trace_;
  uint64_t ctrl_xfers_ = 0;
  uint64_t bulk_outs_ = 0;
  std::vector<std::vector<uint8_t>> frames_;
};

}  // namespace sim::chip
