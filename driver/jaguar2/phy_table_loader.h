#pragma once
// The PHY table walker. A table is 32-bit words read in pairs; the first
// word of a pair says what the pair is:
//   below 0x40000000           register pair (address, value)
//   bit 31, bits 28-29 = 0/1   IF / ELSE-IF: remembers the word as the condition
//   bit 31, bits 28-29 = 2     ELSE
//   bit 31, bits 28-29 = 3     END
//   bit 30 only                CHECK: evaluates the remembered condition
// Pairs outside a block always apply; of a block the first branch whose
// condition matches applies, else its ELSE. Blocks do not nest.

#include <cstddef>
#include <cstdint>
#include <functional>

namespace jaguar2 {

// The chip's facts the conditions are tested against.
struct JaguarPhyContext {
  uint8_t cut = 0;        // from the chip version
  uint8_t interface = 2;  // always 2 (USB)
  uint8_t spare = 4;      // always 4; no condition reads it
  uint8_t package = 0;    // always 0
  uint8_t rfe_type = 0;
};

class PhyTableLoader {
 public:
  using Writer = std::function<void(uint32_t address, uint32_t value)>;

  // Calls writer for every register pair that applies, in table order. An
  // odd trailing word is ignored; nothing is read past count.
  static void Load(const uint32_t* words, size_t count, const JaguarPhyContext& ctx,
                   const Writer& writer);

  // A condition word (cut in bits 24-27, package 12-15, interface 8-11, RFE
  // type 0-7) matches when cut, package and interface are each 0 or equal
  // to the chip's (a chip cut or package of 0 counts as 15), and the RFE
  // type is the chip's. The further words are not read.
  static bool CheckPositive(const JaguarPhyContext& ctx, uint32_t condition, uint32_t = 0,
                            uint32_t = 0);
};

}  // namespace jaguar2
