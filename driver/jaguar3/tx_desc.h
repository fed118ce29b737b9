#pragma once
// The Jaguar3 bulk-OUT TX descriptor: 48 bytes, twelve little-endian words,
// with a checksum in word 7 bits 0-15 that the chip checks before it takes
// a frame.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace jaguar3 {

inline constexpr size_t kTxDescBytes = 48;

// The XOR of the 16-bit little-endian halves of the descriptor's first 12 +
// 2 x P words (P: word 1 bits 24-28, the 8-byte pad units behind it), the
// checksum field counted as 0. desc must hold 48 + 8 x P readable bytes.
uint16_t tx_desc_checksum(const uint8_t* desc);
// Computes the checksum and stores it in word 7 bits 0-15.
void fill_tx_desc_checksum(uint8_t* desc);

inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void put_le32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}

// A reserved-page write: the descriptor (payload length, offset 48, queue
// select 0x10, word 3 = 0x500, rate 0; for a beacon word 0 bits 24 and 31
// and word 8 bit 15) followed by the payload. length must fit 16 bits.
void build_rsvd_page_frame(const uint8_t* payload, uint16_t length, bool beacon,
                           std::vector<uint8_t>& frame);

}  // namespace jaguar3
