// The formatter with a pattern from the input and one argument of every
// supported type: it must complete without reading out of bounds.

#include "driver/logger.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {
enum Kind { kKindA = 3, kKindB = -7 };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view pattern(reinterpret_cast<const char*>(data), size);
  char writable[] = "writable";
  const char* null_text = nullptr;
  std::string out = format(pattern, uint8_t{200}, int8_t{-100}, true, int16_t{-30000},
                           uint16_t{60000}, int32_t{-2000000000}, uint32_t{4000000000u},
                           int64_t{-9000000000000000000}, uint64_t{18000000000000000000ull},
                           kKindB, static_cast<const char*>("text"), writable,
                           std::string("string"), null_text, 'c', kKindA);
  out += format(pattern);
  out += format(pattern, 1);
  out += format(pattern, std::string(), false);
  volatile size_t sink = out.size();
  (void)sink;
  return 0;
}
