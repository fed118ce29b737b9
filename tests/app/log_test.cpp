// The log files stay open for the rest of a process once opened, so every
// case that opens them runs in a child process of its own.

#include "app/log_file.h"

#include "tests/app/temp_home.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cctype>
#include <cstdio>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using tovarin::test::lines_of;
using tovarin::test::read_file;
using tovarin::test::stamped;
using tovarin::test::TempHome;


TEST(LogFileDeathTest, FirstLineOfARunAndItsStandardErrorCopy) {
  TempHome home;
  // The block runs in a child process, and the pattern is matched against the child's standard
  // error. The parent then judges the files the child left behind, so nothing the child opened
  // stays open here.
  EXPECT_EXIT(
      {
        open_log();
        zk::logf(zk::kWarning, "osd: font not taken");
        zk::set_log_debug(true);
        zk::logf(zk::kDebug, "a debug line");
        zk::logf(zk::kError, "open failed: %s", "boom");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[mellicor I\\] Tovarin starting");
  const auto lines = lines_of(read_file(home.app_dir() + "/tovarin.log"));
  ASSERT_EQ(lines.size(), 4u);
  for (auto const& line : lines) EXPECT_TRUE(stamped(line)) << line;
  // The first 8 characters are the stamp, already checked by stamped(), so the comparison starts
  // at the space before the level letter.
  EXPECT_EQ(lines[0].substr(8), " I Tovarin starting");
  EXPECT_EQ(lines[1].substr(8), " W osd: font not taken");
  EXPECT_EQ(lines[2].substr(8), " D a debug line");
  EXPECT_EQ(lines[3].substr(8), " E open failed: boom");
  EXPECT_FALSE(std::filesystem::exists(home.root() + "/Tovarin"));  // never created
}

TEST(LogFileDeathTest, SecondCopyWhenTheUserMadeItsFolder) {
  TempHome home;
  std::filesystem::create_directories(home.root() + "/Tovarin");
  EXPECT_EXIT(
      {
        open_log();
        zk::logf(zk::kInfo, "radio: hello");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string first = read_file(home.app_dir() + "/tovarin.log");
  // The starting line written by open_log() and the one logged here.
  EXPECT_EQ(lines_of(first).size(), 2u);
  EXPECT_EQ(read_file(home.root() + "/Tovarin/tovarin.log"), first);
}

TEST(LogFileDeathTest, SecondCopyNeedsAFolderNotAFile) {
  TempHome home;
  tovarin::test::write_file(home.root() + "/Tovarin", "not a folder");
  EXPECT_EXIT(
      {
        open_log();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Only the starting line: the file in the folder's place neither stops the main log nor adds a
  // line to it.
  EXPECT_EQ(lines_of(read_file(home.app_dir() + "/tovarin.log")).size(), 1u);
  EXPECT_EQ(read_file(home.root() + "/Tovarin"), "not a folder");
}

TEST(LogFileDeathTest, RunsAppend) {
  TempHome home;
  for (int run = 0; run < 2; ++run) {
    EXPECT_EXIT(
        {
          open_log();
          zk::logf(zk::kInfo, "run line");
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
  const auto lines = lines_of(read_file(home.app_dir() + "/tovarin.log"));
  // Two runs of two lines each, so the second run's starting line is at index 2. A log emptied on
  // opening would hold only two lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(8), " I Tovarin starting");
  EXPECT_EQ(lines[2].substr(8), " I Tovarin starting");
}

TEST(LogFileDeathTest, ThreadsNeverSplitALine) {
  TempHome home;
  std::filesystem::create_directories(home.root() + "/Tovarin");
  constexpr int kThreads = 8;
  constexpr int kLines = 5000;
  EXPECT_EXIT(
      {
        open_log();
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
          threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) zk::logf(zk::kInfo, "thread %d line %d of a longer text", t, i);
          });
        }
        for (auto& thread : threads) thread.join();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  const std::string main_text = read_file(home.app_dir() + "/tovarin.log");
  EXPECT_EQ(read_file(home.root() + "/Tovarin/tovarin.log"), main_text);
  const auto lines = lines_of(main_text);
  // 8 threads of 5000 lines and the starting line: 40001. Lines lost or broken in two would change
  // the count.
  ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
  std::vector<int> next(kThreads, 0);
  for (size_t i = 1; i < lines.size(); ++i) {
    ASSERT_TRUE(stamped(lines[i])) << lines[i];
    int t = -1, n = -1;
    char tail[32] = "";
    // Offset 9 skips the stamp and the space after it. %31s leaves room for the terminating zero
    // in tail.
    ASSERT_EQ(std::sscanf(lines[i].c_str() + 9, "I thread %d line %d of a longer %31s", &t, &n, tail), 3) << lines[i];
    // sscanf ignores whatever follows the last word it read, so the end of the line is checked
    // separately.
    ASSERT_EQ(lines[i].substr(lines[i].size() - 5), " text") << lines[i];
    // Must come before t is used as an index into next.
    ASSERT_TRUE(t >= 0 && t < kThreads) << lines[i];
    // Every thread has to count up from 0 without a gap or a repeat; with the total above, this
    // shows that no line is missing.
    EXPECT_EQ(n, next[size_t(t)]++);  // each thread's lines in its own order
  }
}

TEST(LogFileDeathTest, UnusableHomeWritesNothingAndFailsNothing) {
  TempHome home;
  const std::string file_home = home.root() + "/home-is-a-file";
  tovarin::test::write_file(file_home, "x");
  ::setenv("HOME", file_home.c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  // The child inherits this environment, where no folder can be made below HOME because it is a
  // file. The log must still reach standard error, and the exit status must stay 0.
  EXPECT_EXIT(
      {
        open_log();
        zk::logf(zk::kWarning, "still printed");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "\\[mellicor W\\] still printed");
  EXPECT_EQ(read_file(file_home), "x");
}

TEST(LogSink, WritesNothingWhileNoFileIsOpen) {
  // Holds in this process because the other cases call open_log() only in their children.
  ASSERT_EQ(g_log, nullptr);
  log_sink(zk::kError, "goes nowhere");  // must not crash
}

}  // namespace
