// The USB transport on the fake bus: endpoint discovery and synchronous
// register access with its retry and give-up rules.

#include "driver/device_session.h"
#include "driver/libusb_transport.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using sim::usb::Op;
using testing_driver::UsbRig;

// Checks what the transport learns from USB descriptors when it is constructed and how it reads
// and writes registers afterwards. The discovery tests shape a simulated device, build a transport
// on it and compare the log, the endpoint information and the smallest OUT packet size. The
// register tests start from Opened, put faults on control transfers and then compare results, log
// lines, the transfers made and the time passed on the manual clock. They centre on one shared
// counter: a failed operation raises it, a success resets it, and the eighth failure in a row
// makes the transport refuse further narrow accesses.
std::vector<std::string> strings(std::initializer_list<const char*> l) {
  return std::vector<std::string>(l.begin(), l.end());
}

TEST(UsbTransportDiscovery, Rtl8812buAtEachSpeed) {
  struct Row {
    int speed;
    const char* speed_line;
    uint16_t min_packet;
  };
  // The smallest packet size follows the speed of the link: 1024 bytes at 5000 MBit/s and 512 at
  // 480 MBit/s.
  const Row rows[] = {{4, "Running USB bus at 5000MBit/s", 1024},
                      {3, "Running USB bus at 480MBit/s", 512}};
  for (const auto& row : rows) {
    sim::usb::DeviceSpec spec;
    spec.speed = row.speed;
    UsbRig rig(spec);
    ASSERT_TRUE(rig.open());
    rig.bus.log_calls();
    auto t = rig.transport();
    // The whole log is compared, so an extra line fails the test too. Opened::after_discovery
    // depends on these being ten lines.
    EXPECT_EQ(rig.log.messages(),
              strings({"USB device 0bda:b812", row.speed_line, "selected USB interface 0",
                       "endpoint[0]: addr=0x84 attrs=0x2 bulk=1 in=1",
                       "selected bulk IN endpoint: 0x84",
                       "endpoint[1]: addr=0x5 attrs=0x2 bulk=1 in=0",
                       "endpoint[2]: addr=0x6 attrs=0x2 bulk=1 in=0",
                       "endpoint[3]: addr=0x7 attrs=0x2 bulk=1 in=0",
                       "bulk OUT endpoints: 0x05 0x06 0x07 ",
                       "libusb_clear_halt(bulk IN 0x84) rc=0"}));
    const UsbInfo info = t->usb_info();
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.speed, row.speed);
    EXPECT_EQ(info.vid, 0x0BDA);
    EXPECT_EQ(info.pid, 0xB812);
    EXPECT_EQ(info.bulk_in, 0x84);
    EXPECT_EQ(info.bulk_out, (std::vector<uint8_t>{0x05, 0x06, 0x07}));
    EXPECT_EQ(t->min_out_packet(), row.min_packet);
    EXPECT_TRUE(t->is_usb());
    // Clearing the halt during construction does not count as a register transfer, so the counter
    // starts at 0.
    EXPECT_EQ(t->ctrl_xfers(), 0u);
  }
}

TEST(UsbTransportDiscovery, OddDevices) {
  struct Row {
    const char* name;
    const char* layout;
    int speed;
    nlohmann::json extra;
    std::vector<std::string> lines;
    UsbInfo want;
    uint16_t min_packet;
  };
  // Each row shows what remains when something is absent. Without OUT endpoints the packet size is
  // 0 and no OUT line is logged. Without an IN endpoint the address stays at 0x81. An unreadable
  // device descriptor stops discovery after the speed line, with both ids 0, yet the information
  // still counts as valid.
  const Row rows[] = {
      {"speed above 5",
       "default",
       6,
       nlohmann::json::object(),
       {"USB device 0bda:b812", "Running USB bus at UNKNOWN", "selected USB interface 0",
        "endpoint[0]: addr=0x84 attrs=0x2 bulk=1 in=1", "selected bulk IN endpoint: 0x84",
        "endpoint[1]: addr=0x5 attrs=0x2 bulk=1 in=0", "endpoint[2]: addr=0x6 attrs=0x2 bulk=1 in=0",
        "endpoint[3]: addr=0x7 attrs=0x2 bulk=1 in=0", "bulk OUT endpoints: 0x05 0x06 0x07 ",
        "libusb_clear_halt(bulk IN 0x84) rc=0"},
       {true, 6, 0x0BDA, 0xB812, 0x84, {0x05, 0x06, 0x07}},
       1024},
      {"no OUT",
       "no_out",
       4,
       nlohmann::json::object(),
       {"USB device 0bda:b812", "Running USB bus at 5000MBit/s", "selected USB interface 0",
        "endpoint[0]: addr=0x84 attrs=0x2 bulk=1 in=1", "selected bulk IN endpoint: 0x84",
        "libusb_clear_halt(bulk IN 0x84) rc=0"},
       {true, 4, 0x0BDA, 0xB812, 0x84, {}},
       0},
      {"no IN",
       "no_in",
       4,
       nlohmann::json::object(),
       {"USB device 0bda:b812", "Running USB bus at 5000MBit/s", "selected USB interface 0",
        "endpoint[0]: addr=0x5 attrs=0x2 bulk=1 in=0", "endpoint[1]: addr=0x6 attrs=0x2 bulk=1 in=0",
        "endpoint[2]: addr=0x7 attrs=0x2 bulk=1 in=0", "bulk OUT endpoints: 0x05 0x06 0x07 "},
       {true, 4, 0x0BDA, 0xB812, 0x81, {0x05, 0x06, 0x07}},
       1024},
      {"device descriptor unreadable",
       "default",
       4,
       {{"descriptor_error", -1}},
       {"Running USB bus at 5000MBit/s"},
       {true, 4, 0, 0, 0x81, {}},
       0},
  };
  for (const auto& row : rows) {
    sim::usb::DeviceSpec spec;
    spec.speed = row.speed;
    spec.layout = row.layout;
    spec.extra = row.extra;
    UsbRig rig(spec);
    ASSERT_TRUE(rig.open()) << row.name;
    rig.bus.log_calls();
    auto t = rig.transport();
    EXPECT_EQ(rig.log.messages(), row.lines) << row.name;
    const UsbInfo info = t->usb_info();
    EXPECT_EQ(info.valid, row.want.valid) << row.name;
    EXPECT_EQ(info.speed, row.want.speed) << row.name;
    EXPECT_EQ(info.vid, row.want.vid) << row.name;
    EXPECT_EQ(info.pid, row.want.pid) << row.name;
    EXPECT_EQ(info.bulk_in, row.want.bulk_in) << row.name;
    EXPECT_EQ(info.bulk_out, row.want.bulk_out) << row.name;
    EXPECT_EQ(t->min_out_packet(), row.min_packet) << row.name;
    bool halt_cleared = false;
    for (const auto& name : rig.call_names()) halt_cleared |= name == "libusb_clear_halt";
    // The halt is cleared only on an IN endpoint that was really found. In the rows that keep 0x81
    // no such call may appear, as that address does not come from the device.
    EXPECT_EQ(halt_cleared, row.want.bulk_in == 0x84) << row.name;
  }
  // Beyond its table speed_str returns null, so a caller has to replace that before printing. The
  // first row shows this done, with UNKNOWN in the log for speed 6.
  EXPECT_EQ(quarnell::speed_str(6), nullptr);
  EXPECT_STREQ(quarnell::speed_str(5), "10000MBit/s");
  EXPECT_STREQ(quarnell::speed_str(0), "UNKNOWN");
}

TEST(UsbTransportDiscovery, DescriptorsAreUsedOnlyThroughTheirCounts) {
  using nlohmann::json;
  // The size field 0x1A00 has bits set above the packet size. Keeping the low 11 bits gives 0x1A00
  // & 0x7FF = 0x200, or 512 bytes, which is what the second row expects. The arrays are spelled
  // out because nlohmann may otherwise read a braced list as an object.
  const json vendor_eps = json::array({{{"address", 0x84}}, {{"address", 0x05}, {"max_packet", 0x1A00}}});
  const json vendor = {{"number", 0}, {"class", 0xFF}, {"endpoints", vendor_eps}};
  struct Row {
    const char* name;
    json layout;
    std::vector<uint8_t> outs;
    uint16_t min_packet;
  };
  // Most of the rows take away one level of the descriptor tree, so a lookup that goes to the
  // first entry without checking the count would read past an empty list. The row declaring 255
  // must still yield the one endpoint that is there.
  const Row rows[] = {
      {"no configuration", {{"configurations", json::array()}}, {}, 0},
      {"255 declared, one there",
       {{"configurations", json::array({{{"interfaces", json::array({{{"alts", json::array({vendor})}}})}}})},
        {"declared", 255}},
       {0x05},
       0x200},
      {"no interfaces", {{"configurations", json::array({{{"interfaces", json::array()}}})}}, {}, 0},
      {"no alternate settings",
       {{"configurations", json::array({{{"interfaces", json::array({{{"alts", json::array()}}})}}})}},
       {},
       0},
      {"configuration unreadable", {{"configurations", json::array({json::object()})}, {"descriptor_error", -1}}, {}, 0},
  };
  for (const auto& row : rows) {
    sim::usb::DeviceSpec spec;
    spec.chip = nullptr;
    spec.extra = {{"layout", row.layout}};
    UsbRig rig(spec);
    ASSERT_TRUE(rig.open()) << row.name;
    // Interface 0 is also the answer when there is nothing to search, so a result of 0 does not
    // prove that a matching interface was found.
    EXPECT_EQ(quarnell::find_wifi_interface(rig.handle), 0) << row.name;
    auto t = rig.transport();
    EXPECT_TRUE(t->usb_info().valid) << row.name;
    EXPECT_EQ(t->usb_info().bulk_out, row.outs) << row.name;
    EXPECT_EQ(t->min_out_packet(), row.min_packet) << row.name << ": only 11 bits are bytes";
  }
}

// The transport is a member of the derived part, so it is destroyed before the base class closes
// the handle it works on.
struct Opened : UsbRig {
  std::unique_ptr<quarnell::UsbTransport> t;
  Opened() {
    add(sim::usb::DeviceSpec{});
    EXPECT_TRUE(open());
    t = transport();
    bus.log_calls();
  }
  std::vector<std::string> after_discovery() {
    auto all = log.messages();
    // Skips the ten lines that construction logs for the default device. The log must hold at
    // least that many, or the start would lie behind the end; a new discovery line means changing
    // this number.
    return std::vector<std::string>(all.begin() + 10, all.end());
  }
};

TEST(UsbTransportRead, RetriesAfterFailuresWithGrowingGaps) {
  Opened o;
  // Puts a known value in the register, so that the later read can be seen to return real data and
  // not a leftover of the failed attempts. The call log is then cleared to hold the read alone.
  ASSERT_TRUE(o.t->write16(0x0123, 0xBEEF));
  o.bus.clear_calls();
  o.fail(Op::control_read, 0x0123, 1, 3, LIBUSB_ERROR_PIPE);
  const uint64_t before = o.t->ctrl_xfers();
  EXPECT_EQ(o.t->read16(0x0123), 0xBEEF);
  // Attempts are counted, not operations: three failures and the success make four. Only the first
  // failure and the recovery are logged, so the attempts between them stay silent.
  EXPECT_EQ(o.t->ctrl_xfers(), before + 4);
  EXPECT_EQ(o.t->consecutive_failures(), 0);
  EXPECT_EQ(o.after_discovery(),
            strings({"rtw_read(0123) failed: LIBUSB_ERROR_PIPE (-9), retrying",
                     "rtw_read(0123) ok on retry 3"}));
  const auto calls = o.controls();
  ASSERT_EQ(calls.size(), 4u);
  const double gaps_ms[] = {1, 5, 20};
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR((calls[size_t(i) + 1].at_s - calls[size_t(i)].at_s) * 1000.0, gaps_ms[i], 1e-6);
  }
}

TEST(UsbTransportRead, FailureAfterFourRetriesThrows) {
  struct Row {
    const char* name;
    int error;
    int bytes;
    const char* line;
  };
  const Row rows[] = {
      {"stall", LIBUSB_ERROR_PIPE, -1, "rtw_read(0123), sizeof(T) = 2, rc = -9 (LIBUSB_ERROR_PIPE)"},
      {"short", 0, 1, "rtw_read(0123), sizeof(T) = 2, rc = 1 (short read)"},
  };
  for (const auto& row : rows) {
    Opened o;
    o.fail(Op::control_read, 0x0123, 1, 5, row.error, row.bytes);
    const auto start = o.clock.now();
    try {
      o.t->read16(0x0123);
      ADD_FAILURE() << row.name << ": no throw";
    } catch (const std::ios_base::failure& e) {
      EXPECT_STREQ(e.what(), "rtw_read") << row.name;
      EXPECT_EQ(e.code(), std::io_errc::stream) << row.name;
    }
    // Four pauses lie between the five attempts. The first three are 1, 5 and 20 ms, 26 in all,
    // which leaves 100 ms for the last.
    EXPECT_EQ(o.clock.now() - start, std::chrono::milliseconds(126)) << row.name;
    EXPECT_EQ(o.controls().size(), 5u) << row.name;
    EXPECT_EQ(o.after_discovery().back(), row.line) << row.name;
    // The five failed attempts raise the counter by one, as the operation is what counts.
    EXPECT_EQ(o.t->consecutive_failures(), 1) << row.name;
    EXPECT_TRUE(o.t->responsive()) << row.name;
  }
}

TEST(UsbTransportRead, EightFailedOperationsInARowGiveUp) {
  Opened o;
  // Reads (with their retries) and writes alternate; each operation counts once.
  o.fail(Op::control, -1, 1, -1, LIBUSB_ERROR_PIPE);
  // Even turns read and odd turns write, so four reads and three writes fail, one short of the
  // limit.
  for (int i = 0; i < 7; ++i) {
    if (i % 2) {
      EXPECT_FALSE(o.t->write8(0x0100, 1));
    } else {
      EXPECT_THROW(o.t->read8(0x0100), std::ios_base::failure);
    }
  }
  EXPECT_TRUE(o.t->responsive());
  EXPECT_EQ(o.t->consecutive_failures(), 7);

  // A success resets the count: seven more failures still leave it responsive.
  o.bus.set_knobs(o.id, {});
  EXPECT_TRUE(o.t->write8(0x0100, 1));
  EXPECT_EQ(o.t->consecutive_failures(), 0);
  o.fail(Op::control, -1, 1, -1, LIBUSB_ERROR_PIPE);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(o.t->write8(0x0100, 1));
  EXPECT_TRUE(o.t->responsive());
  // The eighth failure in a row still throws the ordinary way, and the transport has given up by
  // the time the exception arrives.
  EXPECT_THROW(o.t->read8(0x0100), std::ios_base::failure);
  EXPECT_FALSE(o.t->responsive());
  EXPECT_EQ(o.after_discovery().back(),
            "USB: adapter not responding (LIBUSB_ERROR_PIPE, 8 failures in a row): giving up on it");

  // From now on the narrow calls make no transfer; the wide ones and the
  // block write still do.
  o.bus.set_knobs(o.id, {});
  o.bus.clear_calls();
  // The fault is gone by now, so the refusal comes from the state the transport keeps. Its
  // different text lets a caller tell it from a read that was tried and failed.
  try {
    o.t->read16(0x0100);
    ADD_FAILURE() << "no throw";
  } catch (const std::ios_base::failure& e) {
    EXPECT_STREQ(e.what(), "rtw_read: adapter not responding");
  }
  EXPECT_FALSE(o.t->write8(0x0100, 1));
  EXPECT_TRUE(o.controls().empty());
  const uint8_t block[4] = {1, 2, 3, 4};
  EXPECT_TRUE(o.t->write32_wide(0x0100, 5));
  EXPECT_EQ(o.t->read32_wide(0x0100), 5u);
  EXPECT_TRUE(o.t->write_bytes(0x0100, block, 4));
  // One transfer each for the wide write, the wide read and the block write, and none for the
  // refused calls before them.
  EXPECT_EQ(o.controls().size(), 3u);
}

TEST(UsbTransportRead, NoDeviceGivesUpAtOnce) {
  Opened o;
  // Two earlier failures give the counter a value, so the test can show that a missing device ends
  // things long before eight.
  o.fail(Op::control, -1, 1, 2, LIBUSB_ERROR_PIPE);
  EXPECT_FALSE(o.t->write8(0x0100, 1));
  EXPECT_FALSE(o.t->write8(0x0100, 1));
  o.fail(Op::control_read, 0x0123, 1, 1, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_THROW(o.t->read8(0x0123), std::ios_base::failure);
  EXPECT_FALSE(o.t->responsive());
  // The read that found no device gives up without raising the counter. Three transfers in total
  // show that it was not retried either.
  EXPECT_EQ(o.t->consecutive_failures(), 2);
  EXPECT_EQ(o.controls().size(), 3u);
  const auto lines = o.after_discovery();
  EXPECT_EQ(lines, strings({"rtw_read(0123), sizeof(T) = 1, rc = -4 (LIBUSB_ERROR_NO_DEVICE)",
                            "USB: adapter not responding (LIBUSB_ERROR_NO_DEVICE, 2 failures in a "
                            "row): giving up on it"}));
}

TEST(UsbTransportAccess, WireForms) {
  Opened o;
  // The address is split over two fields of the control request: the low 16 bits, 0x2B3C, go into
  // value and the bits above, 0x1A, into index.
  EXPECT_TRUE(o.t->write32_wide(0x1A2B3C, 0xCAFEF00D));
  EXPECT_EQ(o.t->read32_wide(0x1A2B3C), 0xCAFEF00Du);
  EXPECT_TRUE(o.t->write32(0x0100, 0x11223344));
  EXPECT_EQ(o.t->read32(0x0100), 0x11223344u);
  // Registers are little-endian bytes: 0x11223344 lies as 44 33 22 11 from 0x0100 on. Address
  // 0x0101 therefore reads 0x33, and the two bytes from 0x0102 give 0x1122.
  EXPECT_EQ(o.t->read8(0x0101), 0x33);
  EXPECT_EQ(o.t->read16(0x0102), 0x1122);
  std::vector<uint8_t> big(65536, 0xAB);
  // The length field of a control transfer has 16 bits, so 65536 would wrap to 0. The write is
  // refused before any transfer, which is why only six calls are expected.
  EXPECT_FALSE(o.t->write_bytes(0x8000, big.data(), big.size()));

  const auto calls = o.controls();
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[0].request_type, 0x40);
  EXPECT_EQ(calls[0].request, 5);
  EXPECT_EQ(calls[0].value, 0x2B3C);
  EXPECT_EQ(calls[0].index, 0x1A);
  EXPECT_EQ(calls[0].timeout_ms, 500);
  EXPECT_EQ(calls[1].request_type, 0xC0);
  EXPECT_EQ(calls[1].index, 0x1A);
  EXPECT_EQ(calls[2].value, 0x0100);
  EXPECT_EQ(calls[2].index, 0);
  EXPECT_EQ(calls[2].data, (std::vector<uint8_t>{0x44, 0x33, 0x22, 0x11}));
  EXPECT_EQ(calls[4].length, 1);
  EXPECT_EQ(calls[5].length, 2);
  EXPECT_EQ(o.t->ctrl_xfers(), 6u);

  o.fail(Op::control_read, 0x1A2B3C, 1, 1, LIBUSB_ERROR_PIPE);
  // A failed wide read neither throws nor retries but returns all ones, so a caller cannot tell it
  // from a register that really holds that value.
  EXPECT_EQ(o.t->read32_wide(0x1A2B3C), 0xFFFFFFFFu);
  EXPECT_TRUE(o.t->responsive());
  EXPECT_EQ(o.controls().size(), 7u) << "no retry";
}

}  // namespace
