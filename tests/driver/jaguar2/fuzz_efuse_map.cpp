// The efuse walk over any physical image (bytes past the input read as
// failed): it must stay inside the efuse and inside the map it was given.

#include "driver/jaguar2/efuse_map.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the map length, up to the whole map.
  const uint16_t length = uint16_t((data[0] | data[1] << 8) % (jaguar2::kEfuseMapBytes + 1));
  const std::vector<uint8_t> image(data + 2, data + size);
  const jaguar2::EfuseByteReader read = [&](uint16_t address, uint8_t* out) {
    if (address >= jaguar2::kEfusePhysBytes) std::abort();
    if (address >= image.size()) {
      *out = 0x00;  // a failed read must count as 0xFF whatever it left here
      return false;
    }
    *out = image[address];
    return true;
  };
  std::vector<uint8_t> map(length + 16u, 0xA5);
  jaguar2::walk_efuse(read, map.data(), length);
  for (size_t i = length; i < map.size(); ++i)
    if (map[i] != 0xA5) std::abort();
  return 0;
}
