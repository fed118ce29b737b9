#pragma once
// The 48-byte TX descriptor in front of every bulk-OUT packet of the
// firmware download and the host-to-chip queue. The chip checks its
// checksum field before it takes the packet.

#include <cstddef>
#include <cstdint>

namespace jaguar2 {

inline constexpr size_t kTxDescBytes = 48;
inline constexpr uint8_t kQueueBeacon = 0x10;  // reserved pages
inline constexpr uint8_t kQueueH2c = 0x13;

inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

inline uint32_t get_le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Writes the checksum into word 7 bits 0-15: the XOR of the sixteen 16-bit
// words of bytes 0-31, taken with the checksum field 0.
inline void set_tx_desc_checksum(uint8_t* desc) {
  desc[28] = 0;
  desc[29] = 0;
  uint16_t sum = 0;
  for (int k = 0; k < 16; ++k) sum ^= uint16_t(desc[2 * k] | desc[2 * k + 1] << 8);
  desc[28] = uint8_t(sum);
  desc[29] = uint8_t(sum >> 8);
}

}  // namespace jaguar2
