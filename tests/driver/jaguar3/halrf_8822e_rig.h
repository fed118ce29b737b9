#pragma once
// The RTL8822E calibration object on the emulated RTL8822E in-process,
// without the HAL: the chip's own transport under a real RtlAdapter, the
// manual clock, a log in memory. Checks read the chip's registers, RF and
// coexistence registers, its engine records and the access trace, and the
// object's kept state through Halrf8822eTestAccess.

#include "driver/jaguar3/halrf_8822e.h"
#include "tests/driver/jaguar3/rig.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Halrf8822eTestAccess {
 public:
  using H = jaguar3::Halrf8822e;
  static auto& msbk(H& h) { return h.msbk; }
  static auto& dadck(H& h) { return h.dadck; }
  static auto& biask(H& h) { return h.biask; }
  static auto& addc(H& h) { return h.addc; }
  static auto& txk_fail(H& h) { return h.txk_fail; }
  static auto& rxk_fail(H& h) { return h.rxk_fail; }
  static auto& lok_fail(H& h) { return h.lok_fail; }
  static auto& lok_word(H& h) { return h.lok_word; }
  static auto& lok_setting(H& h) { return h.lok_setting; }
  static auto& tx_iqc(H& h) { return h.tx_iqc; }
  static auto& rx_iqc(H& h) { return h.rx_iqc; }
  static auto& iqk_1b70(H& h) { return h.iqk_1b70; }
  static auto& cfir_re(H& h) { return h.cfir_re; }
  static auto& cfir_im(H& h) { return h.cfir_im; }
  static auto& iqk_fail_step(H& h) { return h.iqk_fail_step; }
  static auto& mac_bb_backup(H& h) { return h.mac_bb_backup; }
  static auto& rf_backup(H& h) { return h.rf_backup; }
  static auto& coex_gnt_backup(H& h) { return h.coex_gnt_backup; }
  static auto& txgapk_gaintab(H& h) { return h.txgapk_gaintab; }
  static auto& txgapk_same(H& h) { return h.txgapk_same; }
  static auto& txgapk_offset(H& h) { return h.txgapk_offset; }
  static auto& txgapk_saved(H& h) { return h.txgapk_saved; }
  static auto& thermal_count(H& h) { return h.thermal_count; }
  static auto& lck_base(H& h) { return h.lck_base; }
  static auto& last_swing(H& h) { return h.last_swing; }
  static auto& pending(H& h) { return h.pending; }
  static auto& thermal_base(H& h) { return h.thermal_base; }
  static auto& pwr_track_channel(H& h) { return h.pwr_track_channel; }
};

namespace e8822 {

using Access = sim::chip::ChipTransport::Access;
using sim::chip::Jaguar3Faults;
using sim::chip::Jaguar3Knobs;
using A = Halrf8822eTestAccess;

inline constexpr char kDone[] = "Jaguar3(8822e): IQK done (times=1 fail_step=0x00)";

struct ERig : j3test::Rig {
  std::unique_ptr<jaguar3::Halrf8822e> cal;

  // The chip as a bring-up leaves it at channel and width (MHz); the
  // object built from config.
  explicit ERig(quarnell::DeviceConfig c = {}, int channel = 36, int width_mhz = 20,
                sim::chip::Options o = {})
      : Rig(sim::chip::Die::e, std::move(o)) {
    config = c;
    chip->preset_brought_up(channel, width_mhz);
    cal = std::make_unique<jaguar3::Halrf8822e>(*adapter, log.logger, config);
  }
  jaguar3::Halrf8822e& e() { return *cal; }

  void faults(const std::function<void(Jaguar3Faults&)>& change) {
    auto f = chip->jaguar3_faults();
    change(f);
    chip->set_jaguar3_faults(f);
  }
  void knobs(const std::function<void(Jaguar3Knobs&)>& change) {
    auto k = chip->knobs();
    change(k);
    chip->set_knobs(k);
  }

  // Host-side writes that set the stage (before mark()).
  void poke(uint16_t addr, uint32_t value) { transport->write32(addr, value); }
  void poke_rf(int path, uint8_t reg, uint32_t value) {
    transport->write32(uint16_t(jaguar3::Halrf8822e::RF_WIN[size_t(path)] + 4 * reg), value);
  }
  void poke_coex(uint16_t reg, uint32_t value) {
    transport->write32(0x1704, value);
    transport->write32(0x1700, 0xC00F0000u | reg);
  }

  // Values written to a register, in order.
  std::vector<uint32_t> writes(uint32_t addr) const {
    std::vector<uint32_t> out;
    for (const auto& a : at('w', addr)) out.push_back(a.value);
    return out;
  }
  size_t reads(uint32_t addr) const { return at('r', addr).size(); }
  // The last value written to addr while 0x1B00 selected the path.
  std::optional<uint32_t> last_write_on_path(uint32_t addr, int path) const {
    int selected = -1;
    std::optional<uint32_t> out;
    for (const auto& a : trace()) {
      if (a.op != 'w') continue;
      if (a.addr == 0x1B00) selected = int(a.value >> 1) & 3;
      if (a.addr == addr && selected == path) out = a.value;
    }
    return out;
  }
  // The IQK engine's one-shots since mark(), by 0x1B00 as written: a write
  // with bits 0 and 3 set that changes more than the path select.
  std::vector<uint32_t> one_shots() const {
    std::vector<uint32_t> out;
    uint32_t held = held_1b00;
    for (const auto& a : trace()) {
      if (a.op != 'w' || a.addr != 0x1B00) continue;
      if ((a.value & 0x9) == 0x9 && ((a.value ^ held) & ~0x6u) != 0) out.push_back(a.value);
      held = a.value;
    }
    return out;
  }
  // One-shots of a command nibble (bits 8-11) on a path since mark().
  int shots(int nibble, int path) const {
    int n = 0;
    for (uint32_t w : one_shots()) {
      const int p = (w & 0x10) ? 0 : 1;
      n += int((w >> 8) & 0xF) == nibble && p == path;
    }
    return n;
  }
  void mark() {
    held_1b00 = reg(0x1B00);
    Rig::mark();
  }
  uint32_t held_1b00 = 0;
};

inline quarnell::DeviceConfig no_txgapk() {
  quarnell::DeviceConfig c;
  c.tuning.skip_txgapk = true;
  return c;
}

}  // namespace e8822
