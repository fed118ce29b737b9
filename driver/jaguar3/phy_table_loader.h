#pragma once
// The Jaguar3 PHY table walker. A table is 32-bit words read in pairs
// (first, second); the top nibble of the first word says what the pair is:
//   0xF  headline, only in the leading run: one selectable variant, cut in
//        bits 24-27 (0xF any), 0xFFFF in bits 8-23, RFE type in bits 0-7
//        (0xFF any); the second word numbers it
//   0x8  IF, 0x9 ELSE-IF: bits 0-27 name the variant of the branch
//   0x4  CHECK: the branch is taken when it names the selected variant
//   0xA  ELSE: taken when no branch of the block matched
//   0xB  END of the block
//   else a register pair (address, value)
// Blocks do not nest.

#include "driver/jaguar3/phy_tables.h"

#include <cstdint>
#include <functional>

namespace jaguar3 {

class PhyTableLoaderJaguar3 {
 public:
  using Writer = std::function<void(uint32_t address, uint32_t value)>;

  // Counts the headline and picks the variant that fits ctx: the exact cut
  // and RFE, then any cut with the RFE, then the highest cut with the RFE,
  // then the highest cut with any RFE (ties go to the later variant).
  // headline_words is 0 for a table without headline. False when the
  // headline runs to the end of the table, has more variants than
  // headline_words can count, or offers no variant that fits.
  static bool sel_headline(const uint32_t* words, uint32_t count, const Jaguar3PhyContext& ctx,
                           uint8_t& headline_words, uint8_t& variant);

  // Calls writer for every pair that applies, in table order; nothing is
  // read past count and an odd last word is ignored. False, with nothing
  // written, when the headline cannot be resolved.
  static bool Load(const uint32_t* words, uint32_t count, const Jaguar3PhyContext& ctx,
                   const Writer& writer);
};

}  // namespace jaguar3
