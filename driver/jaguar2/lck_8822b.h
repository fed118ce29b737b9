#pragma once
// The RTL8822B synthesizer's LC calibration (LCK): the VCO's capacitor bank
// is retuned for the current channel with the receive paths parked, then
// the paths are woken again. Runs once in bring-up, right after the first
// channel set; a lock that never comes only shows in its log line.

#include "driver/logger.h"
#include "driver/rtl_adapter.h"

namespace jaguar2 {

// prepared: whether the one-time synthesizer preparation has run for this
// HAL; set here. two_paths: path B is active as well.
void do_lck_8822b(RtlAdapter& adapter, Logger& logger, bool two_paths, bool& prepared);

}  // namespace jaguar2
