#pragma once
// The channel control of a Jaguar3 chip on the emulated chip, in-process,
// with helpers to read register fields and the access trace.

#include "driver/jaguar3/phydm_runtime_jaguar3.h"
#include "driver/jaguar3/radio_management_jaguar3.h"
#include "tests/driver/jaguar3/rig.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace j3test {

// The value of the bits under mask, shifted down.
inline uint32_t bits(uint32_t v, uint32_t mask) {
  uint32_t shift = 0;
  while (shift < 32 && !((mask >> shift) & 1)) ++shift;
  return shift < 32 ? (v & mask) >> shift : 0;
}

struct RadioRig : Rig {
  explicit RadioRig(Die d, sim::chip::Options o = {}, bool usb = true) : Rig(d, std::move(o), usb) {}

  jaguar3::RadioManagementJaguar3 radio() {
    return jaguar3::RadioManagementJaguar3(*adapter, log.logger, variant_of(die), config);
  }
  jaguar3::PhydmRuntimeJaguar3 phydm() { return jaguar3::PhydmRuntimeJaguar3(*adapter, log.logger); }

  uint32_t field(uint32_t addr, uint32_t mask) const { return bits(reg(addr), mask); }
  // Values written to one register, in order.
  std::vector<uint32_t> written(uint32_t addr) const {
    std::vector<uint32_t> out;
    for (const auto& a : at('w', addr)) out.push_back(a.value);
    return out;
  }
  // Index in the trace of the first access of op to addr, or the trace
  // size when there is none.
  size_t first(char op, uint32_t addr) const {
    const auto& t = trace();
    for (size_t i = 0; i < t.size(); ++i)
      if (t[i].op == op && t[i].addr == addr) return i;
    return t.size();
  }
  size_t reads() const { return count('r'); }
  size_t writes() const { return count('w'); }
};

// The weight a CSI tone carries in the chip's tone table: an odd tone in
// the high nibble of entry tone / 2, an even one in the low nibble.
inline int tone_weight(const std::map<int, uint8_t>& table, int tone) {
  const auto it = table.find(tone >> 1);
  if (it == table.end()) return -1;
  return tone & 1 ? it->second >> 4 : it->second & 0x0F;
}

}  // namespace j3test
