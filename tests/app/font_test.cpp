#include "app/font.h"

#include "app/bmp.h"
#include "app/platform.h"
#include "receiver/log.h"
#include "tests/app/bmp_builder.h"
#include "tests/app/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

namespace {

std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void collect(zk::LogLevel level, char const* text) {
  std::lock_guard lock(g_lines_mutex);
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
  EXPECT_EQ(font_w_, 384);
  EXPECT_EQ(font_h_, 1152);
  EXPECT_TRUE(g_lines.empty());
}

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
  std::filesystem::create_directories(sheet_path());  // even a folder
  EXPECT_EQ(font_path(), sheet_path());
  load_font(font_, font_w_, font_h_, painter_);
  EXPECT_EQ(g_lines, std::vector<std::string>{"W osd: no font at " + sheet_path()});
}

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
