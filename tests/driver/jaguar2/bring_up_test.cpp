// The bring-up steps of this family in their order, end to end over the
// USB transport on the fake bus with the emulated RTL8822B behind it: power,
// chip version, firmware, MAC, efuse RFE type, the firmware's information
// packets, the PHY tables (directly or through the firmware), RF trims, TRX
// mode, a 40 MHz channel, RFE and beamforming defaults, the coexistence
// grant and receive enable.
#include "driver/jaguar2/firmware_8822b.h"
#include "driver/jaguar2/table_offload.h"
#include "driver/jaguar2/tables_8822b.h"
#include "driver/libusb_transport.h"
#include "tests/driver/jaguar2/rig.h"
#include "tests/driver/usb_rig.h"

#include <ios>
#include <iterator>
#include <optional>

namespace j2test {
namespace {

// One device is opened on the fake bus, and hal, mac and fw are then built around a single
// adapter, so all three act on the same chip. The three step methods have to run in the order
// power_firmware_mac, tables, channel_and_receive: the first returns the RFE type that the other
// two take, and the later steps work on registers the earlier ones have set. The tests then judge
// the run from the captured log lines and from the chip's registers and memory.
struct UsbBringUp : testing_driver::UsbRig {
  sim::chip::Rtl8822b* chip = nullptr;
  std::unique_ptr<RtlAdapter> adapter;
  quarnell::DeviceConfig config;
  // Optional because these can only be built once the constructor has an open device and an
  // adapter to hand them.
  std::optional<jaguar2::HalJaguar2> hal;
  std::optional<jaguar2::HalmacJaguar2MacInit> mac;
  std::optional<jaguar2::HalmacJaguar2Fw> fw;

  UsbBringUp() {
    add(sim::usb::DeviceSpec{});
    EXPECT_TRUE(open());
    // libusb wants the interface claimed before any I/O on its endpoints. The checks here are
    // EXPECT because the ASSERT forms return, which a constructor does not allow.
    EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    chip = bus.chip_as<sim::chip::Rtl8822b>(id);
    adapter = std::make_unique<RtlAdapter>(std::shared_ptr<quarnell::ITransport>(transport()),
                                           log.logger, config);
    hal.emplace(*adapter, log.logger, jaguar2::ChipVariant::kRtl8822b, config);
    mac.emplace(*adapter, log.logger, jaguar2::ChipVariant::kRtl8822b);
    fw.emplace(*adapter, log.logger, jaguar2::ChipVariant::kRtl8822b);
  }
  // The users of the adapter go before the adapter, and the adapter with its transport goes before
  // the base rig's own members are destroyed.
  ~UsbBringUp() {
    hal.reset();
    mac.reset();
    fw.reset();
    adapter.reset();
  }

  // Up to the tables.
  uint8_t power_firmware_mac(ChannelWidth_t width) {
    adapter->transport->hci_setup();
    mac->pre_init_system_cfg();
    hal->power_on();
    hal->read_chip_version();
    // Needs the cut that read_chip_version has just stored in hal->version, so these two cannot be
    // swapped.
    mac->init_system_cfg(width, hal->version.cut);
    EXPECT_TRUE(fw->download_default_firmware());
    EXPECT_TRUE(mac->init_mac_cfg(width));
    // The boundary is settled during init_mac_cfg (1938 in the expected log), so it is copied to
    // fw only after that call and before fw is used for table offload.
    fw->rsvd_boundary = mac->rsvd_boundary;
    mac->init_usb_cfg();
    mac->enable_bb_rf(true);
    const uint8_t rfe = hal->read_efuse_rfe();
    mac->send_fw_general_info(rfe, hal->version.is_2t2r != 0, hal->version.cut, 7);
    return rfe;
  }

  // 0 writes the tables directly. Any other value sends them through an offload object, and bit 1
  // becomes the last argument: 3 gives true, 1 would give false.
  void tables(uint8_t rfe, int offload_value) {
    if (offload_value == 0) {
      hal->apply_bb_rf_agc_tables(rfe, nullptr, false);
      return;
    }
    quarnell::HalmacCfgParam offload(jaguar2::table_offload_transport(*fw, *mac), log.logger);
    hal->apply_bb_rf_agc_tables(rfe, &offload, (offload_value & 2) != 0);
    EXPECT_TRUE(offload.ok);
  }

  void channel_and_receive(uint8_t rfe) {
    hal->kfree_init();
    hal->config_trx_mode();
    // A 40 MHz channel (bw=1) asked for as 152 is tuned two channels higher: RF 0x18 ends as
    // 0x5099A, whose low byte 0x9A is 154.
    hal->set_channel_bw(152, 1, rfe, 1);
    hal->rfe_init();
    hal->bf_init();
    hal->coex_wlan_only(true);
    hal->enable_rx();
  }

  // Keeps the log order and drops messages of other origin, so the result can be compared entry by
  // entry.
  std::vector<std::string> family_lines() {
    std::vector<std::string> out;
    for (const auto& m : log.messages())
      if (m.rfind("Jaguar2", 0) == 0) out.push_back(m);
    return out;
  }
};

TEST(Jaguar2BringUp, EndToEndOverTheFakeBus) {
  // Both table paths must give the same log, apart from the tag, and the same final chip state.
  // Each pass gets a fresh rig.
  for (int offload : {0, 3}) {
    SCOPED_TRACE(offload);
    UsbBringUp rig;
    ASSERT_NE(rig.chip, nullptr);
    const uint8_t rfe = rig.power_firmware_mac(CHANNEL_WIDTH_40);
    rig.tables(rfe, offload);
    rig.channel_and_receive(rfe);

    const char* tag = offload ? " [fw-offload]" : "";
    const std::vector<std::string> expected = {
        "Jaguar2: pre_init_system_cfg done",
        "Jaguar2: power-off (card-disable) sequence applied",
        "Jaguar2: power-on sequence complete (card active)",
        "Jaguar2 chip: 8822B cut=2 (TSMC) 2T2R (SYS_CFG1=0x08002000)",
        "Jaguar2: init_system_cfg done (bw=1 cut=2)",
        "Jaguar2 DLFW: download OK, CPU enabled — polling FW boot",
        "Jaguar2 DLFW: FW ready (0x80 = 0xC078)",
        "Jaguar2: priority_queue_cfg done (rsvd_boundary=1938)",
        "Jaguar2: init_mac_cfg done",
        "Jaguar2: init_usb_cfg (RXDMA_MODE=0x0e, RX-agg EN)",
        "Jaguar2: EFUSE rfe_type=0x00",
        "Jaguar2: FW general/phydm info H2C sent (rfe=0 rf=2T2R cut=2 pkg=7 fw_txbuf_off=56 h2cq "
        "head=0x3e140 read=0x3e140 CONSUMED)",
        "Jaguar2: applying BB phy_reg (" + std::to_string(std::size(array_mp_8822b_phy_reg)) +
            " words) + agc_tab (" + std::to_string(std::size(array_mp_8822b_agc_tab)) + " words)" + tag,
        "Jaguar2: applying RF radioa (" + std::to_string(std::size(array_mp_8822b_radioa)) +
            " words) + radiob (" + std::to_string(std::size(array_mp_8822b_radiob)) + " words)" + tag,
        "Jaguar2: BB/AGC/RF tables applied (rfe_type=0x00)",
        "Jaguar2 kfree: power trim 2g=1 5g=1 (0x3EE=0x53)",
        "Jaguar2 kfree: PA bias path 0 = 2 (",
        "Jaguar2 kfree: PA bias path 1 = -2 (",
        "Jaguar2: trx_mode configured (path=0x3)",
        "Jaguar2: channel set ch=152 bw=1 (rf18=0x5099a)",
        "Jaguar2: RFE init (chip-top mux, 0x1990=0xc30)",
        "Jaguar2: BF init (0x1c94=0xafffafff)",
        "Jaguar2: coex WL-only antenna grant applied (is_5g=1)",
        "Jaguar2: RX enabled (CR=0x06ff, RCR=0xf000002f, IGI=0x40)",
    };
    const auto lines = rig.family_lines();
    // Must stop here on a mismatch, as the loop below indexes expected with the positions of
    // lines.
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      const std::string& e = expected[i];
      // An entry that ends in an open bracket is a prefix: for "PA bias path 0 = 2 (" the text
      // after the bracket is left unchecked. The others must match in full.
      if (e.back() == '(') {
        EXPECT_EQ(lines[i].rfind(e, 0), 0u) << lines[i];
      } else {
        EXPECT_EQ(lines[i], e);
      }
    }

    sim::chip::Rtl8822b& chip = *rig.chip;
    const std::vector<uint8_t> image(array_mp_8822b_fw_nic,
                                     array_mp_8822b_fw_nic + array_mp_8822b_fw_nic_len);
    // Reads a little-endian word. Each byte is widened to uint32_t before its shift, so a top byte
    // of 0x80 or more does not run into an int's sign bit.
    auto le32 = [&](size_t at) {
      return uint32_t(image[at]) | uint32_t(image[at + 1]) << 8 | uint32_t(image[at + 2]) << 16 |
             uint32_t(image[at + 3]) << 24;
    };
    // The data section starts after a 64-byte header and the code section follows it, each 8 bytes
    // longer than its size field says. With dmem = 1000 the first would span 64 to 1072 and the
    // second would start at 1072.
    const uint32_t dmem = le32(36), imem = le32(48);
    // Bit 31 of the header's address is masked off to get the address in the chip's memory.
    EXPECT_EQ(chip.memory(le32(32) & 0x7FFFFFFF, dmem + 8),
              std::vector<uint8_t>(image.begin() + 64, image.begin() + 72 + dmem));
    EXPECT_EQ(chip.memory(le32(60) & 0x7FFFFFFF, imem + 8),
              std::vector<uint8_t>(image.begin() + 72 + dmem, image.begin() + 80 + dmem + imem));
    EXPECT_EQ(chip.peek(0x0080, 2), 0xC078u);
    EXPECT_EQ(chip.peek(0x0230, 2), 64u);
    EXPECT_EQ(chip.peek(0x0234, 2), 64u);
    EXPECT_EQ(chip.peek(0x0238, 2), 64u);
    EXPECT_EQ(chip.peek(0x023C, 2), 0u);
    // The queue page counts add up to 64 + 64 + 64 + 0 + 1745 = 1937, one less than the boundary
    // of 1938 that the next four registers hold.
    EXPECT_EQ(chip.peek(0x0240, 2), 1745u);
    for (uint32_t r : {0x0204u, 0x0424u, 0x0206u, 0x0456u}) EXPECT_EQ(chip.peek(r, 2), 1938u);
    EXPECT_EQ(chip.rf(0, 0x18) & 0xFF, 154u);
    EXPECT_EQ(chip.rf(1, 0x18) & 0xFF, 154u);
    EXPECT_EQ(chip.peek(0x0608, 4), 0xF000002Fu);
    EXPECT_EQ(chip.peek(0x0C50, 1) & 0x7F, 0x40u);
    EXPECT_EQ(chip.peek(0x0E50, 1) & 0x7F, 0x40u);
    EXPECT_EQ(chip.firmware().program, sim::chip::Program::maker);
  }
}

TEST(Jaguar2BringUp, ADeviceRemovedMidwayEndsTheStepWithTheReadFailure) {
  // Gone before the step: its first transfer, a read, meets the missing
  // device. Gone among the table's writes: those fail quietly, and the
  // transport has given the adapter up by the next read.
  struct Case {
    int64_t transfers_left;
    const char* text;
  };
  for (const Case c : {Case{0, "rtw_read"}, Case{40, "rtw_read: adapter not responding"}}) {
    SCOPED_TRACE(c.transfers_left);
    UsbBringUp rig;
    const uint8_t rfe = rig.power_firmware_mac(CHANNEL_WIDTH_20);
    // Armed only after a complete bring-up, so the count starts with the table step and not with
    // the power-on transfers.
    rig.bus.unplug_after_control(rig.id, c.transfers_left);
    try {
      rig.tables(rfe, 0);
      ADD_FAILURE() << "no throw";
    } catch (const std::ios_base::failure& e) {
      EXPECT_STREQ(e.what(), c.text);
    }
    // Later reads fail at once and writes answer false: no crash, no hang.
    EXPECT_THROW(rig.hal->set_channel_bw(36, 0, rfe, 0), std::ios_base::failure);
    EXPECT_FALSE(rig.adapter->rtw_write<uint8_t>(0x0100, 0));
  }
}

}  // namespace
}  // namespace j2test
