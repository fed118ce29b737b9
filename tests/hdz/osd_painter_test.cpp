// The OSD painter: the glyphs it cuts from a font sheet, where it puts the
// cells on pictures of any size, and the rows it may touch.
//
// The sheets are drawn here: every glyph pixel's colour spells its glyph
// code and its position in the glyph, so a painted pixel says which glyph
// pixel was sampled for it.

#include "hdz/osd_painter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

namespace zk {
namespace {

// Sheet pixels are words with alpha in the top byte, then red, green and blue. This grey counts as
// transparent even at full alpha, so a sheet starts with nothing to draw.
constexpr uint32_t kGrey = 0xFF7F7F7F;
constexpr uint32_t kMarker = 0xFF00FF00;  // where no glyph pixel may come from

// Bit 23 set: never the grey background, never black. `font` (0 or 1) tells
// two fonts apart.
constexpr uint32_t glyph_colour(int g, int x, int y, int font = 0) {
  // The fields must not overlap: x (0..23) takes bits 0-4, y (0..35) bits 5-10, the code (0..511)
  // bits 11-19 and the font bit 20. Glyph 300 at x 5, y 6 gives 0x8960C5. Picture::sampled undoes
  // this packing, so the two must change together.
  return 0x800000u | static_cast<uint32_t>(font) << 20 | static_cast<uint32_t>(g) << 11 |
         static_cast<uint32_t>(y) << 5 | static_cast<uint32_t>(x);
}

// The glyph pixel a painted picture pixel came from, as unpacked by Picture::sampled.
struct Sampled {
  int glyph, x, y, font;
};

enum class Holes { none, some };

// A sheet of width x height on the grey background; the 512 glyphs fill its
// top-left 384 x 1152 pixels and anything beyond carries the marker. With
// holes, every glyph has pixels that are grey, alpha 0, grey with alpha 0,
// and (still opaque) half alpha.
std::vector<uint32_t> make_sheet(int width, int height, Holes holes = Holes::none, int font = 0) {
  std::vector<uint32_t> sheet(static_cast<size_t>(width) * height, kGrey);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint32_t& p = sheet[static_cast<size_t>(y) * width + x];
      if (x >= 384 || y >= 1152) {
        p = kMarker;
        continue;
      }
      // The sheet holds 16 glyphs across and 32 down, each 24 x 36. Glyph 300 is therefore in row
      // 18, column 12 (18 * 16 + 12), with its corner at x 288, y 648.
      const int g = (y / 36) * 16 + x / 24, gx = x % 24, gy = y % 36;
      p = 0xFF000000u | glyph_colour(g, gx, gy, font);
      if (holes == Holes::some) {
        // The pattern moves by two pixels from row to row, so neighbours differ in both
        // directions. Remainder 0 can be rejected only by its colour and 1 only by its alpha; 2
        // satisfies both tests, and 4 keeps the full opaque pixel.
        switch ((gx + 2 * gy) % 5) {
          case 0: p = kGrey; break;
          case 1: p &= 0x00FFFFFFu; break;
          case 2: p = 0x007F7F7Fu; break;
          case 3: p = (p & 0x00FFFFFFu) | 0x80000000u; break;
          default: break;
        }
      }
    }
  }
  return sheet;
}

// Whether a sheet pixel of make_sheet(.., Holes::some) is drawn.
bool opaque_in_holed_sheet(int gx, int gy) {
  // The formula must stay the one make_sheet uses for its holes: remainders 0 to 2 are the
  // transparent pixels there, 3 and 4 the drawn ones.
  const int k = (gx + 2 * gy) % 5;
  return k == 3 || k == 4;
}

// An RGBA picture with guard bytes on both sides. The background has alpha
// 0 and differs from pixel to pixel; the painter only ever writes alpha 255.
struct Picture {
  static constexpr size_t kGuard = 256;
  int width, height;
  std::vector<uint8_t> bytes;

  // Negative sizes count as zero in the allocation, because converted to size_t they would become
  // huge. An empty picture is then just its two guards.
  Picture(int w, int h)
      : width(w), height(h), bytes(static_cast<size_t>(std::max(w, 0)) * std::max(h, 0) * 4 + 2 * kGuard, 0xA5) {
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        uint8_t* p = rgba() + (static_cast<size_t>(y) * w + x) * 4;
        p[0] = static_cast<uint8_t>(x * 7 + y * 3);
        // Red repeats every 256 columns, since 7 * 256 wraps to 0 in a byte. Adding x / 256 here
        // keeps, for example, columns 0 and 256 of a row apart, so misplaced background still
        // shows.
        p[1] = static_cast<uint8_t>(y * 5 + x / 256);
        p[2] = 0x11;
        p[3] = 0;
      }
    }
  }
  uint8_t* rgba() { return bytes.data() + kGuard; }
  // The stride is the picture's own width and nothing is range-checked: callers must keep x and y
  // inside the picture.
  uint8_t const* at(int x, int y) const { return bytes.data() + kGuard + (static_cast<size_t>(y) * width + x) * 4; }
  bool painted(int x, int y) const { return at(x, y)[3] == 255; }
  // Empty for a pixel still at the background's alpha 0. Otherwise the RGB bytes are put back into
  // the word glyph_colour built and its fields are cut out. The result means something only if the
  // font came from make_sheet and the pixel is not the marker.
  std::optional<Sampled> sampled(int x, int y) const {
    uint8_t const* p = at(x, y);
    if (p[3] != 255) return std::nullopt;
    const uint32_t c = static_cast<uint32_t>(p[0]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[2];
    return Sampled{static_cast<int>(c >> 11 & 511), static_cast<int>(c & 31), static_cast<int>(c >> 5 & 63),
                   static_cast<int>(c >> 20 & 1)};
  }
  // A write up to 256 bytes before or after the pixels changes the 0xA5 fill, unless it happens to
  // write that same value.
  bool guards_intact() const {
    const auto ok = [](uint8_t b) { return b == 0xA5; };
    return std::all_of(bytes.begin(), bytes.begin() + kGuard, ok) && std::all_of(bytes.end() - kGuard, bytes.end(), ok);
  }
  // Both pictures must have the same width, since this one's width sets the length compared.
  bool row_equal(Picture const& o, int y) const { return std::memcmp(at(0, y), o.at(0, y), static_cast<size_t>(width) * 4) == 0; }
};

hdz::Osd grid(int cols, int rows) {
  // Value initialisation leaves every glyph code 0, which draws nothing, so a test sees only the
  // cells it sets itself.
  hdz::Osd osd{};
  osd.cols = cols;
  osd.rows = rows;
  return osd;
}

// Every cell holds a glyph; codes run through 1..511 (0 skipped).
hdz::Osd full_grid(int cols, int rows) {
  hdz::Osd osd = grid(cols, rows);
  int code = 1;
  // The whole glyph array is filled whatever cols and rows say, so a painter that ran past the
  // stated grid would find codes to draw and show itself.
  for (auto& row : osd.glyph) {
    for (auto& g : row) {
      g = static_cast<uint16_t>(code);
      // 510 leads to 511, and 511 wraps to 1 because 511 % 511 is 0.
      code = code % 511 + 1;
    }
  }
  return osd;
}

// The painting written plainly: each pixel of each cell, sampled straight
// from the sheet.
void reference_draw(std::vector<uint32_t> const& sheet, int sheet_width, hdz::Osd const& osd, uint8_t* rgba,
                    int width, int height, int top, int bottom) {
  if (osd.cols <= 0 || osd.rows <= 0 || width <= 0 || height <= 0) return;
  bottom = std::min(bottom, height);
  // Cells are laid out on a 1280 x 720 canvas and scaled to the picture separately in each
  // direction.
  const float sx = static_cast<float>(width) / 1280.0f, sy = static_cast<float>(height) / 720.0f;
  // Grids of 50 columns or 18 rows have fixed origins, 20 and 40; centring would give 40 and 36.
  // Other sizes are centred: 53 columns start at 640 - 636 = 4, and 54 at -8, partly off the
  // picture. The arithmetic is in double because 12 * cols would overflow an int for counts near
  // INT_MAX.
  const double x0 = osd.cols == 50 ? 20.0 : 640.0 - 12.0 * osd.cols;
  const double y0 = osd.rows == 18 ? 40.0 : 360.0 - 18.0 * osd.rows;
  // Only the loops are capped at 20 rows and 53 columns; the origin above still follows the stated
  // counts. With 1000 columns it is -11360, so the 53 cells visited all end left of the picture.
  for (int i = 0; i < std::min(osd.rows, 20); ++i) {
    for (int j = 0; j < std::min(osd.cols, 53); ++j) {
      const int code = osd.glyph[i][j] & 511;
      if (code == 0) continue;
      // Edges are truncated after scaling, and a cell's end is computed just as the next cell's
      // start, so neighbours meet without gap or overlap. The painter is compared byte for byte,
      // so a change in rounding or float precision here can move an edge by a pixel. long long
      // holds the far-off positions that huge counts produce.
      const auto yA = static_cast<long long>(static_cast<float>(y0 + 36 * i) * sy);
      const auto yB = std::min<long long>(bottom, static_cast<long long>(static_cast<float>(y0 + 36 * i + 36) * sy));
      const auto xA = static_cast<long long>(static_cast<float>(x0 + 24 * j) * sx);
      const auto xB = std::min<long long>(width, static_cast<long long>(static_cast<float>(x0 + 24 * j + 24) * sx));
      for (long long y = std::max({yA, static_cast<long long>(top), 0LL}); y < yB; ++y) {
        for (long long x = std::max(xA, 0LL); x < xB; ++x) {
          // Sampling counts from the unclipped edges yA and xA, so a cell cut by the picture or by
          // the row range still shows the right part of its glyph. The cap matters for tiny
          // pictures: at width 3 a cell's first pixel gives 0.5 / (3 / 1280) = 213, which becomes
          // column 23.
          const int gy = std::min(35, static_cast<int>((static_cast<float>(y - yA) + 0.5f) / sy));
          const int gx = std::min(23, static_cast<int>((static_cast<float>(x - xA) + 0.5f) / sx));
          const uint32_t p =
              sheet[static_cast<size_t>(36 * (code / 16) + gy) * sheet_width + 24 * (code % 16) + gx];
          // Either condition makes a pixel transparent: zero alpha, or the grey whatever its
          // alpha. Partial alpha is not blended; the pixel is written with alpha 255.
          if ((p >> 24) == 0 || (p & 0xFFFFFF) == 0x7F7F7F) continue;
          uint8_t* d = rgba + (static_cast<size_t>(y) * width + x) * 4;
          d[0] = static_cast<uint8_t>(p >> 16);
          d[1] = static_cast<uint8_t>(p >> 8);
          d[2] = static_cast<uint8_t>(p);
          d[3] = 255;
        }
      }
    }
  }
}

// Each test gets a painter loaded with the sheet without holes, so every pixel of a drawn cell is
// painted. sheet_ stays available for reference_draw.
class OsdPainterTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(painter_.set_font(sheet_.data(), 384, 1152)); }

  std::vector<uint32_t> sheet_ = make_sheet(384, 1152);
  OsdPainter painter_;
};

// --- the font -------------------------------------------------------------

struct BadSheet {
  int width, height;
  bool null;
};

TEST(OsdFont, SheetsTooSmallOrMissingAreRefusedAndTheEarlierFontStays) {
  const BadSheet cases[] = {{383, 1152, false}, {384, 1151, false}, {0, 0, false},
                            {-384, 1152, false}, {384, -1152, false}, {384, 1152, true}};
  const auto good = make_sheet(384, 1152);
  for (const auto& c : cases) {
    // If a refused sheet were loaded after all, the marker colour would decode as glyph 31, not
    // 300, and the check below would fail.
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << (c.null ? " null" : ""));
    // Big enough to hold whatever the call might read; all marker.
    const std::vector<uint32_t> bad(400 * 1200, kMarker);
    uint32_t const* pixels = c.null ? nullptr : bad.data();

    OsdPainter fresh;
    EXPECT_FALSE(fresh.set_font(pixels, c.width, c.height));
    EXPECT_FALSE(fresh.has_font());

    OsdPainter painter;
    ASSERT_TRUE(painter.set_font(good.data(), 384, 1152));
    EXPECT_FALSE(painter.set_font(pixels, c.width, c.height));
    EXPECT_TRUE(painter.has_font());
    hdz::Osd osd = grid(50, 18);
    osd.glyph[0][0] = 300;
    Picture pic(1280, 720);
    painter.draw(osd, pic.rgba(), 1280, 720, 0, 720);
    // At this size the 50 x 18 grid starts at (20, 40), so this is the top-left pixel of cell 0,0.
    const auto s = pic.sampled(20, 40);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->glyph, 300);
  }
}

TEST(OsdFont, LargerSheetsAreReadWithTheirOwnStrideAndTheExtraIsUnused) {
  const hdz::Osd osd = full_grid(53, 20);
  Picture expected(1280, 720);
  {
    OsdPainter painter;
    const auto sheet = make_sheet(384, 1152);
    ASSERT_TRUE(painter.set_font(sheet.data(), 384, 1152));
    painter.draw(osd, expected.rgba(), 1280, 720, 0, 720);
  }
  // One sheet is wider only, one taller only, and one both, with an odd width. Reading with a
  // fixed stride of 384 would shear the glyphs of the wider ones.
  const int sizes[][2] = {{400, 1152}, {384, 1200}, {1001, 1153}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1]);
    const auto sheet = make_sheet(size[0], size[1]);
    OsdPainter painter;
    ASSERT_TRUE(painter.set_font(sheet.data(), size[0], size[1]));
    Picture pic(1280, 720);
    painter.draw(osd, pic.rgba(), 1280, 720, 0, 720);
    EXPECT_EQ(pic.bytes, expected.bytes);
  }
}

TEST(OsdFont, GreyAndAlphaZeroPixelsAreTransparentOthersOpaque) {
  const auto sheet = make_sheet(384, 1152, Holes::some);
  OsdPainter painter;
  ASSERT_TRUE(painter.set_font(sheet.data(), 384, 1152));
  hdz::Osd osd = grid(50, 18);
  osd.glyph[0][0] = 77;
  Picture pic(1280, 720);
  const Picture before = pic;
  painter.draw(osd, pic.rgba(), 1280, 720, 0, 720);
  for (int gy = 0; gy < 36; ++gy) {
    for (int gx = 0; gx < 24; ++gx) {
      const int x = 20 + gx, y = 40 + gy;
      if (opaque_in_holed_sheet(gx, gy)) {
        // Half alpha on the sheet is still drawn, and drawn opaque.
        const auto s = pic.sampled(x, y);
        ASSERT_TRUE(s.has_value()) << gx << "," << gy;
        EXPECT_EQ(s->glyph, 77);
        EXPECT_EQ(s->x, gx);
        EXPECT_EQ(s->y, gy);
      } else {
        // All four bytes must be untouched: a hole leaves the background's colour and its alpha 0
        // as they were.
        EXPECT_EQ(0, std::memcmp(pic.at(x, y), before.at(x, y), 4)) << gx << "," << gy;
      }
    }
  }
}

// --- placement ------------------------------------------------------------

TEST_F(OsdPainterTest, EveryCodeIsDrawnFromItsOwnGlyph) {
  // At 1280 x 720 one glyph pixel is one picture pixel, so each pixel of
  // each cell must come from the same pixel of the glyph its code names.
  for (const auto& shape : {std::pair{53, 20}, std::pair{50, 18}}) {
    const auto [cols, rows] = shape;
    SCOPED_TRACE(testing::Message() << cols << " x " << rows);
    const hdz::Osd osd = full_grid(cols, rows);
    Picture pic(1280, 720);
    painter_.draw(osd, pic.rgba(), 1280, 720, 0, 720);
    const int x0 = cols == 50 ? 20 : 4, y0 = rows == 18 ? 40 : 0;
    // Mismatches are counted and checked once per grid, so a fault is reported as one number
    // instead of up to 921600 failures.
    int wrong = 0;
    for (int y = 0; y < 720; ++y) {
      for (int x = 0; x < 1280; ++x) {
        const int i = (y - y0) / 36, j = (x - x0) / 24;
        // The comparisons with x0 and y0 are needed because integer division truncates toward
        // zero: x = 3 with x0 = 4 also gives column 0.
        const bool inside = x >= x0 && y >= y0 && i < rows && j < cols;
        const auto s = pic.sampled(x, y);
        if (!inside) {
          wrong += s.has_value();
          continue;
        }
        // The test for an empty sample must come first, as the later terms dereference it.
        wrong += !s || s->glyph != osd.glyph[i][j] || s->x != (x - x0) % 24 || s->y != (y - y0) % 36;
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

struct CellBox {
  int cols, rows, width, height, i, j;
  int left, top, right, bottom;  // inclusive
};

TEST_F(OsdPainterTest, CellsLandOnTheScaledCanvas) {
  // Each box is the cell's canvas rectangle, scaled and truncated. Row 19, column 52 of the 53 x
  // 20 grid spans 1252..1276 by 684..720; at 640 x 360 this becomes 626..638 by 342..360, and the
  // inclusive last pixel is 637, 359.
  const CellBox cases[] = {
      {50, 18, 1280, 720, 0, 0, 20, 40, 43, 75},
      {50, 18, 960, 720, 0, 0, 15, 40, 32, 75},
      {53, 20, 1280, 720, 0, 0, 4, 0, 27, 35},
      {53, 20, 1280, 720, 19, 52, 1252, 684, 1275, 719},
      {50, 18, 1920, 1080, 0, 0, 30, 60, 65, 113},
      {53, 20, 640, 360, 19, 52, 626, 342, 637, 359},
      {50, 18, 1280, 720, 17, 49, 1196, 652, 1219, 687},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << " on " << c.width << " x " << c.height
                                    << ", cell " << c.i << "," << c.j);
    hdz::Osd osd = grid(c.cols, c.rows);
    osd.glyph[c.i][c.j] = 123;
    Picture pic(c.width, c.height);
    painter_.draw(osd, pic.rgba(), c.width, c.height, 0, c.height);
    // These starting values make a picture with nothing painted fail every comparison below.
    int left = INT_MAX, top = INT_MAX, right = -1, bottom = -1, count = 0;
    for (int y = 0; y < c.height; ++y) {
      for (int x = 0; x < c.width; ++x) {
        if (!pic.painted(x, y)) continue;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
        ++count;
      }
    }
    EXPECT_EQ(left, c.left);
    EXPECT_EQ(top, c.top);
    EXPECT_EQ(right, c.right);
    EXPECT_EQ(bottom, c.bottom);
    EXPECT_EQ(count, (c.right - c.left + 1) * (c.bottom - c.top + 1));  // a solid glyph fills its box
    EXPECT_TRUE(pic.guards_intact());
  }
}

TEST_F(OsdPainterTest, ScaledCellsSampleTheGlyphPixelUnderEachPixelCentre) {
  // Each picture pixel shows the glyph pixel its centre falls in; the cell's
  // last row and column show the glyph's last.
  const int sizes[][2] = {{960, 720}, {1920, 1080}, {640, 360}, {1000, 700}};
  for (const auto& size : sizes) {
    const int w = size[0], h = size[1];
    SCOPED_TRACE(testing::Message() << w << " x " << h);
    hdz::Osd osd = grid(50, 18);
    osd.glyph[5][7] = 9;
    Picture pic(w, h);
    painter_.draw(osd, pic.rgba(), w, h, 0, h);
    const float sx = w / 1280.0f, sy = h / 720.0f;
    // The cell under test is row 5, column 7. At 1920 wide it starts at 188 * 1.5 = 282 and ends
    // before 212 * 1.5 = 318.
    const int xA = static_cast<int>((20 + 24 * 7) * sx), yA = static_cast<int>((40 + 36 * 5) * sy);
    const int xB = static_cast<int>((20 + 24 * 8) * sx), yB = static_cast<int>((40 + 36 * 6) * sy);
    for (int y = yA; y < yB; ++y) {
      for (int x = xA; x < xB; ++x) {
        const auto s = pic.sampled(x, y);
        ASSERT_TRUE(s.has_value()) << x << "," << y;
        EXPECT_EQ(s->glyph, 9);
        // The pixel's centre, in glyph pixels from the cell's corner, lies in
        // the sampled glyph pixel (the last one takes any overhang).
        const float cx = (x - xA + 0.5f) / sx, cy = (y - yA + 0.5f) / sy;
        EXPECT_TRUE(s->x <= cx && (cx < s->x + 1 || s->x == 23)) << x << "," << y;
        EXPECT_TRUE(s->y <= cy && (cy < s->y + 1 || s->y == 35)) << x << "," << y;
      }
    }
    // This depends on the cell chosen. At 1000 wide it covers 19 pixels (146..164) and the last
    // centre is 18.5 / 0.78125 = 23.68; a cell truncated to 18 pixels would end at 22.4, in column
    // 22.
    EXPECT_EQ(pic.sampled(xB - 1, yB - 1)->x, 23);
    EXPECT_EQ(pic.sampled(xB - 1, yB - 1)->y, 35);
  }
}

TEST_F(OsdPainterTest, CodeZeroAndCodesAboveNineBitsMasked) {
  struct Case {
    uint16_t stored;
    int drawn;  // 0: nothing
  };
  // Only the low nine bits name a glyph: 0x200 and 0xFE00 leave 0 and draw nothing, 0x205 leaves
  // 5, and 256 shows that the ninth bit still counts.
  const Case cases[] = {{0, 0}, {0x200, 0}, {0xFE00, 0}, {0x205, 5}, {0xFFFF, 511}, {256, 256}, {511, 511}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    hdz::Osd osd = grid(50, 18);
    osd.glyph[3][4] = c.stored;
    Picture pic(1280, 720);
    const Picture before = pic;
    painter_.draw(osd, pic.rgba(), 1280, 720, 0, 720);
    if (c.drawn == 0) {
      EXPECT_EQ(pic.bytes, before.bytes);
    } else {
      // A pixel away from the cell's corner, so that an offset in either direction shows as well
      // as a wrong glyph.
      const auto s = pic.sampled(20 + 24 * 4 + 5, 40 + 36 * 3 + 6);
      ASSERT_TRUE(s.has_value());
      EXPECT_EQ(s->glyph, c.drawn);
      EXPECT_EQ(s->x, 5);
      EXPECT_EQ(s->y, 6);
    }
  }
}

TEST(OsdPainterNoFont, PaintsNothing) {
  OsdPainter painter;
  EXPECT_FALSE(painter.has_font());
  Picture pic(1280, 720);
  const Picture before = pic;
  painter.draw(full_grid(50, 18), pic.rgba(), 1280, 720, 0, 720);
  EXPECT_EQ(pic.bytes, before.bytes);
}

// --- picture parts ----------------------------------------------------------

struct Part {
  // The row range runs from top up to but not including bottom; it may reach outside the picture,
  // be empty or be reversed.
  int width, height, top, bottom;
};

TEST_F(OsdPainterTest, APartTouchesOnlyItsRowsAndPaintsThemAsAWholePictureWould) {
  // Cells straddle the part's edges in every case.
  const Part cases[] = {{1280, 720, 80, 160}, {1920, 1080, 80, 160}, {960, 720, 1, 719},
                        {1280, 720, -40, 37}, {1280, 720, 700, 900},  {1280, 720, 100, 100},
                        {1280, 720, 160, 80}, {640, 360, 0, 360}};
  for (const auto& shape : {std::pair{53, 20}, std::pair{50, 18}}) {
    const hdz::Osd osd = full_grid(shape.first, shape.second);
    for (const auto& c : cases) {
      SCOPED_TRACE(testing::Message() << shape.first << " x " << shape.second << " on " << c.width << " x "
                                      << c.height << ", rows " << c.top << ".." << c.bottom);
      Picture whole(c.width, c.height), part(c.width, c.height);
      const Picture before = part;
      painter_.draw(osd, whole.rgba(), c.width, c.height, 0, c.height);
      painter_.draw(osd, part.rgba(), c.width, c.height, c.top, c.bottom);
      for (int y = 0; y < c.height; ++y) {
        const bool inside = y >= c.top && y < c.bottom;
        // Rows outside the range must keep the background exactly. For an empty or reversed range
        // that is every row, so the draw must change nothing.
        ASSERT_TRUE(part.row_equal(inside ? whole : before, y)) << "row " << y;
      }
      EXPECT_TRUE(part.guards_intact());
    }
  }
}

TEST_F(OsdPainterTest, PartsThatTileThePictureMakeTheWholePicture) {
  const hdz::Osd osd = full_grid(53, 20);
  Picture whole(1920, 1080), parts(1920, 1080);
  painter_.draw(osd, whole.rgba(), 1920, 1080, 0, 1080);
  // The decoder hands on parts of whole block rows (8 pixel rows) of varied
  // length.
  for (int top = 0, n = 1; top < 1080; top += 8 * n, n = n % 7 + 1) {
    // The loop moves top by the old n before choosing the next one, so each part starts where the
    // last ended. Lengths cycle through 8, 16, .. 56 rows; the final part starts at 1064 and is
    // cut from 1120 to 1080.
    painter_.draw(osd, parts.rgba(), 1920, 1080, top, std::min(1080, top + 8 * n));
  }
  EXPECT_EQ(parts.bytes, whole.bytes);
}

// --- against the plain painting ---------------------------------------------

TEST(OsdPainterReference, MatchesThePlainPaintingOnAnyPictureAndGrid) {
  const auto sheet = make_sheet(384, 1152, Holes::some);
  OsdPainter painter;
  ASSERT_TRUE(painter.set_font(sheet.data(), 384, 1152));
  // Besides the two grids with fixed origins there are centred ones, and 54 x 21, which exceeds
  // the 53 x 20 cells painted and starts left of and above the picture.
  const int grids[][2] = {{50, 18}, {53, 20}, {30, 10}, {54, 21}, {1, 1}, {52, 19}};
  const Part pictures[] = {{1280, 720, 0, 720},  {960, 720, 0, 720},   {1366, 768, 50, 700}, {1000, 700, -5, 9999},
                           {3, 2, 0, 2},         {1, 1, 0, 1},         {5000, 40, 0, 40},    {100, 4000, 1000, 3000},
                           {1920, 1080, 96, 104}};
  for (const auto& g : grids) {
    hdz::Osd osd = full_grid(g[0], g[1]);
    osd.glyph[0][1] |= 0xFE00;  // bits beyond the ninth
    for (const auto& c : pictures) {
      SCOPED_TRACE(testing::Message() << g[0] << " x " << g[1] << " on " << c.width << " x " << c.height
                                      << ", rows " << c.top << ".." << c.bottom);
      Picture pic(c.width, c.height), expected(c.width, c.height);
      painter.draw(osd, pic.rgba(), c.width, c.height, c.top, c.bottom);
      reference_draw(sheet, 384, osd, expected.rgba(), c.width, c.height, c.top, c.bottom);
      EXPECT_EQ(pic.bytes, expected.bytes);
    }
  }
}

// --- records off the air --------------------------------------------------

TEST_F(OsdPainterTest, AnyGridSizeOrRowRangeStaysInsideThePicture) {
  struct Case {
    int cols, rows, width, height, top, bottom;
  };
  // Extreme counts test the origin arithmetic and the loop limits, extreme rows the clipping.
  // Counts of zero or less must paint nothing.
  const Case cases[] = {
      {INT_MAX, INT_MAX, 1280, 720, 0, 720},     {INT_MIN, INT_MIN, 1280, 720, 0, 720},
      {INT_MAX, 18, 1280, 720, 0, 720},          {50, INT_MAX, 1280, 720, 0, 720},
      {INT_MIN + 1, 20, 64, 64, 0, 64},          {-1, 18, 64, 64, 0, 64},
      {50, 0, 64, 64, 0, 64},                    {1000, 1000, 1280, 720, 0, 720},
      {-1000, -1000, 1280, 720, 0, 720},         {53, 20, 1280, 720, INT_MIN, INT_MAX},
      {53, 20, 1280, 720, INT_MAX, INT_MIN},     {53, 20, 7, 3, -1, 4},
      {54, 21, 1280, 720, 0, 720},               {53, 20, 1, 5000, 0, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << " on " << c.width << " x " << c.height
                                    << ", rows " << c.top << ".." << c.bottom);
    hdz::Osd osd = grid(c.cols, c.rows);
    // Every stored cell draws glyph 511, so a cell painted where the reference paints none cannot
    // pass as an empty one.
    for (auto& row : osd.glyph) std::fill(std::begin(row), std::end(row), 0xFFFF);
    Picture pic(c.width, c.height), expected(c.width, c.height);
    painter_.draw(osd, pic.rgba(), c.width, c.height, c.top, c.bottom);
    reference_draw(sheet_, 384, osd, expected.rgba(), c.width, c.height, c.top, c.bottom);
    EXPECT_EQ(pic.bytes, expected.bytes);
    EXPECT_TRUE(pic.guards_intact());
  }
}

TEST_F(OsdPainterTest, EmptyPicturesAreLeftAlone) {
  const hdz::Osd osd = full_grid(53, 20);
  // With a null buffer, any write would crash. The pair of negative sizes has a positive product,
  // so testing only the area would not catch it.
  for (const auto& size : {std::pair{0, 0}, std::pair{0, 720}, std::pair{1280, 0}, std::pair{-1280, -720}}) {
    painter_.draw(osd, nullptr, size.first, size.second, 0, 720);
  }
  Picture pic(0, 0);
  painter_.draw(osd, pic.rgba(), 0, 0, 0, 0);
  EXPECT_TRUE(pic.guards_intact());
}

// --- a new font while painting -----------------------------------------------

TEST(OsdPainterThreads, ADrawUsesOneFontThroughoutWhileFontsAreSwapped) {
  // The two sheets differ only in the font bit of their colours, so a picture drawn partly from
  // each matches neither reference below.
  const auto sheet0 = make_sheet(384, 1152, Holes::none, 0);
  const auto sheet1 = make_sheet(384, 1152, Holes::none, 1);
  OsdPainter painter;
  ASSERT_TRUE(painter.set_font(sheet0.data(), 384, 1152));
  const hdz::Osd osd = full_grid(53, 20);
  constexpr int kW = 320, kH = 180;
  Picture with0(kW, kH), with1(kW, kH);
  reference_draw(sheet0, 384, osd, with0.rgba(), kW, kH, 0, kH);
  reference_draw(sheet1, 384, osd, with1.rgba(), kW, kH, 0, kH);

  std::atomic<bool> done{false};
  // Plain ints are enough: only the painting thread touches them while it runs, and mixed is read
  // after join.
  int mixed = 0, draws = 0;
  std::thread painting([&] {
    // At least 20 pictures are drawn even if all the font changes finish before the thread gets
    // going.
    while (!done.load() || draws < 20) {
      Picture pic(kW, kH);
      painter.draw(osd, pic.rgba(), kW, kH, 0, kH);
      mixed += pic.bytes != with0.bytes && pic.bytes != with1.bytes;
      ++draws;
    }
  });
  for (int n = 0; n < 60; ++n) {
    // The painter already holds sheet0, so starting with sheet1 makes each of the 60 calls a real
    // change of font.
    auto const& sheet = n % 2 ? sheet0 : sheet1;
    // A fatal assertion here would return with the thread still joinable, and its destructor would
    // then end the whole program.
    EXPECT_TRUE(painter.set_font(sheet.data(), 384, 1152));
  }
  // This must come before join, as the painting loop does not end until it is set.
  done = true;
  painting.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace zk
