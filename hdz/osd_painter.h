#pragma once
// Paints the flight controller's OSD character grid over decoded pictures,
// with the glyphs of the font sheet the application loads at start.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "hdz/datalink.h"

namespace zk {

class OsdPainter {
 public:
  static constexpr int kGlyphWidth = 24;
  static constexpr int kGlyphHeight = 36;
  static constexpr int kGlyphsAcross = 16;
  static constexpr int kGlyphs = 512;
  static constexpr int kSheetWidth = kGlyphsAcross * kGlyphWidth;                // 384
  static constexpr int kSheetHeight = kGlyphs / kGlyphsAcross * kGlyphHeight;   // 1152

  // 512 glyphs of 24 x 36 pixels, glyph g at pixels[864 g], rows of 24.
  // 0 is transparent; any other value is opaque and holds the bytes R, G, B,
  // 255 in memory, ready to be copied into an RGBA picture.
  struct Font {
    std::vector<uint32_t> pixels;
  };

  // argb: 0xAARRGGBB pixels, rows top first, width pixels a row. False, and
  // nothing changes, for a null sheet or one too small for 512 glyphs; only
  // its top-left 384 x 1152 pixels are read.
  bool set_font(uint32_t const* argb, int width, int height);

  bool has_font() const;

  // Paints the grid onto width x height RGBA pixels (rows of 4 x width
  // bytes), writing only pixel rows top .. bottom - 1, so that each part of a
  // picture can be painted as soon as it is decoded.
  void draw(hdz::Osd const& osd, uint8_t* rgba, int width, int height, int top, int bottom) const;

 private:
  // Held only to read or swap the pointer: a draw in progress keeps the font
  // it started with alive while set_font installs another.
  mutable std::mutex mutex;
  std::shared_ptr<Font const> font;
};

}  // namespace zk
