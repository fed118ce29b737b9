// Deinterlacer::smooth and double_lines with arbitrary geometry and ranges:
// they write only inside the frame.
#include "receiver/analog/deinterlace.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Five bytes set the geometry; a sixth keeps the modulus size - 5 below from being zero.
  if (size < 6) return 0;
  const int width = 1 + data[0] % 40;
  const int rows = data[1] % 20;
  // The remainder keeps its sign, so first and end span -63 to 63 (byte 200 gives -56) and may be
  // reversed or lie outside the at most 38 frame rows.
  const int first = int(int8_t(data[2])) % 64;
  const int end = int(int8_t(data[3])) % 64;
  const bool top = data[4] & 1;
  std::vector<uint8_t> field(size_t(width) * size_t(rows) * 4 + 1);
  for (size_t i = 0; i < field.size(); ++i) field[i] = data[5 + i % (size - 5)];
  // Exactly two rows per field row with no slack, so a write past the end leaves the allocation.
  std::vector<uint8_t> frame(size_t(width) * size_t(2 * rows) * 4);
  zk::Deinterlacer d;
  d.smooth(field.data(), top, width, rows, frame.data(), first, end);
  zk::double_lines(field.data(), width, rows, frame.data(), first, end);
  return 0;
}
