// The chip side of a Jaguar3 bring-up over libusb: a host that follows the
// driver's steps, on a chip behind the fake bus, finds every bounded poll
// answered at its first read, a variant of every table for the chip's cut
// and RFE type, and no 50 ms pause.
#include "driver/clock.h"
#include "driver/jaguar3/firmware_jaguar3.h"
#include "driver/jaguar3/tables_jaguar3.h"
#include "j3_libusb.h"
#include "sim/usb/bus.h"
#include "tests/sim/standin/jaguar3_walker.h"

#include <gtest/gtest.h>

namespace sim::chip::testing {
namespace {

// The clock is declared before the ScopedClock that refers to it, so it is built first and
// destroyed last. The host's pauses sleep on this clock seam.
struct BringUpTest : ::testing::Test {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
};

// Runs the whole bring_up for each die through libusb calls, then checks it from both ends: what
// the host recorded, and the state the chip is left in.
TEST_F(BringUpTest, EachDieComesUpWithEveryPollAnsweredAtOnce) {
  struct Case {
    Die die;
    uint8_t cut, rfe;
    uint32_t rf18_low;
  };
  for (Case const& c : {Case{Die::c, 3, 0x15, 0x24}, Case{Die::e, 1, 0x15, 0x24}}) {
    SCOPED_TRACE(c.die == Die::c ? "8822c" : "8822e");
    FakeAdapter adapter(c.die);
    // The host keeps a reference to the adapter's port, so the adapter must outlive it; the order
    // of declaration sees to that.
    J3Host host(adapter.port());
    const auto r = host.bring_up(c.die);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.cut, c.cut);
    EXPECT_EQ(r.rfe, c.rfe);
    EXPECT_TRUE(host.every_poll_first_read());
    // Shows that the check above had polls to judge.
    EXPECT_GT(host.polls.size(), 150u) << "efuse bytes, power, DMA, reserved pages, boot, LLT, H2C boxes";
    EXPECT_EQ(host.pauses_us.count(50000), 0u) << "no 50 ms pause";
    // Each count is 0 or 1, as pauses_us is a map keyed by microseconds; one of the two pause
    // lengths is enough.
    EXPECT_GT(host.pauses_us.count(1000) + host.pauses_us.count(5000), 0u) << "the tables do pause";
    // The default facts choose a variant of every table.
    using standin_test::j3::headline;
    // The same cut and RFE type that bring_up reported select the variant in each table.
    standin_test::j3::Facts const f{c.cut, c.rfe};
    if (c.die == Die::c) {
      for (auto [w, n] : {std::pair{array_mp_8822c_phy_reg, array_mp_8822c_phy_reg_len},
                          std::pair{array_mp_8822c_agc_tab, array_mp_8822c_agc_tab_len},
                          std::pair{array_mp_8822c_radioa, array_mp_8822c_radioa_len},
                          std::pair{array_mp_8822c_radiob, array_mp_8822c_radiob_len}}) {
        EXPECT_TRUE(headline(w, n, f).variant.has_value());
      }
      // 3225 pairs over the four tables; the other die's sum is 3531. A change to a table or to
      // the choice of variant shows up here.
      EXPECT_EQ(r.table_pairs, 1289 + 450 + 789 + 697);
    } else {
      for (auto [w, n] : {std::pair{array_mp_8822e_phy_reg, array_mp_8822e_phy_reg_len},
                          std::pair{array_mp_8822e_agc_tab, array_mp_8822e_agc_tab_len},
                          std::pair{array_mp_8822e_radioa, array_mp_8822e_radioa_len},
                          std::pair{array_mp_8822e_radiob, array_mp_8822e_radiob_len}}) {
        EXPECT_TRUE(headline(w, n, f).variant.has_value());
      }
      EXPECT_EQ(r.table_pairs, 1293 + 642 + 809 + 787);
    }
    Rtl8822c* chip = adapter.chip();
    ASSERT_NE(chip, nullptr);
    EXPECT_TRUE(chip->firmware_ready());
    EXPECT_EQ(host.rd(0x0080, 2), 0xC078u);
    // The mask keeps the low seven bits of both bytes, and each must hold 0x20.
    EXPECT_EQ(host.rd(0x1D70) & 0x7F7F, 0x2020u) << "the tables' IGI";
    for (int path = 0; path < 2; ++path) {
      // The low byte 0x24 is 36 in decimal, the channel number.
      EXPECT_EQ(host.rf_read(path, 0x18) & 0xFF, c.rf18_low) << "channel 36 from the tables";
      // RF registers are 20 bits wide, so the shift leaves the top four bits.
      EXPECT_EQ(host.rf_read(path, 0x00) >> 16, 3u);
    }
    auto const boxes = chip->mailbox();
    ASSERT_EQ(boxes.size(), 3u);
    for (auto const& b : boxes) EXPECT_TRUE(b.consumed);
  }
}

// Follows the steps of a good start up to the download, so that the single changed bit is what
// stops the boot.
TEST_F(BringUpTest, AFlippedFirmwareByteNeverBoots) {
  FakeAdapter adapter(Die::c);
  J3Host host(adapter.port());
  host.pre_init_system_cfg();
  ASSERT_TRUE(host.power_on());
  // A copy, so the flip below does not reach the table that other tests use. The index relies on
  // an image longer than 100,000 bytes.
  std::vector<uint8_t> fw(array_mp_8822c_fw_nic, array_mp_8822c_fw_nic + array_mp_8822c_fw_nic_len);
  fw[100000] ^= 0x10;
  EXPECT_FALSE(host.download_firmware(fw.data(), fw.size()));
  EXPECT_NE(host.rd(0x0080, 2), 0xC078u);
  EXPECT_EQ(adapter.chip()->firmware().program, Program::other);
}

}  // namespace
}  // namespace sim::chip::testing

namespace sim::chip::testing {
namespace {

// A bus file's Jaguar3 chip block is outside data: refused with the file
// and the key.
TEST_F(BringUpTest, ABadChipBlockInTheBusFileIsRefusedByFileAndKey) {
  sim::usb::Bus bus;
  struct Case {
    nlohmann::json chip;
    char const* said;
  };
  // The second case pairs a profile of the RTL8822E with an RTL8822C: profile names are checked
  // per die.
  const Case cases[] = {
      {{{"model", "rtl8822d"}}, "devices[0].chip.model: unknown model"},
      {{{"model", "rtl8822c"}, {"efuse", "blank_run_63"}}, "devices[0].chip.efuse: unknown profile"},
      {{{"model", "rtl8822e"}, {"faults", {{{"kind", "dack"}, {"what", "x"}}}}}, "devices[0].chip.faults[0].what"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.said);
    sim::usb::DeviceSpec spec;
    spec.chip = c.chip;
    // The bus file is written anew for each case with a single device, which is why the key starts
    // at devices[0].
    sim::usb::write_bus(bus.path(), nlohmann::json{{"devices", {bus.record(spec)}}});
    ::testing::internal::CaptureStderr();
    libusb_context* ctx = nullptr;
    const int init = libusb_init(&ctx);
    // Starts as the result of libusb_init, so a refusal there or in libusb_get_device_list ends in
    // the same check.
    ssize_t listed = init;
    if (init == 0) {
      libusb_device** list = nullptr;
      listed = libusb_get_device_list(ctx, &list);
      // A negative count comes with no list to free.
      if (listed >= 0) libusb_free_device_list(list, 1);
      libusb_exit(ctx);
    }
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(listed, LIBUSB_ERROR_IO);
    EXPECT_NE(said.find(bus.path() + ": " + c.said), std::string::npos) << said;
  }
}

}  // namespace
}  // namespace sim::chip::testing
