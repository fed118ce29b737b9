#pragma once
// The Jaguar2 pieces on an emulated RTL8822B in-process: the real
// RtlAdapter over the chip's own transport, the manual clock, a log in
// memory. Checks read the chip's state and the trace of register accesses
// that reached it.

#include "driver/clock.h"
#include "driver/device_config.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/jaguar2/halmac_jaguar2_mac_init.h"
#include "driver/rtl_adapter.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace j2test {

using Access = sim::chip::ChipTransport::Access;

// SYS_CFG1 (read-only on the chip) set by power-on presets.
inline void set_sys_cfg1(sim::chip::Options& o, uint32_t v) {
  for (int i = 0; i < 4; ++i) o.presets[uint16_t(0x00F0 + i)] = uint8_t(v >> (8 * i));
}
inline constexpr uint32_t k2t2r = 0x08002000;  // cut 2, 2T2R
inline constexpr uint32_t k1t1r = 0x00002000;  // cut 2, 1T1R

struct Rig {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;

  explicit Rig(sim::chip::Options o = {}, bool usb = true, int speed = 4) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    link.speed = speed;
    link.max_packet = speed >= 4 ? 1024 : 512;
    chip = std::make_unique<sim::chip::Rtl8822b>(std::move(o), link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip, usb, speed);
    adapter = std::make_unique<RtlAdapter>(transport, log.logger, config);
  }

  jaguar2::HalJaguar2 hal(jaguar2::ChipVariant v = jaguar2::ChipVariant::kRtl8822b) {
    return jaguar2::HalJaguar2(*adapter, log.logger, v, config);
  }
  jaguar2::HalmacJaguar2Fw fw(jaguar2::ChipVariant v = jaguar2::ChipVariant::kRtl8822b) {
    return jaguar2::HalmacJaguar2Fw(*adapter, log.logger, v);
  }
  jaguar2::HalmacJaguar2MacInit mac(jaguar2::ChipVariant v = jaguar2::ChipVariant::kRtl8822b) {
    return jaguar2::HalmacJaguar2MacInit(*adapter, log.logger, v);
  }

  // Starts the trace of register accesses (and the count of lines) afresh.
  void mark() {
    transport->set_tracing(true);
    lines_before = log.messages().size();
  }
  const std::vector<Access>& trace() const { return transport->trace(); }
  // Log lines since mark().
  std::vector<std::string> lines() {
    auto all = log.messages();
    return {all.begin() + long(std::min(lines_before, all.size())), all.end()};
  }
  bool logged(const std::string& line) {
    for (const auto& l : lines())
      if (l == line) return true;
    return false;
  }
  // Lines since mark() that begin with prefix.
  std::vector<std::string> lines_with(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& l : lines())
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Accesses of the trace to one register.
  std::vector<Access> at(char op, uint32_t addr) const {
    std::vector<Access> out;
    for (const auto& a : trace())
      if (a.op == op && a.addr == addr) out.push_back(a);
    return out;
  }
  size_t writes() const {
    size_t n = 0;
    for (const auto& a : trace()) n += a.op == 'w';
    return n;
  }
  // RF writes of the trace: (path, register, 20-bit value).
  struct RfWrite {
    int path;
    uint32_t reg;
    uint32_t value;
    bool operator==(const RfWrite&) const = default;
  };
  std::vector<RfWrite> rf_writes() const {
    std::vector<RfWrite> out;
    for (const auto& a : trace()) {
      if (a.op != 'w' || a.width != 4 || (a.addr != 0x0C90 && a.addr != 0x0E90)) continue;
      out.push_back({a.addr == 0x0C90 ? 0 : 1, (a.value >> 20) & 0xFF, a.value & 0xFFFFF});
    }
    return out;
  }
  std::vector<uint32_t> rf_writes_of(int path, uint32_t reg) const {
    std::vector<uint32_t> out;
    for (const auto& w : rf_writes())
      if (w.path == path && w.reg == reg) out.push_back(w.value);
    return out;
  }

  uint32_t reg(uint32_t addr, int len = 4) const { return chip->peek(addr, len); }
  uint32_t bits(uint32_t addr, int lo, int hi) const {
    return (chip->peek(addr, 4) >> lo) & ((hi - lo == 31) ? 0xFFFFFFFFu : ((1u << (hi - lo + 1)) - 1));
  }
  uint32_t rf(int path, uint8_t r) const { return chip->rf(path, r); }

  size_t lines_before = 0;
};

}  // namespace j2test
