// The Jaguar2 radio's bring-up on the emulated RTL8822B in-process: its
// variants by chip behaviour and configuration, the adapter capabilities,
// the register replay file, and the teardown.
#include "driver/jaguar2/replay_wseq.h"
#include "driver/jaguar2/tables_8822b.h"
#include "tests/driver/jaguar2/radio_rig.h"
#include "tests/sim/standin/phy_walker.h"

#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace j2test {
namespace {

using Setup = std::function<void(sim::chip::Options&, quarnell::DeviceConfig&)>;
using Check = std::function<void(RadioRig&)>;

// A delay fault without an end: the chip never gives this answer, and the driver's poll has to run
// out by itself.
sim::chip::DelayFault never(sim::chip::Answer a) {
  sim::chip::DelayFault f;
  f.answer = a;
  f.never = true;
  return f;
}

// The chip refuses writes to this address while reads of it are left alone. Used where a bring-up
// step must fail the whole bring-up.
sim::chip::RegisterFault refused_write(int64_t addr) {
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::write;
  f.addr = addr;
  f.result = -1;
  return f;
}

// Counts the table entries that become register writes, for comparison with the number of offload
// commands the driver logs. The walk follows the tables' conditions for a default set of facts.
// with_rf adds the two RF tables, so the difference between both results is the RF share alone.
size_t table_pairs(bool with_rf) {
  standin_test::Facts f;
  size_t n = 0;
  auto count = [&](const std::vector<standin_test::Pair>& pairs, bool rf) {
    // Some addresses in the tables are not registers and do not count. The two kinds of table use
    // different ones: 0xF9 to 0xFE for BB and AGC, 0xFE and 0xFFE for RF.
    for (const auto& p : pairs) n += rf ? !(p.addr == 0xFE || p.addr == 0xFFE) : !(p.addr >= 0xF9 && p.addr <= 0xFE);
  };
  count(standin_test::walk(array_mp_8822b_phy_reg, f), false);
  count(standin_test::walk(array_mp_8822b_agc_tab, f), false);
  if (with_rf) {
    count(standin_test::walk(array_mp_8822b_radioa, f), true);
    count(standin_test::walk(array_mp_8822b_radiob, f), true);
  }
  return n;
}

// One way to bring the radio up. The setup changes chip options and configuration before the rig
// exists. The check also runs when the bring-up has thrown, so it can look at the log of a
// failure; a null check means that the exception text is all there is to test.
struct Variant {
  const char* name;
  Setup setup;
  SelectedChannel channel;
  const char* throws;  // null: the bring-up succeeds
  Check check;
};

TEST(Jaguar2BringUpVariants, ByChipBehaviourAndConfiguration) {
  const SelectedChannel ch152 = {152, 1, CHANNEL_WIDTH_40, 0};
  const SelectedChannel ch36 = {36, 0, CHANNEL_WIDTH_20, 0};
  const Variant variants[] = {
      {"firmware ready only from the third download",
       [](auto& o, auto&) { o.faults.chip.fw_ready_from = 3; }, ch36, nullptr,
       [](RadioRig& r) {
         // Each power cycle allows two downloads. The first cycle uses up downloads 1 and 2, and
         // the third succeeds in the second cycle, so there is one full retry and the power-on
         // lines appear twice.
         EXPECT_EQ(r.count_with("RtlJaguar2Device: DLFW failed — full power-cycle retry"), 1);
         EXPECT_TRUE(r.logged("RtlJaguar2Device: DLFW failed — full power-cycle retry 2/4"));
         EXPECT_EQ(r.count_with("Jaguar2: power-on sequence complete (card active)"), 2);
         EXPECT_EQ(r.count_with("Jaguar2: pre_init_system_cfg done"), 2);
         EXPECT_TRUE(r.logged("Jaguar2: ready for TX (monitor inject, ch=36)"));
       }},
      {"firmware never ready", [](auto& o, auto&) { o.faults.chip.fw_ready_from = 1000; }, ch36,
       "RtlJaguar2Device: firmware DLFW failed",
       [](RadioRig& r) {
         // Four power cycles of two downloads each give eight failed ready checks and four resets
         // in between.
         EXPECT_EQ(r.count_with("Jaguar2 DLFW: FW ready check failed (0x80 != 0xC078)"), 8);
         EXPECT_EQ(r.count_with("Jaguar2 DLFW: cpu-reset retry 1/2"), 4);
         for (const char* n : {"2/4", "3/4", "4/4"})
           EXPECT_TRUE(r.logged(std::string("RtlJaguar2Device: DLFW failed — full power-cycle retry ") + n));
         // The limit is four; a fifth cycle would be logged like this.
         EXPECT_EQ(r.count_with("retry 5/4"), 0);
       }},
      {"LLT stuck", [](auto& o, auto&) { o.faults.delays.push_back(never(sim::chip::Answer::llt)); }, ch36,
       "RtlJaguar2Device: init_mac_cfg failed", nullptr},
      {"power poll stuck", [](auto& o, auto&) { o.faults.delays.push_back(never(sim::chip::Answer::power)); }, ch36,
       "Jaguar2: power-on poll timeout (chip not responding)", nullptr},
      {"offload 1: BB and AGC through the firmware", [](auto&, auto& c) { c.tuning.fw_table_offload = 1; }, ch36,
       nullptr,
       [](RadioRig& r) {
         // This mode covers BB and AGC, so the command count leaves out the RF tables, and those
         // must then appear as direct RF writes.
         EXPECT_TRUE(r.logged("RtlJaguar2Device: PHY tables applied via fw offload (" +
                              std::to_string(table_pairs(false)) + " commands)"));
         EXPECT_GE(r.rf_writes().size(), table_pairs(true) - table_pairs(false)) << "RF direct";
       }},
      {"offload 3: RF too", [](auto&, auto& c) { c.tuning.fw_table_offload = 3; }, ch36, nullptr,
       [](RadioRig& r) {
         EXPECT_TRUE(r.logged("RtlJaguar2Device: PHY tables applied via fw offload (" +
                              std::to_string(table_pairs(true)) + " commands)"));
         // With the RF tables sent through the firmware, the direct RF writes left are those of
         // the later steps.
         EXPECT_LT(r.rf_writes().size(), 1000u);
       }},
      {"10 MHz: 20 MHz until the receive path is on",
       [](auto&, auto&) {}, {36, 0, CHANNEL_WIDTH_10, 0}, nullptr,
       [](RadioRig& r) {
         // Picks the channel and receive lines out of the log to compare their order. Each is cut
         // to 30 characters, which removes the bandwidth code, so both channel lines look alike
         // here.
         std::vector<std::string> order;
         for (const auto& l : r.lines())
           if (l.rfind("Jaguar2: channel set", 0) == 0 || l.rfind("Jaguar2: RX enabled", 0) == 0)
             order.push_back(l.substr(0, 30));
         EXPECT_EQ(order, (std::vector<std::string>{"Jaguar2: channel set ch=36 bw=", "Jaguar2: RX enabled (CR=0x06ff",
                                                    "Jaguar2: channel set ch=36 bw="}));
         // The codes cut off above are checked separately: 0 for the 20 MHz setting and 6 for the
         // final 10 MHz one, once each.
         EXPECT_EQ(r.lines_with("Jaguar2: channel set ch=36 bw=0").size(), 1u);
         EXPECT_EQ(r.lines_with("Jaguar2: channel set ch=36 bw=6").size(), 1u);
         EXPECT_TRUE(r.logged("RtlJaguar2Device: firmware booted (bw=0)"));
       }},
      {"IQK skipped", [](auto&, auto& c) { c.tuning.skip_iqk = true; }, ch36, nullptr,
       [](RadioRig& r) {
         // A skipped step must say so in the log, and its completion line must be missing too. The
         // first alone would not prove that the step was left out.
         EXPECT_TRUE(r.logged("Jaguar2: IQK SKIPPED (tuning.skip_iqk)"));
         EXPECT_EQ(r.count_with("Jaguar2 IQK done"), 0);
       }},
      {"coex skipped", [](auto&, auto& c) { c.tuning.skip_coex = true; }, ch36, nullptr,
       [](RadioRig& r) {
         EXPECT_TRUE(r.logged("Jaguar2: coex WL grant SKIPPED (tuning.skip_coex)"));
         EXPECT_EQ(r.count_with("Jaguar2: coex WL-only antenna grant applied"), 0);
       }},
      {"the other skips", [](auto&, auto& c) {
         c.tuning.skip_trx_reassert = true;
         c.tuning.skip_bf_rfe_init = true;
         c.tuning.skip_tx_power = true;
       },
       ch36, nullptr,
       [](RadioRig& r) {
         // The first configuration of the receive and transmit paths still happens; it is the
         // repeat after the IQK that is skipped.
         EXPECT_EQ(r.count_with("Jaguar2: trx_mode configured"), 1);
         EXPECT_EQ(r.count_with("re-asserted post-IQK"), 0);
         EXPECT_EQ(r.count_with("Jaguar2: RFE init"), 0);
         EXPECT_EQ(r.count_with("Jaguar2: BF init"), 0);
         EXPECT_EQ(r.count_with("TXAGC"), 0);
       }},
      {"RFE type 3 replaces the efuse's", [](auto&, auto& c) { c.tuning.rfe_type = 3; }, ch36, nullptr,
       [](RadioRig& r) {
         // The value from the efuse is still read and logged as 0. The configured 3 is what the
         // tables are then chosen by.
         EXPECT_TRUE(r.logged("Jaguar2: EFUSE rfe_type=0x00"));
         EXPECT_EQ(r.count_with("(rfe=3 rf=2T2R"), 1);
         EXPECT_TRUE(r.logged("Jaguar2: BB/AGC/RF tables applied (rfe_type=0x03)"));
       }},
      {"thermal tracking on an unprogrammed baseline",
       [](auto& o, auto& c) {
         // This efuse image has 0xFF as its thermal baseline. Tracking works from the difference
         // to that baseline, so without one it stays off, although the configuration asks for it.
         o.efuse = "no_thermal";
         c.tuning.thermal_tracking = true;
       },
       ch36, nullptr,
       [](RadioRig& r) {
         EXPECT_TRUE(r.logged("Jaguar2: thermal tracking disabled (unprogrammed efuse baseline 0xBA=0xFF)"));
         EXPECT_FALSE(r.radio->thermal_tracking());
       }},
      {"BE fast retry", [](auto& o, auto& c) {
         // The test reads the word at 0x0508, in which this byte is bits 8 to 15. Its low half, A,
         // is copied to the high half, so 0x0A becomes 0xAA and the word 0x0000AA00.
         o.presets[0x0509] = 0x0A;
         c.tx.be_fast_retry = true;
       },
       ch36, nullptr, [](RadioRig& r) { EXPECT_EQ(r.reg(0x0508), 0x0000AA00u); }},
      {"AC lifetime 1000 us", [](auto&, auto& c) { c.tx.ac_lifetime_us = 1000; }, ch36, nullptr,
       [](RadioRig& r) {
         // One register holds two lifetimes of 16 bits, and both get the same value. 1000 us come
         // to 4 units in each; the next variant shows that a value too large stops at 0xFFFF in
         // each half instead of wrapping to a short lifetime.
         EXPECT_EQ(r.reg(0x04C0), 0x00040004u);
         EXPECT_EQ(r.reg(0x0426, 1) & 0x0F, 0x0Fu);
       }},
      {"AC lifetime near 2^32 saturates", [](auto&, auto& c) { c.tx.ac_lifetime_us = 0xFFFFFFFF; }, ch36, nullptr,
       [](RadioRig& r) { EXPECT_EQ(r.reg(0x04C0), 0xFFFFFFFFu); }},
      {"AC knobs refused", [](auto& o, auto& c) {
         // An option the user asked for and that cannot be written ends the bring-up; the radio
         // does not go on without it.
         c.tx.ac_lifetime_us = 1000;
         o.faults.registers.push_back(refused_write(0x04C0));
       },
       ch36, "Jaguar2: AC-queue options could not be set", nullptr},
      {"ACK responder", [](auto&, auto& c) { c.rx.ack_responder = quarnell::MacAddr{0x02, 0, 0, 0, 0, 0x01}; }, ch36,
       nullptr,
       [](RadioRig& r) {
         // The responder takes port 0 as a beacon does, with network type 3. The address goes in
         // lowest byte first: 02 00 00 00 reads as 0x00000002 and 00 01 as 0x0100.
         EXPECT_EQ(r.reg(0x0102, 1) & 3, 3u);
         EXPECT_EQ(r.reg(0x0610), 0x00000002u);
         EXPECT_EQ(r.reg(0x0614, 2), 0x0100u);
       }},
      {"ACK responder refused", [](auto& o, auto& c) {
         c.rx.ack_responder = quarnell::MacAddr{0x02, 0, 0, 0, 0, 0x01};
         o.faults.registers.push_back(refused_write(0x0610));
       },
       ch36, "Jaguar2: configured ACK responder could not be armed", nullptr},
      {"sounder", [](auto&, auto& c) {
         c.bf.sounder = true;
         c.bf.self_mac = quarnell::MacAddr{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
       },
       ch36, nullptr,
       [](RadioRig& r) {
         // Compared byte by byte, so the order in the registers is tested without putting words
         // together.
         const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
         for (int i = 0; i < 6; ++i) EXPECT_EQ(r.reg(0x0610u + i, 1), mac[i]);
         EXPECT_EQ(r.reg(0x0718, 1), 0xDBu);
         EXPECT_EQ(r.reg(0x071B, 1), 0x50u);
         EXPECT_EQ(r.reg(0x0714, 2), 0x0200u);
         EXPECT_EQ(r.reg(0x042C, 2), 0u);
         EXPECT_EQ(r.reg(0x042F, 1) & 0xD0, 0xD0u);
         EXPECT_EQ(r.reg(0x0717, 1) & 0xFC, 0x60u);
         EXPECT_TRUE(r.logged("Jaguar2 BF sounder: self-MAC programmed to 02:11:22:33:44:55"));
         EXPECT_TRUE(r.logged("Jaguar2 BF sounder armed (beamformer side)"));
       }},
      {"CW tone from the configuration", [](auto&, auto& c) { c.tx.cw_tone = 0x25; }, ch152, nullptr,
       [](RadioRig& r) {
         // The gain is the low five bits of the configured value: 0x25 gives 5, and 0xFF in the
         // next variant gives 31.
         EXPECT_TRUE(r.logged("CW single-tone armed @ ch152 gain=5 (8822B)"));
         EXPECT_TRUE(r.radio->cw_tone_active());
       }},
      {"CW gain 0xFF", [](auto&, auto& c) { c.tx.cw_tone = 0xFF; }, ch36, nullptr,
       [](RadioRig& r) { EXPECT_TRUE(r.logged("CW single-tone armed @ ch36 gain=31 (8822B)")); }},
      {"crystal cap 0xFF", [](auto&, auto& c) { c.tuning.xtal_cap = 0xFF; }, ch36, nullptr,
       [](RadioRig& r) {
         // The setting has six bits, so 0xFF ends up as the largest value, 63.
         EXPECT_EQ(r.radio->GetXtalCap(), 0x3F);
         EXPECT_TRUE(r.logged("Jaguar2: crystal-cap set to 0x3f"));
       }},
      {"carrier sense off", [](auto&, auto& c) { c.tuning.cca_mode = true; }, ch36, nullptr,
       [](RadioRig& r) { EXPECT_TRUE(r.logged("Jaguar2: MAC carrier-sense DISABLED (dis_cca: CCA+EDCCA)")); }},
      {"A-MPDU mode", [](auto&, auto& c) { c.tx.ampdu = quarnell::AmpduMode{true, 2, 8, 3, false, 0x40, true}; }, ch36,
       nullptr,
       [](RadioRig& r) {
         // The sixth value of the mode, 0x40, is the one that lands in this register.
         EXPECT_EQ(r.reg(0x0455, 1), 0x40u);
         EXPECT_TRUE(r.radio->GetAmpduMode().enabled);
       }},
  };
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    sim::chip::Options o;
    quarnell::DeviceConfig config;
    // Setup comes first because the chip takes its options when the rig is constructed, and the
    // configuration must be in place before make() builds the radio.
    v.setup(o, config);
    RadioRig rig(o);
    rig.config = config;
    rig.make();
    rig.mark();
    try {
      rig.radio->InitWrite(v.channel);
      // Reached only when the bring-up has returned, so a variant that expects an exception fails
      // here.
      EXPECT_EQ(v.throws, nullptr) << "no throw";
    } catch (const std::runtime_error& e) {
      // Has to stop the test: with a null expectation there is no text to compare with.
      ASSERT_NE(v.throws, nullptr) << e.what();
      EXPECT_STREQ(e.what(), v.throws);
    }
    if (v.check) v.check(rig);
  }
}

TEST(Jaguar2BringUpVariants, Register0640IsClampedTo1Through255) {
  struct Case {
    int configured, written;
  };
  // The register is one byte. Without the clamp, 300 would be cut to 44, and zero or a negative
  // number would not become the smallest allowed value of 1.
  for (const Case c : {Case{0, 1}, Case{-5, 1}, Case{300, 255}, Case{128, 128}, Case{INT_MIN, 1}, Case{INT_MAX, 255}}) {
    RadioRig rig;
    rig.config.tx.reg_640 = c.configured;
    rig.up();
    EXPECT_EQ(rig.reg(0x0640, 1), uint32_t(c.written)) << c.configured;
  }
}

TEST(Jaguar2BringUpVariants, TheIndexOverrideOfTheConfigurationIsClamped) {
  struct Case {
    std::optional<int32_t> configured;
    int stored;
  };
  // Indices above 63 become 63. Anything negative is stored as -1, the same as no value at all,
  // and means that no override is in force.
  const Case cases[] = {{200, 63}, {INT_MAX, 63}, {40, 40}, {-7, -1}, {INT_MIN, -1}, {std::nullopt, -1}};
  for (const Case& c : cases) {
    RadioRig rig;
    rig.config.tx.power_index = c.configured;
    auto& radio = rig.up();
    EXPECT_EQ(radio.GetTxPowerState().index_override, c.stored);
    if (c.stored >= 0) {
      // The index is repeated in all four bytes of the register: 40, or 0x28, gives 0x28282828.
      // With -1 there is no defined pattern to compare with, so the check is left out.
      EXPECT_EQ(rig.reg(0x1D04), uint32_t(c.stored) * 0x01010101u);
    }
  }
}

TEST(Jaguar2BringUpVariants, AcKnobsNeedThreeBulkOutEndpoints) {
  struct Case {
    std::vector<uint8_t> endpoints;
    bool applied;
  };
  for (const Case& c : {Case{{0x05}, false}, Case{{0x05, 0x06}, false}, Case{{0x05, 0x06, 0x07}, true}}) {
    // Turns on one of the three options per run, so the message is shown to depend on each of them
    // alone.
    for (int knob = 0; knob < 3; ++knob) {
      RadioRig rig;
      // Must be replaced before up(), since the number of endpoints decides during the bring-up
      // whether the options are used.
      rig.adapter->usb.bulk_out = c.endpoints;
      rig.config.tx.data_on_be = knob == 0;
      rig.config.tx.be_fast_retry = knob == 1;
      rig.config.tx.ac_lifetime_us = knob == 2 ? 1000 : 0;
      rig.up();
      EXPECT_EQ(rig.logged("Jaguar2: tx.data_on_be / be_fast_retry / ac_lifetime_us not applied: measured on the "
                           "RTL8822B with three bulk-OUT endpoints only"),
                !c.applied)
          << c.endpoints.size() << " " << knob;
      // The lifetime register stays zero unless that option is the one turned on and three
      // endpoints are there. This shows that the message is matched by what really happens on the
      // chip.
      EXPECT_EQ(rig.reg(0x04C0) != 0, c.applied && knob == 2);
    }
  }
}

TEST(Jaguar2BringUpVariants, AnOffloadTheFirmwareDoesNotReplayEndsAsADirectLoad) {
  sim::chip::Options failing;
  // The chip does not carry out the commands it is sent. The driver has to notice and load the
  // tables once more by itself.
  failing.faults.chip.offload_not_replayed = true;
  // The radio loaded directly is the reference. Both must end in the same register state,
  // whichever way the tables got there.
  RadioRig direct, offload(failing);
  offload.config.tuning.fw_table_offload = 3;
  direct.up();
  offload.up();
  EXPECT_TRUE(offload.logged("RtlJaguar2Device: fw table offload failed — re-applying tables direct"));
  standin_test::Facts f;
  for (const auto& t : {standin_test::walk(array_mp_8822b_phy_reg, f), standin_test::walk(array_mp_8822b_agc_tab, f)})
    for (const auto& p : t) {
      // Table entries below 0x0800 are left out, and with them the special addresses that are not
      // registers.
      if (p.addr >= 0x0800 && p.addr < 0x10000) {
        ASSERT_EQ(offload.reg(p.addr), direct.reg(p.addr)) << std::hex << p.addr;
      }
    }
  // Compares both RF paths over all 256 register numbers, not just those that the tables name.
  for (int path = 0; path < 2; ++path)
    for (int r = 0; r < 256; ++r) ASSERT_EQ(offload.rf(path, uint8_t(r)), direct.rf(path, uint8_t(r))) << path << " " << r;
}

TEST(Jaguar2BringUpVariants, InitRefusesABeamformeeAndAResponderOnDifferentAddresses) {
  RadioRig rig;
  rig.config.bf.beamformer = quarnell::MacAddr{0x02, 0xAA, 0, 0, 0, 1};
  // The combination that cannot work: receiving for one's own address only, while the beamformee
  // and the responder need two different ones. The chip has a single address to match, so Init has
  // to refuse. The message names the address the beamformee already uses, so that the user can
  // give it to the responder.
  rig.config.rx.own_addr_only = true;
  rig.config.rx.ack_responder = quarnell::MacAddr{0x02, 0, 0, 0, 0, 5};
  rig.make();
  try {
    rig.radio->Init([](const Packet&) {}, {36, 0, CHANNEL_WIDTH_20, 0});
    ADD_FAILURE() << "no throw";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Jaguar2: rx.own_addr_only cannot serve a beamformee and an ACK responder on different addresses "
                 "(one MACID); give the responder the beamformee address 00:e0:4c:88:22:bb");
  }
}

// ---------------------------------------------------------------- capabilities

TEST(Jaguar2Caps, WhatTheRadioReportsBeforeBringUp) {
  RadioRig rig;
  // make() creates the radio without bringing it up, so the capabilities have to come from the
  // efuse and from fixed knowledge about the chip.
  auto& radio = rig.make();
  rig.mark();
  const AdapterCaps c = radio.GetAdapterCaps();
  EXPECT_EQ(c.valid, 1);
  EXPECT_STREQ(c.chip, "RTL8822B");
  EXPECT_STREQ(c.product, "RTL8822BU/RTL8812BU");
  EXPECT_EQ(c.chip_id, 10);
  EXPECT_EQ(c.family_code, 2);
  EXPECT_STREQ(c.chip_tag, "C8822B");
  EXPECT_STREQ(c.bus, "usb");
  EXPECT_EQ(c.tx_streams, 2);
  EXPECT_EQ(c.rx_streams, 2);
  EXPECT_EQ(std::vector<int>({c.tx_caps.flag0, c.tx_caps.tx_streams, c.tx_caps.stbc, c.tx_caps.flag3,
                              c.tx_caps.flag4, c.tx_caps.widest_mhz}),
            std::vector<int>({1, 2, 1, 1, 1, 80}));
  // The offset limits follow from the index range: 63 steps of 2 are 126 in either direction.
  const auto& p = c.power_caps;
  EXPECT_EQ(std::vector<int>({p.valid, p.max_index, p.qdb_per_step, p.feature_flag, p.min_offset_qdb, p.max_offset_qdb,
                              p.cap_flags[0], p.cap_flags[1], p.cap_flags[2]}),
            std::vector<int>({1, 63, 2, 1, -126, 126, 1, 1, 1}));
  EXPECT_EQ(c.width_mask, 31);
  // Each row is present, lowest and highest frequency, in the order of the ranges in the result.
  const int ranges[4][3] = {{1, 2412, 2484}, {1, 5080, 6165}, {1, 2412, 2484}, {1, 5180, 5825}};
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(std::vector<int>({c.ranges[size_t(i)].present, c.ranges[size_t(i)].low_mhz, c.ranges[size_t(i)].high_mhz}),
              std::vector<int>(ranges[i], ranges[i] + 3));
  EXPECT_EQ(c.flags_a, (std::array<uint8_t, 11>{1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1}));
  EXPECT_EQ(std::vector<int>({c.packet_power_offset.supported, c.packet_power_offset.step_count,
                              c.packet_power_offset.qdb_per_step, c.packet_power_offset.min_qdb,
                              c.packet_power_offset.max_qdb}),
            std::vector<int>({1, 6, 0, -44, 24}));
  EXPECT_EQ(c.flags_b, (std::array<uint8_t, 2>{1, 1}));
  EXPECT_EQ(std::vector<int>({c.xtal.max, c.xtal.default_value, c.xtal.supported}), std::vector<int>({63, 32, 1}));
  EXPECT_EQ(c.flags_c, (std::array<uint8_t, 10>{0, 1, 1, 1, 1, 0, 1, 1, 1, 1}));
  // Asking for capabilities must not touch the radio's working registers; accesses stay below
  // 0x0040.
  for (const Access& a : rig.trace()) EXPECT_LT(a.addr, 0x0040u) << "only the efuse is read";
}

TEST(Jaguar2Caps, ByEndpointsEfuseBusAndVariant) {
  struct Case {
    const char* name;
    const char* efuse;
    std::vector<uint8_t> endpoints;
    bool usb;
    jaguar2::ChipVariant variant;
    // The last two entries of flags_a, 9 and 10. In these cases they are 1 for the RTL8822B with
    // three bulk-OUT endpoints and 0 with fewer, or on the RTL8821C.
    uint8_t last_two, xtal_default;
    const char* product;
  };
  const auto b = jaguar2::ChipVariant::kRtl8822b;
  // A crystal byte of 0xFF counts as unprogrammed and gives the default of 32, not 63. 0x9F is a
  // real value whose top bit is dropped, leaving 0x1F.
  const Case cases[] = {
      {"one endpoint", "programmed", {0x05}, true, b, 0, 32, "RTL8822BU/RTL8812BU"},
      {"two endpoints", "programmed", {0x05, 0x06}, true, b, 0, 32, "RTL8822BU/RTL8812BU"},
      {"crystal byte 0xFF", "xtal_ff", {0x05, 0x06, 0x07}, true, b, 1, 32, "RTL8822BU/RTL8812BU"},
      {"crystal byte 0x9F", "xtal_9f", {0x05, 0x06, 0x07}, true, b, 1, 0x1F, "RTL8822BU/RTL8812BU"},
      {"PCIe", "programmed", {0x05, 0x06, 0x07}, false, b, 1, 32, "RTL8822BE"},
      {"RTL8821C", "programmed", {0x05, 0x06, 0x07}, true, jaguar2::ChipVariant::kRtl8821c, 0, 32,
       "RTL8811CU/RTL8821CU"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::chip::Options o;
    o.efuse = c.efuse;
    RadioRig rig(o, c.usb);
    rig.adapter->usb.bulk_out = c.endpoints;
    // The variant is an argument of make(), so the names and stream counts follow what the caller
    // says the chip is.
    const AdapterCaps caps = rig.make(c.variant).GetAdapterCaps();
    EXPECT_EQ(caps.flags_a[9], c.last_two);
    EXPECT_EQ(caps.flags_a[10], c.last_two);
    EXPECT_EQ(caps.xtal.default_value, c.xtal_default);
    EXPECT_STREQ(caps.product, c.product);
    EXPECT_STREQ(caps.bus, c.usb ? "usb" : "pcie");
    // The smaller chip has one stream and no STBC, and more of its flags are off.
    if (c.variant == jaguar2::ChipVariant::kRtl8821c) {
      EXPECT_STREQ(caps.chip, "RTL8821C");
      EXPECT_STREQ(caps.chip_tag, "C8821C");
      EXPECT_EQ(caps.chip_id, 9);
      EXPECT_EQ(caps.tx_streams, 1);
      EXPECT_EQ(caps.tx_caps.tx_streams, 1);
      EXPECT_EQ(caps.tx_caps.stbc, 0);
      EXPECT_EQ(caps.flags_a, (std::array<uint8_t, 11>{1, 1, 1, 0, 0, 0, 0, 0, 1, 0, 0}));
      EXPECT_EQ(caps.flags_c, (std::array<uint8_t, 10>{0, 0, 1, 1, 1, 0, 1, 1, 0, 1}));
    }
  }
}

// ---------------------------------------------------------------- the replay file

TEST(Jaguar2Replay, TriplesAsTheReaderTakesThem) {
  // A line is an address in hex, a width in decimal and a value in hex; white space of any kind
  // separates them. The first triple that cannot be read ends the replay, and the triples before
  // it stay applied.
  struct Case {
    const char* text;
    std::vector<jaguar2::ReplayWrite> writes;
  };
  using W = jaguar2::ReplayWrite;
  // Numbers too large for their registers are cut: address 10640 becomes 0x0640, and 1ff with
  // width 1 becomes 0xFF. Widths other than 1 and 2 count as 4. Numbers too large for the parser
  // end the reading instead: addresses and widths above 32 bits, values above 64 bits. A plus sign
  // and a leading 0x are accepted, a minus sign is not.
  const Case cases[] = {
      {"640 1 1ff", {W{0x0640, 1, 0xFF}}},
      {"10640 2 12345", {W{0x0640, 2, 0x2345}}},
      {"640 4 1122334455", {W{0x0640, 4, 0x22334455}}},
      {"640 8 1", {W{0x0640, 4, 1}}},
      {"640 0 1", {W{0x0640, 4, 1}}},
      {"0x640 1 0x7f\n  644\t2 ABCD", {W{0x0640, 1, 0x7F}, W{0x0644, 2, 0xABCD}}},
      {"640 1 1\n644 4", {W{0x0640, 1, 1}}},
      {"640 1 1\n644 x 5\n648 1 1", {W{0x0640, 1, 1}}},
      {"640 1 1\nzz 1 1", {W{0x0640, 1, 1}}},
      {"1ffffffff 1 1", {}},
      {"ffffffff 1 1", {W{0xFFFF, 1, 1}}},
      {"640 4294967296 1", {}},
      {"640 4294967295 1", {W{0x0640, 4, 1}}},
      {"640 1 10000000000000000", {}},
      {"640 1 ffffffffffffffff", {W{0x0640, 1, 0xFF}}},
      {"-640 1 1", {}},
      {"640 -1 1", {}},
      {"+640 +1 +1", {W{0x0640, 1, 1}}},
      {"", {}},
      {"640", {}},
  };
  for (const Case& c : cases) {
    std::vector<W> got;
    const uint64_t n = jaguar2::replay_wseq(c.text, [&](const W& w) { got.push_back(w); });
    EXPECT_EQ(n, got.size());
    // Stops before the loop, which indexes both lists by the same number.
    ASSERT_EQ(got.size(), c.writes.size()) << c.text;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].address, c.writes[i].address) << c.text;
      EXPECT_EQ(got[i].width, c.writes[i].width) << c.text;
      EXPECT_EQ(got[i].value, c.writes[i].value) << c.text;
    }
  }
}

std::string write_file(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  // The stream is a temporary and is closed at the end of this statement, so the file is complete
  // on disk when the path is returned. Binary mode keeps the line ends as written.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(Jaguar2Replay, TheRadioAppliesTheFileAtTheEndOfBringUp) {
  RadioRig rig;
  // Each line needs one of the reader's rules: a value cut to one byte, an address cut to 16 bits,
  // and a width of 8 taken as 4.
  rig.config.debug.replay_path = write_file("jaguar2_replay_small", "640 1 1ff\n10650 2 12345\n678 8 deadbeef\n");
  rig.mark();
  rig.up();
  // The replay is the bring-up's last register work.
  const auto& t = rig.trace();
  // Guards the subtraction below: the size is unsigned, and fewer than three accesses would wrap
  // it to a huge start index.
  ASSERT_GE(t.size(), 3u);
  std::vector<std::tuple<uint32_t, int, uint32_t>> tail;
  for (size_t i = t.size() - 3; i < t.size(); ++i) tail.emplace_back(t[i].addr, t[i].width, t[i].value);
  EXPECT_EQ(tail, (std::vector<std::tuple<uint32_t, int, uint32_t>>{
                      {0x0640, 1, 0xFF}, {0x0650, 2, 0x2345}, {0x0678, 4, 0xDEADBEEF}}));
  EXPECT_TRUE(rig.logged("replay_wseq: DONE — 3 writes from " + rig.config.debug.replay_path));
}

TEST(Jaguar2Replay, ProgressEveryThousandAndAMissingFile) {
  std::string text;
  // The numbers are written in decimal and read back as hex. That does not matter here, since the
  // test counts the writes and does not look at the values.
  for (int i = 0; i < 2500; ++i) text += "678 4 " + std::to_string(i) + "\n";
  RadioRig rig;
  rig.config.debug.replay_path = write_file("jaguar2_replay_long", text);
  rig.up();
  // Progress is logged at each full thousand. The last 500 writes appear only in the final total.
  EXPECT_EQ(rig.lines_with("replay_wseq: "),
            (std::vector<std::string>{"replay_wseq: 1000 writes applied", "replay_wseq: 2000 writes applied",
                                      "replay_wseq: DONE — 2500 writes from " + rig.config.debug.replay_path}));

  RadioRig missing;
  // The directory does not exist, so the file cannot be opened. This is logged, and the bring-up
  // still completes.
  missing.config.debug.replay_path = ::testing::TempDir() + "jaguar2_replay_nowhere/none";
  missing.up();
  EXPECT_TRUE(missing.logged("replay_wseq: cannot open " + missing.config.debug.replay_path));
}

// ---------------------------------------------------------------- teardown

TEST(Jaguar2Teardown, APcieRadioQuiescesItsDmaBeforeTheTransportGoes) {
  // The second argument is false for PCIe. On that bus the chip can reach the host's memory by
  // itself, so its DMA has to be stopped before the transport goes away.
  RadioRig rig({}, false);
  rig.up();
  EXPECT_TRUE(rig.logged("Jaguar2: PCIe MDIO cfg (cut=2): 20 rows written, 0 timed out"));
  rig.mark();
  // Destroys the radio alone. The rest of the rig stays alive, so its trace and log can be read
  // afterwards.
  rig.radio.reset();
  std::vector<std::pair<uint32_t, uint32_t>> marks;
  // Keeps the writes to three registers that mark the order of the shutdown: 0x0608 is cleared
  // first, then 0x0100, and 0x00B0 comes last.
  for (const Access& a : rig.trace())
    if (a.op == 'w' && (a.addr == 0x0608 || a.addr == 0x0100 || a.addr == 0x00B0)) marks.emplace_back(a.addr, a.value);
  ASSERT_GE(marks.size(), 3u);
  EXPECT_EQ(marks.front(), std::make_pair(0x0608u, 0u));
  EXPECT_EQ(marks[1], std::make_pair(0x0100u, 0u));
  EXPECT_EQ(marks.back(), std::make_pair(0x00B0u, 0u));
  EXPECT_TRUE(rig.logged("Jaguar2: power-off (card-disable) sequence applied"));
  // Being the last line shows that nothing is logged after the DMA has been stopped.
  EXPECT_EQ(rig.lines().back(), "Jaguar2 PCIe: DMA quiesced (card-disable) before transport teardown");

  RadioRig usb;
  usb.up();
  usb.mark();
  usb.radio.reset();
  // The USB radio in the same state makes no register access at all when it is destroyed.
  EXPECT_TRUE(usb.trace().empty()) << "nothing on USB";
}

TEST(Jaguar2Teardown, NothingEscapesTheDestructorWhenTheChipIsGone) {
  for (bool usb : {true, false}) {
    SCOPED_TRACE(usb ? "USB" : "PCIe");
    RadioRig rig({}, usb);
    auto& radio = rig.up();
    // A running tone and a station identity give the teardown something to undo, so it has reasons
    // to touch a chip that no longer answers.
    radio.StartCwTone(3);
    ASSERT_TRUE(radio.SetStationIdentity({0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}));
    sim::chip::RegisterFault gone;
    gone.result = -4;  // LIBUSB_ERROR_NO_DEVICE
    // Added after the bring-up, which needs a working chip.
    rig.chip->add_fault(gone);
    rig.mark();
    // Destructors do not let exceptions out by default; one that escaped would end the whole test
    // program, not just this check.
    EXPECT_NO_THROW(rig.radio.reset());
    // PCIe tries to stop the DMA, fails at its first read and logs that. USB has no such step, so
    // the line must be missing there.
    EXPECT_EQ(rig.logged("Jaguar2 PCIe: quiesce incomplete: rtw_read"), !usb);
  }
}

}  // namespace
}  // namespace j2test
