#pragma once
// Stand-ins for the stand-ins: firmware-like and image-like buffers of the
// generated arrays' sizes and layout, whose digests the chip recognises
// until the generator's own digests are linked in their place.

#include <cstdint>
#include <vector>

namespace sim::chip::placeholder {

// 161,240 bytes: a 64-byte header (0x8822, DMEM at 0x00200000 of 32,760 + 8
// bytes, IMEM of 128,400 + 8 bytes at 0), the DMEM section at byte 64, the
// IMEM section at byte 32,832.
std::vector<uint8_t> firmware();
// 512 bytes.
std::vector<uint8_t> stream_image();

}  // namespace sim::chip::placeholder
