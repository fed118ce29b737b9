// A Jaguar3 radio made by the driver core on the fake bus: detection and
// the capability record, destruction, the reserved-page packets on the
// wire, and the chip-level bring-up steps run in order on each die, with
// the adapter unplugged at every stage of them.

#include "driver/jaguar3/pause.h"
#include "driver/jaguar3/phy_table_loader.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/libusb_transport.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using Access = RtlJaguar3DeviceTestAccess;
using testing_driver::UsbRig;

enum class Die { c, e };

// Owns the fake bus, the open handle and the radio made on them. dev is a plain view of radio: it
// is null when the driver made no radio of this type, which is why tests assert it first, and it
// must not be used once radio is reset.
struct Adapter {
  UsbRig rig;
  quarnell::DeviceConfig config;
  std::unique_ptr<IRadio> radio;
  RtlJaguar3Device* dev = nullptr;
  Die die;

  explicit Adapter(Die d, int speed = 4, int out_endpoints = 3) : die(d) {
    sim::usb::DeviceSpec s;
    s.pid = d == Die::c ? 0xC812 : 0xA81A;
    s.speed = speed;
    s.out_endpoints = out_endpoints;
    s.chip = {{"model", d == Die::c ? "rtl8822c" : "rtl8822e"}};
    rig.add(s);
    // gtest's ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed open is only recorded here and the constructor goes on.
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(libusb_claim_interface(rig.handle, 0), 0);
    config.usb.lock_dir = rig.bus.folder();
    // Logging starts after the open and the claim, so controls() counts from the radio's creation
    // on. The exact count in the first test depends on this.
    rig.bus.log_calls();
    WiFiDriver driver(rig.log.logger);
    radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
    dev = dynamic_cast<RtlJaguar3Device*>(radio.get());
  }
  ~Adapter() {
    // The radio still uses the handle while it is destroyed, so it goes before the interface is
    // released. Resetting it twice is harmless for tests that have already done so.
    radio.reset();
    if (rig.handle) libusb_release_interface(rig.handle, 0);
  }
  sim::chip::Rtl8822c* chip() { return rig.bus.chip_as<sim::chip::Rtl8822c>(rig.id); }
  jaguar3::HalJaguar3& hal() { return Access::hal(*dev); }
  size_t controls() { return rig.controls().size(); }
};

const char* name_of(Die d) { return d == Die::c ? "8822C" : "8822E"; }

TEST(Jaguar3OnTheBus, CreateRadioMakesTheRadioOfEachDie) {
  for (Die die : {Die::c, Die::e}) {
    Adapter a(die);
    ASSERT_NE(a.dev, nullptr) << name_of(die);
    EXPECT_EQ(int(Access::variant(*a.dev)), die == Die::e ? 1 : 0);
    EXPECT_EQ(a.rig.log.messages().back(),
              die == Die::e ? "RtlJaguar3Device constructed (8822E/EU)" : "RtlJaguar3Device constructed (8822C/CU)");
    // The id read and the adapter's own look at the boot source; the radio
    // adds none, nor does its capability record.
    EXPECT_EQ(a.controls(), 2u);
    const AdapterCaps caps = a.radio->GetAdapterCaps();
    EXPECT_EQ(a.controls(), 2u);
    EXPECT_STREQ(caps.chip, die == Die::e ? "RTL8822E" : "RTL8822C");
    EXPECT_EQ(caps.chip_id, die == Die::e ? 0x17 : 0x13);
    EXPECT_STREQ(caps.bus, "usb");
    EXPECT_EQ(caps.flags_a[9], 1) << "three OUT endpoints";
  }
  // Same die and speed with one OUT endpoint fewer, so the changed flag can only come from the
  // endpoint count.
  Adapter two(Die::c, 4, 2);
  ASSERT_NE(two.dev, nullptr);
  EXPECT_EQ(two.radio->GetAdapterCaps().flags_a[9], 0) << "two OUT endpoints";
}

TEST(Jaguar3OnTheBus, DestructionQuiescesAndPowersNothingOff) {
  Adapter a(Die::e);
  ASSERT_NE(a.dev, nullptr);
  // A frame in flight that the device holds back: the quiesce cancels it.
  sim::usb::Fault hold;
  hold.op = sim::usb::Op::bulk_out;
  hold.count = -1;
  hold.hold = true;
  a.rig.bus.add_fault(a.rig.id, hold);
  std::vector<uint8_t> frame(100, 1);
  // Succeeds although the transfer has not finished: sending only queues the frame, which is what
  // leaves something to cancel.
  ASSERT_TRUE(Access::adapter(*a.dev).send_packet(frame.data(), frame.size()));
  // Forgets the calls of the creation and the send, so what is listed afterwards belongs to the
  // destruction.
  a.rig.bus.clear_calls();
  a.radio.reset();
  const auto names = a.rig.call_names();
  EXPECT_NE(std::find(names.begin(), names.end(), "libusb_cancel_transfer"), names.end());
  EXPECT_TRUE(a.rig.controls().empty()) << "no register access, no power-off";
}

TEST(Jaguar3OnTheBus, DestructionOnAGoneAdapterWithAStationArmed) {
  for (Die die : {Die::c, Die::e}) {
    Adapter a(die);
    ASSERT_NE(a.dev, nullptr);
    const quarnell::MacAddr own{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const quarnell::MacAddr bssid{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    ASSERT_TRUE(Access::station(*a.dev).arm(Access::adapter(*a.dev), own, bssid, 3, a.rig.log.logger, "Jaguar3"));
    // Unplugged only after the station is armed, so the destructor has state to take down on an
    // adapter that no longer answers.
    a.rig.bus.unplug(a.rig.id);
    EXPECT_NO_THROW(a.radio.reset()) << name_of(die);
  }
}

TEST(Jaguar3OnTheBus, ReservedPagesThatFillTheirLastPacketEndWithAZeroLengthPacket) {
  struct Row {
    int speed;
    uint32_t length;
    bool zlp;
  };
  // 48 bytes go in front of the page, and a zero-length packet follows when the sum is a multiple
  // of the bulk packet size, 512 at speed 3 and 1024 at speed 4. 464 + 48 = 512 fills a packet at
  // speed 3 but is a short one at speed 4; 976 + 48 = 1024 fills the last packet at both. 4096 +
  // 48 leaves 48 over and needs none.
  const Row rows[] = {{3, 464, true}, {3, 976, true}, {3, 1000, false}, {4, 976, true},
                      {4, 464, false}, {3, 4096, false}};
  for (const auto& row : rows) {
    Adapter a(Die::c, row.speed);
    ASSERT_NE(a.dev, nullptr);
    std::vector<uint8_t> page(row.length, 0x3C);
    // The bus keeps its records from the start, so the page's own transfers are those from this
    // index on.
    const auto before = a.rig.bus.out_records(a.rig.id).size();
    EXPECT_TRUE(a.hal().fw.send_fw_page(0, page.data(), row.length, false));
    const auto outs = a.rig.bus.out_records(a.rig.id);
    std::vector<size_t> lengths;
    for (size_t i = before; i < outs.size(); ++i) lengths.push_back(outs[i].length);
    std::vector<size_t> expected = {48 + row.length};
    if (row.zlp) expected.push_back(0);
    EXPECT_EQ(lengths, expected) << "speed " << row.speed << ", " << row.length << " bytes";
    EXPECT_EQ(std::vector<uint8_t>(outs[before].bytes.begin() + 48, outs[before].bytes.end()), page)
        << "the payload stays at offset 48";
  }
}

TEST(Jaguar3OnTheBus, AShortReservedPageIsAFailure) {
  Adapter a(Die::e);
  ASSERT_NE(a.dev, nullptr);
  sim::usb::Fault shortf;
  shortf.op = sim::usb::Op::bulk_out;
  // The transfer ends after 100 of the 48 + 600 = 648 bytes, which has to count as a failure
  // although part of it went through.
  shortf.bytes = 100;
  a.rig.bus.add_fault(a.rig.id, shortf);
  auto& fw = a.hal().fw;
  // Without a bring-up nobody has set the boundary. It is the value put back into 0x0204 after the
  // page, also when the send fails, as the last check shows.
  fw.rsvd_boundary = 0x0792;
  std::vector<uint8_t> page(600, 1);
  const auto lines_before = a.rig.log.messages().size();
  const auto reads_before = a.chip()->control_transfers();
  EXPECT_FALSE(fw.send_fw_page(0, page.data(), 600, false));
  // Writes may still be queued, so they are pushed out before the chip's transfers are counted.
  fw.adapter.transport->flush_writes();
  auto lines = a.rig.log.messages();
  lines.erase(lines.begin(), lines.begin() + long(lines_before));
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Jaguar3 DLFW: rsvd-page bulk-OUT failed"), lines.end());
  // No poll of the valid bit: the accesses are the page set-up and its
  // restore only.
  EXPECT_EQ(a.chip()->control_transfers() - reads_before, 8u);
  EXPECT_EQ(a.chip()->peek(0x0204, 2) & 0x0FFF, 0x0792u);
}

// A writer of RF register r of a path through its baseband window, with
// the pauses the RF tables use.
void write_rf(RtlAdapter& adapter, uint32_t base, uint32_t r, uint32_t v) {
  using namespace std::chrono_literals;
  // The three pause codes are compared with the whole number before it is masked: 0xFFE and 0xFE
  // share their low byte, and masking first would mix up a 50 ms and a 100 us pause.
  switch (r) {
    case 0xFE:
      return jaguar3::pause(adapter, 100us);
    case 0xFFE:
      return jaguar3::pause(adapter, 50ms);
    case 0xFFFF:
      return jaguar3::pause(adapter, 1us);
    case 0x00:
      // RF register 0 does not go through the window; it has a baseband register of its own for
      // each path.
      adapter.rtw_write<uint32_t>(base == 0x3C00 ? 0x1808 : 0x4108, v & 0xFFFFF);
      return;
    default:
      // Registers sit four bytes apart in the window, so 0x18 of the path at 0x4C00 is written at
      // 0x4C60. RF registers are 20 bits wide, hence the mask.
      adapter.rtw_write<uint32_t>(uint16_t(base + 4 * (r & 0xFF)), v & 0xFFFFF);
  }
}

// The chip-level steps of the bring-up from the chip's power-on state, in
// their order.
void run_steps(Adapter& a) {
  auto& hal = a.hal();
  auto& adapter = hal.adapter;
  hal.mac_init.pre_init_system_cfg();
  // The chip cut is needed by init_system_cfg and, through phy_ctx, by the table loads, so it is
  // read before either.
  hal.phy_ctx.cut = uint8_t((adapter.transport->read32(0x00F0) >> 12) & 0xF);
  hal.cache_efuse_8822e();
  uint8_t rfe = hal.read_efuse_rfe_type();
  // An 8822E whose efuse gives type 0 is run as type 21. The type is stored in phy_ctx before the
  // table loads, which are handed that context.
  if (a.die == Die::e && rfe == 0) rfe = 21;
  hal.phy_ctx.rfe = rfe;
  hal.mac_init.init_system_cfg(CHANNEL_WIDTH_20, hal.phy_ctx.cut);
  // A step that reports failure ends the run quietly. The callers notice it by the missing log
  // lines or by the missing exception.
  if (!hal.fw.download_default_firmware()) return;
  if (!hal.mac_init.init_mac_cfg(CHANNEL_WIDTH_20)) return;
  // The MAC set-up works out the boundary and the firmware object restores it after a reserved
  // page, so it is handed over as soon as it is known.
  hal.fw.rsvd_boundary = hal.mac_init.rsvd_boundary;
  hal.mac_init.init_usb_cfg();
  hal.mac_init.enable_bb_rf(true);
  auto bb = [&](uint32_t addr, uint32_t v) { jaguar3::write_bb(adapter, addr, v); };
  for (auto [words, count] : {hal.tables->phy_reg(), hal.tables->agc_tab()}) {
    // A failed ASSERT returns from run_steps only; the calling test goes on with its own checks.
    ASSERT_TRUE(jaguar3::PhyTableLoaderJaguar3::Load(words, count, hal.phy_ctx, bb));
  }
  auto [a_words, a_count] = hal.tables->radioa();
  ASSERT_TRUE(jaguar3::PhyTableLoaderJaguar3::Load(
      a_words, a_count, hal.phy_ctx, [&](uint32_t r, uint32_t v) { write_rf(adapter, 0x3C00, r, v); }));
  auto [b_words, b_count] = hal.tables->radiob();
  ASSERT_TRUE(jaguar3::PhyTableLoaderJaguar3::Load(
      b_words, b_count, hal.phy_ctx, [&](uint32_t r, uint32_t v) { write_rf(adapter, 0x4C00, r, v); }));
  hal.config_pa_bias_8822e();
  hal.config_phydm_parameter_init();
  hal.init_rfk();
  hal.bf_init();
  hal.monitor_rx_cfg();
  hal.enable_tx_path();
}

TEST(Jaguar3OnTheBus, TheChipLevelStepsInOrder) {
  for (Die die : {Die::c, Die::e}) {
    Adapter a(die);
    ASSERT_NE(a.dev, nullptr);
    const auto before = a.rig.log.messages().size();
    run_steps(a);
    // The steps' own lines, without the transport's.
    std::vector<std::string> lines;
    const auto all = a.rig.log.messages();
    for (size_t i = before; i < all.size(); ++i)
      if (all[i].rfind("Jaguar3", 0) == 0) lines.push_back(all[i]);
    std::vector<std::string> expected = {"Jaguar3: pre_init_system_cfg done"};
    // The efuse lines, and further down the PA bias line, come from steps that are called on both
    // dies but log on the 8822E alone.
    if (die == Die::e) {
      expected.push_back("Jaguar3(8822e): efuse decoded (0x22=30 0x4c=2a 0xca=ff)");
      expected.push_back("Jaguar3(8822e): efuse MAC 02:54:4f:56:41:05");
    }
    const char* cut = die == Die::c ? "3" : "1";
    expected.insert(expected.end(),
                    {std::string("Jaguar3: init_system_cfg done (bw=0 cut=") + cut + ")",
                     "Jaguar3 DLFW: download OK, CPU enabled — polling FW boot", "Jaguar3 DLFW: FW ready (0x80 = 0xC078)",
                     "Jaguar3: HalMAC init_mac_cfg done (bw=0)",
                     "Jaguar3: init_usb_cfg (RXDMA_MODE=0x0e, RX-agg EN) — RX DMA to bulk-IN"});
    if (die == Die::e) expected.push_back("Jaguar3(8822e): PA bias applied (2G A=0xa B=0xb; 5G A=0xc B=0xd)");
    expected.insert(expected.end(),
                    {std::string("Jaguar3: cal_init (") + (die == Die::c ? "2464" : "2611") + " pairs) applied",
                     "Jaguar3: bf_init (NDPA/MU TX setup) applied",
                     "Jaguar3: monitor RX config applied (RCR=0xf410400f, RXFLTMAP1=0xffff)",
                     "Jaguar3: TX path enabled (OFDM/CCK block + AGC/path bits)"});
    EXPECT_EQ(lines, expected) << name_of(die);
    EXPECT_EQ(a.chip()->firmware().program, sim::chip::Program::maker) << name_of(die);
    EXPECT_EQ(a.chip()->peek(0x0608, 4), 0xF410400Fu);
    EXPECT_EQ(a.chip()->peek(0x0240, 2), 0x06D1u);
    EXPECT_EQ(a.chip()->peek(0x0204, 2), 0x0792u);
    EXPECT_EQ(a.chip()->peek(0x0424, 2), 0x0792u);
    // 0x15 is 21, so both dies are expected on the same front-end type.
    EXPECT_EQ(a.hal().phy_ctx.rfe, die == Die::c ? 0x15 : 21);
  }
}

TEST(Jaguar3OnTheBus, UnpluggedAnywhereTheStepsEndInAReadFailure) {
  for (Die die : {Die::c, Die::e}) {
    // The transfers of a whole run, to sweep the unplug across.
    uint64_t total = 0;
    {
      Adapter a(die);
      ASSERT_NE(a.dev, nullptr);
      // Counted from here, since creating the radio makes transfers too and the unplug below is
      // also counted from after the creation.
      const uint64_t start = a.chip()->control_transfers();
      run_steps(a);
      total = a.chip()->control_transfers() - start;
    }
    // The points run 1, 10, 37, 118, 361 and so on: close together in the early steps and further
    // apart later, which keeps the number of full runs small. Staying below total puts the unplug
    // inside the run.
    for (uint64_t n = 1; n < total; n = n * 3 + 7) {
      Adapter a(die);
      ASSERT_NE(a.dev, nullptr);
      a.rig.bus.unplug_after_control(a.rig.id, int64_t(n));
      try {
        run_steps(a);
        // Reached as well when a step merely returns false and run_steps ends early, so a lost
        // adapter has to surface as an exception.
        ADD_FAILURE() << name_of(die) << ": unplugged after " << n << " of " << total << " transfers, no failure";
      } catch (const std::exception& e) {
        // The message has to start with the read's name: it is a failed read that ends the steps,
        // also when the adapter went away during writes.
        EXPECT_EQ(std::string(e.what()).rfind("rtw_read", 0), 0u) << e.what();
      }
    }
  }
}

}  // namespace
