// The table walker over any words and any chip facts: it must finish
// without reading past the count, writing only pairs that lie inside the
// table.

#include "driver/jaguar3/phy_table_loader.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const jaguar3::Jaguar3PhyContext ctx{data[0], data[1]};
  // Exactly the words the input holds, in a buffer of their own so that a
  // read past the count is one past the allocation.
  std::vector<uint32_t> words((size - 2) / 4);
  if (!words.empty()) std::memcpy(words.data(), data + 2, words.size() * 4);
  size_t n = 0;
  jaguar3::PhyTableLoaderJaguar3::Load(words.data(), uint32_t(words.size()), ctx, [&](uint32_t, uint32_t) {
    if (++n > words.size() / 2) std::abort();
  });
  uint8_t headline = 0, variant = 0;
  if (jaguar3::PhyTableLoaderJaguar3::sel_headline(words.data(), uint32_t(words.size()), ctx, headline,
                                                   variant) &&
      headline && variant >= headline / 2) {
    std::abort();
  }
  return 0;
}
