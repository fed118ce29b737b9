/*
 * Drives the fake libusb through its public calls against a JSON state file, and checks both the
 * answers and what the calls record in that file. The fixture tests put devices into the file
 * first, then list or open them, and read the file back for opens, closes and transfers. Editing
 * the file in the middle of a test also reaches handles that are already open. The file is the
 * only state shared between contexts and processes, so the test with several processes depends on
 * its updates being locked. The last test runs with no file at all.
 */
#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace {

using nlohmann::json;
using sim::usb::device;

class FakeBus : public sim::usb::test::BusFixture {
 protected:
  // One device as libusb reported it, with the result codes kept beside the values so that failed
  // calls can be checked too.
  struct Listed {
    uint16_t vid = 0, pid = 0;
    int bus = 0, speed = 0, ports_result = 0;
    std::vector<int> ports;
    int descriptor_result = 0;
  };
  // Uses a context of its own, so it can be called while a test holds another context and an open
  // handle. The rows are plain copies and stay valid after the device list is freed.
  std::vector<Listed> list() {
    libusb_context* ctx = nullptr;
    EXPECT_EQ(libusb_init(&ctx), 0);
    libusb_device** devs = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &devs);
    std::vector<Listed> out;
    for (ssize_t i = 0; i < n; ++i) {
      Listed l;
      // Zeroed so that a failed descriptor call leaves both ids at 0 instead of stray bytes.
      libusb_device_descriptor desc{};
      l.descriptor_result = libusb_get_device_descriptor(devs[i], &desc);
      l.vid = desc.idVendor;
      l.pid = desc.idProduct;
      l.bus = libusb_get_bus_number(devs[i]);
      l.speed = libusb_get_device_speed(devs[i]);
      uint8_t ports[8];
      l.ports_result = libusb_get_port_numbers(devs[i], ports, 8);
      // An error code is negative, so the loop does not run and the path stays empty.
      for (int k = 0; k < l.ports_result; ++k) l.ports.push_back(ports[k]);
      out.push_back(l);
    }
    libusb_free_device_list(devs, 1);
    libusb_exit(ctx);
    return out;
  }
};

TEST_F(FakeBus, ListsWhatTheStateHoldsInOrder) {
  plug(device(0x0BDA, 0xB812, 2, {2, 1, 4}, LIBUSB_SPEED_HIGH));
  plug(device(0x046D, 0xC52B, 1, {3}, LIBUSB_SPEED_FULL));
  const auto l = list();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].vid, 0x0BDA);
  EXPECT_EQ(l[0].pid, 0xB812);
  EXPECT_EQ(l[0].bus, 2);
  EXPECT_EQ(l[0].ports, (std::vector<int>{2, 1, 4}));
  EXPECT_EQ(l[0].speed, LIBUSB_SPEED_HIGH);
  EXPECT_EQ(l[1].pid, 0xC52B);
}

// Errors set on a device show up in the calls about it, but do not take it off the list. The error
// for libusb_init is set on the bus as a whole.
TEST_F(FakeBus, FailureKnobsAnswerWithTheirErrors) {
  int id = plug(device(0x0BDA, 0xB812, 2, {1}, LIBUSB_SPEED_HIGH));
  change(id, [](json& d) {
    d["descriptor_error"] = LIBUSB_ERROR_IO;
    d["ports_error"] = LIBUSB_ERROR_OTHER;
  });
  auto l = list();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].descriptor_result, LIBUSB_ERROR_IO);
  EXPECT_EQ(l[0].ports_result, LIBUSB_ERROR_OTHER);

  sim::usb::update_bus(path_, [](json& s) { s["init_error"] = LIBUSB_ERROR_ACCESS; });
  libusb_context* ctx = nullptr;
  EXPECT_EQ(libusb_init(&ctx), LIBUSB_ERROR_ACCESS);
}

// The path has eight ports: room for seven gives an error instead of a shortened path, and room
// for eight is just enough.
TEST_F(FakeBus, PortPathLongerThanTheCallersArrayOverflows) {
  libusb_context* ctx = nullptr;
  plug(device(0x0BDA, 0xB812, 2, {1, 2, 3, 4, 5, 6, 7, 8}, LIBUSB_SPEED_HIGH));
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** devs = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &devs), 1);
  uint8_t ports[8];
  EXPECT_EQ(libusb_get_port_numbers(devs[0], ports, 7), LIBUSB_ERROR_OVERFLOW);
  EXPECT_EQ(libusb_get_port_numbers(devs[0], ports, 8), 8);
  libusb_free_device_list(devs, 1);
  libusb_exit(ctx);
}

TEST_F(FakeBus, DeviceAwayIsNotListedAndItsHandleSeesNoDevice) {
  const int id = plug(device(0x0BDA, 0xB812, 2, {1}, LIBUSB_SPEED_HIGH));
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** devs = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &devs), 1);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(devs[0], &h), 0);
  libusb_free_device_list(devs, 1);  // the handle keeps its device

  unsigned char b[4] = {};
  // The register address travels in wValue, and the four bytes come lowest first, so b[2] holds
  // bits 16 to 23.
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 5, 0x00C4, 0, b, 4, 1000), 4);
  EXPECT_EQ(b[2], 0x10);
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 6, 0x00C4, 0, b, 4, 1000), LIBUSB_ERROR_PIPE);

  // The handle is already open when the device goes away, so the next transfer has to notice the
  // change in the file.
  change(id, [](json& d) { d["away_until"] = sim::usb::now_s() + 60; });
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 5, 0x00C4, 0, b, 4, 1000), LIBUSB_ERROR_NO_DEVICE);
  libusb_close(h);
  libusb_exit(ctx);
  EXPECT_EQ(dev(id)["opens"], 1);
  EXPECT_EQ(dev(id)["closes"], 1);
  // The stalled request and the one to the absent device are recorded as well as the successful
  // read.
  EXPECT_EQ(state()["transfers"].size(), 3u);
}

// The value lies lowest byte first, as 44 33 22 11 from 0x00C4 on. Writing AA to 0x00C5 replaces
// the 33, and a read of two bytes at 0x00C6 finds 22 11, which is 0x1122.
TEST_F(FakeBus, RegistersAreBytesSoWidthsOverlap) {
  json d = device(0x0BDA, 0xB812, 2, {1}, LIBUSB_SPEED_HIGH);
  sim::usb::set_reg(d, 0x00C4, 0x11223344, 4);
  sim::usb::set_reg(d, 0x00C5, 0xAA, 1);
  EXPECT_EQ(sim::usb::reg(d, 0x00C4, 4), 0x1122AA44u);
  EXPECT_EQ(sim::usb::reg(d, 0x00C6, 2), 0x1122u);
  EXPECT_EQ(sim::usb::reg(d, 0x0100, 4), 0u);  // unknown registers read 0
}

// One function names both the negative error codes and the positive transfer statuses, with 0
// shared by the two. -13 belongs to neither.
TEST_F(FakeBus, ErrorNamesAreLibusbsOwn) {
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_IO), "LIBUSB_ERROR_IO");
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_NO_DEVICE), "LIBUSB_ERROR_NO_DEVICE");
  EXPECT_STREQ(libusb_error_name(LIBUSB_ERROR_OTHER), "LIBUSB_ERROR_OTHER");
  EXPECT_STREQ(libusb_error_name(0), "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED");
  EXPECT_STREQ(libusb_error_name(2), "LIBUSB_TRANSFER_TIMED_OUT");
  EXPECT_STREQ(libusb_error_name(-13), "**UNKNOWN**");
}

// Four children make 25 writes each, so 100 records must remain. If two processes updated the file
// from the same old copy, one record would be overwritten and the count would fall short.
TEST_F(FakeBus, ProcessesShareOneBusUnderTheLock) {
  // Several processes append transfers at once; none may be lost.
  const int id = plug(device(0x0BDA, 0xB812, 2, {1}, LIBUSB_SPEED_HIGH));
  constexpr int kChildren = 4;
  constexpr int kEach = 25;
  std::vector<pid_t> kids;
  for (int c = 0; c < kChildren; ++c) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      libusb_context* ctx = nullptr;
      libusb_init(&ctx);
      libusb_device** devs = nullptr;
      libusb_get_device_list(ctx, &devs);
      libusb_device_handle* h = nullptr;
      // Leaves with _exit so that the child does not go on into the test runner's own shutdown and
      // reporting.
      if (libusb_open(devs[0], &h) != 0) ::_exit(1);
      for (int i = 0; i < kEach; ++i) {
        unsigned char b[1] = {uint8_t(i)};
        libusb_control_transfer(h, 0x40, 5, uint16_t(0x0200 + c), 0, b, 1, 1000);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(state()["transfers"].size(), size_t(kChildren * kEach));
  EXPECT_EQ(dev(id)["opens"], kChildren);
  // Each child writes 0 to 24 in order to a register of its own, so 24 must be the value left.
  for (int c = 0; c < kChildren; ++c) EXPECT_EQ(sim::usb::reg(dev(id), uint16_t(0x0200 + c), 1), uint32_t(kEach - 1));
}

// Not a fixture test, because the fixture's setup would set the variable.
TEST(FakeBusUnset, WithoutTheVariableTheBusIsEmpty) {
  ::unsetenv("SIM_USB_BUS");
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** devs = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx, &devs), 0);
  libusb_free_device_list(devs, 1);
  libusb_exit(ctx);
}

}  // namespace
