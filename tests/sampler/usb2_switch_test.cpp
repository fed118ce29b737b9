// The switch towards USB 2, and towards USB 3 for an adapter the host
// opened, on the fake bus.

#include "sampler/usb3_switch.h"

#include "sim/usb/bus_control.h"
#include "sim/usb/fake.h"
#include "tests/sim/usb/bus_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using sim::usb::device;
using R = wsdr::Usb3Switch;

// Plugs emulated adapters and offers two views of what the switch does to them: transfers() lists
// register accesses from the device's state, control_calls() the libusb calls with their request
// fields and timeouts.
class UsbSwitch : public sim::usb::test::BusFixture {
 protected:
  // An RTL8812BU at bus 2, port 1.4, in the mode of its link, with a node
  // file the host may open.
  int plug_bu(int speed, std::function<void(json&)> const& tweak = {}) {
    // Register 0x00FF holds 0x20 on a SuperSpeed link and is left alone on a slower one, so that
    // mode and link agree. The node's name carries the device id, which keeps nodes apart. The
    // tweak runs last, just before plugging, so a test can override any of these defaults.
    json d = device(0x0BDA, 0xB812, 2, {1, 4}, speed);
    sim::usb::set_reg(d, 0x00C4, 0x00100000, 4);
    if (speed >= LIBUSB_SPEED_SUPER) sim::usb::set_reg(d, 0x00FF, 0x20, 1);
    d["back_after_s"] = 0.0;
    d["node"] = dir_ + "/node-" + std::to_string(d["id"].get<int>());
    std::ofstream(d["node"].get<std::string>()).put('\n');
    if (tweak) tweak(d);
    return plug(d);
  }

  // The fake's own call log: the switch's transfers as the libusb calls
  // made them, not as the chip saw them.
  void log_calls(bool on) {
    // The fake is one object for the whole process, so its log is changed under its mutex. It is
    // cleared on switching off as well, so no calls are left for the next reader.
    sim::usb::detail::Fake& fake = sim::usb::detail::Fake::get();
    std::lock_guard lock(fake.log_mutex);
    fake.log.clear();
    fake.log_capacity = on ? 10'000 : 0;
    fake.logging = on;
  }
  std::vector<sim::usb::Call> control_calls() {
    sim::usb::detail::Fake& fake = sim::usb::detail::Fake::get();
    std::lock_guard lock(fake.log_mutex);
    std::vector<sim::usb::Call> out;
    for (auto const& c : fake.log) {
      // Control traffic can reach the log as a submitted transfer or as a call of
      // libusb_control_transfer. Both are taken, so a count does not depend on which way the
      // switch uses.
      if (c.type == LIBUSB_TRANSFER_TYPE_CONTROL || c.name == "libusb_control_transfer") out.push_back(c);
    }
    return out;
  }
  void TearDown() override {
    // Logging is turned off here too, because a failed ASSERT leaves a test before its own
    // log_calls(false).
    log_calls(false);
    BusFixture::TearDown();
  }

  std::vector<std::string> transfers() const {
    std::vector<std::string> out;
    for (auto const& t : state().value("transfers", json::array())) {
      char line[64];
      // Address and value in hex around the length in bytes, so a one-byte read of 0x00FF that
      // gives 0x20 becomes "read 00ff/1=00000020".
      std::snprintf(line, sizeof line, "%s %04x/%d=%08x", t["dir"].get<std::string>().c_str(),
                    t["addr"].get<unsigned>(), t["len"].get<int>(), t["value"].get<unsigned>());
      out.push_back(line);
    }
    return out;
  }
};

TEST_F(UsbSwitch, TowardsUsb2TheSequenceHasTheUsb2BitAndComesBackAtHighSpeed) {
  const int id = plug_bu(LIBUSB_SPEED_SUPER);
  std::string message = "untouched";
  EXPECT_EQ(wsdr::request_usb2(0xB812, 2, "1.4", &message), R::requested);
  EXPECT_EQ(message, "untouched");
  // The order is part of what is tested. The first write turns 0x00100000 into 0x00150000. The
  // byte 04 written to 0x00C5 is the second byte of the same register, so it reads back as
  // 0x00150400. After 0x0200 is set in 0x0004, the last write adds 0x00020000 and the link drops.
  EXPECT_EQ(transfers(), (std::vector<std::string>{
                             "read 00ff/1=00000020",
                             "read 00c4/4=00100000",
                             "write 00c4/4=00150000",  // (f & 0xFFF2FFFF) + 0x10000 + 0x40000
                             "write 00c5/1=00000004",
                             "read 0004/2=00000011",
                             "write 0004/2=00000211",
                             "read 00c4/4=00150400",
                             "write 00c4/4=00170400",
                         }));
  const json d = dev(id);
  EXPECT_EQ(d["releases"], 1);
  EXPECT_EQ(d["closes"], 1);
  EXPECT_EQ(d["speed"], LIBUSB_SPEED_HIGH);
  EXPECT_EQ(sim::usb::reg(d, 0x00FF, 1), 0x00u);
  // Now on the USB 2 link: nothing to do, and not opened.
  EXPECT_EQ(wsdr::request_usb2(0xB812, 2, "1.4", &message), R::not_needed);
  // The count is still 1 from the first request, so the second answer came from the link speed
  // alone.
  EXPECT_EQ(dev(id)["opens"], 1);
}

TEST_F(UsbSwitch, TowardsUsb2Outcomes) {
  // opens tells how far a request got: 0 where link speed or chip id settles it, 1 where a
  // register had to be read. In the last row the mask 0xFFF2FFFF takes the pending bits out of
  // 0x00190400 and leaves 0x00100400, so the USB 2 request goes ahead.
  struct {
    char const* name;
    int speed;
    std::function<void(json&)> tweak;
    uint16_t chip;
    R result;
    int opens;
  } const cases[] = {
      {"on a USB 2 link", LIBUSB_SPEED_HIGH, nullptr, 0xB812, R::not_needed, 0},
      {"another chip", LIBUSB_SPEED_SUPER, nullptr, 0xC812, R::unsupported, 0},
      {"cannot switch", LIBUSB_SPEED_SUPER, [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00E3FFFF, 4); }, 0xB812,
       R::unsupported, 1},
      {"already in USB 2 mode", LIBUSB_SPEED_SUPER, [](json& d) { sim::usb::set_reg(d, 0x00FF, 0x00, 1); }, 0xB812,
       R::not_needed, 1},
      {"a USB 3 request pending does not hold it back", LIBUSB_SPEED_SUPER,
       [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); }, 0xB812, R::requested, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The rows plug at the same bus and port, so the bus is emptied first; otherwise the previous
    // row's adapter would still be there.
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    const int id = plug_bu(c.speed, c.tweak);
    std::string message;
    EXPECT_EQ(wsdr::request_usb2(c.chip, 2, "1.4", &message), c.result);
    EXPECT_EQ(message, "");
    const json d = dev(id);
    EXPECT_EQ(d.value("opens", 0), c.opens);
    // Counts that were never written are absent, hence the default 0. Claims and releases must
    // agree in the rows that open nothing as well.
    EXPECT_EQ(d.value("releases", 0), d.value("claims", 0));
    for (std::string const& t : transfers()) EXPECT_NE(t.rfind("write 10c3", 0), 0u) << t;
  }
}

TEST_F(UsbSwitch, AnAdapterTheHostOpened) {
  struct {
    char const* name;
    uint16_t vid, pid;
    int speed;
    bool other_file;
    R result;
    char const* message;
  } const cases[] = {
      {"USB 2 adapter", 0x0BDA, 0xB812, LIBUSB_SPEED_HIGH, false, R::requested, ""},
      {"alias adapter", 0x2357, 0x0115, LIBUSB_SPEED_HIGH, false, R::requested, ""},
      {"another device", 0x0BDA, 0xC812, LIBUSB_SPEED_HIGH, false, R::unsupported, ""},
      {"super speed", 0x0BDA, 0xB812, LIBUSB_SPEED_SUPER, false, R::not_needed, ""},
      {"not a device node", 0x0BDA, 0xB812, LIBUSB_SPEED_HIGH, true, R::failed, "wrap: LIBUSB_ERROR_IO"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    // The ids are replaced before plugging, so the device is already the alias or the foreign chip
    // when the host's file is opened.
    const int id = plug_bu(c.speed, [&](json& d) {
      d["vid"] = c.vid;
      d["pid"] = c.pid;
    });
    std::string file = dev(id)["node"].get<std::string>();
    if (c.other_file) {
      // A plain file opens like any other, so the failure has to come from libusb when it is asked
      // to wrap the descriptor.
      file = dir_ + "/plain";
      std::ofstream(file).put('\n');
    }
    const int fd = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string message;
    EXPECT_EQ(wsdr::request_usb3_fd(fd, &message), c.result);
    EXPECT_EQ(message, c.message);
    // F_GETFD gives -1 for a closed descriptor. 0 means that it is still open and that its
    // close-on-exec flag has not been set either.
    EXPECT_EQ(::fcntl(fd, F_GETFD), 0) << "the host's descriptor stays open";
    ::close(fd);
    const json d = dev(id);
    EXPECT_EQ(d.value("releases", 0), d.value("claims", 0));
  }
}

// The chip answers its registers only on vendor request 5 at index 0; a
// slow chip must not be given up on sooner than a second.
TEST_F(UsbSwitch, EveryTransferIsVendorRequestFiveAtIndexZeroWithASecondToAnswer) {
  struct {
    char const* name;
    int speed;
    std::function<R()> ask;
    size_t transfers;  // the sequence up to the write that drops the link
  } const cases[] = {
      {"towards USB 2", LIBUSB_SPEED_SUPER, [] { return wsdr::request_usb2(0xB812, 2, "1.4", nullptr); }, 8},
      {"towards USB 3", LIBUSB_SPEED_HIGH, [] { return wsdr::request_usb3(0xB812, 2, "1.4", nullptr, false); }, 10},
      {"towards USB 3 by the host's descriptor", LIBUSB_SPEED_HIGH, nullptr, 10},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    const int id = plug_bu(c.speed);
    log_calls(true);
    R result;
    // The descriptor row has no function of its own, because the node's path is known only after
    // this row's adapter is plugged in.
    if (c.ask) {
      result = c.ask();
    } else {
      const int fd = ::open(dev(id)["node"].get<std::string>().c_str(), O_RDONLY);
      ASSERT_GE(fd, 0);
      result = wsdr::request_usb3_fd(fd, nullptr);
      ::close(fd);
    }
    EXPECT_EQ(result, R::requested);
    auto const calls = control_calls();
    EXPECT_EQ(calls.size(), c.transfers);
    for (auto const& t : calls) {
      SCOPED_TRACE(t.value);
      // Masking with the vendor bit leaves the direction open, so reads (0xC0) and writes (0x40)
      // both pass.
      EXPECT_EQ(t.request_type & LIBUSB_REQUEST_TYPE_VENDOR, LIBUSB_REQUEST_TYPE_VENDOR);
      EXPECT_EQ(t.request, 5);
      EXPECT_EQ(t.index, 0);
      EXPECT_EQ(t.timeout_ms, 1000);
    }
    log_calls(false);
    const json d = dev(id);
    EXPECT_EQ(d.value("releases", 0), 1) << "interface 0 given back";
    EXPECT_EQ(d.value("claims", 0), 1);
  }
}

TEST_F(UsbSwitch, ARegisterFailureAfterTheClaimStillGivesTheInterfaceBack) {
  // Each failure falls on a register access, so the interface is already claimed. The rows cover
  // the first read in both directions and a write in mid-sequence; libusb's -1 and -4 must appear
  // in the message by name.
  struct {
    char const* name;
    int speed;
    json fail;
    char const* message;
  } const cases[] = {
      {"mode read, towards USB 2", LIBUSB_SPEED_SUPER, {{"dir", "read"}, {"addr", 0x00FF}, {"error", -1}},
       "read 0x000000ff failed: LIBUSB_ERROR_IO"},
      {"switch write, towards USB 2", LIBUSB_SPEED_SUPER, {{"dir", "write"}, {"addr", 0x00C5}, {"error", -4}},
       "write 0x000000c5 failed: LIBUSB_ERROR_NO_DEVICE"},
      {"mode read, towards USB 3", LIBUSB_SPEED_HIGH, {{"dir", "read"}, {"addr", 0x00FF}, {"error", -1}},
       "read 0x000000ff failed: LIBUSB_ERROR_IO"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    const int id = plug_bu(c.speed, [&](json& d) { d["fail"] = json::array({c.fail}); });
    std::string message;
    // The link speed picks the direction: a SuperSpeed adapter is asked for USB 2, a high-speed
    // one for USB 3. The other way round the answer would be not_needed and the failure never
    // reached.
    const R r = c.speed == LIBUSB_SPEED_SUPER ? wsdr::request_usb2(0xB812, 2, "1.4", &message)
                                               : wsdr::request_usb3(0xB812, 2, "1.4", &message, false);
    EXPECT_EQ(r, R::failed);
    EXPECT_EQ(message, c.message);
    const json d = dev(id);
    // Exactly one claim shows that the failure came after claiming. One release and as many closes
    // as opens show that the error path gives back both interface and handle.
    EXPECT_EQ(d.value("claims", 0), 1);
    EXPECT_EQ(d.value("releases", 0), 1);
    EXPECT_EQ(d.value("closes", 0), d.value("opens", 0));
  }
}

}  // namespace
