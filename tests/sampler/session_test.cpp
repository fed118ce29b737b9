// The session on the fake bus with the real driver core: finding the
// adapter (aliases, bus and port, the walk past a device that went away),
// the open and claim failures with their codes and texts, the link speed
// when the kernel does not give it, file descriptors from the host, the
// driver's refusal, the channel record, and the teardown.

#include "sampler/session.h"

#include "driver/clock.h"
#include "driver/device_session.h"
#include "driver/logger.h"
#include "sim/chip/rtl8822b.h"
#include "sim/usb/bus.h"
#include "sim/usb/bus_control.h"
#include "tests/receiver/stderr_capture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace wsdr::test {
namespace {

using nlohmann::json;

// Opens real sessions against adapters that exist just as JSON specs on an emulated bus, and
// compares what comes out with exact texts and counts. A test adds a device with the faults it
// wants, then opens it through failure(), which folds the outcome into one string and destroys the
// session before the caller looks, or directly when the live session has to be examined. Evidence
// is read back from the bus's counters and call log, from captured stderr and from the driver log,
// which the fixture sends to a temporary file. The two plain tests at the end need no bus, since
// they check pure functions.
class SessionTest : public ::testing::Test {
 protected:
  quarnell::ManualClock clock;
  // Declared after the clock it refers to, so it is destroyed first and never outlives it.
  quarnell::ScopedClock scoped{clock};
  sim::usb::Bus bus;
  std::shared_ptr<Logger> log = std::make_shared<Logger>();
  FILE* log_file = std::tmpfile();

  SessionTest() { log->log = log_file; }
  // The body runs before the members are destroyed, so the logger briefly points at a closed file.
  // That holds because the sessions are locals of the tests and are gone by then.
  ~SessionTest() override { std::fclose(log_file); }

  std::string log_text() {
    // Flushed first so that buffered lines are in the file before it is read from the start. The
    // read stops at end of file, where C lets an update stream go back to writing, so later log
    // lines are appended.
    std::fflush(log_file);
    std::rewind(log_file);
    std::string out;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, log_file)) > 0) out.append(chunk, n);
    return out;
  }

  // Returns the bus's id for the device, which device(), remove() and chip_as() take. The default
  // speed of 4 makes a USB 3 session; 0 stands for a kernel that gives no speed.
  int add(uint16_t vid, uint16_t pid, std::vector<int> ports = {}, json extra = json::object(), int speed = 4) {
    sim::usb::DeviceSpec spec;
    spec.vid = vid;
    spec.pid = pid;
    spec.ports = std::move(ports);
    spec.speed = speed;
    spec.extra = std::move(extra);
    return bus.add(spec);
  }

  // The vendor id stays at the default of OpenOpts; a test overrides what it is about.
  OpenOpts opts(uint16_t pid = 0xB812) {
    OpenOpts o;
    o.pid = pid;
    o.thermal = false;
    o.channel = 36;
    o.width_mhz = 20;
    return o;
  }

  // The open's exception as "code text" (code -1 for other exceptions).
  std::string failure(OpenOpts const& o) {
    // Local on purpose: its destructor has run by the time the caller reads the bus, so close
    // counts are final and the next open starts with the adapter released.
    Session s(log);
    try {
      s.open(o);
    } catch (OpenError const& e) {
      return std::to_string(e.code()) + " " + e.what();
    } catch (std::exception const& e) {
      return std::string("-1 ") + e.what();
    }
    return "opened";
  }

  // Counts attempts, failed ones included; a device no one tried has no such field and reads as 0.
  int opens(int id) { return bus.device(id).value("opens", 0); }
};

TEST_F(SessionTest, FindsTheAdapterByIdentityBusAndPort) {
  const int alias = add(0x2357, 0x0115, {3});
  EXPECT_EQ(failure(opts()), "opened");
  EXPECT_EQ(opens(alias), 1);
  // Taken off so that the next open can succeed only through the product id one above it, which is
  // no alias.
  bus.remove(alias);

  add(0x2357, 0x0116, {3});
  EXPECT_EQ(failure(opts()), "0 adapter not found");

  add(0x0BDA, 0xB812, {1, 4, 1});
  OpenOpts o = opts();
  o.bus = bus.number();
  // A prefix of the real path 1.4.1 on the right bus, so a comparison by prefix would wrongly open
  // it.
  o.port = "1.4";
  EXPECT_EQ(failure(o), "0 adapter not found") << "a port path is compared exactly";
  o.port = "1.4.1";
  EXPECT_EQ(failure(o), "opened");
  // The port still matches here; the bus number alone has to rule the device out.
  o.bus = bus.number() + 1;
  EXPECT_EQ(failure(o), "0 adapter not found");
}

TEST_F(SessionTest, TheWalkGoesPastADeviceThatIsNotThereAnyMore) {
  // The device is listed but answers the open with not-found, as one unplugged between the two
  // steps would. The count of 1 below shows it was tried and not merely skipped.
  const int gone = add(0x0BDA, 0xB812, {1}, {{"open_error", LIBUSB_ERROR_NOT_FOUND}});
  const int next = add(0x0BDA, 0xB812, {2});
  EXPECT_EQ(failure(opts()), "opened");
  EXPECT_EQ(opens(gone), 1);
  EXPECT_EQ(opens(next), 1);
}

TEST_F(SessionTest, OpenFailures) {
  struct Case {
    const char* name;
    json extra;
    std::string expected;
  };
  // The expected texts start with the OpenError code: 0 not found, 1 no permission, 2 claim
  // failed, 3 another libusb error. The last case fails in the driver after a good open and claim,
  // so it carries no code and shows as -1.
  const Case cases[] = {
      {"access denied", {{"open_error", LIBUSB_ERROR_ACCESS}},
       "1 permission denied opening the adapter (udev rule missing?)"},
      {"other open error", {{"open_error", LIBUSB_ERROR_IO}}, "3 libusb_open: LIBUSB_ERROR_IO"},
      {"only a gone one", {{"open_error", LIBUSB_ERROR_NOT_FOUND}}, "0 adapter not found"},
      {"claim busy", {{"claim_error", LIBUSB_ERROR_BUSY}}, "2 claim failed (adapter busy?)"},
      {"reset re-enumerates", {{"reset", "reenumerate"}}, "2 claim failed (adapter busy?)"},
      {"descriptor unreadable", {{"descriptor_error", LIBUSB_ERROR_IO}}, "0 adapter not found"},
      {"chip id of an RTL8821C", {{"chip", {{"model", "rtl8822b"}, {"registers", {{"0x00fc", 9}}}}}},
       "-1 CreateRadio failed"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = add(0x0BDA, 0xB812, {5}, c.extra);
    EXPECT_EQ(failure(opts()), c.expected);
    const json d = bus.device(id);
    // Attempts that failed count as opens but leave no handle to close. With open_error one open
    // therefore expects 1 - 1 = 0 closes; with a busy claim one open expects one close.
    EXPECT_EQ(d.value("closes", 0), d.value("opens", 0) - (c.extra.contains("open_error") ? 1 : 0))
        << "a handle opened is closed again";
    // Each case reuses port 5 and the same identity, so a device left behind would be found by the
    // next case.
    bus.remove(id);
  }
}

TEST_F(SessionTest, RefusedBeforeTouchingAnything) {
  bus.log_calls();
  try {
    // A temporary, so its destructor has also run before the call log is checked: neither the
    // refusal nor the teardown may reach libusb.
    Session(log).open(opts(0));
    ADD_FAILURE();
  } catch (std::invalid_argument const& e) {
    EXPECT_EQ(std::string(e.what()), "pid required");
  }
  EXPECT_TRUE(bus.calls().empty());
  // Written into the bus's own state, so the next libusb_init fails. The error is not an
  // OpenError, hence the -1.
  sim::usb::update_bus(bus.path(), [](json& s) { s["init_error"] = LIBUSB_ERROR_NO_MEM; });
  EXPECT_EQ(failure(opts()), "-1 libusb_init failed");
}

TEST_F(SessionTest, AnAdapterLockedByAnotherProcessIsBusy) {
  add(0x0BDA, 0xB812, {14});
  // Two pipes order the processes: the child reports on `ready` once it has tried the lock, and
  // holds on until the parent writes to `done`.
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another driver process holding the adapter's lock.
    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    libusb_device** list = nullptr;
    libusb_get_device_list(ctx, &list);
    quarnell::UsbDeviceLock lock;
    // list[0] is the adapter because it is the sole device on this bus.
    const char result = lock.try_acquire(list[0], nullptr, "") == 0 ? 'y' : 'n';
    (void)!::write(ready[1], &result, 1);
    // Blocks here to keep the lock held while the parent tries to open.
    char c;
    (void)!::read(done[0], &c, 1);
    ::_exit(0);
  }
  char result = 0;
  // Waiting for this byte ensures the lock is taken before the open below; without it the open
  // could win the race and succeed.
  ASSERT_EQ(::read(ready[0], &result, 1), 1);
  EXPECT_EQ(result, 'y');
  EXPECT_EQ(failure(opts()), "2 claim failed (adapter busy?)");
  (void)!::write(done[1], "x", 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], done[0], done[1]}) ::close(fd);
}

TEST_F(SessionTest, LinkSpeedFromTheDescriptorsWhenTheKernelDoesNotGiveIt) {
  struct Case {
    const char* name;
    json extra;
    bool usb3;
    std::string line;
  };
  // Packets of 512 bytes mean USB 2. When the size cannot be read it shows as -1 and bcdUSB
  // decides: 0x0300 gives USB 3, 0x0210 gives USB 2.
  const Case cases[] = {
      {"512-byte packets", json::object(), false,
       "usb: the kernel does not give the link speed; USB 2 from the descriptors (bulk-IN packets 512)\n"},
      {"packets unreadable, bcdUSB 3",
       {{"bcd_usb", 0x0300}, {"layout", {{"configurations", json::array()}, {"descriptor_error", LIBUSB_ERROR_IO}}}},
       true, "usb: the kernel does not give the link speed; USB 3 from the descriptors (bulk-IN packets -1)\n"},
      {"packets unreadable, bcdUSB 2.1",
       {{"bcd_usb", 0x0210}, {"layout", {{"configurations", json::array()}, {"descriptor_error", LIBUSB_ERROR_IO}}}},
       false, "usb: the kernel does not give the link speed; USB 2 from the descriptors (bulk-IN packets -1)\n"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    json extra = c.extra;
    // Cases that bring no layout get a readable one: a vendor-class interface with bulk endpoints
    // 0x84 (IN) and 0x05 (OUT), both of 512 bytes.
    if (!extra.contains("layout")) {
      extra["layout"] = {{"configurations",
                          {{{"value", 1},
                            {"interfaces",
                             {{{"alts",
                                {{{"number", 0},
                                  {"alternate", 0},
                                  {"class", 255},
                                  {"subclass", 255},
                                  {"protocol", 255},
                                  {"endpoints",
                                   {{{"address", 0x84}, {"attributes", 2}, {"max_packet", 512}},
                                    {{"address", 0x05}, {"attributes", 2}, {"max_packet", 512}}}}}}}}}}}}}};
    }
    const int id = add(0x0BDA, 0xB812, {6}, extra, 0);
    Session s(log);
    // The text is compared whole, so the open may print nothing else to stderr. The driver's lines
    // do not interfere, as they go to the temporary file.
    zk::test::StderrCapture err;
    try {
      s.open(opts());
    } catch (std::exception const& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_EQ(err.text(), c.line);
    EXPECT_EQ(s.usb3(), c.usb3);
    bus.remove(id);
  }
}

TEST_F(SessionTest, AFileDescriptorFromTheHost) {
  const int adapter = add(0x0BDA, 0xB812, {7}, {{"reset", "never"}});
  const int other = add(0x0BDA, 0x8812, {8});
  // Opens the device node the way a host would before handing over the descriptor; the test owns
  // it and closes it itself.
  auto fd_of = [&](int id) { return ::open(bus.device(id)["node"].get<std::string>().c_str(), O_RDONLY); };

  OpenOpts o = opts();
  o.fd = fd_of(adapter);
  o.bus = bus.number() + 9;  // not compared
  o.port = "9.9";
  bus.log_calls();
  EXPECT_EQ(failure(o), "opened");
  for (sim::usb::Call const& c : bus.calls()) EXPECT_NE(c.name, "libusb_reset_device");
  // F_GETFD gives 0 for an open descriptor without close-on-exec and -1 for a closed one, so this
  // fails if the session closed it on teardown.
  EXPECT_EQ(::fcntl(o.fd, F_GETFD), 0) << "the host's descriptor stays open";
  ::close(o.fd);

  o.fd = fd_of(other);
  EXPECT_EQ(failure(o), "0 the fd is not the requested adapter");
  ::close(o.fd);

  // An ordinary file is no device node, so wrapping it fails before any identity check; that is
  // code 3, not the 0 of a wrong adapter.
  const std::string plain = bus.folder() + "/plain";
  std::fclose(std::fopen(plain.c_str(), "w"));
  o.fd = ::open(plain.c_str(), O_RDONLY);
  EXPECT_EQ(failure(o), "3 libusb_wrap_sys_device: LIBUSB_ERROR_IO");
  ::close(o.fd);
}

TEST_F(SessionTest, TheDriverBringsTheChipUpAtTheFirstChannel) {
  const int id = add(0x0BDA, 0xB812, {10});
  Session s(log);
  OpenOpts o = opts();
  o.channel = 152;
  o.width_mhz = 40;
  o.offset = 1;
  s.open(o);
  EXPECT_EQ(s.chip(), "RTL8822B");
  EXPECT_TRUE(s.usb3());
  EXPECT_TRUE(s.reg().alive());
  const std::string text = log_text();
  for (char const* line : {"Creating RtlJaguar2Device (PID 0xb812, chip-id 0x0a)",
                           "RtlJaguar2Device: firmware booted (bw=1)", "Jaguar2: channel set ch=152 bw=1",
                           "Jaguar2: ready for TX (monitor inject, ch=152)"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(text.find("thermal"), std::string::npos) << "no thermal tracking asked for";
  auto* chip = bus.chip_as<sim::chip::Rtl8822b>(id);
  ASSERT_NE(chip, nullptr);
  // The low byte of RF register 0x18 holds the channel. Primary 152 with offset 1 is the lower
  // half of the pair, so the centre is 10 MHz up, two channel numbers of 5 MHz: 154.
  EXPECT_EQ(chip->rf(0, 0x18) & 0xFF, 154u) << "the centre of the 40 MHz channel";

  // A retune goes to the radio.
  s.tune(100, 20, 1);
  // At 20 MHz the offset of 1 has no effect, so the channel stays 100 and is not moved to a
  // centre.
  EXPECT_EQ(chip->rf(0, 0x18) & 0xFF, 100u);
}

TEST_F(SessionTest, TheTableOffloadFromTheEnvironment) {
  add(0x0BDA, 0xB812, {12});
  ::setenv("WSDR_FW_TABLE_OFLD", "1", 1);
  Session s(log);
  // Caught here so that the variable is unset on failure too; otherwise later tests in this
  // process would inherit it.
  try {
    s.open(opts());
  } catch (std::exception const& e) {
    ADD_FAILURE() << e.what();
  }
  ::unsetenv("WSDR_FW_TABLE_OFLD");
  EXPECT_NE(log_text().find("RtlJaguar2Device: PHY tables applied via fw offload ("), std::string::npos)
      << log_text();
}

TEST_F(SessionTest, ABringUpFailurePassesOnUnchanged) {
  const int id = add(0x0BDA, 0xB812, {13});
  sim::chip::DelayFault f;
  f.answer = sim::chip::Answer::power;
  f.never = true;
  // Set on the chip before the open, so the power-on poll never gets its answer.
  bus.chip_as<sim::chip::Rtl8822b>(id)->add_fault(f);
  EXPECT_EQ(failure(opts()), "-1 Jaguar2: power-on poll timeout (chip not responding)");
  // The failure comes from the driver with the handle already open, and the session still has to
  // close it.
  EXPECT_EQ(bus.device(id).value("closes", 0), 1);
}

TEST_F(SessionTest, DestructionGivesEverythingBackInOrder) {
  const int id = add(0x0BDA, 0xB812, {11});
  {
    Session s(log);
    s.open(opts());
    // Logging starts after the open, so the list below holds teardown calls alone. libusb needs
    // this order: the interface is released while the handle is valid, and the handle closed
    // before its context ends.
    bus.log_calls();
  }
  std::vector<std::string> names;
  for (sim::usb::Call const& c : bus.calls()) {
    if (c.name == "libusb_release_interface" || c.name == "libusb_close" || c.name == "libusb_exit") {
      names.push_back(c.name);
    }
  }
  EXPECT_EQ(names, (std::vector<std::string>{"libusb_release_interface", "libusb_close", "libusb_exit"}));
  EXPECT_EQ(failure(opts()), "opened") << "the lock and the claim are free again";
  EXPECT_EQ(opens(id), 2);
}

TEST(SelectedChannel, PacksTheOffsetOnlyAboveTwentyMegahertz) {
  struct Case {
    int channel, width, offset;
    int want_offset;
    ChannelWidth_t want_width;
  };
  // An offset survives at 40 and 80 MHz and becomes 0 at 20. A width of 10 is recorded as
  // CHANNEL_WIDTH_20, also with offset 0, so its 3 is dropped.
  for (Case c : {Case{152, 40, 1, 1, CHANNEL_WIDTH_40}, Case{152, 20, 1, 0, CHANNEL_WIDTH_20},
                 Case{42, 80, 2, 2, CHANNEL_WIDTH_80}, Case{36, 10, 3, 0, CHANNEL_WIDTH_20}}) {
    const SelectedChannel s = selected_channel(c.channel, c.width, c.offset);
    EXPECT_EQ(s.channel, c.channel);
    EXPECT_EQ(s.primary_offset, c.want_offset);
    EXPECT_EQ(s.width, c.want_width);
    EXPECT_EQ(s.spare, 0);
  }
}

TEST(Identity, AliasesStandForTheRtl8812bu) {
  // The first pair is what was asked for, the second what was found. Aliases count only when the
  // request is exactly 0BDA:B812; other requests need an equal pair, and product id 0 matches
  // nothing, not even itself.
  EXPECT_TRUE(identity_matches(0x0BDA, 0xB812, 0x2357, 0x0138));
  EXPECT_TRUE(identity_matches(0x0BDA, 0xB812, 0x2357, 0x012D));
  EXPECT_FALSE(identity_matches(0x0BDA, 0xC812, 0x2357, 0x0115));
  EXPECT_FALSE(identity_matches(0x0BDA, 0, 0x0BDA, 0));
  EXPECT_TRUE(identity_matches(0x1234, 0x5678, 0x1234, 0x5678));
  EXPECT_FALSE(identity_matches(0x1234, 0xB812, 0x2357, 0x0115));
}

}  // namespace
}  // namespace wsdr::test
