#pragma once
// The logical efuse map from the physical efuse: a chain of entries, each a
// header naming an 8-byte block of the map and the words of it that follow
// (a clear enable bit k means word k is there). Later entries overwrite
// earlier words, so the map holds the last programmed value of each.

#include <cstdint>
#include <functional>

namespace jaguar2 {

inline constexpr uint16_t kEfusePhysBytes = 1024;  // physical efuse of the RTL8822B
inline constexpr uint16_t kEfuseMapBytes = 512;

// Reads one physical byte; false counts as 0xFF whatever it stored.
using EfuseByteReader = std::function<bool(uint16_t address, uint8_t* out)>;

// Fills map[0, length) with 0xFF and walks the chain into it. The walk ends
// at a 0xFF header and before any byte at address 1024 or above (the
// efuse's address field would wrap to byte 0); bytes of the map at length
// or above are never stored.
void walk_efuse(const EfuseByteReader& read, uint8_t* map, uint16_t length);

}  // namespace jaguar2
