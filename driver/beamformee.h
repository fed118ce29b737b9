#pragma once
// The chip as beamformee of one beamformer: it answers that beamformer's
// sounding with channel reports (single- or multi-user).
//
// The registers are written unchecked, in a fixed order; a register read
// that fails stops the sequence there and is logged, nothing throws.

#include "driver/rtl_adapter.h"

#include <cstdint>

namespace quarnell::bf {

// What a chip family writes besides the beamformer's address.
struct BfeeConfig {
  uint8_t reg_718 = 0;
  uint8_t reg_71b = 0;
  uint32_t csi_report_param = 0;
  bool param_16bit = false;      // one 16-bit write of the parameter instead of three 32-bit
  uint16_t extra_reg = 0;        // 0: none
  uint32_t extra_value = 0;
  bool clear_1680 = false;
  bool set_6a1_6a2_enables = false;
};

// The Jaguar2 and Jaguar3 chips' values are not known to this driver: every
// field is zero, so arming writes the beamformer's address and zeros and
// sets no enable bit.
inline constexpr BfeeConfig kBfeeJaguar23{};

void arm_beamformee(RtlAdapter& adapter, const uint8_t* beamformer, const BfeeConfig& config);
// The single-user arm, then the multi-user registers.
void arm_beamformee_mu(RtlAdapter& adapter, const uint8_t* beamformer, const BfeeConfig& config);

}  // namespace quarnell::bf
