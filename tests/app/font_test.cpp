/*
 * Tests how the OSD font sheet is found, loaded and refused, and what the generated sheet
 * contains. The FontLoad fixture pretends that the program lives in a temporary bin folder, so a
 * case decides what font_path() finds by what it puts at sheet_path(). load_font() then runs
 * against the fixture's pixels, sizes and painter, while collect() gathers the log lines in
 * g_lines, where a case checks the exact warning. FontSheets repeats this for a table of odd
 * files, and the last test reads the sheet's pixels directly.
 */
#include "app/font.h"

#include "app/bmp.h"
#include "app/platform.h"
#include "receiver/log.h"
#include "tests/app/bmp_builder.h"
#include "tests/app/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void collect(zk::LogLevel level, char const* text) {
  std::lock_guard lock(g_lines_mutex);
  // The level serves as an index into "DIWE", so a level of value 2 gives "W". Reordering the
  // levels would change the letters the cases compare with.
  g_lines.push_back(std::string("DIWE").substr(size_t(level), 1) + " " + text);
}

class FontLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    zk::set_log_sink(collect);
    exe_ = home_.root() + "/bin/tovarin";
    std::filesystem::create_directories(home_.root() + "/bin");
    tovarin::platform::testing::set_own_path([this] { return exe_; });
  }
  // Both hooks are global and the path lambda holds this fixture's address, so they must be
  // cleared before the fixture is destroyed.
  void TearDown() override {
    tovarin::platform::testing::set_own_path({});
    zk::set_log_sink(nullptr);
  }
  std::string sheet_path() const { return home_.root() + "/bin/BTFL_000.bmp"; }

  tovarin::test::TempHome home_;
  std::string exe_;
  std::vector<uint32_t> font_;
  int font_w_ = 0;
  int font_h_ = 0;
  zk::OsdPainter painter_;
};

TEST_F(FontLoad, GeneratedSheetIsTakenFromBesideTheProgram) {
  std::filesystem::copy_file(TOVARIN_TEST_FONT_SHEET, sheet_path());
  EXPECT_EQ(font_path(), sheet_path());
  load_font(font_, font_w_, font_h_, painter_);
  EXPECT_TRUE(painter_.has_font());
  // 16 cells of 24 pixels across and 32 cells of 36 down: 512 characters.
  EXPECT_EQ(font_w_, 384);
  EXPECT_EQ(font_h_, 1152);
  EXPECT_TRUE(g_lines.empty());
}

// This sheet is decoded and stored before it is turned down, so its width stays 100; the refused
// files in kSheets leave font_w_ at 0.
TEST_F(FontLoad, SheetTooSmallIsNotTaken) {
  tovarin::test::BmpSpec s;
  s.width = 100;
  s.height = 100;
  const auto bytes = tovarin::test::make_bmp(s);
  tovarin::test::write_file(sheet_path(), std::string(bytes.begin(), bytes.end()));
  load_font(font_, font_w_, font_h_, painter_);
  EXPECT_FALSE(painter_.has_font());
  EXPECT_EQ(font_w_, 100);  // kept as loaded all the same
  EXPECT_EQ(g_lines, std::vector<std::string>{"W osd: font not taken"});
}

TEST_F(FontLoad, NoSheetNamesThePathLookedAt) {
  load_font(font_, font_w_, font_h_, painter_);
  EXPECT_FALSE(painter_.has_font());
  EXPECT_TRUE(font_.empty());
  // Nothing beside the program: the installed location is named.
  EXPECT_NE(font_path(), sheet_path());
  EXPECT_EQ(g_lines, std::vector<std::string>{"W osd: no font at " + font_path()});
}

TEST_F(FontLoad, AnyEntryBesideTheProgramIsTheFontPath) {
  // font_path() settles for an entry of that name, whatever its kind; it is load_font() that turns
  // the folder down.
  std::filesystem::create_directories(sheet_path());  // even a folder
  EXPECT_EQ(font_path(), sheet_path());
  load_font(font_, font_w_, font_h_, painter_);
  EXPECT_EQ(g_lines, std::vector<std::string>{"W osd: font not taken"});
}

// A header of a 24- or 32-bit image of w x h and a file as long as the
// header says (plus extra bytes); the pixels are a hole in the file, so a
// huge image costs no disk.
void write_sparse_bmp(std::string const& path, int32_t w, int32_t h, uint16_t bits, int64_t extra = 0) {
  tovarin::test::BmpSpec spec;
  spec.width = 1;
  spec.height = 1;
  spec.bits = bits;
  // Starts from a valid 1 x 1 image and keeps only its 54 header bytes, then writes the wanted
  // size over the old one.
  std::vector<uint8_t> head = tovarin::test::make_bmp(spec);
  head.resize(54);
  tovarin::test::put32(head, 18, uint32_t(w));
  tovarin::test::put32(head, 22, uint32_t(h));
  // Rounds the row up to a multiple of four: 3073 pixels of 24 bits take 9219 bytes, stored in
  // 9220.
  const int64_t stride = (int64_t(w) * bits / 8 + 3) & ~int64_t{3};
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(head.data(), 1, head.size(), f);
  std::fclose(f);
  // Growing the file makes the hole, which reads as zeros. An extra of -1 leaves the file one byte
  // shorter than its header needs.
  std::filesystem::resize_file(path, uintmax_t(54 + stride * (h < 0 ? -int64_t(h) : h) + extra));
}

struct SheetCase {
  char const* name;
  std::function<void(std::string const& path)> make;
  // The warning, with {} for the path; "" for none.
  std::string line;
};

std::string with_path(std::string line, std::string const& path) {
  const size_t at = line.find("{}");
  if (at != std::string::npos) line.replace(at, 2, path);
  return line;
}

// The size cases lie one pixel past eight sheets: 3073 wide or 9217 tall. Of the trailing bytes, 2
// are accepted and 65537 refused. Only files that fail as a BMP get the warning that names the
// path.
const SheetCase kSheets[] = {
    // A 1 GiB image: refused before its pixels are read or held.
    {"huge", [](std::string const& p) { write_sparse_bmp(p, 16384, 16384, 32); }, "W osd: font not taken"},
    {"wider than eight sheets", [](std::string const& p) { write_sparse_bmp(p, 8 * 384 + 1, 1152, 24); },
     "W osd: font not taken"},
    {"taller than eight sheets", [](std::string const& p) { write_sparse_bmp(p, 384, -(8 * 1152 + 1), 24); },
     "W osd: font not taken"},
    {"longer than its header says", [](std::string const& p) { write_sparse_bmp(p, 384, 1152, 24, 64 * 1024 + 1); },
     "W osd: font not taken"},
    {"a little padding after the pixels", [](std::string const& p) { write_sparse_bmp(p, 384, 1152, 24, 2); }, ""},
    {"a FIFO", [](std::string const& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "W osd: font not taken"},
    {"not a BMP", [](std::string const& p) { tovarin::test::write_file(p, std::string(100, 'x')); },
     "W osd: font at {} not usable: not a 24- or 32-bit BMP"},
    {"pixels cut short", [](std::string const& p) { write_sparse_bmp(p, 384, 1152, 24, -1); },
     "W osd: font at {} not usable: not a 24- or 32-bit BMP"},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SheetCase. Without it a failing case would be shown as raw bytes.
void PrintTo(SheetCase const& c, std::ostream* os) { *os << c.name; }

class FontSheets : public FontLoad, public ::testing::WithParamInterface<SheetCase> {};

TEST_P(FontSheets, SayWhyASheetIsNotUsed) {
  SheetCase const& c = GetParam();
  c.make(sheet_path());
  // A FIFO held the start-up forever: the test must end either way.
  ::alarm(30);
  // Opening a FIFO for reading normally waits for a writer, and none comes here. If that happened,
  // SIGALRM would end the process after 30 s.
  load_font(font_, font_w_, font_h_, painter_);
  ::alarm(0);
  if (c.line.empty()) {
    EXPECT_TRUE(g_lines.empty());
    EXPECT_TRUE(painter_.has_font());
    return;
  }
  EXPECT_EQ(g_lines, std::vector<std::string>{with_path(c.line, sheet_path())});
  EXPECT_FALSE(painter_.has_font());
  EXPECT_TRUE(font_.empty());  // nothing was held for it
  EXPECT_EQ(font_w_, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, FontSheets, ::testing::ValuesIn(kSheets), [](auto const& info) {
  std::string name = info.param.name;
  // Test names may hold only letters, digits and underscores: "a FIFO" becomes "a_FIFO". Two cases
  // must not end up with the same name.
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
});

TEST_F(FontLoad, WithoutTheOwnPathTheInstalledLocationIsUsed) {
  tovarin::platform::testing::set_own_path([] { return std::string(); });
  const std::string fallback = font_path();
  EXPECT_FALSE(fallback.empty());
  EXPECT_EQ(std::filesystem::path(fallback).filename(), "BTFL_000.bmp");
}

TEST(FontSheet, PrintableCharactersAtTheirCodesOnGrey) {
  std::vector<uint32_t> px;
  int w = 0, h = 0;
  ASSERT_TRUE(tovarin::load_bmp_argb(TOVARIN_TEST_FONT_SHEET, px, w, h));
  ASSERT_EQ(w, 384);
  ASSERT_EQ(h, 1152);
  // Counts the pixels of exactly this colour in one cell. 'O' is code 79, so column 15 and row 4,
  // and its cell starts at x 360, y 144.
  auto cell_has = [&](int code, uint32_t colour) {
    const int x0 = (code % 16) * 24, y0 = (code / 16) * 36;
    int n = 0;
    for (int y = y0; y < y0 + 36; ++y) {
      for (int x = x0; x < x0 + 24; ++x) n += px[size_t(y) * 384 + size_t(x)] == colour;
    }
    return n;
  };
  constexpr uint32_t kGrey = 0xFF7F7F7F, kWhite = 0xFFFFFFFF, kBlack = 0xFF000000;
  for (int code = 0; code < 512; ++code) {
    SCOPED_TRACE(code);
    // Codes 33 to 126 have a glyph; the space and the codes from 127 on must be plain grey in all
    // 864 pixels.
    const bool drawn = code > 32 && code < 127;
    if (drawn) {
      EXPECT_GT(cell_has(code, kWhite), 0);
      EXPECT_GT(cell_has(code, kBlack), 0);
    } else {
      EXPECT_EQ(cell_has(code, kGrey), 24 * 36);
    }
  }
  // Glyphs differ from each other: 'O' and '0' are not the same picture.
  EXPECT_NE(cell_has('O', kWhite), cell_has('0', kWhite));
}

}  // namespace
