#pragma once
// Draws the flight controller's OSD with the font sheet the application
// loads.
//
// Stand-in for a later step: it checks and keeps the sheet; cutting the
// glyphs and painting come with the HDZero picture decoder.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

namespace zk {

class OsdPainter {
 public:
  static constexpr int kSheetWidth = 384;    // 16 glyphs of 24 pixels
  static constexpr int kSheetHeight = 1152;  // 32 glyphs of 36 pixels

  // argb: 0xAARRGGBB pixels, rows top first, width pixels a row. False, and
  // nothing changes, for a null sheet or one too small for 512 glyphs.
  bool set_font(uint32_t const* argb, int width, int height) {
    if (argb == nullptr || width < kSheetWidth || height < kSheetHeight) return false;
    std::vector<uint32_t> kept(static_cast<size_t>(kSheetWidth) * kSheetHeight);
    for (int y = 0; y < kSheetHeight; ++y) {
      for (int x = 0; x < kSheetWidth; ++x) {
        kept[static_cast<size_t>(y) * kSheetWidth + x] = argb[static_cast<size_t>(y) * width + x];
      }
    }
    std::lock_guard lock(mutex_);
    sheet_ = std::move(kept);
    return true;
  }

  bool has_font() const {
    std::lock_guard lock(mutex_);
    return !sheet_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint32_t> sheet_;  // the sheet's top-left 384 x 1152 pixels
};

}  // namespace zk
