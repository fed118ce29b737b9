/*
 * Turns the packed bytes of an efuse into a flat logical map, with one decoder per die. Each
 * blanks the output, then loops over headers and hands every data block to a shared helper that
 * stores the enabled words and answers the next position. A later block for the same address
 * overwrites an earlier one. A null buffer stores nothing.
 */
#include "driver/jaguar3/efuse_walk.h"

#include <cstring>

namespace jaguar3 {

namespace {

constexpr int kBlankRunEnd = 64;

// The two bytes of every enabled word, from position i on; answers the
// position after them.
uint32_t store_words(const EfuseByteReader& read, uint32_t i, uint32_t block, uint8_t enables,
                     uint8_t* buf, size_t len) {
  // Enables 0xC on block 5 store words 0 and 1 in map bytes 40-43 and advance four bytes.
  for (uint32_t k = 0; k < 4; ++k) {
    if (enables & (1u << k)) continue;
    for (uint32_t b = 0; b < 2; ++b) {
      uint8_t v = 0xFF;
      const uint32_t at = i + b;
      if (at < kEfuseWalkBytes && !read(uint16_t(at), v)) v = 0xFF;
      const size_t logical = size_t(8) * block + 2 * k + b;
      if (logical < len) buf[logical] = v;
    }
    i += 2;
  }
  return i;
}

void prefill(uint8_t* buf, size_t len) {
  if (buf && len) std::memset(buf, 0xFF, len);
}

}  // namespace

void decode_efuse_8822c(const EfuseByteReader& read, uint8_t* buf, size_t len) {
  if (!buf) len = 0;
  prefill(buf, len);
  uint32_t i = 0;
  while (i < kEfuseWalkBytes) {
    uint8_t h = 0xFF;
    if (!read(uint16_t(i), h) || h == 0xFF) return;
    uint32_t block = 0;
    uint8_t enables = 0;
    if ((h & 0x1F) == 0x0F) {
      // A two-byte header cannot start on the last byte walked.
      if (i == kEfuseWalkBytes - 1) return;
      uint8_t h2 = 0xFF;
      if (!read(uint16_t(i + 1), h2)) h2 = 0xFF;
      i += 2;
      if ((h2 & 0x0F) == 0x0F) continue;
      // Headers 0x2F 0x1C give block 1 + 8 = 9 with enables 0xC.
      block = uint32_t(h >> 5) | uint32_t(h2 >> 4) << 3;
      enables = h2 & 0x0F;
    } else {
      block = h >> 4;
      enables = h & 0x0F;
      i += 1;
    }
    i = store_words(read, i, block, enables, buf, len);
  }
}

void decode_efuse_8822e(const EfuseByteReader& read, uint8_t* buf, size_t len) {
  if (!buf) len = 0;
  prefill(buf, len);
  int blanks = 0;
  uint32_t p = 0;
  while (p < kEfuseWalkBytes) {
    uint8_t h = 0xFF;
    if (!read(uint16_t(p), h) || h == 0xFF) {
      if (++blanks == kBlankRunEnd) return;
      ++p;
      continue;
    }
    if ((h >> 4) != 0x3) return;
    uint8_t h2 = 0xFF;
    if (p + 1 < kEfuseWalkBytes && !read(uint16_t(p + 1), h2)) h2 = 0xFF;
    const uint32_t block = uint32_t(h & 0x0F) << 4 | uint32_t(h2 >> 4);
    p = store_words(read, p + 2, block, h2 & 0x0F, buf, len);
    // Only an unbroken run of blanks ends the map, so a block restarts the count.
    blanks = 0;
  }
}

}  // namespace jaguar3
