#pragma once
// Tone masks of the receive path: a CSI mask ("start[-end][/weight]" in
// MHz) that weights the OFDM tones of a span down in channel estimation, and
// a narrow-band notch on the tone nearest one frequency. Two register
// layouts: the 11ac one of the Jaguar2 family and the Jaguar3 one.
//
// Tone k lies k x 312.5 kHz from the channel centre (negative below it).
// Nothing here throws: bad texts, channels without a centre and register
// failures are logged and leave the masks alone.

#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quarnell::tonemask {

// 3 selects the Jaguar3 layout, anything else the 11ac one; 2 also enables
// the notch in both paths' registers, and 0 always takes the 256-entry
// notch table.
using Family = int;

struct CsiMaskSpec {
  bool valid = false;
  uint32_t start_khz = 0;
  uint32_t end_khz = 0;
  uint8_t weight = 7;  // 0-7
};

// Applies the CSI mask and the notch for the tuned channel; either text may
// be null (nothing to do for it).
void apply(RtlAdapter& adapter, std::shared_ptr<Logger> logger, Family family,
           const SelectedChannel& channel, int paths, const char* csi_spec, const char* nbi_spec);

// Centre of a channel in MHz for a width of 20, 40 or 80 MHz and the
// secondary position (primary offset 1 or 2); 0 when it has none.
uint32_t find_fc_mhz(uint8_t channel, uint32_t bw_mhz, uint8_t sec);

// "<fstart>[-<fend>][/wgt]" in whole MHz; nullopt for a bad text. A weight
// above 7 or without digits is 7.
std::optional<CsiMaskSpec> parse_csi_spec(std::string_view text);
// Whole MHz with nothing else; nullopt for a bad text.
std::optional<uint32_t> parse_nbi_mhz(std::string_view text);

// The tones from start to end, inside the channel, in increasing order. A
// single frequency between two tones takes the nearer (halves away from
// the centre).
std::vector<int> enumerate_tones(uint32_t fc_mhz, uint32_t bw_mhz, uint32_t start_khz,
                                 uint32_t end_khz);

// Write the mask and answer the number of tones masked; 0 after a register
// failure.
int csi_mask_apply_11ac(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz,
                        const CsiMaskSpec& spec);
int csi_mask_apply_jgr3(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz,
                        const CsiMaskSpec& spec);

// Arms the Jaguar3 notch; false when the notch lies outside the channel or
// a register access failed.
bool nbi_apply_jgr3(RtlAdapter& adapter, uint32_t fc_mhz, uint32_t bw_mhz, uint32_t notch_khz,
                    int paths);

}  // namespace quarnell::tonemask
