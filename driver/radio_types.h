#pragma once
// Small records passed through the radio interface.

#include <array>
#include <cstdint>

namespace quarnell {

// A MAC address, six bytes in transmission order.
using MacAddr = std::array<uint8_t, 6>;

// A-MPDU mode of SetAmpduMode / GetAmpduMode, fields in the chip families'
// order.
struct AmpduMode {
  bool enabled = false;
  uint8_t tid = 0;
  uint8_t max = 0;  // frames per aggregate
  uint8_t density = 0;
  bool no_ack = false;
  uint8_t max_time = 0;
  bool burst_clr = false;
};

// Argument records of operations that no chip family carries; they hold
// nothing until one does.
struct TriggerConfig {};
struct TwtConfig {};
struct TwtStaAct {};
struct TwtOfdmaConfig {};
struct UlOfdmaConfig {};
struct StaBfCaps {};
struct SoundingConfig {};

}  // namespace quarnell
