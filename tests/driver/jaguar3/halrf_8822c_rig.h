#pragma once
// The RTL8822C calibration object on an emulated RTL8822C in-process, with
// test access to its state, a way to seed the registers a calibration
// backs up, and readers for the coexistence window and the access trace.

#include "driver/jaguar3/halrf_8822c.h"
#include "tests/driver/jaguar3/rig.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

class Halrf8822cTestAccess {
 public:
  using H = jaguar3::Halrf8822c;
  static const std::array<H::PathResult, 2>& result(const H& h) { return h.result; }
  static const std::array<H::PathResult, 2>& previous(const H& h) { return h.previous; }
  static int32_t thermal_base_a(const H& h) { return h.thermal_base_a; }
  static int32_t thermal_base_b(const H& h) { return h.thermal_base_b; }
  static int32_t lck_thermal(const H& h) { return h.lck_thermal; }
  static uint8_t iqk_stage(const H& h) { return h.iqk_stage; }
  static uint8_t iqk_steps(const H& h) { return h.iqk_steps; }
  static uint8_t rxk_stage(const H& h) { return h.rxk_stage; }
  static uint32_t iqk_runs(const H& h) { return h.iqk_runs; }
  static void restart_stages(H& h) {
    h.iqk_stage = 0;
    h.iqk_steps = 0;
    h.rxk_stage = 0;
  }
};

namespace j3test {

using Cal = jaguar3::Halrf8822c;
using CalAccess = Halrf8822cTestAccess;

// The registers the IQ calibration backs up (0x1A14 once), the RF ones by
// path, and those of the DAC calibration.
inline constexpr uint16_t kIqkMacBb[] = {0x0520, 0x001C, 0x0070, 0x0820, 0x0824, 0x1C38, 0x1C68, 0x1D60,
                                         0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58, 0x1D70, 0x1864, 0x4164,
                                         0x186C, 0x416C, 0x1E70, 0x080C, 0x1E7C, 0x18A4, 0x41A4};
inline constexpr uint8_t kIqkRf[] = {0x19, 0xDF, 0x9E};
inline constexpr uint16_t kDackBb[] = {0x180C, 0x1810, 0x410C, 0x4110, 0x1C3C, 0x1C24, 0x1D70, 0x09B4,
                                       0x1A00, 0x1A14, 0x1D58, 0x1C38, 0x1E24, 0x1E28, 0x1860, 0x4160};

inline uint16_t rf_window(int path, uint8_t reg) { return uint16_t((path ? 0x4C00 : 0x3C00) + 4 * reg); }

struct CalRig : Rig {
  Cal cal;

  explicit CalRig(sim::chip::Options o = {}) : Rig(Die::c, std::move(o)), cal(*adapter, log.logger) {}

  // Chip access outside the trace's view of the calibration.
  void write(uint16_t addr, uint32_t v, int len = 4) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (8 * i));
    chip->control_write(addr, b, uint16_t(len), 500);
  }
  void rf_set(int path, uint8_t reg, uint32_t v) { write(rf_window(path, reg), v & 0xFFFFF); }
  void coex_set(uint16_t addr, uint32_t v) {
    write(0x1704, v);
    write(0x1700, 0xC00F0000u | addr);
  }
  uint32_t coex(uint16_t addr) const { return chip->coex(addr); }

  // Distinct values in every register a calibration puts back, and in the
  // coexistence word 0x38.
  void seed() {
    uint32_t v = 0x13579BDF;
    auto next = [&] { return v = v * 1664525u + 1013904223u; };
    for (uint16_t a : kIqkMacBb) write(a, next());
    for (uint16_t a : kDackBb) write(a, next());
    // Neither TX pause nor the DPK bypass, unless a test asks for it.
    write(0x1E70, reg(0x1E70) & ~0xFu);
    write(0x1E7C, reg(0x1E7C) & ~(1u << 30));
    for (int p = 0; p < 2; ++p) {
      for (uint8_t r : kIqkRf) rf_set(p, r, next());
      rf_set(p, 0x8F, next());
    }
    coex_set(0x38, 0x5A5AC3C3);
  }

  struct Snapshot {
    std::map<uint16_t, uint32_t> regs;
    std::map<std::pair<int, uint8_t>, uint32_t> rf;
    uint32_t coex38 = 0;
  };
  Snapshot snapshot() const {
    Snapshot s;
    for (uint16_t a : kIqkMacBb) s.regs[a] = reg(a);
    for (uint16_t a : kDackBb) s.regs[a] = reg(a);
    for (int p = 0; p < 2; ++p) {
      for (uint8_t r : kIqkRf) s.rf[{p, r}] = rf(p, r);
      s.rf[{p, 0x8F}] = rf(p, 0x8F);
    }
    s.coex38 = coex(0x38);
    return s;
  }

  // What the IQ calibration must leave as it found it: its backed-up words
  // (but bit 31 of 0x180C / 0x410C, the path's RX compensation, on exactly
  // when the path's RXK passed), its RF registers and coexistence word 0x38.
  void expect_iqk_restored(Snapshot const& before, bool rxk_ok_a, bool rxk_ok_b) const {
    for (uint16_t a : kIqkMacBb) {
      uint32_t want = before.regs.at(a);
      if (a == 0x180C) want = (want & 0x7FFFFFFF) | uint32_t(rxk_ok_a) << 31;
      if (a == 0x410C) want = (want & 0x7FFFFFFF) | uint32_t(rxk_ok_b) << 31;
      EXPECT_EQ(reg(a), want) << std::hex << "register 0x" << a;
    }
    for (int p = 0; p < 2; ++p) {
      for (uint8_t r : kIqkRf) EXPECT_EQ(rf(p, r), before.rf.at({p, r})) << std::hex << "path " << p << " RF 0x" << int(r);
    }
    EXPECT_EQ(coex(0x38), before.coex38);
  }
  void expect_dack_restored(Snapshot const& before) const {
    for (uint16_t a : kDackBb) EXPECT_EQ(reg(a), before.regs.at(a)) << std::hex << "register 0x" << a;
    for (int p = 0; p < 2; ++p) EXPECT_EQ(rf(p, 0x8F), before.rf.at({p, 0x8F})) << "path " << p;
  }

  // The engine's one-shots, as their start words.
  std::vector<uint32_t> one_shots() const {
    std::vector<uint32_t> out;
    for (auto const& e : chip->engine_events())
      if (e.kind == sim::chip::EngineEvent::Kind::one_shot) out.push_back(e.word);
    return out;
  }
  // Writes of the trace, in order, with the index of each in the trace.
  std::vector<std::pair<size_t, Access>> writes_to(uint32_t addr) const {
    std::vector<std::pair<size_t, Access>> out;
    for (size_t i = 0; i < trace().size(); ++i)
      if (trace()[i].op == 'w' && trace()[i].addr == addr) out.push_back({i, trace()[i]});
    return out;
  }
};

}  // namespace j3test
