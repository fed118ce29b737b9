// The PHY table walker over any words and chip facts: it reads nothing past
// the count and hands the writer register pairs only.

#include "driver/jaguar2/phy_table_loader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  jaguar2::JaguarPhyContext ctx;
  ctx.cut = data[0];
  ctx.interface = data[1];
  ctx.spare = data[2];
  ctx.package = data[3];
  ctx.rfe_type = data[4];
  // Exactly as many words as the input holds, so a read past them trips
  // the address sanitizer.
  const size_t count = (size - 5) / 4;
  std::vector<uint32_t> words(count);
  if (count) std::memcpy(words.data(), data + 5, count * 4);
  size_t pairs = 0;
  jaguar2::PhyTableLoader::Load(words.data(), words.size(), ctx, [&](uint32_t address, uint32_t) {
    if (address & 0xC0000000u) std::abort();
    ++pairs;
  });
  if (pairs > count / 2) std::abort();
  return 0;
}
