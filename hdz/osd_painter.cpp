#include "hdz/osd_painter.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

namespace zk {
namespace {

// The flight controller lays its grid out on a 1280 x 720 canvas.
constexpr float kCanvasWidth = 1280.0f;
constexpr float kCanvasHeight = 720.0f;

// The sheet's grey background, the colour a glyph's empty pixels are drawn in.
constexpr uint32_t kSheetGrey = 0x7F7F7F;

constexpr size_t kGlyphPixels = static_cast<size_t>(OsdPainter::kGlyphWidth) * OsdPainter::kGlyphHeight;

// A sheet pixel as the font keeps it: 0 when transparent, else the bytes R,
// G, B, 255 of the picture's byte order.
uint32_t glyph_pixel(uint32_t argb) {
  if ((argb >> 24) == 0 || (argb & 0xFFFFFF) == kSheetGrey) return 0;
  const uint8_t bytes[4] = {static_cast<uint8_t>(argb >> 16), static_cast<uint8_t>(argb >> 8),
                            static_cast<uint8_t>(argb), 255};
  uint32_t v;
  std::memcpy(&v, bytes, sizeof v);
  return v;
}

// A canvas coordinate on the picture, truncated. The grid's origin comes
// from the record's column and row counts, which are data: in 64 bits (and
// a float product below 2^63) no count an int can hold overflows.
int64_t scaled(int64_t canvas, float scale) {
  return static_cast<int64_t>(static_cast<float>(canvas) * scale);
}

// The glyph pixel (0 .. last) sampled at the centre of the picture pixel
// `offset` pixels into its cell.
int glyph_at(int64_t offset, float scale, int last) {
  const float v = (static_cast<float>(offset) + 0.5f) / scale;
  return v >= static_cast<float>(last) ? last : static_cast<int>(v);
}

// Opaque glyph pixels over n picture pixels. Transparent ones write the
// picture's own value back: no branch, so the loop vectorises.
void over(uint8_t* dst, uint32_t const* src, int n) {
  for (int k = 0; k < n; ++k) {
    uint32_t d;
    std::memcpy(&d, dst + 4 * k, sizeof d);
    d = src[k] != 0 ? src[k] : d;
    std::memcpy(dst + 4 * k, &d, sizeof d);
  }
}

}  // namespace

bool OsdPainter::set_font(uint32_t const* argb, int width, int height) {
  if (argb == nullptr || width < kSheetWidth || height < kSheetHeight) return false;
  auto made = std::make_shared<Font>();
  made->pixels.resize(kGlyphs * kGlyphPixels);
  for (int g = 0; g < kGlyphs; ++g) {
    uint32_t* glyph = made->pixels.data() + static_cast<size_t>(g) * kGlyphPixels;
    const int left = kGlyphWidth * (g % kGlyphsAcross);
    const int top = kGlyphHeight * (g / kGlyphsAcross);
    for (int y = 0; y < kGlyphHeight; ++y) {
      uint32_t const* row = argb + static_cast<size_t>(top + y) * static_cast<size_t>(width) + left;
      for (int x = 0; x < kGlyphWidth; ++x) glyph[y * kGlyphWidth + x] = glyph_pixel(row[x]);
    }
  }
  std::shared_ptr<Font const> old;
  {
    std::lock_guard lock(mutex);
    old = std::exchange(font, std::move(made));
  }
  // The old font goes here, outside the lock, unless a draw still holds it.
  return true;
}

bool OsdPainter::has_font() const {
  std::lock_guard lock(mutex);
  return font != nullptr;
}

void OsdPainter::draw(hdz::Osd const& osd, uint8_t* rgba, int width, int height, int top,
                      int bottom) const {
  std::shared_ptr<Font const> f;
  {
    std::lock_guard lock(mutex);
    f = font;
  }
  if (!f || rgba == nullptr || osd.cols <= 0 || osd.rows <= 0 || width <= 0 || height <= 0) return;

  bottom = std::min(bottom, height);
  const float sx = static_cast<float>(width) / kCanvasWidth;
  const float sy = static_cast<float>(height) / kCanvasHeight;
  // A 50 x 18 grid sits at (20, 40); any other is centred on the canvas.
  const int64_t x0 = osd.cols == 50 ? 20 : 640 - 12 * static_cast<int64_t>(osd.cols);
  const int64_t y0 = osd.rows == 18 ? 40 : 360 - 18 * static_cast<int64_t>(osd.rows);
  const int rows = std::min(osd.rows, 20);
  const int cols = std::min(osd.cols, 53);
  const size_t stride = static_cast<size_t>(width) * 4;

  for (int i = 0; i < rows; ++i) {
    const int64_t yA = scaled(y0 + kGlyphHeight * i, sy);
    const int64_t yB = std::min<int64_t>(bottom, scaled(y0 + kGlyphHeight * (i + 1), sy));
    const int64_t ys = std::max<int64_t>({yA, top, 0});
    if (ys >= yB) continue;
    for (int j = 0; j < cols; ++j) {
      const unsigned code = osd.glyph[i][j] & 0x1FFu;
      if (code == 0) continue;
      const int64_t xA = scaled(x0 + kGlyphWidth * j, sx);
      const int64_t xB = std::min<int64_t>(width, scaled(x0 + kGlyphWidth * (j + 1), sx));
      const int64_t xs = std::max<int64_t>(xA, 0);
      uint32_t const* glyph = f->pixels.data() + code * kGlyphPixels;
      // The glyph column of each picture column is worked out once per cell,
      // a run of columns at a time, not once per pixel; a glyph row scaled
      // to the run serves every picture row that samples it.
      constexpr int kRun = 64;
      uint8_t gx[kRun];
      uint32_t scaled_row[kRun];
      for (int64_t cx = xs; cx < xB; cx += kRun) {
        const int n = static_cast<int>(std::min<int64_t>(kRun, xB - cx));
        bool unscaled = true;  // one glyph pixel per picture pixel
        for (int k = 0; k < n; ++k) {
          gx[k] = static_cast<uint8_t>(glyph_at(cx + k - xA, sx, kGlyphWidth - 1));
          if (k > 0 && gx[k] != gx[k - 1] + 1) unscaled = false;
        }
        int scaled_gy = -1;
        for (int64_t y = ys; y < yB; ++y) {
          const int gy = glyph_at(y - yA, sy, kGlyphHeight - 1);
          uint32_t const* src = glyph + kGlyphWidth * gy;
          if (unscaled) {
            src += gx[0];
          } else {
            if (gy != scaled_gy) {
              for (int k = 0; k < n; ++k) scaled_row[k] = src[gx[k]];
              scaled_gy = gy;
            }
            src = scaled_row;
          }
          over(rgba + static_cast<size_t>(y) * stride + static_cast<size_t>(cx) * 4, src, n);
        }
      }
    }
  }
}

}  // namespace zk
