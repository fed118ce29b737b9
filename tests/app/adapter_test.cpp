// The adapter search and the USB 3 helper over the fake bus. This program is
// its own helper: started with "--usb3-switch" it runs the helper's body,
// just as the application does.

#include "app/adapter.h"

#include "app/platform.h"
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

// Handed to posix_spawn, so the helper runs with the same environment as this test program.
extern char** environ;

namespace tovarin {
namespace {

using nlohmann::json;
using sim::usb::device;

class AdapterSearch : public sim::usb::test::BusFixture {};

TEST_F(AdapterSearch, FindsSupportedAdaptersByTheirIds) {
  struct {
    char const* name;
    uint16_t vid, pid;
    int speed;
    // The expected chip is separate from the product id because aliases differ: 2357:0138 must be
    // reported as chip 0xB812, while the text keeps the ids the device really has.
    uint16_t chip;
    bool usb3;
    char const* text;
  } const cases[] = {
      {"RTL8812BU on USB 2", 0x0BDA, 0xB812, LIBUSB_SPEED_HIGH, 0xB812, false, "RTL8812BU (0bda:b812)"},
      {"RTL8812BU on USB 3", 0x0BDA, 0xB812, LIBUSB_SPEED_SUPER, 0xB812, true, "RTL8812BU (0bda:b812)"},
      {"faster than USB 3", 0x0BDA, 0xB812, LIBUSB_SPEED_SUPER_PLUS, 0xB812, true, "RTL8812BU (0bda:b812)"},
      {"alias", 0x2357, 0x0138, LIBUSB_SPEED_HIGH, 0xB812, false, "RTL8812BU (2357:0138)"},
      {"alias 0115", 0x2357, 0x0115, LIBUSB_SPEED_HIGH, 0xB812, false, "RTL8812BU (2357:0115)"},
      {"alias 012d", 0x2357, 0x012D, LIBUSB_SPEED_HIGH, 0xB812, false, "RTL8812BU (2357:012d)"},
      {"RTL8812EU", 0x0BDA, 0xA81A, LIBUSB_SPEED_SUPER, 0xA81A, true, "RTL8812EU (0bda:a81a)"},
      {"RTL8812CU", 0x0BDA, 0xC812, LIBUSB_SPEED_HIGH, 0xC812, false, "RTL8812CU (0bda:c812)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the bus between cases. The search takes the first match, so an adapter left from the
    // previous case would be found instead of the new one.
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    plug(device(c.vid, c.pid, 2, {2, 1, 4}, c.speed));
    const Adapter a = find_adapter();
    EXPECT_TRUE(a.found);
    EXPECT_EQ(a.vid, c.vid);
    EXPECT_EQ(a.pid, c.pid);
    EXPECT_EQ(a.chip, c.chip);
    EXPECT_EQ(a.usb3, c.usb3);
    EXPECT_EQ(a.bus, 2);
    EXPECT_EQ(a.port, "2.1.4");
    EXPECT_EQ(a.name(), c.text);
  }
}

// The plug order carries the test. Three devices fail on their ids, the fourth has good ids but an
// unreadable descriptor, and the RTL8812CU at high speed must then win over a SuperSpeed adapter
// plugged after it: position decides, not speed.
TEST_F(AdapterSearch, SkipsWhatItCannotUseAndTakesTheFirstOfTheRest) {
  plug(device(0x046D, 0xC52B, 1, {1}, LIBUSB_SPEED_FULL));    // a mouse
  plug(device(0x0BDA, 0x8179, 1, {2}, LIBUSB_SPEED_HIGH));    // another Realtek chip
  plug(device(0x2357, 0x0139, 1, {3}, LIBUSB_SPEED_HIGH));    // not an alias
  json broken = device(0x0BDA, 0xB812, 1, {4}, LIBUSB_SPEED_HIGH);
  broken["descriptor_error"] = LIBUSB_ERROR_IO;
  const int broken_id = plug(broken);
  const int first = plug(device(0x0BDA, 0xC812, 3, {5}, LIBUSB_SPEED_HIGH));
  plug(device(0x0BDA, 0xB812, 4, {6}, LIBUSB_SPEED_SUPER));
  const Adapter a = find_adapter();
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.chip, 0xC812);
  EXPECT_EQ(a.bus, 3);
  EXPECT_EQ(a.port, "5");
  // A search looks; it never opens.
  EXPECT_EQ(dev(first).value("opens", 0), 0);
  EXPECT_EQ(dev(broken_id).value("opens", 0), 0);
  EXPECT_FALSE(state().contains("transfers"));
}

TEST_F(AdapterSearch, PortPathThatCannotBeReadIsEmpty) {
  json d = device(0x0BDA, 0xB812, 2, {1, 4}, LIBUSB_SPEED_HIGH);
  // A failing port query must not hide the adapter. Only the path is lost, which would have been
  // "1.4".
  d["ports_error"] = LIBUSB_ERROR_OTHER;
  plug(d);
  const Adapter a = find_adapter();
  EXPECT_TRUE(a.found);
  EXPECT_EQ(a.port, "");
}

TEST_F(AdapterSearch, NothingFound) {
  const Adapter empty = find_adapter();
  EXPECT_FALSE(empty.found);
  plug(device(0x0BDA, 0xB812, 2, {1}, LIBUSB_SPEED_HIGH));
  // The adapter is plugged in before the library is made to fail, so the second miss can only come
  // from the failed start and not from an empty bus.
  sim::usb::update_bus(path_, [](json& s) { s["init_error"] = LIBUSB_ERROR_OTHER; });
  const Adapter no_library = find_adapter();
  EXPECT_FALSE(no_library.found);
  EXPECT_EQ(no_library.chip, 0);
  EXPECT_EQ(no_library.port, "");
}

TEST(AdapterName, OtherChipsAreRealtek) {
  Adapter a;
  a.chip = 0x8179;
  a.vid = 0x0BDA;
  a.pid = 0x8179;
  EXPECT_EQ(a.name(), "Realtek (0bda:8179)");
}

// Runs this program as the helper and returns its exit status and output.
struct HelperRun {
  // Stays at -100 when the pipe or the spawn failed. An exit status is never negative and a child
  // ended by a signal gives -1, so the three outcomes can be told apart.
  int status = -100;
  std::string out;
};
HelperRun run_helper(std::vector<std::string> args) {
  args.insert(args.begin(), platform::own_path());
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must not change from here until the
  // spawn. posix_spawn also needs the null entry that ends the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  HelperRun run;
  char chunk[256];
  ssize_t n;
  // Reads to end of file, which comes only when no write end is open; that is why the parent
  // closes its copy first. Draining the pipe before waitpid keeps a child with much output from
  // blocking on a full pipe while the parent waits for it. A read interrupted by a signal is tried
  // again.
  while ((n = ::read(fds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) run.out.append(chunk, size_t(n));
  }
  ::close(fds[0]);
  // Without a child there is nothing to wait for, and the status keeps its -100.
  if (spawned != 0) return run;
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Usb3Helper : public sim::usb::test::BusFixture {
 protected:
  // Places a high-speed adapter on bus 2 at port 2.1.4, the place that the helper arguments and
  // SwitchToUsb3::adapter() name. The tweak runs last, so it can override anything set here; an
  // empty one is skipped, which is what the nullptr table entries rely on.
  int plug_bu(std::function<void(json&)> const& tweak = {}) {
    json d = device(0x0BDA, 0xB812, 2, {2, 1, 4}, LIBUSB_SPEED_HIGH);
    d["back_after_s"] = 0.2;
    if (tweak) tweak(d);
    return plug(d);
  }
};

// Apart from missing arguments, which exit with 2 and print nothing, each case ends with 0 and a
// line saying why no switch was made. An unreadable or overflowing chip counts as unsupported,
// whereas an unreadable bus number counts as an adapter that is not there. The fourth argument is
// the force flag.
TEST_F(Usb3Helper, AnswersWithOneLineAndItsExitStatus) {
  struct {
    char const* name;
    std::function<void(json&)> tweak;
    std::vector<std::string> args;
    int status;
    char const* out;
  } const cases[] = {
      {"missing arguments", nullptr, {"b812", "2"}, 2, ""},
      {"not on the bus", nullptr, {"b812", "2", "2.1.5", "0"}, 0, "failed: adapter not found\n"},
      {"already asked", [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); }, {"b812", "2", "2.1.4", "0"},
       0, "already_tried\n"},
      {"another chip", nullptr, {"c812", "2", "2.1.4", "0"}, 0, "unsupported\n"},
      {"chip not a number", nullptr, {"zz", "2", "2.1.4", "0"}, 0, "unsupported\n"},
      {"chip far too big", nullptr, {"ffffffffffffffffffffffff", "2", "2.1.4", "0"}, 0, "unsupported\n"},
      {"bus not a number", nullptr, {"b812", "two", "2.1.4", "0"}, 0, "failed: adapter not found\n"},
      {"SuperSpeed", [](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; }, {"b812", "2", "2.1.4", "0"}, 0,
       "not_needed\n"},
      {"read fails",
       [](json& d) { d["fail"] = json::array({{{"dir", "read"}, {"addr", 0xFF}, {"error", LIBUSB_ERROR_IO}}}); },
       {"b812", "2", "2.1.4", "0"}, 0, "failed: read 0x000000ff failed: LIBUSB_ERROR_IO\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    plug_bu(c.tweak);
    std::vector<std::string> args{"--usb3-switch"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const HelperRun run = run_helper(args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
  }
}

TEST_F(Usb3Helper, ForcedSwitchAfterAnEarlierOne) {
  // The same register value that makes an unforced run answer "already_tried". Only the last
  // argument, 1 instead of 0, changes the outcome.
  plug_bu([](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); });
  const HelperRun run = run_helper({"--usb3-switch", "b812", "2", "2.1.4", "1"});
  EXPECT_EQ(run.status, 10);
  EXPECT_EQ(run.out, "requested\n");
}

TEST_F(Usb3Helper, SwitchThatTakesBringsTheAdapterBackOnUsb3) {
  const int id = plug_bu();
  const HelperRun run = run_helper({"--usb3-switch", "b812", "2", "2.1.4", "0"});
  EXPECT_EQ(run.status, 10);
  EXPECT_EQ(run.out, "requested\n");
  // Compares the order as well as the values. The last entry is the trigger write, after which the
  // adapter leaves the bus, so the others have to come before it.
  EXPECT_EQ(sim::usb::test::register_writes(state()), (std::vector<std::string>{"10c3=40", "00c4=190000", "00c5=4", "0004=211", "00c4=1b0400"}));
  EXPECT_FALSE(find_adapter().found);  // gone while it re-enumerates
  // 300 ms outlasts the 0.2 s of back_after_s set in plug_bu. Raising that value means raising
  // this sleep too.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const Adapter back = find_adapter();
  EXPECT_TRUE(back.found);
  EXPECT_TRUE(back.usb3);
  EXPECT_EQ(dev(id)["speed"], LIBUSB_SPEED_SUPER);
}

class SwitchToUsb3 : public Usb3Helper {
 protected:
  // The own path and the time scale belong to the process, not to the fixture, so a value left
  // behind would reach later tests; run_helper, for one, starts whatever own_path returns.
  void TearDown() override {
    platform::testing::set_own_path({});
    platform::testing::set_time_scale(1.0);
    Usb3Helper::TearDown();
  }
  // Filled in by hand, so these tests do not depend on find_adapter.
  Adapter adapter() const {
    Adapter a;
    a.found = true;
    a.vid = 0x0BDA;
    a.pid = a.chip = 0xB812;
    a.bus = 2;
    a.port = "2.1.4";
    return a;
  }
  // A stand-in helper: a shell script at the own path.
  void own_path_is_script(std::string const& body) {
    const std::string script = dir_ + "/helper.sh";
    // The temporary stream closes at the end of the statement, so the script is complete and no
    // longer open for writing when it is run; Linux refuses to execute a file that is open for
    // writing.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0755);
    // Captures the path by value because the function is called after this local is gone.
    platform::testing::set_own_path([script] { return script; });
  }
  bool no_child_left() const {
    int status = 0;
    // ECHILD means there is no child at all. A helper still running would give 0, and one that
    // ended but was not reaped would give its pid, so this shows that the code under test waited
    // for its helper.
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
  }
};

// The own path is left alone here, so the helper is this very program, entered through main with
// "--usb3-switch".
TEST_F(SwitchToUsb3, RequestedByTheRealHelper) {
  plug_bu();
  bool requested = false;
  EXPECT_EQ(switch_to_usb3(adapter(), false, &requested), "requested");
  EXPECT_TRUE(requested);
  EXPECT_TRUE(no_child_left());
}

TEST_F(SwitchToUsb3, HelperThatDidNotSwitch) {
  plug_bu([](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); });
  // Starts as true to prove that the call writes false and does not merely leave the flag
  // untouched.
  bool requested = true;
  EXPECT_EQ(switch_to_usb3(adapter(), false, &requested), "not switched (exit 0)");
  EXPECT_FALSE(requested);
}

TEST_F(SwitchToUsb3, ForceIsPassedOn) {
  // Set up as in HelperThatDidNotSwitch; only the force argument differs, so a changed answer
  // shows that it reached the helper.
  plug_bu([](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); });
  bool requested = false;
  EXPECT_EQ(switch_to_usb3(adapter(), true, &requested), "requested");
  EXPECT_TRUE(requested);
}

TEST_F(SwitchToUsb3, HelperHangingWhileTheAdapterDropsOffIsKilled) {
  plug_bu([](json& d) { d["switch"] = "hangs"; });
  // Shrinks the scaled waits to a fiftieth, so the test need not sit through the full time allowed
  // to a hung helper.
  platform::testing::set_time_scale(0.02);
  bool requested = false;
  EXPECT_EQ(switch_to_usb3(adapter(), false, &requested),
            "requested (helper stopped after the adapter dropped off)");
  EXPECT_TRUE(requested);
  EXPECT_TRUE(no_child_left());
  // The hang came at the trigger write, after the whole sequence.
  EXPECT_EQ(state()["transfers"].back()["value"], 0x001B0400);
}

// No adapter is plugged in, so the results follow from the own path and the way the script ends:
// 10 means requested, any other status is quoted in the text, and death by a signal is shown as
// -1.
TEST_F(SwitchToUsb3, ParentSideResults) {
  struct {
    char const* name;
    char const* script;  // null: the own path query fails
    char const* text;
    bool requested;
  } const cases[] = {
      {"exit 10", "exit 10", "requested", true},
      {"exit 3", "exit 3", "not switched (exit 3)", false},
      {"ended by a signal", "kill -9 $$", "not switched (exit -1)", false},
      {"no own path", nullptr, "cannot find the app's own path", false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.script != nullptr) {
      own_path_is_script(c.script);
    } else {
      platform::testing::set_own_path([] { return std::string(); });
    }
    // Starts as the opposite of the expected value, so a call that never sets the flag fails in
    // either direction.
    bool requested = !c.requested;
    EXPECT_EQ(switch_to_usb3(adapter(), false, &requested), c.text);
    EXPECT_EQ(requested, c.requested);
    EXPECT_EQ(switch_to_usb3(adapter(), false, nullptr), c.text);  // the flag is optional
  }
  EXPECT_TRUE(no_child_left());
}

TEST_F(SwitchToUsb3, HelperThatCannotBeStarted) {
  // The own path is known but names nothing, which must give a different message from an own path
  // that cannot be found.
  const std::string missing = dir_ + "/no-such-program";
  platform::testing::set_own_path([missing] { return missing; });
  bool requested = true;
  EXPECT_EQ(switch_to_usb3(adapter(), false, &requested), "could not start the helper");
  EXPECT_FALSE(requested);
}

TEST_F(SwitchToUsb3, ArgumentsAsTheHelperReadsThem) {
  const std::string out = dir_ + "/args";
  // Brackets around each argument make an empty one visible as []. The quotes around $@ are
  // needed, or the shell would drop the empty port and shift the later arguments.
  own_path_is_script("for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + out);
  Adapter a = adapter();
  // A small chip number shows the padding: 0x00A1 must arrive as four lower-case hex digits,
  // "00a1", while the bus stays decimal.
  a.chip = 0x00A1;
  a.bus = 12;
  a.port = "";
  switch_to_usb3(a, true, nullptr);
  std::ifstream in(out);
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "[--usb3-switch][00a1][12][][1]");
}

}  // namespace
}  // namespace tovarin

int main(int argc, char** argv) {
  // Has to come before the test framework starts. Otherwise a spawned helper would run the whole
  // test suite, which would spawn further helpers.
  if (argc >= 2 && std::strcmp(argv[1], "--usb3-switch") == 0) return tovarin::usb3_switch_helper(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
