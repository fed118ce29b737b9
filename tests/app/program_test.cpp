// The program as a whole, run as a child process: its simulated build
// (simulated receiver, fake USB bus) started as the USB 3 helper and started
// plainly with a home folder of its own.

#include "tests/app/temp_home.h"
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <functional>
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

}  // namespace
