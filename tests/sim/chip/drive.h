#pragma once
// Drives an emulated chip from arbitrary bytes: control transfers, bulk-OUT
// transfers, bulk-IN pulls and power cycles, steered towards the registers
// that make the chip act.  Shared by the fuzz targets and the bad-input
// test, so that the sanitizer runs of the tests see the same paths.

#include "sim/chip/rtl8822b.h"

#include <cstddef>
#include <cstdint>

namespace sim::chip::testing {

// A chip with its firmware booted and the stream image streaming the test
// pattern (or live air at channel 36), set up by register writes alone (no
// test framework).
void start_test_stream(Rtl8822b& chip, bool live = false);

// Runs the operations the bytes describe; returns how many ran.
size_t drive(Rtl8822b& chip, uint8_t const* data, size_t n);

// One bulk-OUT transfer per length-prefixed piece of the bytes, on a chip
// whose firmware runs (H2C packets and table batches taken).
void bulk_outs(Rtl8822b& chip, uint8_t const* data, size_t n);

}  // namespace sim::chip::testing
