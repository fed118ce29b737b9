#pragma once
// Tone masks of the receive path in the 11ac register layout: a CSI mask
// that weights the OFDM tones of a span down in channel estimation.
//
// Tone k lies k x 312.5 kHz from the channel centre (negative below it).

#include "driver/rtl_adapter.h"

#include <cstdint>
#include <vector>

namespace quarnell::tonemask {

struct CsiMaskSpec {
  bool valid = false;
  uint32_t start_khz = 0;
  uint32_t end_khz = 0;
  uint8_t weight = 7;  // 0-7
};

// The tones from start to end, inside the channel, in increasing order. A
// single frequency between two tones takes the nearer (halves away from
// the centre).
std::vector<int> enumerate_tones(uint32_t fc_mhz, uint32_t bw_mhz, uint32_t start_khz,
                                 uint32_t end_khz);

// Writes the eight mask words 0x0880-0x089C and the mask enable (0x0874
// bit 0, set when a tone is masked); answers the number of tones masked.
int csi_mask_apply_11ac(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz,
                        const CsiMaskSpec& spec);

}  // namespace quarnell::tonemask
