// Arbitrary OSD records (column and row counts and glyph codes of any value),
// picture sizes and row ranges into OsdPainter::draw, and arbitrary sheet
// sizes into set_font. The picture buffer is exactly width x height pixels,
// so any write outside it is caught.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "hdz/osd_painter.h"

namespace {

struct Reader {
  uint8_t const* data;
  size_t size;
  template <typename T>
  T take() {
    T v{};
    const size_t n = std::min(sizeof v, size);
    std::memcpy(&v, data, n);
    data += n;
    size -= n;
    return v;
  }
};

zk::OsdPainter& painter_with_font() {
  static zk::OsdPainter painter;
  static const bool loaded = [] {
    std::vector<uint32_t> sheet(384 * 1152);
    for (size_t i = 0; i < sheet.size(); ++i) {
      sheet[i] = (i % 3 == 0) ? 0xFF7F7F7Fu : 0xFF000000u | static_cast<uint32_t>(i * 2654435761u >> 8);
    }
    return painter.set_font(sheet.data(), 384, 1152);
  }();
  if (!loaded) std::abort();
  return painter;
}

void sheet_sizes(Reader& in) {
  const int width = in.take<int32_t>(), height = in.take<int32_t>();
  const bool fits = width >= 384 && height >= 1152;
  // A sheet that fits must be backed by its pixels; keep those few enough.
  if (fits && static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > (1u << 21)) return;
  std::vector<uint32_t> sheet(fits ? static_cast<size_t>(width) * static_cast<size_t>(height) : 1);
  const size_t n = std::min(in.size / 4, sheet.size());
  std::memcpy(sheet.data(), in.data, n * 4);
  zk::OsdPainter painter;
  if (painter.set_font(sheet.data(), width, height) != fits) std::abort();
  if (painter.has_font() != fits) std::abort();
}

void draw(Reader& in) {
  hdz::Osd osd{};
  osd.cols = in.take<int32_t>();
  osd.rows = in.take<int32_t>();
  const int width = in.take<uint16_t>() % 2049;
  const int height = in.take<uint16_t>() % 1201;
  const int top = in.take<int32_t>(), bottom = in.take<int32_t>();
  // Glyph codes: the rest of the input, over and over.
  if (in.size >= 2) {
    size_t at = 0;
    for (auto& row : osd.glyph) {
      for (auto& g : row) {
        std::memcpy(&g, in.data + at, 2);
        at = (at + 2) % (in.size - 1);
      }
    }
  }
  std::vector<uint8_t> picture(static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  painter_with_font().draw(osd, picture.data(), width, height, top, bottom);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size < 1) return 0;
  Reader in{data + 1, size - 1};
  if (data[0] & 1) {
    sheet_sizes(in);
  } else {
    draw(in);
  }
  return 0;
}
