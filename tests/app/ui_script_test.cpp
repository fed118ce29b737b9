// The script: its grammar, its commands on the controller over the simulated
// receiver, and the screenshot file.

#include "app/ui_script.h"

#include "tests/app/radio_fixture.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <string>
#include <vector>

namespace tovarin {
namespace {

using test::lines_starting;
using test::read_file;

// Flattens the steps into pairs, which compare whole with ==, so one check covers the times, the
// commands and their order.
std::vector<std::pair<double, std::string>> steps_of(std::string const& text) {
  std::vector<std::pair<double, std::string>> out;
  for (Step const& s : parse_script(text)) out.emplace_back(s.at, s.command);
  return out;
}

// The number is read as far as it makes sense and the rest up to the colon is ignored: "2.5x"
// gives 2.5 and "1e" gives 1. A prefix with no usable number gives 0, while a piece without a
// colon is dropped altogether. The limit of 86400 (24 * 60 * 60 seconds) is itself allowed.
TEST(ScriptParser, Grammar) {
  using Steps = std::vector<std::pair<double, std::string>>;
  struct {
    char const* text;
    Steps steps;
  } const cases[] = {
      {"2:tab=spectrum;10:shot=x.ppm;12:quit", {{2, "tab=spectrum"}, {10, "shot=x.ppm"}, {12, "quit"}}},
      {"5:quit;1:panel", {{5, "quit"}, {1, "panel"}}},  // never sorted
      {"1: panel", {{1, " panel"}}},                     // the command is not trimmed
      {"quit;;3:panel;", {{3, "panel"}}},
      {"", {}},
      {";;;", {}},
      {"abc:quit", {{0, "quit"}}},
      {"  2.5x:quit", {{2.5, "quit"}}},
      {"-1:quit", {{-1, "quit"}}},
      {".5:quit", {{0.5, "quit"}}},
      {"1e1:quit", {{10, "quit"}}},
      {"1e:quit", {{1, "quit"}}},
      {"inf:quit", {{0, "quit"}}},
      {"nan:quit", {{0, "quit"}}},
      {"0x10:quit", {{0, "quit"}}},
      // A step more than a day away would hold every later one: left out.
      {"1e999:quit", {}},
      {"1e999:panel;2:quit", {{2, "quit"}}},
      {"86400:quit", {{86400, "quit"}}},
      {"86400.001:quit", {}},
      {"1:a:b", {{1, "a:b"}}},  // only the first colon splits
      {":quit", {{0, "quit"}}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(steps_of(c.text), c.steps);
  }
}

// Leading blanks and one sign are accepted and reading stops at the first other character, so
// "5800h" gives 5800. A value outside int gives 0 instead of the nearest limit, so a caller can't
// tell it from text without a number.
TEST(ScriptParser, LeadingInteger) {
  struct {
    char const* text;
    int value;
  } const cases[] = {
      {"5800h", 5800}, {" 5740", 5740}, {"+12", 12}, {"-3", -3},      {"", 0},
      {"h", 0},        {"99999999999", 0}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
      {"2147483648", 0}, {"- 5", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(leading_int(c.text), c.value);
  }
}

TEST(Screenshot, HeaderCarriesTheGivenSize) {
  EXPECT_EQ(ppm_header(2560, 1600), "P6\n2560 1600\n255\n");
  EXPECT_EQ(ppm_header(0, 0), "P6\n0 0\n255\n");
}

// Gives each test its own temporary home. path() only joins names: it creates no folder, which the
// unwritable case relies on.
class ScriptFile : public ::testing::Test {
 protected:
  std::string path(char const* name) { return home_.root() + "/" + name; }
  test::TempHome home_;
};

TEST_F(ScriptFile, RowsAreWrittenTopFirst) {
  // Two rows as the framebuffer holds them: the bottom one first.
  Framebuffer fb{2, 2, {1, 2, 3, 4, 5, 6, /* top: */ 7, 8, 9, 10, 11, 12}};
  ASSERT_TRUE(write_ppm(path("a.ppm"), fb));
  // Three bytes a pixel make six a row, so bytes 7 to 12 must come out before 1 to 6. None of the
  // bytes is zero, which would end the literal early.
  EXPECT_EQ(read_file(path("a.ppm")), std::string("P6\n2 2\n255\n") + "\x07\x08\x09\x0a\x0b\x0c\x01\x02\x03\x04\x05\x06");
  // Replaced when written again.
  ASSERT_TRUE(write_ppm(path("a.ppm"), Framebuffer{}));
  // The second file is just the 11-byte header; any of the 12 earlier pixel bytes left behind
  // would show here.
  EXPECT_EQ(read_file(path("a.ppm")), "P6\n0 0\n255\n");
}

TEST_F(ScriptFile, UnwritablePathIsSkipped) {
  EXPECT_FALSE(write_ppm(path("no/such/folder/a.ppm"), Framebuffer{1, 1, {1, 2, 3}}));
}

class ScriptRun : public test::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // The script is a global queue, so it is cleared before and after each test; otherwise steps
    // left unrun would carry over into the next one.
    g_script.clear();
    window_.close = [this] { ++closes_; };
    window_.read_frame = [] { return Framebuffer{1, 1, {10, 20, 30}}; };
  }
  void TearDown() override {
    g_script.clear();
    AppFixture::TearDown();
  }
  // The start is 100 and not 0, so a step's time has to be taken relative to it: a step at 5 is
  // due when the clock reads 105.
  void run(double t) { run_script(app_, window_, 100 + t, 100); }
  // The state is stored by hand after opening the radio; tests that skip this call exercise the
  // commands without a running adapter.
  void open() {
    app_.radio->open(-1);
    app_.state.store(kAdapterRunning);
  }

  ScriptWindow window_;
  int closes_ = 0;
};

// At 1 the panel step is due by its own time but stands behind the quit at 5, so nothing runs. At
// 5 both are due and run in script order.
TEST_F(ScriptRun, AnEarlierStepWaitsForTheOneBeforeIt) {
  g_script = parse_script("5:quit;1:panel");
  run(1);
  EXPECT_EQ(closes_, 0);
  EXPECT_TRUE(app_.show_panel);
  run(5);
  EXPECT_EQ(closes_, 1);
  EXPECT_FALSE(app_.show_panel);  // run after the quit, in the same pass
  EXPECT_EQ(lines_starting("script: "), (std::vector<std::string>{"script: quit", "script: panel"}));
  EXPECT_TRUE(g_script.empty());
}

// Four near misses: a leading blank, two wrong capitals and a watch without its value. Each is
// still consumed and logged.
TEST_F(ScriptRun, UnknownCommandsAreOnlyLogged) {
  g_script = parse_script("1: panel;1:Quit;1:tab=Radio;1:watch");
  run(1);
  EXPECT_TRUE(app_.show_panel);
  EXPECT_EQ(closes_, 0);
  EXPECT_EQ(app_.tab, 0);
  EXPECT_EQ(app_.select_tab, -1);
  EXPECT_EQ(lines_starting("script: ").size(), 4u);
}

TEST_F(ScriptRun, TabsSetTheTabAndItsSelection) {
  struct {
    char const* command;
    // The channel tab comes last because its number, 0, is also the starting value: after tab 3
    // the check proves a real change.
    int tab;
  } const cases[] = {{"tab=spectrum", 1}, {"tab=picture", 2}, {"tab=radio", 3}, {"tab=channel", 0}};
  for (auto const& c : cases) {
    SCOPED_TRACE(c.command);
    g_script = parse_script(std::string("0:") + c.command);
    run(0);
    EXPECT_EQ(app_.tab, c.tab);
    EXPECT_EQ(app_.select_tab, c.tab);
  }
}

TEST_F(ScriptRun, WatchSavesAndWatches) {
  struct {
    char const* command;
    int channel;
    bool hdzero;
    char const* kind;
  } const cases[] = {
      {"watch=5800h", 5800, true, "hdzero"},
      {"watch=5740", 5740, false, "analog"},
  };
  open();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.command);
    g_script = parse_script(std::string("5:") + c.command);
    run(5);
    EXPECT_EQ(app_.settings.channel_mhz, c.channel);
    EXPECT_EQ(app_.settings.hdzero, c.hdzero);
    // Loaded afresh from disk, so these checks cover the saved file and not just the settings in
    // memory.
    Settings saved;
    saved.load();
    EXPECT_EQ(saved.channel_mhz, c.channel);
    EXPECT_EQ(saved.hdzero, c.hdzero);
    EXPECT_EQ(status().value("mode", ""), "watch");
    EXPECT_EQ(status().value("kind", ""), c.kind);
  }
}

// The number doesn't fit an int and is read as 0, which replaces the 5800 set beforehand. The
// adapter is not opened here, unlike in the test of refused channels.
TEST_F(ScriptRun, WatchOutsideIntSavesNoChannel) {
  app_.settings.channel_mhz = 5800;
  g_script = parse_script("0:watch=99999999999");
  run(0);
  EXPECT_EQ(app_.settings.channel_mhz, 0);
  EXPECT_FALSE(app_.settings.hdzero);
}

TEST_F(ScriptRun, AStepMoreThanADayAwayIsRefusedAndQuitStillRuns) {
  g_script = parse_script("1e999:panel;3:quit");
  // Taken before any run: the refusal is logged while parsing, and the step never enters the
  // queue.
  const std::vector<test::LogLine> lines = test::log_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, zk::kWarning);
  EXPECT_EQ(lines[0].text, "script: step \"1e999:panel\" refused: its time is more than a day away");
  run(3);
  EXPECT_EQ(closes_, 1);
  EXPECT_TRUE(app_.show_panel);
}

TEST_F(ScriptRun, ControlBytesAreLoggedEscaped) {
  g_script = parse_script("1:panel\n12:00:00 E forged line\r\x1b[2J\x7f\tend;1e999:\n");
  run(1);
  // The refused step is last in the script but first in the log, since parsing logs it before the
  // panel step runs.
  EXPECT_EQ(lines_starting("script: "),
            (std::vector<std::string>{"script: step \"1e999:\\n\" refused: its time is more than a day away",
                                      "script: panel\\n12:00:00 E forged line\\r\\x1b[2J\\x7f\\tend"}));
  for (auto const& l : test::log_lines()) {
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and
    // wrongly count as below 0x20.
    for (char c : l.text) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7F) << l.text;
  }
  EXPECT_TRUE(app_.show_panel);  // no command of the table
}

TEST_F(ScriptRun, WatchOfAChannelTheAdapterCannotTuneChangesNothing) {
  open();
  app_.settings.channel_mhz = 5800;
  // Values just outside both ends of the range, then far outside. The refused "5299h" must leave
  // hdzero alone too, so the check comes before either setting is touched.
  for (char const* command : {"watch=6001", "watch=5299h", "watch=1", "watch=2147483647"}) {
    SCOPED_TRACE(command);
    g_script = parse_script(std::string("0:") + command);
    run(0);
    EXPECT_EQ(app_.settings.channel_mhz, 5800);
    EXPECT_FALSE(app_.settings.hdzero);
    EXPECT_FALSE(std::filesystem::exists(home_.app_dir() + "/settings.json"));  // not saved
    EXPECT_EQ(status().value("mode", ""), "idle");
  }
  EXPECT_EQ(lines_starting("script: 6001 MHz refused"),
            std::vector<std::string>{"script: 6001 MHz refused: the adapter tunes 5300-6000 MHz; nothing changed"});
  // Four commands, two lines each.
  EXPECT_EQ(lines_starting("script: ").size(), 8u);  // each step and its refusal
  // The band's ends are tuned.
  g_script = parse_script("0:watch=6000h");
  run(0);
  EXPECT_EQ(app_.settings.channel_mhz, 6000);
  EXPECT_EQ(status().value("mode", ""), "watch");
}

TEST_F(ScriptRun, ScanOnlyWhileTheAdapterRuns) {
  app_.settings.channel_mhz = 5800;
  // The counter is global and may not start at zero, so the test compares against its value here.
  const uint64_t before = g_pic.updates;
  g_script = parse_script("0:scan");
  run(0);
  EXPECT_FALSE(app_.adopt_scan);
  EXPECT_EQ(g_pic.updates, before);
  open();
  g_script = parse_script("0:scan");
  run(0);
  EXPECT_TRUE(app_.adopt_scan);
  EXPECT_EQ(g_pic.updates, before + 1);
  EXPECT_EQ(status().value("mode", ""), "scan");
}

TEST_F(ScriptRun, ShotWritesTheFrameAndABadPathIsSkipped) {
  const std::string good = home_.root() + "/s.ppm";
  // All three steps are due at the same second; the failed shot comes first, so the good shot and
  // the panel step prove that the queue goes on.
  g_script = parse_script("1:shot=" + home_.root() + "/none/x.ppm;1:shot=" + good + ";1:panel");
  run(1);
  EXPECT_EQ(read_file(good), std::string("P6\n1 1\n255\n") + "\x0a\x14\x1e");
  EXPECT_FALSE(app_.show_panel);  // the script went on
}

}  // namespace
}  // namespace tovarin
