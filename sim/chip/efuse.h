#pragma once
// The emulated chip's efuse: 1 KiB of physical bytes holding the logical
// map (calibration and identity) as a chain of entries, and a few bytes
// read by their physical address (the RF power trims).  The profiles are
// built by an encoder from a logical map, so that the bytes a driver walks
// back are known exactly.
//
// An entry is a header and the words of one 8-byte block of the map whose
// enable bit is 0.  Blocks 0-15 take one header byte (block << 4 | word
// enables); every block may take two (block bits 0-2 in bits 5-7 of the
// first byte under a low 0x0F, bits 3-6 in bits 4-7 of the second, the
// enables in its low nibble).  0xFF ends the chain.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace sim::chip {

inline constexpr int kEfuseMapBytes = 512;

struct EfuseImage {
  std::array<uint8_t, kEfuseMapBytes> logical;  // what a walk of the chain gives, 0xFF unprogrammed
  std::vector<uint8_t> physical;                // the efuse as the chip holds it
};

// Physical bytes read by address, outside the chain.
struct EfuseExtra {
  uint16_t addr;
  uint8_t value;
};

// Encodes a logical map (0xFF = unprogrammed) into physical bytes: every
// programmed word in an entry of its block, the short header where it fits
// and the long one for the rest, plus, so that a walker meets them, one long
// entry that carries no words and one block written twice (a first entry
// with other values, which the second overwrites).  Extras are placed by
// address.  Throws std::length_error when the chain would run into them.
EfuseImage encode_efuse(std::array<uint8_t, kEfuseMapBytes> const& logical,
                        std::vector<EfuseExtra> const& extras, size_t physical_bytes);

// The named profiles: "programmed", "blank", "no_thermal", "rfe_ff", "rfe<N>"
// (the programmed map with RFE type N, 0-254, such as "rfe3"), "no_trims".
// The identity bytes carry the device's USB ids.
// Throws std::invalid_argument for another name.
EfuseImage efuse_profile(std::string const& name, uint16_t vid, uint16_t pid, size_t physical_bytes);
bool is_efuse_profile(std::string const& name);

}  // namespace sim::chip
