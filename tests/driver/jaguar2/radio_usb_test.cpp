// The Jaguar2 radio as the sampler reaches it: the emulated RTL8812BU opened
// through the fake libusb, its interface found and claimed with a reset,
// the radio made by the driver, its capabilities read, brought up at the
// first channel, retuned, and the session closed.
#include "driver/device_session.h"
#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;

// Drives the whole path from an emulated USB device to a working radio and back. Each test
// describes a device, hands it to SamplerOpen, which finds, claims and detects it, then calls
// InitWrite or SetMonitorChannel and checks chip registers, log lines or recorded libusb calls.
// mark() sets the point from which lines and calls count, so it has to come right before the step
// under test. The last tests close the session with a frame still pending, and unplug the device
// at many points of the bring-up.
sim::usb::DeviceSpec rtl8812bu(uint8_t chip_id = 0x0A, int out_endpoints = 3) {
  sim::usb::DeviceSpec spec;
  spec.vid = 0x0BDA;
  spec.pid = 0xB812;
  spec.speed = 4;
  spec.out_endpoints = out_endpoints;
  spec.chip = {{"model", "rtl8822b"}, {"efuse", "programmed"}};
  // With the default id the spec has no registers entry, so the chip model's own value of 0x00fc
  // stands.
  if (chip_id != 0x0A) spec.chip["registers"] = {{"0x00fc", chip_id}};
  return spec;
}

// One adapter opened the sampler's way. The session owns the handle and the
// context; the rig keeps the bus, the manual clock and the log (its own, or
// one shared by a sweep over fresh devices).
struct SamplerOpen {
  // The order of the members matters. rig is bound to *own and session takes the rig's logger, so
  // both must exist first. Destruction runs the other way, so the session goes while the bus and
  // the log are still there.
  std::unique_ptr<UsbRig> own;
  UsbRig& rig;
  quarnell::DeviceSession session{rig.log.logger};
  quarnell::DeviceConfig config;
  size_t lines_before = 0;

  explicit SamplerOpen(const sim::usb::DeviceSpec& spec) : own(std::make_unique<UsbRig>(spec)), rig(*own) {}
  // own stays null here, so the caller's rig must outlive this object.
  explicit SamplerOpen(UsbRig& shared) : rig(shared) {}

  // Open, interface, claim with reset, detection: false when any refuses.
  bool open() {
    // Context and handle go straight into the session, so an early return below leaves them to the
    // session and needs no clean-up here.
    if (libusb_init(&session.context) != 0) return false;
    const nlohmann::json d = rig.bus.device(rig.id);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(session.context, &list);
    // The device is matched by bus number and port path rather than by vendor and product id, and
    // the loop stops at the first one that opens.
    for (ssize_t i = 0; i < n && !session.handle; ++i) {
      uint8_t ports[8];
      // A negative result is an error code. Taking it as zero ports gives an empty path instead of
      // a range that ends before it begins.
      const int np = libusb_get_port_numbers(list[i], ports, 8);
      const std::vector<int> path(ports, ports + (np > 0 ? np : 0));
      if (libusb_get_bus_number(list[i]) == d["bus"].get<int>() && path == d["ports"].get<std::vector<int>>())
        libusb_open(list[i], &session.handle);
    }
    // The 1 drops the list's reference on each device. The opened handle keeps its own reference,
    // so it stays valid.
    if (list) libusb_free_device_list(list, 1);
    if (!session.handle) return false;
    session.interface = quarnell::find_wifi_interface(session.handle);
    if (quarnell::claim_interface_then_reset(session.handle, session.interface, rig.log.logger, true,
                                             session.lock, rig.bus.folder()) != 0)
      return false;
    // The radio gets the same lock folder as the claim above, and must get it before CreateRadio
    // reads the configuration.
    config.usb.lock_dir = rig.bus.folder();
    session.radio = WiFiDriver(rig.log.logger).CreateRadio(session.handle, session.context, session.lock, config);
    return session.radio != nullptr;
  }

  // Valid only between an open() that returned true and the close of the session, which leaves the
  // pointer null.
  IRadio& radio() { return *session.radio; }
  sim::chip::Rtl8822b& chip() { return *rig.bus.chip_as<sim::chip::Rtl8822b>(rig.id); }

  // The log is only counted while the recorded calls are dropped, so info_lines() and transfers()
  // cover the same stretch.
  void mark() {
    lines_before = rig.log.lines().size();
    rig.bus.clear_calls();
  }
  // The radio's info lines since mark(), without their prefix (the
  // transport's lines on each bulk transfer left out).
  std::vector<std::string> info_lines() {
    const auto all = rig.log.lines();
    std::vector<std::string> out;
    // rfind at position 0 is a test for a prefix, and 13 is the length of "quarnell [I] ", so the
    // kept text begins with the message itself.
    for (size_t i = lines_before; i < all.size(); ++i)
      if (all[i].rfind("quarnell [I] ", 0) == 0 && all[i].rfind("quarnell [I] bulk_send ", 0) != 0)
        out.push_back(all[i].substr(13));
    return out;
  }
  bool logged_with(const std::string& text) {
    for (const auto& l : rig.log.messages())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

  // Register accesses by control transfer since mark(): 'r' or 'w', the
  // address and the bytes (little-endian value).
  struct Transfer {
    char op;
    uint16_t addr;
    uint32_t value;
  };
  std::vector<Transfer> transfers() {
    std::vector<Transfer> out;
    for (const auto& c : rig.controls()) {
      // Failed transfers are dropped too, so a write that never succeeded isn't counted as one.
      if (c.request != 5 || c.result < 0) continue;
      uint32_t v = 0;
      // The bytes 0x34 0x12 give 0x1234. The limit of four keeps the shift below 32 bits, so a
      // longer block is represented by its first four bytes only.
      for (size_t i = 0; i < c.data.size() && i < 4; ++i) v |= uint32_t(c.data[i]) << (8 * i);
      // Bit 7 of a USB request type is the direction, set for device to host, which makes the
      // access a read.
      out.push_back({(c.request_type & 0x80) ? 'r' : 'w', c.value, v});
    }
    return out;
  }
};

// ---------------------------------------------------------------- bring-up

TEST(Jaguar2RadioOverUsb, CapabilitiesThenTheBringUpAsTheSamplerAsksForIt) {
  SamplerOpen s(rtl8812bu());
  s.rig.bus.log_calls();
  ASSERT_TRUE(s.open());
  ASSERT_NE(dynamic_cast<RtlJaguar2Device*>(&s.radio()), nullptr);

  // Read before InitWrite, so the capabilities have to be complete without a bring-up.
  const AdapterCaps caps = s.radio().GetAdapterCaps();
  EXPECT_EQ(caps.valid, 1);
  EXPECT_STREQ(caps.chip, "RTL8822B");
  EXPECT_STREQ(caps.product, "RTL8822BU/RTL8812BU");
  EXPECT_STREQ(caps.bus, "usb");
  EXPECT_EQ(caps.chip_id, 10);
  EXPECT_EQ(caps.flags_a, (std::array<uint8_t, 11>{1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(caps.xtal.default_value, 32);

  // Leaves out what opening and detection logged. The list below is the bring-up alone.
  s.mark();
  s.radio().InitWrite({152, 1, CHANNEL_WIDTH_40, 0});

  // "…" stands where the stand-in data decides the text: the line begins
  // with what comes before it and ends with what follows.
  const std::vector<std::string> expected = {
      "Jaguar2: pre_init_system_cfg done",
      "Jaguar2: power-off (card-disable) sequence applied",
      "Jaguar2: power-on sequence complete (card active)",
      "Jaguar2 chip: 8822B cut=2 (TSMC) 2T2R (SYS_CFG1=0x08002000)",
      "Jaguar2: init_system_cfg done (bw=1 cut=2)",
      "Jaguar2 DLFW: download OK, CPU enabled — polling FW boot",
      "Jaguar2 DLFW: FW ready (0x80 = 0xC078)",
      "RtlJaguar2Device: firmware booted (bw=1)",
      "Jaguar2: priority_queue_cfg done (rsvd_boundary=1938)",
      "Jaguar2: init_mac_cfg done",
      "Jaguar2: init_usb_cfg (RXDMA_MODE=0x0e, RX-agg EN)",
      "RtlJaguar2Device: MAC cfg + BB/RF enabled",
      "Jaguar2: EFUSE rfe_type=0x00",
      "Jaguar2: FW general/phydm info H2C sent (… fw_txbuf_off=56 … CONSUMED)",
      "Jaguar2: applying BB phy_reg (…)",
      "Jaguar2: applying RF radioa (…)",
      "Jaguar2: BB/AGC/RF tables applied (rfe_type=0x00)",
      "RtlJaguar2Device: PHY tables applied",
      "Jaguar2 kfree: power trim 2g=1 5g=1 (0x3EE=0x53)",
      "Jaguar2 kfree: PA bias path 0 = 2 (…)",
      "Jaguar2 kfree: PA bias path 1 = -2 (…)",
      "Jaguar2: trx_mode configured (path=0x3)",
      "Jaguar2: channel set ch=152 bw=1 (rf18=0x…)",
      "Jaguar2: LCK LOCKED (RF_A 0x18=… 0x00=3ffff)",
      "Jaguar2 IQK done: LOK A/B fail=0/0 | TXK retry A/B=0/0 | RXK gs_retry A(g1=0 g2=0) B(g1=0 g2=0) "
      "1shot_retry A(k1=0 k2=0) B(k1=0 k2=0) | RXK failcode A/B=0/0 (0=gs1,1=rxk1,2=rxk2; only meaningful "
      "if that step ran)",
      "Jaguar2: trx_mode configured (path=0x3)",
      "Jaguar2: TX/RX path re-asserted post-IQK",
      "Jaguar2: RFE init (chip-top mux, 0x1990=0xc30)",
      "Jaguar2: BF init (0x1c94=0xafffafff)",
      "Jaguar2/8822B: VHT TXAGC path 0: …",
      "Jaguar2: TXAGC path 0 ch152 5G (g10): …",
      "Jaguar2/8822B: VHT TXAGC path 1: …",
      "Jaguar2: TXAGC path 1 ch152 5G (g10): …",
      "Jaguar2: coex WL-only antenna grant applied (is_5g=1)",
      "Jaguar2: RX enabled (CR=0x06ff, RCR=0xf000002f, IGI=0x40)",
      "Jaguar2: ready for TX (monitor inject, ch=152)",
  };
  const auto lines = s.info_lines();
  // The sizes must agree before the loop, since it indexes expected by the position in lines.
  ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& e = expected[i];
    const std::string& l = lines[i];
    // Split at each "…" and find the pieces in order.
    size_t at = 0, from = 0;
    // The first piece must begin the line, middle pieces must follow in order, and the last must
    // end it. For "Jaguar2: channel set ch=152 bw=1 (rf18=0x…)" the first piece sets at to 41, and
    // then ")" has to be the line's end.
    bool ok = true;
    while (ok) {
      const size_t gap = e.find("…", from);
      const std::string piece = e.substr(from, gap == std::string::npos ? std::string::npos : gap - from);
      if (from == 0) {
        ok = l.compare(0, piece.size(), piece) == 0;
        at = piece.size();
      } else if (gap == std::string::npos) {
        // The size test keeps the ending from overlapping text already matched, and keeps the
        // subtraction from wrapping on a short line. An expected line that ends in "…" leaves an
        // empty piece, which matches.
        ok = l.size() >= at + piece.size() && l.compare(l.size() - piece.size(), piece.size(), piece) == 0;
      } else {
        // Taking the earliest match leaves the most room for later pieces. When nothing is found,
        // at becomes meaningless, but ok is false and the loop ends.
        const size_t found = l.find(piece, at);
        ok = found != std::string::npos;
        at = found + piece.size();
      }
      if (gap == std::string::npos) {
        // A line without "…" has only been compared as a prefix so far, so equality is asked for
        // to catch extra text at its end.
        if (from == 0) ok = ok && l == e;
        break;
      }
      // The sign takes more than one byte in UTF-8, so its length comes from the string.
      from = gap + std::string("…").size();
    }
    EXPECT_TRUE(ok) << "line " << i << ": " << l << "\n  expected: " << e;
  }
  EXPECT_EQ(s.chip().peek(0x0640, 1), 128u);
  // The low byte of RF 0x18 holds the centre channel. Primary 152 with offset 1 at 40 MHz centres
  // on 152 + 2 = 154, on both paths.
  EXPECT_EQ(s.chip().rf(0, 0x18) & 0xFF, 154u);
  EXPECT_EQ(s.chip().rf(1, 0x18) & 0xFF, 154u);
}

TEST(Jaguar2RadioOverUsb, ChipId0x50BuildsTheSameRadio) {
  for (const uint8_t id : {uint8_t(0x0A), uint8_t(0x50)}) {
    SCOPED_TRACE(int(id));
    SamplerOpen s(rtl8812bu(id));
    ASSERT_TRUE(s.open());
    auto* j2 = dynamic_cast<RtlJaguar2Device*>(&s.radio());
    ASSERT_NE(j2, nullptr);
    EXPECT_EQ(j2->variant(), jaguar2::ChipVariant::kRtl8822b);
    const AdapterCaps caps = s.radio().GetAdapterCaps();
    EXPECT_STREQ(caps.chip, "RTL8822B");
    // The capabilities report 10 even when register 0x00fc holds 0x50, so this field isn't the raw
    // register value.
    EXPECT_EQ(caps.chip_id, 10);
    s.radio().InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_TRUE(s.rig.log.has("Jaguar2: ready for TX (monitor inject, ch=36)"));
  }
}

// Opens a new device for each endpoint count, and no bring-up is needed because the flags are
// known once the radio exists.
TEST(Jaguar2RadioOverUsb, TheLastTwoAccessFlagsNeedThreeBulkOutEndpoints) {
  for (const int eps : {1, 2, 3}) {
    SCOPED_TRACE(eps);
    SamplerOpen s(rtl8812bu(0x0A, eps));
    ASSERT_TRUE(s.open());
    const AdapterCaps caps = s.radio().GetAdapterCaps();
    EXPECT_EQ(caps.flags_a[9], eps == 3 ? 1 : 0);
    EXPECT_EQ(caps.flags_a[10], eps == 3 ? 1 : 0);
  }
}

// ---------------------------------------------------------------- retunes

std::vector<int> channels_5g_20mhz() {
  // Three runs, because the step of 4 breaks between 64 and 100 and again between 144 and 149.
  // They give 8 + 12 + 5 = 25 channels.
  std::vector<int> out;
  for (int c = 36; c <= 64; c += 4) out.push_back(c);
  for (int c = 100; c <= 144; c += 4) out.push_back(c);
  for (int c = 149; c <= 165; c += 4) out.push_back(c);
  return out;
}

TEST(Jaguar2RadioOverUsb, RetunesAt40MHzCentreEveryChannelAndWriteTxPowerOnlyWhenASettingAsks) {
  enum class Setting { none, offset, override_index, rate_diffs };
  // A new device for each setting, so an earlier setting can't cause the power writes seen under a
  // later one.
  for (const Setting setting : {Setting::none, Setting::offset, Setting::override_index, Setting::rate_diffs}) {
    SCOPED_TRACE(int(setting));
    SamplerOpen s(rtl8812bu());
    s.rig.bus.log_calls();
    ASSERT_TRUE(s.open());
    s.radio().InitWrite({36, 1, CHANNEL_WIDTH_40, 0});
    // Applied after the bring-up, so what is measured is how the setting acts on later retunes.
    switch (setting) {
      case Setting::none: break;
      case Setting::offset: ASSERT_EQ(s.radio().SetTxPowerOffsetQdb(8), 8); break;
      case Setting::override_index: s.radio().SetTxPowerIndexOverride(40); break;
      case Setting::rate_diffs: {
        quarnell::TxRateDiffsQdb d{};
        // One rate group differing from zero has to be enough to bring the power writes back.
        d.ofdm = -4;
        ASSERT_TRUE(s.radio().SetTxPowerRateDiffs(d));
        break;
      }
    }
    for (const int c : channels_5g_20mhz()) {
      // The sampler's primary channel sits below the centre; the other side
      // (offset 2) centres below the primary.
      for (const uint8_t offset : {uint8_t(1), uint8_t(2)}) {
        // Channel 36 gives 38 with offset 1 and 34 with offset 2. The first retune of the sweep
        // repeats the channel of the bring-up, and the same rule for power writes holds there.
        const int centre = offset == 1 ? c + 2 : c - 2;
        s.mark();
        s.radio().SetMonitorChannel({uint8_t(c), offset, CHANNEL_WIDTH_40, 0});
        EXPECT_EQ(s.chip().rf(0, 0x18) & 0xFF, uint32_t(centre)) << c << "/" << int(offset);
        EXPECT_EQ(s.chip().rf(1, 0x18) & 0xFF, uint32_t(centre)) << c << "/" << int(offset);
        int txagc = 0;
        // Adds one for each write inside 0x1D00 to 0x1DFF. Reads of that range don't count.
        for (const auto& t : s.transfers()) txagc += t.op == 'w' && t.addr >= 0x1D00 && t.addr <= 0x1DFF;
        if (setting == Setting::none) {
          EXPECT_EQ(txagc, 0) << c;
        } else {
          EXPECT_GT(txagc, 0) << c;
        }
      }
    }
  }
}

// ---------------------------------------------------------------- close

TEST(Jaguar2RadioOverUsb, CloseQuiescesTheRadioFirstAndNoRegisterTransferFollows) {
  SamplerOpen s(rtl8812bu());
  s.rig.bus.log_calls();
  ASSERT_TRUE(s.open());
  s.radio().InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // A frame held on the bus: the radio has to take it back before the
  // interface goes.
  auto knobs = s.rig.bus.knobs(s.rig.id);
  // 60 seconds, so the frame is still pending when close() runs. It is set after the bring-up,
  // whose own bulk transfers would otherwise meet the same delay.
  knobs.bulk_out_latency_us = 60'000'000;
  s.rig.bus.set_knobs(s.rig.id, knobs);
  const uint8_t frame[64] = {0x08};
  auto* j2 = dynamic_cast<RtlJaguar2Device*>(&s.radio());
  ASSERT_NE(j2, nullptr);
  // If the frame weren't accepted, there would be nothing to cancel and the order below would
  // prove nothing.
  ASSERT_TRUE(j2->adapter().transport->tx_async(0x05, frame, sizeof frame, 0));
  s.mark();
  s.session.close();

  std::vector<std::string> order;
  bool control_after_cancel = false;
  // Keeps only the four teardown calls, in the order made. Once one of them has been seen, a
  // control transfer of either kind, blocking or submitted, sets the flag.
  for (const auto& c : s.rig.bus.calls()) {
    if (c.name == "libusb_cancel_transfer" || c.name == "libusb_release_interface" || c.name == "libusb_close" ||
        c.name == "libusb_exit")
      order.push_back(c.name);
    const bool control = c.name == "libusb_control_transfer" ||
                         (c.name == "libusb_submit_transfer" && c.type == LIBUSB_TRANSFER_TYPE_CONTROL);
    if (control && !order.empty()) control_after_cancel = true;
  }
  // An exact match, so a second cancel or release fails as well. libusb wants transfers finished
  // before the handle closes, and handles closed before the context goes.
  EXPECT_EQ(order, (std::vector<std::string>{"libusb_cancel_transfer", "libusb_release_interface", "libusb_close",
                                             "libusb_exit"}));
  EXPECT_FALSE(control_after_cancel);
  // A cancel in libusb is only a request, so this checks that the transfer was also brought to its
  // end.
  EXPECT_EQ(s.rig.bus.in_flight(s.rig.id), 0);
  EXPECT_EQ(s.session.radio, nullptr);
  EXPECT_EQ(s.session.handle, nullptr);
}

// ---------------------------------------------------------------- removal

// Every text a bring-up may end in when the adapter goes: a failed read, or
// a step whose own check failed because its reads met the missing device.
bool removal_text(const std::string& what) {
  static const std::set<std::string> steps = {
      "RtlJaguar2Device: firmware DLFW failed",
      "RtlJaguar2Device: init_mac_cfg failed",
      "Jaguar2: power-on poll timeout (chip not responding)",
  };
  // Failed reads are accepted by their beginning, whatever follows it, but the step messages must
  // match in full.
  return what.rfind("rtw_read", 0) == 0 || steps.count(what) > 0;
}

TEST(Jaguar2RadioOverUsb, RemovedAtAnyTransferOfTheBringUpEndsInAnErrorAndAClose) {
  // The control transfers of a full bring-up.
  int64_t total = 0;
  {
    SamplerOpen s(rtl8812bu());
    s.rig.bus.log_calls();
    ASSERT_TRUE(s.open());
    // Transfers made by open() are left out, because the sweep also starts its count after open().
    s.mark();
    s.radio().InitWrite({152, 1, CHANNEL_WIDTH_40, 0});
    total = int64_t(s.rig.controls().size());
  }
  // Shows that the count is real, and keeps total - 120 positive for the step computed below.
  ASSERT_GT(total, 1000);

  // Dense over the first stages (power, firmware, MAC), then spread to the
  // end.
  std::vector<int64_t> points;
  for (int64_t n = 0; n < 120; ++n) points.push_back(n);
  // With a total of 1520 the step is 1400 / 200 = 7, which adds 200 points to the first 120.
  // Without the minimum of 1, a remainder under 200 would give a step of 0 and an endless loop.
  for (int64_t n = 120; n < total; n += std::max<int64_t>(1, (total - 120) / 200)) points.push_back(n);
  ASSERT_GT(points.size(), 300u);
  int finished = 0;
  // One bus for the sweep: each point takes a fresh device at power-on.
  UsbRig bus(rtl8812bu());
  for (const int64_t n : points) {
    SCOPED_TRACE(n);
    // The rig's constructor supplied the device for the first point. Later points replace the one
    // that was unplugged.
    if (n != points.front()) {
      bus.bus.remove(bus.id);
      bus.add(rtl8812bu());
    }
    SamplerOpen s(bus);
    ASSERT_TRUE(s.open());
    // Armed after open(), so n counts transfers of the bring-up, as the counting run did.
    s.rig.bus.unplug_after_control(s.rig.id, n);
    try {
      s.radio().InitWrite({152, 1, CHANNEL_WIDTH_40, 0});
      // Reached only when InitWrite returns normally despite the removal. The sweep goes on and
      // the total is checked at the end.
      ++finished;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(removal_text(e.what())) << e.what();
    }
    // Closing has to work with the device gone, whatever stage the bring-up had reached, and must
    // still clear the handle.
    EXPECT_NO_THROW(s.session.close());
    EXPECT_EQ(s.session.handle, nullptr);
  }
  EXPECT_EQ(finished, 0) << "a removal passed unseen";
}

}  // namespace
