/*
 * Runs wsdr::request_usb3 against a simulated USB bus and checks the outcome it returns, the
 * message it leaves and the register transfers it sends. A test plugs in an adapter with plug_bu,
 * changed by a tweak where needed, and calls request, whose defaults point at that adapter. It
 * then reads the counters and transfers the simulation recorded. Bus state lasts across the calls
 * of one test, so a second request meets the adapter as the first one left it.
 */
#include "sampler/usb3_switch.h"

#include "tests/sim/usb/bus_fixture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <chrono>
#include <thread>

namespace {

using nlohmann::json;
using sim::usb::device;

class Usb3Switch : public sim::usb::test::BusFixture {
 protected:
  // An RTL8812BU on USB 2 at bus 2, port 1.4.
  int plug_bu(std::function<void(json&)> const& tweak = {}) {
    json d = device(0x0BDA, 0xB812, 2, {1, 4}, LIBUSB_SPEED_HIGH);
    // An empty function, which a nullptr tweak in the case table becomes, would throw when called,
    // so it is skipped.
    if (tweak) tweak(d);
    return plug(d);
  }

  // Transfers as "dir addr/len=value", the way the chip saw them.
  std::vector<std::string> transfers() const {
    std::vector<std::string> out;
    for (auto const& t : state().value("transfers", json::array())) {
      char line[64];
      // The value takes eight hex digits whatever the transfer's length, so a one-byte read of
      // 0x41 ends in "/1=00000041".
      std::snprintf(line, sizeof line, "%s %04x/%d=%08x", t["dir"].get<std::string>().c_str(),
                    t["addr"].get<unsigned>(), t["len"].get<int>(), t["value"].get<unsigned>());
      out.push_back(line);
    }
    return out;
  }

  // The return type needs its namespace, since the bare name means this fixture.
  wsdr::Usb3Switch request(uint16_t chip = 0xB812, int bus = 2, std::string const& port = "1.4", bool force = false) {
    // Cleared first, so that an empty message after the call cannot be hidden by text from an
    // earlier request.
    message_ = "";
    return wsdr::request_usb3(chip, bus, port, &message_, force);
  }

  std::string message_;
};

using R = wsdr::Usb3Switch;

TEST_F(Usb3Switch, WritesTheSwitchSequenceAndTheAdapterComesBackOnUsb3) {
  // The adapter stays off the bus for 0.2 s after the switch; the requests below rely on that gap.
  const int id = plug_bu([](json& d) { d["back_after_s"] = 0.2; });
  EXPECT_EQ(request(), R::requested);
  EXPECT_EQ(message_, "");
  // The order matters as well as the values. The one-byte write of 04 to 00c5 lands in the second
  // byte of the word at 00c4, which is why 00190000 reads back as 00190400. The last write then
  // adds bit 17 (0x20000), giving 001b0400.
  EXPECT_EQ(transfers(), (std::vector<std::string>{
                             "read 00ff/1=00000000",
                             "read 00c4/4=00100000",
                             "read 10c3/1=00000041",
                             "write 10c3/1=00000040",
                             "write 00c4/4=00190000",  // (f & 0xFFF2FFFF) + 0x10000 + 0x80000
                             "write 00c5/1=00000004",
                             "read 0004/2=00000011",
                             "write 0004/2=00000211",
                             "read 00c4/4=00190400",
                             "write 00c4/4=001b0400",  // the chip drops off here
                         }));
  const json d = dev(id);
  // One open and one claim serve the whole sequence, and both are undone even though the adapter
  // left the bus at the last write.
  EXPECT_EQ(d["opens"], 1);
  EXPECT_EQ(d["claims"], 1);
  EXPECT_EQ(d["releases"], 1);
  EXPECT_EQ(d["closes"], 1);

  // Away from the bus for a while, then back at SuperSpeed in USB 3 mode.
  EXPECT_EQ(request(), R::failed);
  EXPECT_EQ(message_, "adapter not found");
  // 250 ms outlasts the 200 ms absence set above.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  EXPECT_EQ(request(), R::not_needed);
  EXPECT_EQ(dev(id)["speed"], LIBUSB_SPEED_SUPER);
  // Register 00ff read 0 before the switch; 0x20 is the value the "already in USB 3 mode" case
  // below sets by hand.
  EXPECT_EQ(sim::usb::reg(dev(id), 0x00FF, 1), 0x20u);
}

TEST_F(Usb3Switch, OutcomesBeforeAnyWrite) {
  // The opens column shows how far a call got: 0 means it was decided from the chip, place or link
  // speed alone, 1 that the device had to be opened to learn more. A refused open still counts as
  // 1.
  struct {
    char const* name;
    std::function<void(json&)> tweak;
    uint16_t chip;
    int bus;
    char const* port;
    bool force;
    R result;
    char const* message;
    int opens;
  } const cases[] = {
      {"another chip", nullptr, 0xC812, 2, "1.4", false, R::unsupported, "", 0},
      {"chip 0", nullptr, 0, 2, "1.4", false, R::unsupported, "", 0},
      {"other port", nullptr, 0xB812, 2, "1.5", false, R::failed, "adapter not found", 0},
      {"port prefix", nullptr, 0xB812, 2, "1", false, R::failed, "adapter not found", 0},
      {"other bus", nullptr, 0xB812, 3, "1.4", false, R::failed, "adapter not found", 0},
      {"any bus is no bus", nullptr, 0xB812, -1, "1.4", false, R::failed, "adapter not found", 0},
      {"on a SuperSpeed link", [](json& d) { d["speed"] = LIBUSB_SPEED_SUPER; }, 0xB812, 2, "1.4", false,
       R::not_needed, "", 0},
      {"already in USB 3 mode", [](json& d) { sim::usb::set_reg(d, 0x00FF, 0x20, 1); }, 0xB812, 2, "1.4", false,
       R::not_needed, "", 1},
      {"cannot switch", [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00E3FFFF, 4); }, 0xB812, 2, "1.4", false,
       R::unsupported, "", 1},
      {"already asked", [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); }, 0xB812, 2, "1.4", false,
       R::already_tried, "", 1},
      {"asked for USB 2 instead", [](json& d) { sim::usb::set_reg(d, 0x00C4, 0x000C0000, 4); }, 0xB812, 2, "1.4",
       false, R::requested, "", 1},
      {"open refused", [](json& d) { d["open_error"] = LIBUSB_ERROR_ACCESS; }, 0xB812, 2, "1.4", false, R::failed,
       "open: LIBUSB_ERROR_ACCESS", 1},
      {"claim refused", [](json& d) { d["claim_error"] = LIBUSB_ERROR_BUSY; }, 0xB812, 2, "1.4", false, R::failed,
       "claim: LIBUSB_ERROR_BUSY", 1},
      {"first read fails",
       [](json& d) { d["fail"] = json::array({{{"dir", "read"}, {"addr", 0xFF}, {"error", LIBUSB_ERROR_IO}}}); },
       0xB812, 2, "1.4", false, R::failed, "read 0x000000ff failed: LIBUSB_ERROR_IO", 1},
      {"a write fails",
       [](json& d) { d["fail"] = json::array({{{"dir", "write"}, {"addr", 0xC5}, {"error", LIBUSB_ERROR_PIPE}}}); },
       0xB812, 2, "1.4", false, R::failed, "write 0x000000c5 failed: LIBUSB_ERROR_PIPE", 1},
      {"descriptor unreadable", [](json& d) { d["descriptor_error"] = LIBUSB_ERROR_IO; }, 0xB812, 2, "1.4", false,
       R::failed, "adapter not found", 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // Empties the bus, so the adapter and counters of the previous case cannot answer for this one
    // at the same port.
    sim::usb::write_bus(path_, json{{"devices", json::array()}});
    const int id = plug_bu(c.tweak);
    EXPECT_EQ(request(c.chip, c.bus, c.port, c.force), c.result);
    EXPECT_EQ(message_, c.message);
    const json d = dev(id);
    // A counter that was never touched may be absent, hence the default of 0.
    EXPECT_EQ(d.value("opens", 0), c.opens);
    // Whatever happened after an open, the handle was closed.
    EXPECT_EQ(d.value("closes", 0), d.contains("open_error") ? 0 : c.opens);
    // Compared with claims instead of a fixed number, because cases that end before the claim
    // should release nothing.
    EXPECT_EQ(d.value("releases", 0), d.value("claims", 0));
  }
}

TEST_F(Usb3Switch, ForceRepeatsAnEarlierRequest) {
  // The same register value makes the "already asked" case stop with already_tried; only force
  // differs here.
  plug_bu([](json& d) { sim::usb::set_reg(d, 0x00C4, 0x00190400, 4); });
  EXPECT_EQ(request(0xB812, 2, "1.4", true), R::requested);
  const auto t = transfers();
  // back() on an empty vector is undefined, so the test must stop here if nothing was sent.
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.back(), "write 00c4/4=001b0400");
}

TEST_F(Usb3Switch, AliasAdaptersAreFoundByTheirChip) {
  // This one runs at high speed and the next at SuperSpeed, so not_needed shows that the second
  // was picked, although its IDs differ from the 0xB812 asked for.
  plug(device(0x2357, 0x0139, 2, {1, 4}, LIBUSB_SPEED_HIGH));  // not one of ours, same place
  plug(device(0x2357, 0x0138, 2, {1, 4}, LIBUSB_SPEED_SUPER));
  EXPECT_EQ(request(), R::not_needed);
}

TEST_F(Usb3Switch, LibraryThatWillNotStart) {
  // The distinct message separates this failure from an adapter that is merely absent.
  sim::usb::update_bus(path_, [](json& s) { s["init_error"] = LIBUSB_ERROR_NO_MEM; });
  EXPECT_EQ(request(), R::failed);
  EXPECT_EQ(message_, "libusb_init failed");
}

TEST_F(Usb3Switch, MessageIsOptional) {
  // With no adapter plugged in, the call fails on a path that has a message to give, and must cope
  // with having nowhere to put it.
  EXPECT_EQ(wsdr::request_usb3(0xB812, 2, "1.4", nullptr, false), R::failed);
}

TEST(Usb3SwitchName, NamesEveryResult) {
  EXPECT_STREQ(wsdr::usb3_switch_name(R::not_needed), "not_needed");
  EXPECT_STREQ(wsdr::usb3_switch_name(R::unsupported), "unsupported");
  EXPECT_STREQ(wsdr::usb3_switch_name(R::already_tried), "already_tried");
  EXPECT_STREQ(wsdr::usb3_switch_name(R::requested), "requested");
  EXPECT_STREQ(wsdr::usb3_switch_name(R::failed), "failed");
  // A value outside the named results still yields a printable string, not a null pointer.
  EXPECT_STREQ(wsdr::usb3_switch_name(static_cast<R>(7)), "?");
}

}  // namespace
