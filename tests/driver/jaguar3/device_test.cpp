// The Jaguar3 radio without a chip: construction, the capability record,
// destruction, and the calibration object each die gets.

#include "driver/jaguar3/calibration.h"
#include "driver/jaguar3/halrf_8822c.h"
#include "driver/jaguar3/halrf_8822e.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Access = RtlJaguar3DeviceTestAccess;
using jaguar3::ChipVariant;
using testing_driver::LogCapture;

// Runs the radio over a transport held in memory, which records accesses and can be told to fail.
// The test keeps its own reference in t, so it can still inspect the transport after the radio is
// destroyed.
struct Fixture {
  LogCapture log;
  std::shared_ptr<test::MemTransport> t = std::make_shared<test::MemTransport>();
  quarnell::DeviceConfig config;

  // At most four OUT endpoints can be asked for, because the list is cut from the four addresses
  // in eps.
  Fixture(bool usb = true, size_t out_endpoints = 3) {
    t->usb = usb;
    t->info.valid = true;
    t->info.speed = 3;
    const std::vector<uint8_t> eps = {0x05, 0x06, 0x07, 0x08};
    t->info.bulk_out.assign(eps.begin(), eps.begin() + long(out_endpoints));
  }
  // The adapter's own reads at construction are not the radio's.
  std::unique_ptr<RtlJaguar3Device> make(ChipVariant v) {
    // The adapter is built on its own first, so that its accesses and log lines can be dropped
    // before the radio exists. It is then moved into the radio.
    RtlAdapter a(t, log.logger, config);
    t->log.clear();
    lines_before = log.messages().size();
    return std::make_unique<RtlJaguar3Device>(std::move(a), log.logger, v, config);
  }
  // Returns the messages logged since make() took its count, which is where the radio's own lines
  // begin.
  std::vector<std::string> lines() {
    auto all = log.messages();
    return {all.begin() + long(lines_before), all.end()};
  }
  size_t lines_before = 0;
};

TEST(Jaguar3Device, ConstructionTouchesNothingAndStartsFromItsInitialValues) {
  for (ChipVariant v : {ChipVariant::kRtl8822c, ChipVariant::kRtl8822e}) {
    Fixture f;
    // Differs from the -1 that the radio's own field starts with, so a constructor that applied
    // the configured cap would be noticed.
    f.config.tuning.xtal_cap = 40;
    auto d = f.make(v);
    EXPECT_TRUE(f.t->log.empty());
    EXPECT_EQ(f.lines(),
              std::vector<std::string>{v == ChipVariant::kRtl8822e
                                           ? "RtlJaguar3Device constructed (8822E/EU)"
                                           : "RtlJaguar3Device constructed (8822C/CU)"});
    EXPECT_EQ(Access::variant(*d), v);
    EXPECT_EQ(Access::config(*d).tuning.xtal_cap, 40);
    EXPECT_EQ(Access::xtal_cap(*d), -1) << "a configured cap is applied by the bring-up, not here";
    EXPECT_EQ(Access::tx_power_override(*d), -1);
    EXPECT_FALSE(Access::up(*d));
    EXPECT_FALSE(Access::ready(*d));
    const quarnell::AmpduMode m = Access::ampdu_mode(*d);
    EXPECT_EQ(std::vector<int>({m.enabled, m.tid, m.max, m.density, m.no_ack, m.max_time, m.burst_clr}),
              std::vector<int>({0, 0, 16, 7, 1, 0x20, 1}));
    // The checks that follow compare raw transport pointers: every layer must talk to the very
    // object the test holds, not to a second one.
    EXPECT_TRUE(d->HasTxDmaStatus());
    // Each layer holds the one transport.
    EXPECT_EQ(Access::hal(*d).adapter.transport.get(), f.t.get());
    EXPECT_EQ(Access::hal(*d).fw.adapter.transport.get(), f.t.get());
    EXPECT_EQ(Access::radio_mgmt(*d).adapter.transport.get(), f.t.get());
    EXPECT_EQ(Access::phydm(*d).adapter.transport.get(), f.t.get());
    EXPECT_EQ(Access::hal(*d).variant, v);
    EXPECT_EQ(Access::radio_mgmt(*d).variant, v);
    // The radio management gets its way to send firmware commands at construction, so it is usable
    // before bring-up.
    EXPECT_TRUE(bool(Access::radio_mgmt(*d).h2c_sender));
  }
}

TEST(Jaguar3Device, FlagsSharedWithOtherThreadsAreAtomic) {
  // Evaluated by the compiler; there is nothing left to check when the test runs.
  static_assert(Access::cross_thread_flags_are_atomic());
}

// The endpoint count is part of the row because one capability flag depends on it.
struct CapsRow {
  std::string name;
  ChipVariant variant;
  bool usb;
  size_t endpoints;
};

TEST(Jaguar3Device, AdapterCapsOfEachDie) {
  const CapsRow rows[] = {
      {"8822C on USB with three OUT endpoints", ChipVariant::kRtl8822c, true, 3},
      {"8822E on USB with three OUT endpoints", ChipVariant::kRtl8822e, true, 3},
      {"8822C on PCIe with two OUT endpoints", ChipVariant::kRtl8822c, false, 2},
      {"8822E on USB with four OUT endpoints", ChipVariant::kRtl8822e, true, 4},
  };
  for (const auto& row : rows) {
    Fixture f(row.usb, row.endpoints);
    auto d = f.make(row.variant);
    // Cleared again so that the next check covers GetAdapterCaps() alone: the record is put
    // together without touching the chip.
    f.t->log.clear();
    const AdapterCaps c = d->GetAdapterCaps();
    EXPECT_TRUE(f.t->log.empty()) << row.name;
    const bool e = row.variant == ChipVariant::kRtl8822e;
    EXPECT_EQ(c.valid, 1) << row.name;
    EXPECT_STREQ(c.chip, e ? "RTL8822E" : "RTL8822C") << row.name;
    EXPECT_STREQ(c.product, e ? "RTL8812EU/RTL8822EU" : "RTL8812CU/RTL8822CU") << row.name;
    EXPECT_EQ(c.chip_id, e ? 0x17 : 0x13) << row.name;
    EXPECT_EQ(c.family_code, 3) << row.name;
    EXPECT_STREQ(c.chip_tag, e ? "C8822E" : "C8822C") << row.name;
    EXPECT_STREQ(c.bus, row.usb ? "usb" : "pcie") << row.name;
    EXPECT_EQ(c.tx_streams, 2) << row.name;
    EXPECT_EQ(c.rx_streams, 2) << row.name;
    const TxCaps& tx = c.tx_caps;
    EXPECT_EQ(std::vector<int>({tx.flag0, tx.tx_streams, tx.stbc, tx.flag3, tx.flag4, tx.widest_mhz}),
              std::vector<int>({1, 2, 1, 1, 1, 80}))
        << row.name;
    const quarnell::TxPowerCaps& p = c.power_caps;
    EXPECT_EQ(std::vector<int>({p.valid, p.max_index, p.qdb_per_step, p.feature_flag, p.min_offset_qdb,
                                p.max_offset_qdb, p.cap_flags[0], p.cap_flags[1], p.cap_flags[2]}),
              e ? std::vector<int>({1, 127, 1, 0, -127, 127, 1, 1, 0})
                : std::vector<int>({1, 127, 1, 1, -127, 127, 1, 1, 1}))
        << row.name;
    EXPECT_EQ(c.width_mask, 31) << row.name;
    const int ranges[4][3] = {{1, 2412, 2484}, {1, 5080, 6165}, {1, 2412, 2484}, {1, 5180, 5825}};
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(std::vector<int>({c.ranges[i].present, c.ranges[i].low_mhz, c.ranges[i].high_mhz}),
                std::vector<int>(ranges[i], ranges[i] + 3))
          << row.name << " range " << i;
    }
    // The flags that the C die has and the E die lacks.
    const int c_only = e ? 0 : 1;
    // Three or more OUT endpoints turn this flag on; the PCIe row with two expects 0.
    const int ac = row.endpoints >= 3 ? 1 : 0;
    EXPECT_EQ(std::vector<int>(c.flags_a.begin(), c.flags_a.end()),
              std::vector<int>({1, 1, 1, c_only, 1, 1, c_only, 1, 1, ac, 1}))
        << row.name;
    const auto& o = c.packet_power_offset;
    EXPECT_EQ(std::vector<int>({o.supported, o.step_count, o.qdb_per_step, o.min_qdb, o.max_qdb}),
              std::vector<int>({1, 0, 4, -256, 252}))
        << row.name;
    EXPECT_EQ(std::vector<int>(c.flags_b.begin(), c.flags_b.end()), std::vector<int>({1, 1}))
        << row.name;
    EXPECT_EQ(std::vector<int>({c.xtal.max, c.xtal.default_value, c.xtal.supported}),
              std::vector<int>({127, 32, 1}))
        << row.name;
    EXPECT_EQ(std::vector<int>(c.flags_c.begin(), c.flags_c.end()),
              std::vector<int>({0, 1, 1, 1, 1, 1, 1, 1, 1, 1}))
        << row.name;
  }
}

TEST(Jaguar3Device, PacketPowerStepFollowsTheConfiguration) {
  struct Row {
    int configured;
    int step, min_qdb, max_qdb;
  };
  // The limits are -64 and 63 steps: a step of 2 gives -128 and 126, a step of 4 gives -256 and
  // 252. Zero and negative settings fall back to 4.
  const Row rows[] = {{0, 4, -256, 252}, {-3, 4, -256, 252}, {2, 2, -128, 126}, {4, 4, -256, 252}};
  for (const auto& row : rows) {
    Fixture f;
    f.config.tuning.tx_power_step_index = row.configured;
    const auto o = f.make(ChipVariant::kRtl8822c)->GetAdapterCaps().packet_power_offset;
    EXPECT_EQ(std::vector<int>({o.qdb_per_step, o.min_qdb, o.max_qdb}),
              std::vector<int>({row.step, row.min_qdb, row.max_qdb}))
        << row.configured;
  }
}

TEST(Jaguar3Device, DestructionQuiescesAndTouchesNoRegister) {
  Fixture f;
  auto d = f.make(ChipVariant::kRtl8822e);
  f.t->log.clear();
  d.reset();
  EXPECT_EQ(f.t->quiesced, 1);
  EXPECT_TRUE(f.t->log.empty()) << "no power-off";
  // Just the fixture's own reference is left. A higher count would mean that some layer outlived
  // the radio.
  EXPECT_EQ(f.t.use_count(), 1) << "every layer let go of the transport";
}

TEST(Jaguar3Device, DestructionClearsAnArmedStationAndSurvivesAGoneAdapter) {
  for (bool gone : {false, true}) {
    Fixture f;
    auto d = f.make(ChipVariant::kRtl8822c);
    const quarnell::MacAddr own{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    const quarnell::MacAddr bssid{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
    // The station has to be armed first, since otherwise the destructor would have nothing to
    // clear.
    ASSERT_TRUE(Access::station(*d).arm(Access::adapter(*d), own, bssid, 3, f.log.logger, "Jaguar3"));
    f.t->log.clear();
    if (gone) {
      // Makes every register read fail, as with an adapter that has been unplugged.
      f.t->on_read = [](uint16_t, int) -> std::optional<uint32_t> {
        throw quarnell::RegisterReadError(quarnell::RegisterReadError::kNotResponding);
      };
    }
    // reset() is noexcept, so an exception leaving the destructor would end the whole process.
    // Getting past this line means the read failure was handled inside.
    EXPECT_NO_THROW(d.reset()) << gone;
    // The transport is quiesced exactly once, whether or not the adapter still answers.
    EXPECT_EQ(f.t->quiesced, 1);
    if (!gone) {
      // Port 0 is back as it was before the arm: network type 0, no identity.
      EXPECT_EQ(f.t->peek(0x0102, 1) & 0x3, 0u);
      EXPECT_EQ(f.t->peek(0x0610, 4), 0u);
      EXPECT_GT(f.t->writes(), 0u);
    }
  }
}

TEST(Jaguar3Calibration, EachDieGetsItsOwnObject) {
  struct Row {
    uint32_t variant;
    bool is_8822e;
  };
  // Variant 7 matches neither die and still gets the 8822C object, so that one is the fallback.
  for (const Row row : {Row{0, false}, Row{7, false}, Row{1, true}}) {
    LogCapture log;
    auto t = std::make_shared<test::MemTransport>();
    quarnell::DeviceConfig config;
    RtlAdapter a(t, log.logger, config);
    t->log.clear();
    auto cal = jaguar3::make_jaguar3_calibration(ChipVariant(row.variant), a, log.logger, config);
    ASSERT_TRUE(cal) << row.variant;
    EXPECT_EQ(dynamic_cast<jaguar3::Halrf8822e*>(cal.get()) != nullptr, row.is_8822e) << row.variant;
    EXPECT_EQ(dynamic_cast<jaguar3::Halrf8822c*>(cal.get()) != nullptr, !row.is_8822e) << row.variant;
    if (row.is_8822e) continue;  // its own tests read the thermal meters
    // The power-tracking context is stored only.
    cal->set_pwr_track_ctx(0x20, 0x21, 149);
    EXPECT_TRUE(t->log.empty()) << row.variant;
    // A meter that reads 0 gives no reading.
    uint8_t thermal = 7, base = 9;
    EXPECT_FALSE(cal->read_thermal(thermal, base));
    EXPECT_EQ(base, 9);
  }
}

TEST(Jaguar3Calibration, The8822eTakesItsTwoSwitchesOnce) {
  LogCapture log;
  auto t = std::make_shared<test::MemTransport>();
  // The two switches always have opposite values, so mixing one up with the other fails in both
  // rounds.
  for (bool on : {false, true}) {
    quarnell::DeviceConfig config;
    config.tuning.skip_txgapk = on;
    config.debug.gain_tables = !on;
    RtlAdapter a(t, log.logger, config);
    auto cal = jaguar3::make_halrf_8822e(a, log.logger, config);
    // Both settings are flipped after construction. The getters must still return the old values,
    // which proves that the object does not look at the configuration again.
    config.tuning.skip_txgapk = !on;
    config.debug.gain_tables = on;
    // A cast to a reference throws std::bad_cast on a wrong type, so no null check is needed.
    auto& e = dynamic_cast<jaguar3::Halrf8822e&>(*cal);
    EXPECT_EQ(e.skip_txgapk(), on);
    EXPECT_EQ(e.txgapk_gaintab_log(), !on);
  }
}

TEST(Jaguar3Calibration, TheHalsCalibrationCanBeScripted) {
  Fixture f;
  auto d = f.make(ChipVariant::kRtl8822c);
  auto scripted = std::make_unique<j3test::ScriptedCalibration>();
  // The first call is scripted to fail and the second to succeed.
  scripted->dack.script = j3test::ScriptedCalibration::fail_on({1});
  // Keeps access to the script's counters after ownership has gone to the device.
  auto* s = scripted.get();
  // The previous calibration is handed back and not destroyed, which lets the next line check its
  // type.
  auto old = Access::replace_rfk(*d, std::move(scripted));
  EXPECT_NE(dynamic_cast<jaguar3::Halrf8822c*>(old.get()), nullptr);
  // Fetched after the replacement, since a reference taken earlier would refer to the old object.
  auto& rfk = *Access::hal(*d).rfk;
  EXPECT_THROW(rfk.dac_calibrate(), std::runtime_error);
  EXPECT_NO_THROW(rfk.dac_calibrate());
  // The call that threw is counted too.
  EXPECT_EQ(s->dack.calls, 2);
}

}  // namespace
