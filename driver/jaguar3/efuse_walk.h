#pragma once
// Decoding a Jaguar3 efuse into its logical map. The efuse is a packed run
// of blocks, each a header and the 16-bit words of one 8-byte block of the
// map whose word-enable bit is 0; the map is flat, byte n being logical
// address n. Both walks read physical bytes through a reader, so they run
// the same over the chip and over bytes in memory.
//
// Only physical positions below 1024 are walked: the logical map of both
// dies lives there, even where the RTL8822E's efuse is larger.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace jaguar3 {

// Reads the physical byte at a position into out; false when the chip did
// not answer (out then holds 0xFF).
using EfuseByteReader = std::function<bool(uint16_t position, uint8_t& out)>;

inline constexpr uint16_t kEfuseWalkBytes = 1024;

// RTL8822C packing: a one-byte header (block in bits 4-7, word enables in
// bits 0-3), or, when its low five bits are 0x0F, a two-byte header (block
// bits 0-2 in bits 5-7 of the first, bits 3-6 in bits 4-7 of the second,
// enables in its low nibble; enables 0x0F carry no data). 0xFF or a failed
// header read ends the walk; a failed data read stores 0xFF.
//
// Fills buf[0, len) with 0xFF first; bytes at len and beyond are dropped
// without reading less of the efuse.
void decode_efuse_8822c(const EfuseByteReader& read, uint8_t* buf, size_t len);

// RTL8822E packing: every block has a two-byte header, the first with 0x3
// in its high nibble and the block's bits 4-7 in its low one, the second
// with bits 0-3 in its high nibble and the enables. Header positions that
// read 0xFF or fail are blank: 63 in a row are skipped, the 64th ends the
// map; a header byte without 0x3 in its high nibble ends it too.
void decode_efuse_8822e(const EfuseByteReader& read, uint8_t* buf, size_t len);

}  // namespace jaguar3
