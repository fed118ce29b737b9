#pragma once
// The chip sampler's public face: what the receiver controller sees of it.

#include <cstdint>

namespace wsdr {

// Passed by reference with every bank to the bank callback; valid only
// during the call.
struct BankMeta {
  uint64_t seq = 0;       // bank number; counts skipped and dropped banks too
  uint32_t gen = 0;       // generation of the run that delivered the bank
  uint32_t serial = 0;    // change count when that run began
  double fs = 0;          // sample rate, 80e6 / 2^rate_sel
  double centre_hz = 0;   // hardware centre of the run
  double shift_hz = 0;    // wanted frequency minus centre_hz
  int paths = 2;
  bool jaguar3 = false;
  bool gapped = false;
  int sweep_index = -1;   // sweep step, -1 when not sweeping
  int sweep_pass = 0;
  double gain_db = -1;    // gain in force for this bank, -1 when unknown
  double age_us = 0;      // age of the bank as the stream measured it
};

}  // namespace wsdr
