/*
 * Gives outside callers the Jaguar3 side of the chip core. Each accessor takes the core's mutex_
 * before touching the shared faults, knobs, engine state or registers, so it can run while the
 * chip is in use. Tables and structs come back as copies that later chip activity leaves
 * unchanged.
 */
#include "sim/chip/rtl8822c.h"

#include <algorithm>

namespace sim::chip {

namespace {

// Paired by index with the values array in set_counters, so both must keep the same order and
// length.
constexpr uint16_t kCounterRegs[] = {0x2D04, 0x2D08, 0x2D0C, 0x2D10, 0x2D20, 0x1A5C, 0x2C08};

}  // namespace

Rtl8822c::Rtl8822c(Die die, Options options, Link const& link)
    : Rtl8822b(std::move(options), link, die == Die::e ? kRtl8822e : kRtl8822c), die_(die) {}

void Rtl8822c::set_jaguar3_faults(Jaguar3Faults const& f) {
  std::lock_guard lock(mutex_);
  faults_.j3 = f;
}

Jaguar3Faults Rtl8822c::jaguar3_faults() const {
  std::lock_guard lock(mutex_);
  return faults_.j3;
}

void Rtl8822c::set_knobs(Jaguar3Knobs const& k) {
  std::lock_guard lock(mutex_);
  j3_knobs_ = k;
}

Jaguar3Knobs Rtl8822c::knobs() const {
  std::lock_guard lock(mutex_);
  return j3_knobs_;
}

void Rtl8822c::set_counters(FaCounters const& c) {
  std::lock_guard lock(mutex_);
  const uint32_t values[] = {c.r2d04, c.r2d08, c.r2d0c, c.r2d10, c.r2d20, c.r1a5c, c.r2c08};
  for (size_t i = 0; i < std::size(kCounterRegs); ++i) set_reg32(kCounterRegs[i], values[i]);
}

FaCounters Rtl8822c::counters() const {
  std::lock_guard lock(mutex_);
  return {reg32(0x2D04), reg32(0x2D08), reg32(0x2D0C), reg32(0x2D10), reg32(0x2D20), reg32(0x1A5C), reg32(0x2C08)};
}

// With target 40, cap 36 and 3 raw units per step the tail is 12. Clamping before the cast makes
// large products saturate instead of wrapping to the other sign.
int8_t Rtl8822c::cfo_tail() const {
  std::lock_guard lock(mutex_);
  const int cap = int(reg32(0x1040) >> 10) & 0x7F;
  const int raw = (j3_knobs_.cfo_cap_target - cap) * j3_knobs_.cfo_raw_per_step;
  return int8_t(std::clamp(raw, -128, 127));
}

bool Rtl8822c::firmware_ready() const {
  std::lock_guard lock(mutex_);
  return j3_.fw_ready;
}

std::map<std::pair<uint32_t, uint32_t>, uint32_t> Rtl8822c::rf_table(int path) const {
  std::lock_guard lock(mutex_);
  return j3_.lut[size_t(path & 1)];
}

std::vector<EngineEvent> Rtl8822c::engine_events() const {
  std::lock_guard lock(mutex_);
  return j3_.events;
}

int Rtl8822c::one_shots(int nibble, int path) const {
  std::lock_guard lock(mutex_);
  // A pair with no entry counts as 0.
  auto it = j3_.shots.find({nibble, path});
  return it == j3_.shots.end() ? 0 : it->second;
}

}  // namespace sim::chip
