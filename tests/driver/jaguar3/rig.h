/*
 * Builds one emulated chip with the driver's register access stacked on it, so a test can run the
 * real layers and then inspect what reached the chip. Register traffic goes from the adapter
 * through the noting wrapper to the chip's transport, which records it, and on into the chip. A
 * test calls mark(), acts, and then asks the query helpers, which report log lines, bulk-OUT
 * records and elapsed time relative to that mark.
 */
#pragma once
// The Jaguar3 pieces on an emulated RTL8822C or RTL8822E in-process: the
// real RtlAdapter over the chip's own transport, the manual clock, a log in
// memory. Checks read the chip's state, its bulk-OUT record and the trace
// of register accesses that reached it.

#include "driver/clock.h"
#include "driver/device_config.h"
#include "driver/jaguar3/hal_jaguar3.h"
#include "driver/jaguar3/halmac_jaguar3_fw.h"
#include "driver/jaguar3/halmac_jaguar3_mac_init.h"
#include "driver/rtl_adapter.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace j3test {

using Access = sim::chip::ChipTransport::Access;
using sim::chip::Die;

inline jaguar3::ChipVariant variant_of(Die d) {
  return d == Die::e ? jaguar3::ChipVariant::kRtl8822e : jaguar3::ChipVariant::kRtl8822c;
}
inline const char* die_name(Die d) { return d == Die::e ? "8822E" : "8822C"; }

// The chip's transport as the layers see it, noting where in the access
// trace each drain of the pipelined writes came.
class NotingTransport final : public quarnell::ITransport {
 public:
  explicit NotingTransport(std::shared_ptr<sim::chip::ChipTransport> t) : t_(std::move(t)) {}
  std::vector<size_t> flushes;  // trace sizes at each flush

  bool is_usb() const override { return t_->is_usb(); }
  uint8_t read8(uint16_t a) override { return t_->read8(a); }
  uint16_t read16(uint16_t a) override { return t_->read16(a); }
  uint32_t read32(uint16_t a) override { return t_->read32(a); }
  bool write8(uint16_t a, uint8_t v) override { return t_->write8(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return t_->write16(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return t_->write32(a, v); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return t_->write_bytes(a, d, n); }
  bool write32_wide(uint32_t a, uint32_t v) override { return t_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return t_->read32_wide(a); }
  void write_batch_begin() override { t_->write_batch_begin(); }
  bool write_batch_end() override { return t_->write_batch_end(); }
  void flush_writes() override {
    // Taken before the drain is passed on, so the number splits the trace: a flush after five
    // traced accesses notes 5, and indexes 0 to 4 came before it.
    flushes.push_back(t_->trace().size());
    t_->flush_writes();
  }
  uint64_t ctrl_xfers() const override { return t_->ctrl_xfers(); }
  bool tx_async(uint8_t e, const uint8_t* d, size_t n, uint32_t ms) override { return t_->tx_async(e, d, n, ms); }
  int tx_sync(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync(e, d, n, ms); }
  void set_tx_sync_zlp(bool on) override { t_->set_tx_sync_zlp(on); }
  int tx_sync_data(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync_data(e, d, n, ms); }
  void rx_loop(int b, int n, RxData d, RxStop s) override { t_->rx_loop(b, n, std::move(d), std::move(s)); }
  int rx_raw(uint8_t* b, int n, int ms) override { return t_->rx_raw(b, n, ms); }
  void set_rx_max_wait_us(uint32_t us) override { t_->set_rx_max_wait_us(us); }
  int clear_halt(uint8_t e) override { return t_->clear_halt(e); }
  void quiesce_tx() override { t_->quiesce_tx(); }
  void hci_setup() override { t_->hci_setup(); }
  UsbInfo usb_info() const override { return t_->usb_info(); }
  TxStats tx_stats() const override { return t_->tx_stats(); }

 private:
  std::shared_ptr<sim::chip::ChipTransport> t_;
};

struct Rig {
  quarnell::ManualClock clock;
  // Declared after the clock it installs, so it is destroyed first and the clock outlives its
  // installation.
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  // Members are destroyed in reverse order: the adapter goes before the transports, and they go
  // before the chip they work on. Declared below them, the chip would die while the transport
  // still refers to it.
  std::unique_ptr<sim::chip::Rtl8822c> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  std::shared_ptr<NotingTransport> noting;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  Die die;

  explicit Rig(Die d, sim::chip::Options o = {}, bool usb = true, int speed = 4) : die(d) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = d == Die::c ? 0xC812 : 0xA81A;
    link.speed = speed;
    // Speed codes from 4 up get 1024-byte bulk packets, all lower ones 512; a rig made with speed
    // 3 therefore has 512.
    link.max_packet = speed >= 4 ? 1024 : 512;
    chip = std::make_unique<sim::chip::Rtl8822c>(d, std::move(o), link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip, usb, speed);
    noting = std::make_shared<NotingTransport>(transport);
    adapter = std::make_unique<RtlAdapter>(noting, log.logger, config);
  }

  // Each call builds a new object, so whatever it keeps in itself is gone with it. Hold one in a
  // local when several steps must share that state. The config is passed as it stands at the call.
  jaguar3::HalJaguar3 hal() { return jaguar3::HalJaguar3(*adapter, log.logger, variant_of(die), config); }
  jaguar3::HalmacJaguar3Fw fw() { return jaguar3::HalmacJaguar3Fw(*adapter, log.logger, variant_of(die)); }
  jaguar3::HalmacJaguar3MacInit mac() { return jaguar3::HalmacJaguar3MacInit(*adapter, log.logger); }

  // Starts the trace of register accesses, the clock mark and the count of
  // lines afresh.
  void mark() {
    transport->set_tracing(true);
    // Flush positions are indexes into the trace, so they are dropped when it restarts. The log
    // and the bulk-OUT record are not cleared; only their sizes are remembered, to slice them
    // later.
    noting->flushes.clear();
    lines_before = log.lines().size();
    marked_at = clock.now();
    bulk_before = chip->bulk_outs().size();
  }
  const std::vector<Access>& trace() const { return transport->trace(); }
  // Log lines since mark(), with their "quarnell [X] " prefix.
  std::vector<std::string> full_lines() {
    auto all = log.lines();
    // The min covers a log that is shorter now than at the mark: with 12 lines then and 5 now, the
    // start becomes 5 and the result is empty, not a range beginning past the end.
    return {all.begin() + long(std::min(lines_before, all.size())), all.end()};
  }
  // The same without the prefix.
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    // The prefix takes 13 characters: eight for the name, a space, three for the bracketed letter,
    // a space. A line of 13 or fewer is kept whole.
    for (auto& l : full_lines()) out.push_back(l.size() > 13 ? l.substr(13) : l);
    return out;
  }
  bool logged(const std::string& line) {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  std::vector<sim::chip::BulkOutRecord> bulk_outs() const {
    auto all = chip->bulk_outs();
    return {all.begin() + long(std::min(bulk_before, all.size())), all.end()};
  }
  std::chrono::nanoseconds elapsed() { return clock.now() - marked_at; }

  // Accesses of the trace to one register.
  std::vector<Access> at(char op, uint32_t addr) const {
    // Compares the address the access was recorded under, so a 32-bit write at 0x0610 is not found
    // when asking for 0x0612.
    std::vector<Access> out;
    for (const auto& a : trace())
      if (a.op == op && a.addr == addr) out.push_back(a);
    return out;
  }
  size_t count(char op) const {
    size_t n = 0;
    for (const auto& a : trace()) n += a.op == op;
    return n;
  }

  // Asks the chip object directly, not through the transport, so a check does not disturb the
  // trace it is about to examine.
  uint32_t reg(uint32_t addr, int len = 4) const { return chip->peek(addr, len); }
  uint32_t rf(int path, uint8_t r) const { return chip->rf(path, r); }

  size_t lines_before = 0;
  size_t bulk_before = 0;
  // Until the first mark() this is the clock's epoch, and elapsed() counts from there.
  quarnell::Clock::time_point marked_at;
};

// SYS_CFG1 (read-only on the chip) set by power-on presets.
inline void set_sys_cfg1(sim::chip::Options& o, uint32_t v) {
  // Lowest byte first: 0x12345678 puts 0x78 at 0x00F0 and 0x12 at 0x00F3. The chip receives its
  // options when the Rig is constructed, so call this before that.
  for (int i = 0; i < 4; ++i) o.presets[uint16_t(0x00F0 + i)] = uint8_t(v >> (8 * i));
}

}  // namespace j3test
