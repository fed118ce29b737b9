#pragma once
// The RTL8822B firmware image the bring-up downloads (and whose IMEM
// prologue the sampler splices its image behind), under the chip maker's
// name. The tree holds the project's stand-in, generated at build time
// (sim/standin): a 64-byte header (word 0 = 0x8822, DMEM destination
// 0x00200000, DMEM size 32,760, IMEM size 128,400, no EMEM), the DMEM
// section at byte 64 and the IMEM section at byte 32,832, each its size
// plus 8 bytes.

#include <cstdint>

extern const uint8_t array_mp_8822b_fw_nic[161240];
extern const uint32_t array_mp_8822b_fw_nic_len;
