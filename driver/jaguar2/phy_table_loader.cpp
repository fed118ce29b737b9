/*
 * Walks a table once from front to back and hands the register pairs that apply to the caller's
 * writer. Two flags carry the state from pair to pair: whether the current stretch applies, and
 * whether a branch of the open block has matched.
 */
#include "driver/jaguar2/phy_table_loader.h"

namespace jaguar2 {

// With rfe_type 3 and the other fields at their defaults, condition 0x80000203 matches: cut and
// package are 0, interface 2 equals the chip's, and 3 is the RFE type.
bool PhyTableLoader::CheckPositive(const JaguarPhyContext& ctx, uint32_t condition, uint32_t,
                                   uint32_t) {
  const uint32_t cut = (condition >> 24) & 0xF;
  const uint32_t package = (condition >> 12) & 0xF;
  const uint32_t interface = (condition >> 8) & 0xF;
  const uint32_t rfe = condition & 0xFF;
  const uint32_t chip_cut = ctx.cut ? ctx.cut : 15;
  const uint32_t chip_package = ctx.package ? ctx.package : 15;
  return (cut == 0 || cut == chip_cut) && (package == 0 || package == chip_package) &&
         (interface == 0 || interface == ctx.interface) && rfe == ctx.rfe_type;
}

void PhyTableLoader::Load(const uint32_t* words, size_t count, const JaguarPhyContext& ctx,
                          const Writer& writer) {
  bool apply = true;
  bool matched = false;
  uint32_t condition = 0;
  for (size_t i = 0; i + 1 < count; i += 2) {
    const uint32_t first = words[i];
    if (first & 0x80000000u) {
      switch ((first >> 28) & 3) {
        case 0:
        case 1:
          condition = first;
          break;
        case 2:
          apply = !matched;
          break;
        default:
          apply = true;
          // Without this reset the next block's CHECK would be refused.
          matched = false;
          break;
      }
    } else if (first & 0x40000000u) {
      if (matched) {
        apply = false;  // a branch of this block already ran
      } else {
        apply = matched = CheckPositive(ctx, condition);
      }
    } else if (apply) {
      writer(first, words[i + 1]);
    }
  }
}

}  // namespace jaguar2
