#pragma once
// Drives an emulated Jaguar3 chip from arbitrary bytes: control transfers
// (of any length; above 4 bytes they stall), bulk-OUT transfers whose
// descriptors may name a reserved page, pulls and power cycles, steered
// towards the registers that make the Jaguar3 dies act. Shared by the fuzz
// targets and the bad-input test, so that the sanitizer runs of the tests
// see the same paths.

#include "sim/chip/rtl8822c.h"

#include <cstddef>
#include <cstdint>

namespace sim::chip::testing {

// Runs the operations the bytes describe; returns how many ran.
size_t drive_j3(Rtl8822c& chip, uint8_t const* data, size_t n);

}  // namespace sim::chip::testing
