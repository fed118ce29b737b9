/*
 * Checks the BMP decoder against images built in memory, whose pixel bytes come from
 * stored_byte(x, row, channel), so an expected pixel can be computed without keeping reference
 * pictures. A case fills a BmpSpec, lets make_bmp lay out the file, may patch header fields with
 * put32, and gets the flag and the three outputs back together from decode(). Rows passed to
 * expected_pixel count in file order, so for a bottom-up image the highest stored row is expected
 * first in the output. Loading through a real file is covered at the end.
 */
#include "app/bmp.h"

#include "tests/app/bmp_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace tovarin {
namespace {

using test::BmpSpec;
using test::make_bmp;
using test::put32;
using test::stored_byte;

// Decodes from a heap block of exactly the file's size, so the sanitizer
// sees any read past the end.
struct Decoded {
  bool ok;
  // Values that no case here decodes to: a refused image must leave the outputs as they were, and
  // the refusal test looks for exactly these three.
  std::vector<uint32_t> pixels{0xDEADBEEF};
  int width = -7;
  int height = -9;
};
Decoded decode(std::vector<uint8_t> const& bytes) {
  auto block = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(block.get(), bytes.data(), bytes.size());
  Decoded d{};
  d.ok = decode_bmp_argb(block.get(), bytes.size(), d.pixels, d.width, d.height);
  return d;
}

// Packs the bytes, stored blue first, into 0xAARRGGBB. Without alpha the top byte is 255: stored
// 0x11, 0x22, 0x33 become 0xFF332211.
uint32_t expected_pixel(int x, int stored_row, bool alpha) {
  const uint32_t a = alpha ? stored_byte(x, stored_row, 3) : 255u;
  return a << 24 | uint32_t(stored_byte(x, stored_row, 2)) << 16 | uint32_t(stored_byte(x, stored_row, 1)) << 8 |
         stored_byte(x, stored_row, 0);
}

TEST(Bmp, SheetSizedBottomUpImageIsOpaqueAndTurnedTopFirst) {
  BmpSpec s;
  s.width = 384;
  s.height = 1152;
  const auto d = decode(make_bmp(s));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.width, 384);
  EXPECT_EQ(d.height, 1152);
  ASSERT_EQ(d.pixels.size(), 384u * 1152u);
  EXPECT_EQ(d.pixels[0], expected_pixel(0, 1151, false));  // first output row = last stored row
  EXPECT_EQ(d.pixels[383], expected_pixel(383, 1151, false));
  // Index 1151 * 384 + 5 is column 5 of the last output row, which is the first row in the file.
  EXPECT_EQ(d.pixels[1151 * 384 + 5], expected_pixel(5, 0, false));
  // ASSERT stops at the first wrong pixel; EXPECT could report 442368 of them.
  for (uint32_t px : d.pixels) ASSERT_EQ(px >> 24, 255u);
}

TEST(Bmp, AlphaCountsOnlyWithTheMaskInALongHeader) {
  struct {
    char const* name;
    uint32_t header_size;
    uint32_t compression;
    uint32_t masks[4];
    bool alpha;
  } const cases[] = {
      {"124-byte header, alpha mask", 124, 0, {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}, true},
      {"40-byte header", 40, 0, {}, false},
      {"another alpha mask", 124, 0, {0x00FF0000, 0x0000FF00, 0x000000FF, 0x000000FF}, false},
      // Colour masks are never read: the bytes stay blue, green, red, alpha.
      {"bit fields in another order", 124, 3, {0x000000FF, 0x0000FF00, 0x00FF0000, 0xFF000000}, true},
      {"bit fields, 40-byte header", 40, 3, {}, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    BmpSpec s;
    s.width = 3;
    s.height = -2;  // top first
    s.bits = 32;
    s.header_size = c.header_size;
    s.compression = c.compression;
    std::memcpy(s.masks, c.masks, sizeof s.masks);
    const auto d = decode(make_bmp(s));
    ASSERT_TRUE(d.ok);
    ASSERT_EQ(d.pixels.size(), 6u);
    for (int y = 0; y < 2; ++y) {
      // A negative height means no turning: output row y is stored row y.
      for (int x = 0; x < 3; ++x) EXPECT_EQ(d.pixels[size_t(y * 3 + x)], expected_pixel(x, y, c.alpha));
    }
  }
}

TEST(Bmp, RowsArePaddedToFourBytes) {
  BmpSpec s;
  s.width = 3;  // 9 bytes a row, stored in 12
  s.height = 2;
  const auto bytes = make_bmp(s);
  EXPECT_EQ(bytes.size(), 54u + 24u);
  const auto d = decode(bytes);
  ASSERT_TRUE(d.ok);
  // Stored row 1 starts at 54 + 12 = 66. A decoder that ignored the padding would start it at 54 +
  // 9 = 63 and get these colours wrong.
  EXPECT_EQ(d.pixels[0], expected_pixel(0, 1, false));
  EXPECT_EQ(d.pixels[2], expected_pixel(2, 1, false));
  EXPECT_EQ(d.pixels[3], expected_pixel(0, 0, false));
  EXPECT_EQ(d.pixels[5], expected_pixel(2, 0, false));
}

TEST(Bmp, RefusesAndLeavesTheOutputsAlone) {
  const auto good = make_bmp(BmpSpec{});
  // Changes a copy, so each case differs from the good file in one respect only.
  auto with = [&](auto change) {
    auto b = good;
    change(b);
    return b;
  };
  // Header offsets patched below: 10 data offset, 18 width, 22 height, 28 bits, 30 compression.
  // The height -2^31 has no positive counterpart in 32 bits.
  struct {
    char const* name;
    std::vector<uint8_t> bytes;
  } const cases[] = {
      {"53 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 53)},
      {"no BM", with([](auto& b) { b[1] = 'A'; })},
      {"height 0", with([](auto& b) { put32(b, 22, 0); })},
      {"width 0", with([](auto& b) { put32(b, 18, 0); })},
      {"width negative", with([](auto& b) { put32(b, 18, uint32_t(-2)); })},
      {"one byte short", std::vector<uint8_t>(good.begin(), good.end() - 1)},
      {"8 bits", with([](auto& b) { b[28] = 8; })},
      {"16 bits", with([](auto& b) { b[28] = 16; })},
      {"compression 1", with([](auto& b) { put32(b, 30, 1); })},
      {"compression 2", with([](auto& b) { put32(b, 30, 2); })},
      {"data offset past the end", with([](auto& b) { put32(b, 10, 0xFFFFFFF0u); })},
      {"height -2^31", with([](auto& b) { put32(b, 22, 0x80000000u); })},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.bytes);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.pixels, std::vector<uint32_t>{0xDEADBEEF});
    EXPECT_EQ(d.width, -7);
    EXPECT_EQ(d.height, -9);
  }
}

TEST(Bmp, HugeWidthCannotWrapPastTheLengthCheck) {
  BmpSpec s;
  s.width = 1;
  s.height = 1;
  s.bits = 32;
  auto b = make_bmp(s);
  b.resize(60, 0);
  // At 4 bytes a pixel the row takes 0x1FFFFFFFC bytes. Cut to 32 bits, 54 plus that is 50, which
  // would seem to fit in the 60 bytes here.
  put32(b, 18, 0x7FFFFFFF);
  EXPECT_FALSE(decode(b).ok);
  put32(b, 22, uint32_t(-1));
  EXPECT_FALSE(decode(b).ok);
}

TEST(Bmp, ClaimedLongHeaderInAShortFileReadsAsOpaque) {
  // 1 x 1, 32 bits, header size 124 but pixel data right at 54: the file
  // ends at 58, before the alpha mask at 66.
  std::vector<uint8_t> b(58, 0);
  b[0] = 'B';
  b[1] = 'M';
  put32(b, 10, 54);
  put32(b, 14, 124);
  put32(b, 18, 1);
  put32(b, 22, 1);
  b[28] = 32;
  b[54] = 0x11;
  b[55] = 0x22;
  b[56] = 0x33;
  // A stored alpha of 0 makes the difference visible: taken as alpha, it would give 0x00332211.
  b[57] = 0x00;
  const auto d = decode(b);
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(d.pixels, std::vector<uint32_t>{0xFF332211});
}

TEST(Bmp, LoadsFromAFileAndFailsWithoutOne) {
  const std::string path = ::testing::TempDir() + "/bmp_test_image.bmp";
  const auto bytes = make_bmp(BmpSpec{});
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  EXPECT_TRUE(load_bmp_argb(path, pixels, w, h));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 2);
  std::remove(path.c_str());
  EXPECT_FALSE(load_bmp_argb(path, pixels, w, h));
  EXPECT_FALSE(load_bmp_argb(::testing::TempDir(), pixels, w, h));  // a folder
  // Still the width from the successful load: neither failure wrote to it.
  EXPECT_EQ(w, 2);
}

}  // namespace
}  // namespace tovarin
