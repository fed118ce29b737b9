#include "app/bmp.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

namespace tovarin {
namespace {

uint32_t u32(uint8_t const* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t u16(uint8_t const* p) { return uint16_t(p[0] | p[1] << 8); }

}  // namespace

bool decode_bmp_argb(uint8_t const* data, size_t size, std::vector<uint32_t>& pixels, int& width, int& height) {
  if (size < 54 || data[0] != 'B' || data[1] != 'M') return false;
  const uint32_t data_offset = u32(data + 10);
  const uint32_t header_size = u32(data + 14);
  const int32_t w = static_cast<int32_t>(u32(data + 18));
  const int32_t h = static_cast<int32_t>(u32(data + 22));
  const uint16_t bits = u16(data + 28);
  const uint32_t compression = u32(data + 30);
  // -2^31 has no positive twin in an int.
  if (w <= 0 || h == 0 || h == INT32_MIN) return false;
  if (bits != 24 && bits != 32) return false;
  if (compression != 0 && compression != 3) return false;

  // The mask sits in the longer headers only; a short file that claims such
  // a header but ends before the mask is read as opaque.
  const bool alpha = bits == 32 && header_size >= 56 && size >= 70 && u32(data + 66) == 0xFF000000u;

  // 64-bit throughout: a huge width must not wrap past the length check.
  const uint64_t bytes_per_pixel = bits / 8u;
  const uint64_t stride = (static_cast<uint64_t>(w) * bits / 8u + 3u) & ~uint64_t{3};
  const uint64_t rows = static_cast<uint64_t>(h < 0 ? -static_cast<int64_t>(h) : h);
  const uint64_t span = stride * rows;
  if (static_cast<uint64_t>(data_offset) + span > size) return false;

  std::vector<uint32_t> out(static_cast<uint64_t>(w) * rows, 0u);
  for (uint64_t i = 0; i < rows; ++i) {
    const uint64_t stored = h < 0 ? i : rows - 1 - i;
    uint8_t const* row = data + data_offset + stored * stride;
    uint32_t* dst = out.data() + i * static_cast<uint64_t>(w);
    for (int32_t x = 0; x < w; ++x) {
      uint8_t const* p = row + static_cast<uint64_t>(x) * bytes_per_pixel;
      const uint32_t a = alpha ? p[3] : 255u;
      dst[x] = a << 24 | uint32_t(p[2]) << 16 | uint32_t(p[1]) << 8 | p[0];
    }
  }
  pixels = std::move(out);
  width = w;
  height = static_cast<int>(rows);
  return true;
}

bool load_bmp_argb(std::string const& path, std::vector<uint32_t>& pixels, int& width, int& height) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::vector<uint8_t> bytes;
  struct stat st{};
  if (::fstat(::fileno(f), &st) == 0 && st.st_size > 0) bytes.reserve(size_t(st.st_size));  // a hint only
  uint8_t chunk[64 * 1024];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return false;
  return decode_bmp_argb(bytes.data(), bytes.size(), pixels, width, height);
}

}  // namespace tovarin
