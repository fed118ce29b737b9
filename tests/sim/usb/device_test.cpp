// Devices on the fake bus: their descriptors and layouts, the chip behind
// them, claims, resets, wrapping a node file, leaving and coming back, and
// the misuses that stop the program.

#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using nlohmann::json;
using sim::usb::DeviceSpec;
using sim::usb::test::Opened;
using sim::usb::test::Transfers;
using namespace std::chrono_literals;

class Device : public sim::usb::test::FakeUsb {};

// The endpoints of every interface of the first configuration, as
// "iface:addr/size" with a trailing "*" for bulk.
std::vector<std::string> endpoints(libusb_device* dev) {
  // Walks every alternate setting, not just the first, and prints the interface number from the
  // descriptor rather than the loop index.
  std::vector<std::string> out;
  libusb_config_descriptor* config = nullptr;
  // Returns before the free call at the end, as no descriptor was handed out.
  if (libusb_get_config_descriptor(dev, 0, &config) != 0) return {"unreadable"};
  for (int i = 0; i < config->bNumInterfaces; ++i) {
    for (int a = 0; a < config->interface[i].num_altsetting; ++a) {
      auto const& alt = config->interface[i].altsetting[a];
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        auto const& ep = alt.endpoint[e];
        char line[48];
        // The low two bits of bmAttributes hold the transfer type. The custom layout's endpoint
        // 129 with attributes 3 is an interrupt endpoint, so it prints as 0:81/7168 without a
        // star.
        std::snprintf(line, sizeof line, "%d:%02x/%d%s", alt.bInterfaceNumber, ep.bEndpointAddress, ep.wMaxPacketSize,
                      (ep.bmAttributes & 3) == LIBUSB_TRANSFER_TYPE_BULK ? "*" : "");
        out.push_back(line);
      }
    }
  }
  libusb_free_config_descriptor(config);
  return out;
}

// The link speed sets the packet size, and the layout decides which endpoints exist. Each case
// reads this back in two ways, from the configuration descriptor and from libusb's packet size
// call.
TEST_F(Device, LayoutsAndPacketSizes) {
  struct Case {
    char const* name;
    // The speeds are libusb's codes: 2 full, 3 high, 4 super and 5 super plus. Cases that name no
    // speed get packets of 1,024 bytes.
    DeviceSpec spec;
    std::vector<std::string> endpoints;
    // Holds an error code where no size can be given: NOT_FOUND when the layout lacks endpoint
    // 0x84, and -1 when the descriptors cannot be read.
    int in_packet;  // libusb_get_max_packet_size(0x84)
    // This is the number the device declares, which need not match what it holds: the custom
    // layout declares 255 and describes one.
    int configurations;
  } const cases[] = {
      {"USB 3", {.speed = 4}, {"0:84/1024*", "0:05/1024*", "0:06/1024*", "0:07/1024*"}, 1024, 1},
      {"USB 3 plus", {.speed = 5}, {"0:84/1024*", "0:05/1024*", "0:06/1024*", "0:07/1024*"}, 1024, 1},
      {"USB 2", {.speed = 3}, {"0:84/512*", "0:05/512*", "0:06/512*", "0:07/512*"}, 512, 1},
      {"full speed", {.speed = 2}, {"0:84/64*", "0:05/64*", "0:06/64*", "0:07/64*"}, 64, 1},
      {"no IN", {.layout = "no_in"}, {"0:05/1024*", "0:06/1024*", "0:07/1024*"}, LIBUSB_ERROR_NOT_FOUND, 1},
      {"no OUT", {.layout = "no_out"}, {"0:84/1024*"}, 1024, 1},
      {"one OUT", {.out_endpoints = 1}, {"0:84/1024*", "0:05/1024*"}, 1024, 1},
      {"no OUT by count", {.out_endpoints = 0}, {"0:84/1024*"}, 1024, 1},
      {"composite", {.layout = "composite"}, {"0:83/1024*", "1:84/1024*", "1:05/1024*", "1:06/1024*", "1:07/1024*"}, 1024, 1},
      {"custom",
       {.extra = {{"layout", json::parse(R"({"declared": 255, "configurations": [{"interfaces": [{"alts": [
                     {"class": 255, "endpoints": [{"address": 129, "attributes": 3, "max_packet": 7168}]}]}]}]})")}}},
       {"0:81/7168"},
       LIBUSB_ERROR_NOT_FOUND,
       255},
      {"descriptors unreadable", {.extra = {{"layout", {{"descriptor_error", -1}}}}}, {"unreadable"}, -1, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the bus so that the list holds exactly the device of this case.
    sim::usb::write_bus(bus_.path(), json{{"devices", json::array()}});
    bus_.add(c.spec);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
    EXPECT_EQ(endpoints(list[0]), c.endpoints);
    EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x84), c.in_packet);
    libusb_device_descriptor desc{};
    // The device descriptor stays readable even in the case where the configuration descriptor is
    // not.
    ASSERT_EQ(libusb_get_device_descriptor(list[0], &desc), 0);
    EXPECT_EQ(desc.bNumConfigurations, c.configurations);
    EXPECT_EQ(desc.bcdUSB, c.spec.speed >= 4 ? 0x0300 : 0x0210);
    libusb_free_device_list(list, 1);
    libusb_exit(ctx);
  }
}

// The order matters: the configuration can be set while nothing is claimed, is refused as busy
// during a claim, and a second release finds nothing to release.
TEST_F(Device, OpensWithConfigurationOneAndNoKernelDriver) {
  const int id = bus_.add(DeviceSpec{});
  // The false leaves interface 0 unclaimed. With a claim in place, setting the configuration below
  // would already be refused.
  Opened dev(bus_, id, false);
  int config = 0;
  EXPECT_EQ(libusb_get_configuration(dev.handle, &config), 0);
  EXPECT_EQ(config, 1);
  EXPECT_EQ(libusb_kernel_driver_active(dev.handle, 0), 0);
  EXPECT_EQ(libusb_detach_kernel_driver(dev.handle, 0), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_set_configuration(dev.handle, 2), LIBUSB_ERROR_NOT_FOUND);
  EXPECT_EQ(libusb_set_configuration(dev.handle, 1), 0);
  EXPECT_EQ(libusb_claim_interface(dev.handle, 0), 0);
  EXPECT_EQ(libusb_set_configuration(dev.handle, 1), LIBUSB_ERROR_BUSY);  // not while claimed
  EXPECT_EQ(libusb_release_interface(dev.handle, 0), 0);
  EXPECT_EQ(libusb_release_interface(dev.handle, 0), LIBUSB_ERROR_NOT_FOUND);
}

// A kernel driver blocks the claim until it is detached, either by hand as on the first device or
// automatically as on the second. The release error is scripted and comes although the claim
// before it succeeded.
TEST_F(Device, KernelDriverConfigurationAndReleaseOutcomes) {
  const int id = bus_.add(DeviceSpec{.extra = {{"kernel_driver", true},
                                               {"configuration", 0},
                                               {"release_error", LIBUSB_ERROR_NO_DEVICE}}});
  Opened dev(bus_, id, false);
  EXPECT_EQ(libusb_kernel_driver_active(dev.handle, 0), 1);
  EXPECT_EQ(libusb_claim_interface(dev.handle, 0), LIBUSB_ERROR_BUSY);  // the kernel has it
  EXPECT_EQ(libusb_detach_kernel_driver(dev.handle, 0), 0);
  EXPECT_EQ(libusb_kernel_driver_active(dev.handle, 0), 0);
  int config = -1;
  EXPECT_EQ(libusb_get_configuration(dev.handle, &config), 0);
  EXPECT_EQ(config, 0);
  EXPECT_EQ(libusb_set_configuration(dev.handle, 1), 0);
  EXPECT_EQ(libusb_claim_interface(dev.handle, 0), 0);
  EXPECT_EQ(libusb_release_interface(dev.handle, 0), LIBUSB_ERROR_NO_DEVICE);

  const int auto_id = bus_.add(DeviceSpec{.extra = {{"kernel_driver", true}, {"configuration_error", LIBUSB_ERROR_IO}}});
  Opened other(bus_, auto_id, false);
  // With this set, the claim succeeds at once, without a separate detach call.
  EXPECT_EQ(libusb_set_auto_detach_kernel_driver(other.handle, 1), 0);
  EXPECT_EQ(libusb_claim_interface(other.handle, 0), 0);
  EXPECT_EQ(libusb_get_configuration(other.handle, &config), LIBUSB_ERROR_IO);
}

// The child claims the interface and then waits, so that the parent can try while the holder is
// still alive. A claim must end with its process even when it was never released.
TEST_F(Device, ClaimIsRefusedWhileAnotherLiveProcessHoldsIt) {
  const int id = bus_.add(DeviceSpec{});
  // One pipe for each direction: the child reports its claim on the first and stays alive until it
  // is told to go on the other.
  int to_child[2], to_parent[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(to_parent), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    libusb_context* ctx = nullptr;
    libusb_init(&ctx);
    libusb_device** list = nullptr;
    libusb_get_device_list(ctx, &list);
    libusb_device_handle* h = nullptr;
    char result = libusb_open(list[0], &h) == 0 && libusb_claim_interface(h, 0) == 0 ? 'y' : 'n';
    (void)!::write(to_parent[1], &result, 1);
    (void)!::read(to_child[0], &result, 1);  // hold the claim until told
    ::_exit(0);
  }
  char claimed = 0;
  // Blocks until the child has tried its claim; without this the parent could get to the interface
  // first.
  ASSERT_EQ(::read(to_parent[0], &claimed, 1), 1);
  EXPECT_EQ(claimed, 'y');
  {
    // In a block of its own so that this handle is gone before the claim is tried again.
    Opened dev(bus_, id, false);
    EXPECT_EQ(libusb_claim_interface(dev.handle, 0), LIBUSB_ERROR_BUSY);
  }
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  int status = 0;
  // The child has to be reaped first, because the claim is free only once its process no longer
  // exists.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The holder is gone (without releasing): the claim is free again.
  Opened dev(bus_, id, false);
  EXPECT_EQ(libusb_claim_interface(dev.handle, 0), 0);
  // A second handle of this process is refused as well.
  Opened second(bus_, id, false);
  // The claim belongs to one handle, not to the process as a whole.
  EXPECT_EQ(libusb_claim_interface(second.handle, 0), LIBUSB_ERROR_BUSY);
  for (int fd : {to_child[0], to_child[1], to_parent[0], to_parent[1]}) ::close(fd);
}

// A plain reset keeps the device and the chip's registers. The other two make the call answer
// NOT_FOUND and take the device off the bus, for 0.6 s or for good.
TEST_F(Device, ResetOutcomes) {
  struct Case {
    char const* name;
    // Goes into the device's record as it is and selects how the fake answers a reset.
    json reset;
    int result;
    bool listed_at_once;
    bool listed_after_delay;
  } const cases[] = {
      {"plain", "ok", 0, true, true},
      {"re-enumerates", "reenumerate", LIBUSB_ERROR_NOT_FOUND, false, true},
      {"never comes back", "never", LIBUSB_ERROR_NOT_FOUND, false, false},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    const int id = bus_.add(DeviceSpec{.extra = {{"reset", c.reset}, {"reset_back_after_s", 0.6}}});
    // Kept from before the reset, to find the device by its port path and to compare it after its
    // return.
    const json before = bus_.device(id);
    Opened dev(bus_, id);
    // A marker in the chip: it survives a plain reset and is gone after a power-on.
    ASSERT_EQ(dev.write(0x0100, 0xC0FFEE, 4), 4);
    EXPECT_EQ(libusb_reset_device(dev.handle), c.result);
    auto listed = [&] {
      libusb_device** list = nullptr;
      const ssize_t n = libusb_get_device_list(dev.ctx, &list);
      bool found = false;
      for (ssize_t i = 0; i < n; ++i) {
        uint8_t ports[8];
        const int np = libusb_get_port_numbers(list[i], ports, 8);
        // Matches by port path because devices of earlier cases may still be on the bus. A failed
        // call gives a negative count, which is raised to 0 and makes an empty path.
        found = found || std::vector<int>(ports, ports + std::max(np, 0)) == before["ports"].get<std::vector<int>>();
      }
      libusb_free_device_list(list, 1);
      return found;
    };
    EXPECT_EQ(listed(), c.listed_at_once);
    // The return is due at 600 ms, so the checks stand at 599 ms, just before it, and at 601 ms,
    // just after.
    clock_.advance(599ms);
    EXPECT_EQ(listed(), c.listed_at_once);
    clock_.advance(2ms);
    EXPECT_EQ(listed(), c.listed_after_delay);
    if (c.result == 0) {
      EXPECT_EQ(dev.read(0x0100, 4), 0xC0FFEEu);  // the chip keeps its state
      continue;
    }
    uint8_t b[4];
    // The old handle stays dead even after the device has returned; only a newly opened one
    // reaches it.
    EXPECT_EQ(libusb_control_transfer(dev.handle, 0xC0, 5, 0x0100, 0, b, 4, 500), LIBUSB_ERROR_NO_DEVICE);
    if (!c.listed_after_delay) continue;
    // Back on the same bus and port with the same ids and a new address,
    // its chip at power-on.
    const json after = bus_.device(id);
    EXPECT_EQ(after["ports"], before["ports"]);
    EXPECT_EQ(after["vid"], before["vid"]);
    EXPECT_NE(after["address"], before["address"]);
    // Closed by hand before the device is opened again, and set to null so that the helper does
    // not close the same handle a second time.
    libusb_close(dev.handle);
    dev.handle = nullptr;
    Opened again(bus_, id);
    EXPECT_EQ(again.read(0x0100, 4), 0u);
    EXPECT_EQ(again.read(0x00FC, 1), 0x0Au);
  }
}

// The two devices differ in product id, so picking the wrong one would show in the descriptor. A
// register read then proves that the wrapped handle works for transfers as well.
TEST_F(Device, WrappingANodeFileGivesItsDevice) {
  const int a = bus_.add(DeviceSpec{});
  const int b = bus_.add(DeviceSpec{.pid = 0x0138});
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  const int fd = ::open(bus_.device(b)["node"].get<std::string>().c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_wrap_sys_device(ctx, fd, &h), 0);
  libusb_device_descriptor desc{};
  ASSERT_EQ(libusb_get_device_descriptor(libusb_get_device(h), &desc), 0);
  EXPECT_EQ(desc.idProduct, 0x0138);
  uint8_t chip_id = 0;
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 5, 0x00FC, 0, &chip_id, 1, 500), 1);
  EXPECT_EQ(chip_id, 0x0A);
  libusb_close(h);
  // The bus file is a real, readable file but no device's node, so wrapping it has to fail.
  const int other = ::open(bus_.path().c_str(), O_RDONLY);
  EXPECT_EQ(libusb_wrap_sys_device(ctx, other, &h), LIBUSB_ERROR_IO);
  ::close(other);
  ::close(fd);
  libusb_exit(ctx);
  // Wrapping counts as an open for the matching device only. The default of 0 covers a record that
  // has no such key yet.
  EXPECT_EQ(bus_.device(a).value("opens", 0), 0);
  EXPECT_EQ(bus_.device(b).value("opens", 0), 1);
}

// The chip's answers depend on the link: the same register gives 0x20 at the higher speed and 0 at
// the lower one, and the largest control transfer differs as well.
TEST_F(Device, ChipAnswersBehindTheVendorRequest) {
  const int usb3 = bus_.add(DeviceSpec{.speed = 4});
  const int usb2 = bus_.add(DeviceSpec{.speed = 3});
  Opened d3(bus_, usb3);
  Opened d2(bus_, usb2);
  EXPECT_EQ(d3.read(0x00F0, 4), 0x08002000u);
  EXPECT_EQ(d3.read(0x00FC, 1), 0x0Au);
  EXPECT_EQ(d3.read(0x00FF, 1), 0x20u);  // USB 3 mode, from the bus file
  EXPECT_EQ(d2.read(0x00FF, 1), 0x00u);
  // Wide addresses take their high bits from wIndex.
  EXPECT_EQ(d3.write(0x1A2B3C, 0x55667788, 4), 4);
  EXPECT_EQ(d3.read(0x1A2B3C, 4), 0x55667788u);
  EXPECT_EQ(d3.read(0x2B3C, 4), 0u);
  // One vendor transfer carries up to the link's EP0 buffer; more stalls.
  std::vector<uint8_t> block(4'097);
  // The limit is 504 bytes on the faster link and 4,096 on the slower one. Each is tried at the
  // limit and one byte above it, which stalls instead of being cut short.
  EXPECT_EQ(libusb_control_transfer(d3.handle, 0x40, 5, 0x8000, 0, block.data(), 504, 500), 504);
  EXPECT_EQ(libusb_control_transfer(d3.handle, 0x40, 5, 0x8000, 0, block.data(), 505, 500), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_control_transfer(d2.handle, 0x40, 5, 0x8000, 0, block.data(), 4'096, 500), 4'096);
  EXPECT_EQ(libusb_control_transfer(d2.handle, 0x40, 5, 0x8000, 0, block.data(), 4'097, 500), LIBUSB_ERROR_PIPE);
  // Other requests stall.
  EXPECT_EQ(libusb_control_transfer(d3.handle, 0xC0, 6, 0x00FC, 0, block.data(), 1, 500), LIBUSB_ERROR_PIPE);
  // This is the standard request for the device descriptor; even that stalls, since the fake
  // answers only the vendor request.
  EXPECT_EQ(libusb_control_transfer(d3.handle, 0x80, 6, 0x0100, 0, block.data(), 18, 500), LIBUSB_ERROR_PIPE);
  // The direct entry point reaches the same chip.
  uint8_t b[4] = {};
  EXPECT_EQ(bus_.control_read(usb3, 0x1A2B3C, b, 4), 4);
  // The lowest byte comes first, so 0x55667788 begins with 0x88. The direct call takes the whole
  // address, without the split into two fields.
  EXPECT_EQ(b[0], 0x88);
}

// The device leaves after a set number of control transfers and returns at another speed, so
// packet size, mode register and contents must all be those of a fresh connection.
TEST_F(Device, LeavesAfterControlTransfersAndComesBackWhenReplugged) {
  const int id = bus_.add(DeviceSpec{.speed = 3});
  {
    Opened dev(bus_, id);
    bus_.unplug_after_control(id, 3);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) results.push_back(dev.write(0x0200, uint32_t(i), 1));
    // The first three writes each move one byte, and every later one fails.
    EXPECT_EQ(results, (std::vector<int>{1, 1, 1, LIBUSB_ERROR_NO_DEVICE, LIBUSB_ERROR_NO_DEVICE}));
  }
  // Due back after 250 ms: the list is empty at first and has the device again at 251 ms.
  bus_.replug(id, 0.25, LIBUSB_SPEED_SUPER);
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  EXPECT_EQ(libusb_get_device_list(ctx, &list), 0);
  libusb_free_device_list(list, 1);
  clock_.advance(251ms);
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 1);
  EXPECT_EQ(libusb_get_device_speed(list[0]), LIBUSB_SPEED_SUPER);
  EXPECT_EQ(libusb_get_max_packet_size(list[0], 0x84), 1024);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  Opened dev(bus_, id);
  // The last write that got through left 2 here, so 0 shows that the chip started afresh.
  EXPECT_EQ(dev.read(0x0200, 1), 0u);  // power-on
  EXPECT_EQ(dev.read(0x00FF, 1), 0x20u);
}

// Faults can be written in two forms, by operation name under "faults" and by direction under
// "fail". Both must act on an open device and stop once they are taken out of the file.
TEST_F(Device, FaultsOfTheRecordActAndFollowItsChanges) {
  const int id = bus_.add(DeviceSpec{.extra = {{"faults", {{{"op", "control_read"}, {"addr", 0xFC}, {"count", -1}, {"error", -1}}}},
                                               {"fail", {{{"dir", "write"}, {"addr", 0x0200}, {"error", -9}}}}}});
  Opened dev(bus_, id);
  uint8_t b[1] = {};
  EXPECT_EQ(libusb_control_transfer(dev.handle, 0xC0, 5, 0x00FC, 0, b, 1, 500), LIBUSB_ERROR_IO);
  EXPECT_EQ(dev.write(0x0200, 1, 1), LIBUSB_ERROR_PIPE);
  bus_.change(id, [](json& d) {
    d.erase("faults");
    d.erase("fail");
  });
  // An open chip-backed device looks at the file at most every 50 ms.
  EXPECT_EQ(libusb_control_transfer(dev.handle, 0xC0, 5, 0x00FC, 0, b, 1, 500), LIBUSB_ERROR_IO);
  // Exactly 50 ms is already enough for the file to be looked at again.
  clock_.advance(50ms);
  EXPECT_EQ(libusb_control_transfer(dev.handle, 0xC0, 5, 0x00FC, 0, b, 1, 500), 1);
  EXPECT_EQ(dev.write(0x0200, 1, 1), 1);
}

// The claim is kept in the file and fails without it, while the chip lives in memory and goes on
// answering.
TEST_F(Device, OpenDeviceOutlivesItsBusFile) {
  const int id = bus_.add(DeviceSpec{});
  // Opened without a claim, so that the first one is tried after the file has gone.
  Opened dev(bus_, id, false);
  std::filesystem::remove_all(bus_.folder());
  // Nothing throws out of a libusb call: what needs the file fails, the
  // chip still answers.
  EXPECT_EQ(libusb_claim_interface(dev.handle, 0), LIBUSB_ERROR_IO);
  EXPECT_EQ(dev.read(0x00FC, 1), 0x0Au);
}

TEST(ErrorName, LibusbsOwnTexts) {
  const std::pair<int, char const*> names[] = {
      {LIBUSB_ERROR_IO, "LIBUSB_ERROR_IO"},         {LIBUSB_ERROR_NO_DEVICE, "LIBUSB_ERROR_NO_DEVICE"},
      {LIBUSB_ERROR_NOT_FOUND, "LIBUSB_ERROR_NOT_FOUND"}, {LIBUSB_ERROR_BUSY, "LIBUSB_ERROR_BUSY"},
      {LIBUSB_ERROR_TIMEOUT, "LIBUSB_ERROR_TIMEOUT"}, {LIBUSB_ERROR_PIPE, "LIBUSB_ERROR_PIPE"},
      {LIBUSB_ERROR_INTERRUPTED, "LIBUSB_ERROR_INTERRUPTED"},
  };
  // The code is printed on a mismatch, since the names alone would not show which entry failed.
  for (auto const& [code, name] : names) EXPECT_STREQ(libusb_error_name(code), name) << code;
}

using DeviceDeathTest = Device;

TEST_F(DeviceDeathTest, MisusesThatWouldCrashStopTheProgramNamingTheCall) {
  // In this style the death test runs in a newly started copy of the test program, which goes
  // through the setup above again. The parent therefore never holds the misused objects itself.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const int id = bus_.add(DeviceSpec{});
  // Nothing is fed to the endpoint, so the submitted transfer is still pending when it is freed.
  // The text must match what the program prints as it stops.
  EXPECT_DEATH(
      {
        Opened dev(bus_, id);
        libusb_transfer* t = libusb_alloc_transfer(0);
        static unsigned char buf[64];
        libusb_fill_bulk_transfer(t, dev.handle, 0x84, buf, 64, nullptr, nullptr, 0);
        libusb_submit_transfer(t);
        libusb_free_transfer(t);
      },
      "libusb_free_transfer: the transfer is still in flight");
  // The helper still keeps the closed handle, but the program stops at the transfer, before the
  // helper's cleanup can run.
  EXPECT_DEATH(
      {
        Opened dev(bus_, id);
        libusb_device_handle* h = dev.handle;
        libusb_close(h);
        uint8_t b;
        libusb_control_transfer(h, 0xC0, 5, 0xFC, 0, &b, 1, 500);
      },
      "libusb_control_transfer: the device handle is closed");
  // Opens the device without the helper, so that nothing closes the handle before the context is
  // left.
  EXPECT_DEATH(
      {
        libusb_context* ctx = nullptr;
        libusb_init(&ctx);
        libusb_device** list = nullptr;
        libusb_get_device_list(ctx, &list);
        libusb_device_handle* h = nullptr;
        libusb_open(list[0], &h);
        libusb_exit(ctx);
      },
      "libusb_exit: device handles of this context are still open");
}

}  // namespace
