/*
 * Computes the checksum that closes a TX descriptor and builds complete reserved-page frames with
 * it; the sum depends on the pad count in word 1, so that word has to be final first.
 */
#include "driver/jaguar3/tx_desc.h"

#include <cstring>

namespace jaguar3 {

namespace {
constexpr size_t kChecksumAt = 7 * 4;
constexpr uint32_t kQselReservedPage = 0x10;
}  // namespace

uint16_t tx_desc_checksum(const uint8_t* desc) {
  const uint32_t pad_units = (le32(desc + 4) >> 24) & 0x1F;
  const size_t bytes = kTxDescBytes + 8 * size_t(pad_units);
  uint16_t sum = 0;
  for (size_t i = 0; i < bytes; i += 2) {
    // Skipping the field lets a descriptor be summed again without clearing the old value.
    if (i == kChecksumAt) continue;
    sum ^= uint16_t(desc[i] | desc[i + 1] << 8);
  }
  return sum;
}

void fill_tx_desc_checksum(uint8_t* desc) {
  const uint16_t sum = tx_desc_checksum(desc);
  desc[kChecksumAt] = uint8_t(sum);
  desc[kChecksumAt + 1] = uint8_t(sum >> 8);
}

void build_rsvd_page_frame(const uint8_t* payload, uint16_t length, bool beacon,
                           std::vector<uint8_t>& frame) {
  frame.assign(kTxDescBytes + length, 0);
  uint8_t* d = frame.data();
  uint32_t w0 = uint32_t(length) | uint32_t(kTxDescBytes) << 16 | 1u << 26;
  if (beacon) w0 |= 1u << 24 | 1u << 31;
  put_le32(d + 0, w0);
  put_le32(d + 4, kQselReservedPage << 8);
  put_le32(d + 12, 0x00000500);
  if (beacon) put_le32(d + 32, 1u << 15);
  // The pad count is 0 here, so the sum covers only the descriptor and can precede the payload
  // copy.
  fill_tx_desc_checksum(d);
  if (length) std::memcpy(d + kTxDescBytes, payload, length);
}

}  // namespace jaguar3
