#pragma once
// A pause of the Jaguar3 code: the pipelined register writes drain first,
// so that the wait follows the writes on the chip, then the clock seam
// sleeps.

#include "driver/clock.h"
#include "driver/rtl_adapter.h"

#include <chrono>

namespace jaguar3 {

inline void pause(RtlAdapter& adapter, std::chrono::nanoseconds d) {
  adapter.transport->flush_writes();
  quarnell::clock().sleep_for(d);
}

}  // namespace jaguar3
