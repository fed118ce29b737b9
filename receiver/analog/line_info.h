#pragma once
// What the decoder knows about one line when it draws it.

#include "receiver/analog/colour.h"
#include "receiver/analog/types.h"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>

namespace zk {

struct LineInfo {
  double start = 0;   // sample position of the line start
  int64_t row = 0;    // row of the field: line_index - field start line - first_visible
  int32_t field = 0;  // parity
  LineColour colour;
  std::optional<LevelPair> levels;  // the levels looked at on this line, if any
};

struct DrawParams {
  float sign = 1;
  float tip = 0;  // the line's own levels when it carries them, else the decoder's
  float blank = 0;
  double chroma_delay = 0;  // 0.21 us in samples: colour is read this much later
};

// Colour conversion shared by both drawing paths: each of R, G, B times 255,
// clamped to 0..255 and truncated toward zero; a NaN paints 0.
// Selections on values rather than branches, so that the drawing loops
// vectorise.
inline uint32_t to_byte(float v) {
  const float s = v * 255.0f;
  const float low = s > 0.0f ? s : 0.0f;
  return uint32_t(int32_t(low < 255.0f ? low : 255.0f));
}

// Bytes R, G, B, A in memory order with A = 255.
inline uint32_t rgba_pixel(uint32_t r, uint32_t g, uint32_t b) {
  if constexpr (std::endian::native == std::endian::little) {
    return (r & 255u) | (g & 255u) << 8 | (b & 255u) << 16 | 255u << 24;
  } else {
    const uint8_t bytes[4] = {uint8_t(r), uint8_t(g), uint8_t(b), 255};
    uint32_t out;
    std::memcpy(&out, bytes, 4);
    return out;
  }
}

inline uint32_t yuv_pixel(float y, float u, float v) {
  return rgba_pixel(to_byte(y + 1.14f * v), to_byte(y - 0.395f * u - 0.581f * v),
                    to_byte(y + 2.032f * u));
}

inline uint32_t opaque_black() { return rgba_pixel(0, 0, 0); }

}  // namespace zk
