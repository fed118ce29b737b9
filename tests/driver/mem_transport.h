/*
 * Keeps a 64 KiB register space in an array and answers register reads and writes from it at once.
 * Each such access appends one entry to log, in call order, while peek() and poke() touch the
 * array without a trace, for setting up and checking. A test can change what a read returns
 * through on_read. Bulk traffic is not simulated: sends are simply accepted, and tx_async() leaves
 * a record in sends.
 */
#pragma once
// A register file behind the transport interface, for tests of the layers
// above the transport: every access is logged, reads may be scripted.

#include "driver/usb_transport.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace test {

class MemTransport : public quarnell::ITransport {
 public:
  struct Access {
    char op;  // 'r' or 'w'
    uint32_t address;
    int width;
    uint32_t value;
    bool operator==(const Access&) const = default;
  };
  struct Send {
    uint8_t endpoint;
    size_t length;
    uint32_t timeout_ms;
  };

  // Answers a read instead of the register file when it returns a value.
  std::function<std::optional<uint32_t>(uint16_t address, int width)> on_read;

  std::array<uint8_t, 0x10000> regs{};
  std::vector<Access> log;
  std::vector<Send> sends;
  UsbInfo info;
  bool usb = true;
  int quiesced = 0;

  // Little-endian: the bytes 0x34, 0x12 read as 0x1234 with width 2. The cast wraps the address,
  // so a 2-byte read at 0xFFFF goes on at 0x0000 and stays inside the array.
  uint32_t peek(uint16_t a, int width) const {
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint32_t(regs[uint16_t(a + i)]) << (8 * i);
    return v;
  }
  void poke(uint16_t a, uint32_t v, int width) {
    for (int i = 0; i < width; ++i) regs[uint16_t(a + i)] = uint8_t(v >> (8 * i));
  }
  size_t reads() const { return count('r'); }
  size_t writes() const { return count('w'); }
  size_t count(char op) const {
    size_t n = 0;
    for (const auto& a : log) n += a.op == op;
    return n;
  }

  bool is_usb() const override { return usb; }
  uint8_t read8(uint16_t a) override { return uint8_t(read(a, 1)); }
  uint16_t read16(uint16_t a) override { return uint16_t(read(a, 2)); }
  uint32_t read32(uint16_t a) override { return read(a, 4); }
  bool write8(uint16_t a, uint8_t v) override { return write(a, v, 1); }
  bool write16(uint16_t a, uint16_t v) override { return write(a, v, 2); }
  bool write32(uint16_t a, uint32_t v) override { return write(a, v, 4); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override {
    for (size_t i = 0; i < n; ++i) regs[uint16_t(a + i)] = d[i];
    // One entry for the whole block, with the byte count as its width and 0 as its value; the data
    // itself can be seen only in regs.
    log.push_back({'w', a, int(n), 0});
    return true;
  }
  // The wide forms keep only the low 16 address bits: 0x10424 lands on 0x0424, and the log shows
  // the short address.
  bool write32_wide(uint32_t a, uint32_t v) override { return write(uint16_t(a), v, 4); }
  uint32_t read32_wide(uint32_t a) override { return read(uint16_t(a), 4); }
  void write_batch_begin() override {}
  bool write_batch_end() override { return true; }
  void flush_writes() override {}
  uint64_t ctrl_xfers() const override { return log.size(); }
  bool tx_async(uint8_t ep, const uint8_t*, size_t n, uint32_t timeout_ms) override {
    sends.push_back({ep, n, timeout_ms});
    return true;
  }
  int tx_sync(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void set_tx_sync_zlp(bool) override {}
  int tx_sync_data(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return 0; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override { ++quiesced; }
  UsbInfo usb_info() const override { return info; }
  TxStats tx_stats() const override { return {}; }

 private:
  uint32_t read(uint16_t a, int width) {
    uint32_t v = peek(a, width);
    // A scripted answer replaces the stored value for this read and leaves regs as it was. The log
    // is written afterwards, so it holds the scripted value.
    if (on_read) {
      if (auto scripted = on_read(a, width)) v = *scripted;
    }
    log.push_back({'r', a, width, v});
    return v;
  }
  bool write(uint16_t a, uint32_t v, int width) {
    poke(a, v, width);
    log.push_back({'w', a, width, v});
    return true;
  }
};

}  // namespace test
