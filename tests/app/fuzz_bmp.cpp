// Any bytes as a BMP: false, or an image of exactly width x height pixels,
// without a read outside the input.

#include "app/bmp.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A block of exactly the input's size, so the sanitizer sees the end.
  auto block = std::make_unique<uint8_t[]>(size);
  if (size > 0) std::memcpy(block.get(), data, size);
  std::vector<uint32_t> pixels;
  int width = 0;
  int height = 0;
  if (tovarin::decode_bmp_argb(block.get(), size, pixels, width, height)) {
    if (width <= 0 || height <= 0 || pixels.size() != size_t(width) * size_t(height)) std::abort();
  } else if (!pixels.empty() || width != 0 || height != 0) {
    std::abort();
  }
  return 0;
}
