// The program as a whole, run as a child process: its simulated build
// (simulated receiver, fake USB bus) started as the USB 3 helper and started
// plainly with a home folder of its own.

#include "tests/app/temp_home.h"
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using nlohmann::json;
using sim::usb::device;
using tovarin::test::lines_of;
using tovarin::test::read_file;
using tovarin::test::stamped;
using tovarin::test::TempHome;
using tovarin::test::write_file;

struct ProgramRun {
  int status = -100;  // exit status; -1 killed or ended by a signal
  std::string out;    // standard output
  std::string err;    // standard error
};

// Runs the simulated program with these arguments in the current
// environment. A program still running after 20 s is killed: that bound only
// keeps a broken case from hanging the suite.
ProgramRun run_program(std::vector<std::string> args, std::string const& err_path) {
  args.insert(args.begin(), TOVARIN_SIM_PROGRAM);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ProgramRun run;
  int fds[2];
  if (::pipe(fds) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    return run;
  }
  // The pipe is drained on a thread of its own so that a talkative child
  // never blocks on a full pipe while we wait for it.
  std::thread reader([&] {
    char chunk[4096];
    for (;;) {
      const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
      if (n > 0) {
        run.out.append(chunk, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
  });
  int status = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  ::close(fds[0]);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = read_file(err_path);
  return run;
}


class Program : public sim::usb::test::BusFixture {
 protected:
  ProgramRun run(std::vector<std::string> const& args) { return run_program(args, home_.root() + "/stderr.txt"); }

  TempHome home_;
};

TEST_F(Program, StartsAsTheUsb3Helper) {
  struct {
    char const* name;
    std::function<void(json&)> tweak;  // the RTL8812BU at bus 2 port 2.1.4, USB 2; none: an empty bus
    std::vector<std::string> args;
    int status;
    char const* out;
  } const cases[] = {
      {"missing arguments", nullptr, {"--usb3-switch", "b812", "2"}, 2, ""},
      {"switch that takes", [](json&) {}, {"--usb3-switch", "b812", "2", "2.1.4", "0"}, 10, "requested\n"},
      {"not on the bus", nullptr, {"--usb3-switch", "b812", "2", "2.1.4", "0"}, 0, "failed: adapter not found\n"},
      {"already asked", [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); },
       {"--usb3-switch", "b812", "2", "2.1.4", "0"}, 0, "already_tried\n"},
      {"another chip", [](json&) {}, {"--usb3-switch", "c812", "2", "2.1.4", "0"}, 0, "unsupported\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    if (c.tweak) {
      json d = device(0x0BDA, 0xB812, 2, {2, 1, 4}, LIBUSB_SPEED_HIGH);
      d["back_after_s"] = 0.2;
      c.tweak(d);
      plug(d);
    }
    const ProgramRun r = run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(Program, HelperSwitchWritesTheSequenceAndTheAdapterComesBackOnUsb3) {
  json d = device(0x0BDA, 0xB812, 2, {2, 1, 4}, LIBUSB_SPEED_HIGH);
  d["back_after_s"] = 0.2;
  const int id = plug(d);
  ASSERT_EQ(run({"--usb3-switch", "b812", "2", "2.1.4", "0"}).status, 10);
  EXPECT_EQ(sim::usb::test::register_writes(state()), (std::vector<std::string>{"10c3=40", "00c4=190000", "00c5=4", "0004=211", "00c4=1b0400"}));
  EXPECT_EQ(dev(id)["speed"], LIBUSB_SPEED_SUPER);
  EXPECT_GT(dev(id)["away_until"].get<double>(), 0.0);
}

// The start-up up to the window, with no display: the program ends with
// status 1 right after it, and what it said on the way is in its log and on
// standard error.
class StartUp : public Program {
 protected:
  void SetUp() override {
    Program::SetUp();
    for (char const* name : {"DISPLAY", "WAYLAND_DISPLAY", "TOVARIN_SCRIPT"}) {
      if (char const* value = std::getenv(name)) saved_[name] = value;
      ::unsetenv(name);
    }
  }
  void TearDown() override {
    for (auto const& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
    Program::TearDown();
  }
  std::vector<std::string> log_texts(std::string const& path) {
    std::vector<std::string> texts;
    for (auto const& line : lines_of(read_file(path))) {
      EXPECT_TRUE(stamped(line)) << line;
      texts.push_back(line.substr(9));  // "L text"
    }
    return texts;
  }
  std::map<std::string, std::string> saved_;
};

TEST_F(StartUp, AnUnusableSettingsFileIsReportedInTheLogAndLeftAsItIs) {
  const std::string path = home_.app_dir() + "/settings.json";
  struct {
    char const* name;
    std::function<void()> make;
    char const* reason;
  } const cases[] = {
      {"cut", [&] { write_file(path, R"({"fit": 2, "band": "L")"); }, " not JSON: "},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, " cannot be read: not a regular file"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path);
    std::filesystem::remove(home_.app_dir() + "/tovarin.log");
    c.make();
    const ProgramRun r = run({});
    EXPECT_EQ(r.status, 1);  // no display: the start-up went as far as the window
    const std::vector<std::string> log = log_texts(home_.app_dir() + "/tovarin.log");
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[0], "I Tovarin starting");
    const std::string warning = "W settings: " + path + c.reason;
    EXPECT_EQ(log[1].substr(0, warning.size()), warning);
    EXPECT_FALSE(std::filesystem::exists(path + ".bad"));  // nothing was saved yet
    if (std::filesystem::is_regular_file(path)) {
      EXPECT_EQ(read_file(path), R"({"fit": 2, "band": "L")");
    }
  }
}

TEST_F(StartUp, AFolderThatCannotBeMadeIsSaidOnStandardError) {
  write_file(home_.root() + "/blocked", "a file where the folder should be");
  ::setenv("XDG_DATA_HOME", (home_.root() + "/blocked").c_str(), 1);
  const ProgramRun r = run({});
  EXPECT_EQ(r.status, 1);
  const std::string said = "tovarin: cannot write in the folder " + home_.root() +
                           "/blocked/Tovarin (Not a directory): settings and the log are not kept\n";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("tovarin: cannot write"), r.err.rfind("tovarin: cannot write")) << "said once";
}

TEST_F(StartUp, WithoutAUsableHomeTheFilesGoBelowTheCurrentFolderAndThatIsSaid) {
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "", 1);
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(home_.root());
  const ProgramRun r = run({});
  std::filesystem::current_path(before);
  EXPECT_EQ(r.status, 1);
  const std::string said =
      "tovarin: neither HOME nor XDG_DATA_HOME is set: settings and the log are kept in ./.local/share/Tovarin, "
      "below the current folder\n";
  EXPECT_NE(r.err.find(said), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("neither HOME"), r.err.rfind("neither HOME")) << "said once";
  const std::vector<std::string> log = log_texts(home_.root() + "/.local/share/Tovarin/tovarin.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log[0], "I Tovarin starting");
}

}  // namespace
