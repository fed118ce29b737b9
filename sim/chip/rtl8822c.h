#pragma once
// The emulated Jaguar3 chips, the RTL8822C and the RTL8822E (the dies of
// the RTL8812CU and RTL8812EU): the chip core (rtl8822b.h) with the die's
// profile, and the knobs, faults and side-effect-free inspection of what
// only these dies have: the calibration engines, the H2C boxes, the RF
// tables behind RF 0xEE and the decoded bulk-OUT descriptors.
//
// Everything the core offers (registers, RF, efuse, memories, bulk-OUT and
// H2C box records, faults, the bring-up preset) works on them as well.

#include "sim/chip/rtl8822b.h"

#include <map>
#include <utility>
#include <vector>

namespace sim::chip {

class Rtl8822c final : public Rtl8822b {
 public:
  Rtl8822c(Die die, Options options, Link const& link);

  Die die() const { return die_; }

  // Faults and scripts of the engines (also in a bus record's "faults").
  void set_jaguar3_faults(Jaguar3Faults const& f);
  Jaguar3Faults jaguar3_faults() const;
  // What the engines report; kept through power cycles.
  void set_knobs(Jaguar3Knobs const& k);
  Jaguar3Knobs knobs() const;
  // The false-alarm and CCA counters, as the next reads show them.
  void set_counters(FaCounters const& c);
  FaCounters counters() const;

  // The CFO tail (page-1 PHY status byte 20) of a frame heard now: it
  // follows the crystal cap in 0x1040 bits 10-16 and the knobs, so a
  // driver that trims the cap closes the loop through the chip.
  int8_t cfo_tail() const;
  // Inspection; nothing here counts as a read or changes the chip.
  bool firmware_ready() const;  // 0x0080 bit 15
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> rf_table(int path) const;  // RF 0x3F by (RF 0xEE, RF 0x33)
  std::vector<EngineEvent> engine_events() const;
  int one_shots(int nibble, int path) const;  // since power-on

 private:
  Die die_;
};

}  // namespace sim::chip
