#pragma once
// Bank sample words as the chip-side code image writes them.

#include "sim/air/scene.h"

#include <cstdint>

namespace sim {

// Writes 8,192 little-endian 64-bit words: path A I in bits 0-11 and Q in
// 12-23, path B I in 24-35 and Q in 36-47, 12-bit two's complement.  a_iq and
// b_iq hold 8,192 interleaved I/Q counts (-2048..2047) each; a null b_iq
// packs zeros.  Bits 48-63 hold zero, the 16-bit running sample counter
// (counter + word index) or random bits drawn from (seed, counter + index).
void pack_bank(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out,
               TopBits top = TopBits::counter, uint64_t counter = 0, uint64_t seed = 0);

}  // namespace sim
