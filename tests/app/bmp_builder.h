#pragma once
// Builds BMP files byte by byte, so a test can say which header field it
// bends.

#include <cstdint>
#include <vector>

namespace tovarin::test {

struct BmpSpec {
  int32_t width = 2;
  int32_t height = 2;          // negative: rows top first
  uint16_t bits = 24;
  uint32_t header_size = 40;   // 40, or 124 with the bit-field masks
  uint32_t compression = 0;
  uint32_t masks[4] = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};  // R, G, B, A
};

inline void put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
}

// The stored bytes of pixel (x, stored row y): blue, green, red, alpha made
// from the coordinates so every pixel differs.
inline uint8_t stored_byte(int x, int y, int channel) { return uint8_t(16 * y + 4 * x + channel + 1); }

inline std::vector<uint8_t> make_bmp(BmpSpec const& s) {
  const size_t bpp = s.bits / 8u;
  const size_t stride = (s.width * size_t(s.bits) / 8 + 3) & ~size_t{3};
  const size_t rows = size_t(s.height < 0 ? -int64_t(s.height) : s.height);
  const size_t offset = 14 + s.header_size;
  std::vector<uint8_t> b(offset + stride * rows, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 2, uint32_t(b.size()));
  put32(b, 10, uint32_t(offset));
  put32(b, 14, s.header_size);
  put32(b, 18, uint32_t(s.width));
  put32(b, 22, uint32_t(s.height));
  b[26] = 1;
  b[28] = uint8_t(s.bits);
  b[29] = uint8_t(s.bits >> 8);
  put32(b, 30, s.compression);
  if (s.header_size >= 56) {
    for (int i = 0; i < 4; ++i) put32(b, 54 + 4 * size_t(i), s.masks[i]);
  }
  for (size_t y = 0; y < rows; ++y) {
    for (size_t x = 0; x < size_t(s.width); ++x) {
      for (size_t c = 0; c < bpp; ++c) b[offset + y * stride + x * bpp + c] = stored_byte(int(x), int(y), int(c));
    }
    for (size_t pad = size_t(s.width) * bpp; pad < stride; ++pad) b[offset + y * stride + pad] = 0xEE;
  }
  return b;
}

}  // namespace tovarin::test
