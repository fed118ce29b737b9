/*
 * Decodes the header chain in a single pass, fetching bytes through the caller's reader, so a
 * failed read looks like erased efuse and, at a header, ends the walk.
 */
#include "driver/jaguar2/efuse_map.h"

#include <cstring>

namespace jaguar2 {

void walk_efuse(const EfuseByteReader& read, uint8_t* map, uint16_t length) {
  std::memset(map, 0xFF, length);
  auto byte_at = [&](uint16_t address) {
    uint8_t b = 0xFF;
    if (!read(address, &b)) b = 0xFF;
    return b;
  };
  uint32_t at = 0;
  while (at < kEfusePhysBytes) {
    const uint8_t h = byte_at(uint16_t(at));
    if (h == 0xFF) return;
    uint32_t block;
    uint8_t enables;
    uint32_t data;
    if ((h & 0x1F) == 0x0F) {
      // Two-byte header: block bits 0-2 in h, bits 3-6 in the second byte.
      if (at + 1 >= kEfusePhysBytes) return;
      const uint8_t h2 = byte_at(uint16_t(at + 1));
      if ((h2 & 0x0F) == 0x0F) {
        at += 2;  // an entry that carries no word
        continue;
      }
      // Header 0x2F followed by 0x1E gives block 1 + 8 = 9 and enables 0xE, so just word 0 follows
      // and lands in map bytes 72 and 73.
      block = uint32_t((h & 0xE0) >> 5) | uint32_t((h2 & 0xF0) >> 1);
      enables = h2 & 0x0F;
      data = at + 2;
    } else {
      block = h >> 4;
      enables = h & 0x0F;
      data = at + 1;
    }
    for (uint32_t k = 0; k < 4; ++k) {
      if (enables & (1u << k)) continue;
      for (uint32_t i = 0; i < 2; ++i) {
        if (data >= kEfusePhysBytes) return;
        const uint8_t b = byte_at(uint16_t(data++));
        const uint32_t offset = block * 8 + 2 * k + i;
        // Bytes beyond the map are still consumed, which keeps the next header aligned.
        if (offset < length) map[offset] = b;
      }
    }
    at = data;
  }
}

}  // namespace jaguar2
