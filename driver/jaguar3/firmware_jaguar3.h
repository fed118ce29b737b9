#pragma once
// The RTL8822C and RTL8822E firmware images the bring-up downloads, under
// the chip maker's names. The tree holds the project's stand-ins, generated
// at build time (sim/standin): a 64-byte header (word 0 = 0x00008822, byte
// 24 bit 4 set: an EMEM piece follows; DMEM destination 0x00200000 at byte
// 32 with its size at 36, IMEM size at 48, EMEM size at 52, EMEM destination
// 0x00100000 at 56, IMEM destination 0x00030000 at 60), then the DMEM, IMEM
// and EMEM pieces, each its size plus an 8-byte trailer.

#include <cstdint>

extern const uint8_t array_mp_8822c_fw_nic[200624];
extern const uint32_t array_mp_8822c_fw_nic_len;
extern const uint8_t array_mp_8822e_fw_nic[199928];
extern const uint32_t array_mp_8822e_fw_nic_len;
