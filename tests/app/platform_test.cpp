/*
 * Tests how the program finds its own path and how it hands a folder to the desktop's opener. Both
 * go through replaceable global hooks, which are put back after use. The opener is replaced by a
 * small script that records its arguments and exits with a chosen status.
 */
#include "app/platform.h"

#include "tests/app/temp_home.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

namespace tovarin {
namespace {

using test::read_file;
using test::TempHome;

TEST(OwnPath, IsThisProgram) {
  const std::string path = platform::own_path();
  EXPECT_EQ(std::filesystem::path(path).filename(), "app_platform_test");
  EXPECT_TRUE(std::filesystem::path(path).is_absolute());
  platform::testing::set_own_path([] { return std::string("/somewhere/else"); });
  EXPECT_EQ(platform::own_path(), "/somewhere/else");
  // An empty function brings back the real lookup.
  platform::testing::set_own_path({});
  EXPECT_EQ(platform::own_path(), path);
}

class OpenFolder : public ::testing::Test {
 protected:
  void TearDown() override { platform::testing::set_open_command("xdg-open"); }
  // A stand-in opener that writes each argument it got in brackets.
  std::string stub(int status) {
    const std::string script = home_.root() + "/opener";
    // Brackets show where each argument ends: a path split at its space would be recorded as two
    // bracketed parts.
    test::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]' \"$a\"; done > " + home_.root() +
                                 "/got\nexit " + std::to_string(status) + "\n");
    ::chmod(script.c_str(), 0755);
    return script;
  }
  TempHome home_;
};

TEST_F(OpenFolder, PassesThePathAsOneArgumentWithoutAShell) {
  platform::testing::set_open_command(stub(0));
  // A shell would split this path, run parts of it or expand $HOME; it has to arrive unchanged.
  const std::string path = home_.root() + "/a folder; rm -rf $HOME `x` \"q\"";
  EXPECT_TRUE(platform::open_folder(path));
  EXPECT_EQ(read_file(home_.root() + "/got"), "[" + path + "]");  // waited for, so already written
  EXPECT_TRUE(std::filesystem::exists(home_.root() + "/opener"));
}

TEST_F(OpenFolder, FailureOfTheOpenerIsReported) {
  platform::testing::set_open_command(stub(3));
  EXPECT_FALSE(platform::open_folder("/tmp"));
  // A missing opener must fail both as a full path and, below, as a bare command name.
  platform::testing::set_open_command(home_.root() + "/no-such-opener");
  EXPECT_FALSE(platform::open_folder("/tmp"));
  platform::testing::set_open_command("tovarin-no-such-command-on-the-path");
  EXPECT_FALSE(platform::open_folder("/tmp"));
}

}  // namespace
}  // namespace tovarin
