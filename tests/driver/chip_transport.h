/*
 * Carries each register access as one control_read or control_write on the emulated chip, with
 * values laid out least significant byte first. The two private helpers serve the fixed-width
 * accesses, while write_bytes and read32_wide call the chip directly. Nothing is queued, so the
 * batch and flush methods have no work. The chip is held by reference and must outlive the
 * transport.
 */
#pragma once
// Register access straight into an emulated chip, without a bus between:
// one vendor read or write per access, a read that does not move every
// byte failing as the USB transport's read does. For tests of the helpers
// above the transport; the bulk paths have nothing behind them.

#include "driver/usb_transport.h"
#include "sim/chip/rtl8822b.h"

#include <cstdint>

namespace test {

class ChipTransport : public quarnell::ITransport {
 public:
  explicit ChipTransport(sim::chip::Function& chip) : chip_(chip) {}

  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t a) override { return uint8_t(read(a, 1)); }
  uint16_t read16(uint16_t a) override { return uint16_t(read(a, 2)); }
  uint32_t read32(uint16_t a) override { return read(a, 4); }
  bool write8(uint16_t a, uint8_t v) override { return write(a, v, 1); }
  bool write16(uint16_t a, uint16_t v) override { return write(a, v, 2); }
  bool write32(uint16_t a, uint32_t v) override { return write(a, v, 4); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override {
    // The length is tested before the cast, since 0x10000 would narrow to 0 and reach the chip as
    // an empty write.
    return n <= 0xFFFF && chip_.control_write(a, d, uint16_t(n), 500) == int(n);
  }
  bool write32_wide(uint32_t a, uint32_t v) override { return write(a, v, 4); }
  uint32_t read32_wide(uint32_t a) override {
    uint8_t b[4] = {};
    // Unlike read32, a short read here does not throw; the caller gets all ones, which a register
    // holding 0xFFFFFFFF would also give.
    if (chip_.control_read(a, b, 4, 500) != 4) return 0xFFFFFFFFu;
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  void write_batch_begin() override {}
  bool write_batch_end() override { return true; }
  void flush_writes() override {}
  uint64_t ctrl_xfers() const override { return 0; }
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return false; }
  int tx_sync(uint8_t, const uint8_t*, size_t, int) override { return -1; }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t*, size_t, int) override { return -1; }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return -1; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return {}; }
  TxStats tx_stats() const override { return {}; }

 private:
  uint32_t read(uint32_t a, int n) {
    // Zeroed so that bytes past n add nothing: a one-byte read of 0x12 comes back as 0x00000012.
    uint8_t b[4] = {};
    if (chip_.control_read(a, b, uint16_t(n), 500) != n) {
      throw quarnell::RegisterReadError(quarnell::RegisterReadError::kFailed);
    }
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  bool write(uint32_t a, uint32_t v, int n) {
    // All four bytes are laid out but only the first n are sent, so write16 of 0x1234 sends 0x34,
    // then 0x12.
    const uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    return chip_.control_write(a, b, uint16_t(n), 500) == n;
  }

  sim::chip::Function& chip_;
};

}  // namespace test
