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
// (the programmed map with RFE type N, 0-254, such as "rfe3"), "no_trims",
// "no_path_b_txpower" (path B's TX-power block unprogrammed), "xtal_ff" and
// "xtal_9f" (the crystal byte 0xB9).  The identity bytes carry the device's
// USB ids.
// Throws std::invalid_argument for another name.
EfuseImage efuse_profile(std::string const& name, uint16_t vid, uint16_t pid, size_t physical_bytes);
bool is_efuse_profile(std::string const& name);

// The RTL8822C keeps the packing above in 1,024 bytes (encode_efuse).  The
// RTL8822E packs 2 KiB differently: every entry has a two-byte header, 0x30
// | block >> 4 and (block & 0x0F) << 4 | word enables; a header position
// reading 0xFF is blank and skipped (a run of 64 ends the map), and a byte
// without 0x3 in its high nibble ends it.
struct EfuseEOptions {
  int blank_run = 0;             // blank header positions put in front of a block
  int blank_before_block = -1;   // that block (-1: none)
  uint8_t terminator = 0x00;     // after the last entry
};
EfuseImage encode_efuse_8822e(std::array<uint8_t, kEfuseMapBytes> const& logical,
                              std::vector<EfuseExtra> const& extras, size_t physical_bytes = 2048,
                              EfuseEOptions const& options = {});

// The Jaguar3 profiles. RTL8822C ('c'): "programmed" (logical 0x00-0x01 =
// 29 81, RFE 0x15, thermal baselines at 0xD0 / 0xD1, a locally
// administered MAC at 0x157), "blank", "rfe_ff". RTL8822E ('e'):
// "programmed" (TX power bases at 0x22 + g and 0x4C + g for g = 0..13 with
// their difference nibbles at 0x30 / 0x5A, RFE 0xFF, thermal baselines,
// the MAC at 0x157, PA bias at physical 0x5C5-0x5C8), "blank", "no_pa_bias"
// (0x5C6 = 0xFF), "no_thermal", "rfe_01", "rfe_25", "blank_run_63" and
// "blank_run_64" (that many blank positions before the MAC's block).
// Throws std::invalid_argument for another name.
EfuseImage jaguar3_efuse_profile(char die, std::string const& name);
bool is_jaguar3_efuse_profile(char die, std::string const& name);

}  // namespace sim::chip
