// The bus file is outside data: refused with a message naming the file and
// the key (the reading call answering an error), or, for the members the
// bus began with, read as missing; never a crash, a leak or a silently
// empty bus.

#include "sim/receiver/bus_adapter.h"
#include "sim/usb/bus.h"
#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using nlohmann::json;
using sim::usb::DeviceSpec;

class BadInput : public sim::usb::test::FakeUsb {
 protected:
  void write_text(std::string const& text) { std::ofstream(bus_.path(), std::ios::trunc) << text; }

  // libusb_init's and libusb_get_device_list's answers, and what went to
  // standard error meanwhile.
  struct Read {
    int init = 0;
    ssize_t listed = 0;
    std::string said;
  };
  Read read_bus() {
    Read r;
    ::testing::internal::CaptureStderr();
    libusb_context* ctx = nullptr;
    r.init = libusb_init(&ctx);
    if (r.init == 0) {
      libusb_device** list = nullptr;
      r.listed = libusb_get_device_list(ctx, &list);
      if (r.listed >= 0) libusb_free_device_list(list, 1);
      libusb_exit(ctx);
    }
    r.said = ::testing::internal::GetCapturedStderr();
    return r;
  }
};

TEST_F(BadInput, AFileThatDoesNotParseIsRefusedAndLeftAlone) {
  write_text("{\"devices\": [");
  const Read r = read_bus();
  EXPECT_EQ(r.init, LIBUSB_ERROR_IO);
  EXPECT_NE(r.said.find(bus_.path() + ": does not parse as JSON"), std::string::npos) << r.said;
  EXPECT_FALSE(sim::usb::update_bus(bus_.path(), [](json& s) { s["x"] = 1; }));
  std::ifstream in(bus_.path());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"devices\": [");
}

TEST_F(BadInput, MembersOfTheChipBackedSchemaAreRefusedByKey) {
  struct Case {
    json member;  // merged into a chip-backed record
    char const* said;
  } const cases[] = {
      {{{"chip", {{"model", "rtl8822b"}, {"bogus", 1}}}}, "devices[0].chip.bogus: unknown key"},
      {{{"chip", "yes"}}, "devices[0].chip: not an object"},
      {{{"chip", {{"model", 5}}}}, "devices[0].chip.model"},
      {{{"layout", "sideways"}}, "devices[0].layout: unknown layout"},
      {{{"layout", {{"configurations", {{{"interfaces", {{{"alts", {{{"endpoints", {{{"attributes", 2}}}}}}}}}}}}}}}},
       "devices[0].layout.configurations[0].interfaces[0].alts[0].endpoints[0].address: missing"},
      {{{"out_endpoints", 9}}, "devices[0].out_endpoints: out of range"},
      {{{"address", 300}}, "devices[0].address: out of range"},
      {{{"reset", "sometimes"}}, "devices[0].reset: not"},
      {{{"dev_mem", "no"}}, "devices[0].dev_mem: not true or false"},
      {{{"faults", {{{"op", "bulk_in"}, {"error", "x"}}}}}, "devices[0].faults[0].error: not an integer"},
      {{{"faults", {{{"op", "nothing"}, {"error", -1}}}}}, "devices[0].faults[0].op: unknown op"},
      {{{"faults", {{{"op", "control"}}}}}, "devices[0].faults[0]: no effect"},
      {{{"faults", {{{"op", "control"}, {"error", 3}}}}}, "devices[0].faults[0].error: out of range"},
      {{{"latency_us", {{"control", -5}}}}, "devices[0].latency_us.control: out of range"},
      {{{"latency_us", {{"contol", 5}}}}, "devices[0].latency_us.contol: unknown key"},
      {{{"callback_order", {0, 0}}}, "devices[0].callback_order: not a permutation"},
      {{{"stall", {300}}}, "devices[0].stall[0]: out of range"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.said);
    json d = bus_.record(DeviceSpec{});
    d.update(c.member);
    sim::usb::write_bus(bus_.path(), json{{"devices", {d}}});
    const Read r = read_bus();
    EXPECT_EQ(r.init == 0 ? int(r.listed) : r.init, LIBUSB_ERROR_IO);
    EXPECT_NE(r.said.find(bus_.path() + ": " + c.said), std::string::npos) << r.said;
  }
  // Process-wide faults take only allocation and event handling.
  sim::usb::write_bus(bus_.path(), json{{"devices", json::array()}, {"faults", {{{"op", "control"}, {"error", -1}}}}});
  const Read r = read_bus();
  EXPECT_EQ(r.init, LIBUSB_ERROR_IO);
  EXPECT_NE(r.said.find(bus_.path() + ": faults[0].op: unknown op"), std::string::npos) << r.said;
}

// The members the adapter search and the USB 3 switch read: a wrong type
// reads as missing, in the fake libusb and in the simulated receiver alike,
// even for a file written while a program runs.
TEST_F(BadInput, WrongTypedMembersOfTheFirstSchemaReadAsMissing) {
  const json state = json::parse(R"({"devices": [
      7,
      {"id": "x", "vid": 3034, "pid": 47122, "speed": "fast", "bus": 2, "ports": [1], "regs": 5},
      {"id": 30, "away_until": "soon", "vid": 3034, "pid": 47122, "speed": 4, "bus": 3, "ports": "1.2",
       "open_error": "never", "switch": 1, "fail": "all"}
  ]})");
  sim::usb::write_bus(bus_.path(), state);
  const Read r = read_bus();
  EXPECT_EQ(r.init, 0);
  EXPECT_EQ(r.listed, 2);
  for (char const* said : {"devices[0]: not an object", "devices[1].id: wrong type", "devices[1].speed: wrong type",
                           "devices[1].regs: wrong type", "devices[2].away_until: wrong type",
                           "devices[2].ports: wrong type", "devices[2].fail: wrong type"}) {
    EXPECT_NE(r.said.find(bus_.path() + ": " + said), std::string::npos) << said << "\n" << r.said;
  }

  // Opened, claimed and read like any device: the missing members default.
  libusb_context* ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device** list = nullptr;
  ASSERT_EQ(libusb_get_device_list(ctx, &list), 2);
  EXPECT_EQ(libusb_get_device_speed(list[0]), 0);
  uint8_t ports[8];
  EXPECT_EQ(libusb_get_port_numbers(list[1], ports, 8), 0);
  libusb_device_handle* h = nullptr;
  ASSERT_EQ(libusb_open(list[1], &h), 0);
  EXPECT_EQ(libusb_claim_interface(h, 0), 0);
  uint8_t b[4] = {1, 2, 3, 4};
  EXPECT_EQ(libusb_control_transfer(h, 0xC0, 5, 0x00C4, 0, b, 4, 500), 4);
  EXPECT_EQ(libusb_control_transfer(h, 0x40, 5, 0x00C4, 0, b, 4, 500), 4);
  EXPECT_EQ(libusb_release_interface(h, 0), 0);
  libusb_close(h);
  libusb_free_device_list(list, 1);
  libusb_exit(ctx);

  // The simulated receiver's view of the same file.
  ASSERT_TRUE(sim::bus_in_use());
  const auto adapter = sim::first_bus_adapter();
  ASSERT_TRUE(adapter.has_value());
  EXPECT_EQ(adapter->id, 2);  // known by its place in the list
  EXPECT_EQ(adapter->speed, 0);
  EXPECT_TRUE(sim::on_bus(30));
  EXPECT_FALSE(sim::on_bus(31));
}

}  // namespace
