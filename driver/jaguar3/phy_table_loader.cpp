#include "driver/jaguar3/phy_table_loader.h"

namespace jaguar3 {

namespace {

constexpr uint32_t kHeadlineMin = 0xF0000000;
constexpr uint32_t kCutRfeMask = 0x0F0000FF;
constexpr uint32_t kConditionMask = 0x0FFFFFFF;

uint8_t cut_of(uint32_t word) { return uint8_t((word >> 24) & 0xF); }
uint8_t rfe_of(uint32_t word) { return uint8_t(word & 0xFF); }

// The variant with this RFE byte and the highest cut nibble, the later one
// on equal cuts; -1 when none has the RFE byte.
int highest_cut(const uint32_t* words, uint32_t variants, uint8_t rfe) {
  int best = -1;
  for (uint32_t v = 0; v < variants; ++v) {
    const uint32_t w = words[2 * v];
    if (rfe_of(w) != rfe) continue;
    if (best < 0 || cut_of(w) >= cut_of(words[2 * best])) best = int(v);
  }
  return best;
}

}  // namespace

bool PhyTableLoaderJaguar3::sel_headline(const uint32_t* words, uint32_t count,
                                         const Jaguar3PhyContext& ctx, uint8_t& headline_words,
                                         uint8_t& variant) {
  headline_words = 0;
  variant = 0;
  if (words == nullptr || count < 2) return true;

  uint32_t pairs = 0;
  while (words[2 * pairs] >= kHeadlineMin) {
    ++pairs;
    // A headline must leave a pair after it: one that fills the table is
    // not a table.
    if (uint64_t(2) * pairs + 1 >= count) return false;
  }
  if (pairs == 0) return true;
  // headline_words is a byte: 128 variants would count as 0 words and turn
  // the headline into register pairs.
  if (pairs > 127) return false;
  headline_words = uint8_t(2 * pairs);

  const uint32_t exact = uint32_t(ctx.cut & 0xF) << 24 | ctx.rfe;
  const uint32_t any_cut = 0x0F000000u | ctx.rfe;
  int chosen = -1;
  for (uint32_t v = 0; v < pairs && chosen < 0; ++v) {
    if ((words[2 * v] & kCutRfeMask) == exact) chosen = int(v);
  }
  for (uint32_t v = 0; v < pairs && chosen < 0; ++v) {
    if ((words[2 * v] & kCutRfeMask) == any_cut) chosen = int(v);
  }
  if (chosen < 0) chosen = highest_cut(words, pairs, ctx.rfe);
  if (chosen < 0) chosen = highest_cut(words, pairs, 0xFF);
  if (chosen < 0) return false;
  variant = uint8_t(chosen);
  return true;
}

bool PhyTableLoaderJaguar3::Load(const uint32_t* words, uint32_t count,
                                 const Jaguar3PhyContext& ctx, const Writer& writer) {
  uint8_t headline_words = 0;
  uint8_t variant = 0;
  if (!sel_headline(words, count, ctx, headline_words, variant)) return false;
  if (words == nullptr) return true;
  const uint32_t target = headline_words ? words[2 * variant] & kConditionMask : 0;

  bool take = true;
  bool matched = false;
  uint32_t condition = 0;
  for (uint32_t i = headline_words; i + 1 < count; i += 2) {
    const uint32_t first = words[i];
    switch (first >> 28) {
      case 0x8:
      case 0x9:
        condition = first & kConditionMask;
        break;
      case 0x4: {
        const bool hit = condition == target;
        take = hit && !matched;
        matched = matched || hit;
        break;
      }
      case 0xA:
        take = !matched;
        break;
      case 0xB:
        matched = false;
        take = true;
        break;
      default:
        if (take) writer(first, words[i + 1]);
        break;
    }
  }
  return true;
}

}  // namespace jaguar3
