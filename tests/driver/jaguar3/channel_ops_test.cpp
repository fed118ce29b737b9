// The radio's retunes after bring-up on the emulated chip: the full
// retune, the quick hop and the width change, with the state each keeps
// and the measurement marks, floors, gates and banks they re-apply.

#include "tests/driver/jaguar3/device_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <type_traits>
#include <string>
#include <vector>

namespace {

using j3test::Access3;
using j3test::DeviceRig;
using j3test::Die;

// Starts each test from a radio that is already up: up_at() builds the device through make() and
// runs InitWrite at the given channel. Chip options go in through the constructor, and changes to
// config have to come before up_at(), because make() hands the configuration over when it creates
// the radio.
struct Brought : DeviceRig {
  explicit Brought(Die d, sim::chip::Options o = {}) : DeviceRig(d, std::move(o)) {}
  RtlJaguar3Device& up_at(SelectedChannel sc) {
    auto& dev = make();
    dev.InitWrite(sc);
    return dev;
  }
  // A full set logs two lines with this prefix, one with "pri idx" and one ending in "+ BB reset",
  // so half the count is the number of sets. Counting starts at the last mark(), which is how the
  // set made during bring-up is left out.
  size_t channel_sets() { return lines_with("Jaguar3: central ch ").size() / 2; }
};

TEST(ChannelOps, FullRetuneEvenToTheSameChannelKeepsTheBaseCacheThere) {
  Brought r(Die::e);
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
  // Set by hand, so that a later false can come from nothing but the retune.
  Access3::txpwr_state(dev).base_cached = true;
  r.mark();
  dev.SetMonitorChannel({36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_EQ(r.channel_sets(), 1u);
  EXPECT_TRUE(Access3::txpwr_state(dev).base_cached);
  // No mark() comes between the two retunes, so the count below is 2 and not 1.
  dev.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_EQ(r.channel_sets(), 2u);
  EXPECT_FALSE(Access3::txpwr_state(dev).base_cached);
  // The low byte of RF register 0x18 holds the central channel, which at 20 MHz is the channel
  // itself.
  EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 40u);
}

TEST(ChannelOps, IgiFloorAtFortyMegahertzOnlyOnceArmed) {
  for (const bool armed : {false, true}) {
    Brought r(Die::c);
    auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
    // Both seven-bit fields under 0x7F7F start at 0x20, below the 0x35 floor, so lifting them is
    // visible in the armed round and leaving them alone in the other.
    r.adapter->rtw_write<uint32_t>(0x1D70, 0x2020);
    Access3::set_igi_floor_armed(dev, armed);
    dev.SetMonitorChannel({36, 0, CHANNEL_WIDTH_40, 0});
    EXPECT_EQ(r.reg(0x1D70) & 0x7F7F, armed ? 0x3535u : 0x2020u) << armed;
    EXPECT_EQ(Access3::phydm(dev).igi_floor, armed ? 0x35 : 0);
    // Back at 20 MHz the floor is released.
    dev.SetMonitorChannel({36, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(Access3::phydm(dev).igi_floor, 0);
    // Releasing the floor does not bring back the value written before the test: the armed round
    // ends at 0x22, the other still at 0x20.
    EXPECT_EQ(r.reg(0x1D70) & 0x7F, armed ? 0x22u : 0x20u);
  }
}

TEST(ChannelOps, RetunesMarkAnArmedChannelBusyMeasurement) {
  // The mark is the abort_code expected after the operation when it started from 0; a 0 here means
  // the operation leaves the measurement undisturbed.
  struct Row {
    std::string what;
    std::function<void(RtlJaguar3Device&)> op;
    uint8_t mark;
  };
  // A full retune marks even when the channel stays the same, since it still reprograms the chip.
  // A hop or a width change to the current value returns without marking.
  const Row rows[] = {
      {"monitor channel", [](auto& d) { d.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0}); }, 2},
      {"monitor, same channel", [](auto& d) { d.SetMonitorChannel({36, 0, CHANNEL_WIDTH_20, 0}); }, 2},
      {"hop", [](auto& d) { d.FastRetune(40, false); }, 2},
      {"hop to the same channel", [](auto& d) { d.FastRetune(36, false); }, 0},
      {"width", [](auto& d) { d.FastSetBandwidth(CHANNEL_WIDTH_40); }, 2},
      {"same width", [](auto& d) { d.FastSetBandwidth(CHANNEL_WIDTH_20); }, 0},
  };
  for (const auto& row : rows) {
    Brought r(Die::c);
    auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
    // The first member is the armed flag and the fifth is abort_code. The three calls in this loop
    // vary just these two.
    Access3::set_busy_arm(dev, {true, 500, 4, 0, 0, 0});
    row.op(dev);
    EXPECT_EQ(Access3::busy_arm(dev).abort_code, row.mark) << row.what;
    // A mark already there stays; nothing is marked while not armed.
    Access3::set_busy_arm(dev, {true, 500, 4, 0, 1, 0});
    row.op(dev);
    EXPECT_EQ(Access3::busy_arm(dev).abort_code, 1) << row.what;
    Access3::set_busy_arm(dev, {false, 500, 4, 0, 0, 0});
    row.op(dev);
    EXPECT_EQ(Access3::busy_arm(dev).abort_code, 0) << row.what;
  }
}

// A hop drops the armed flag but keeps the configuration, while a full retune and a width change
// drop both. Code that relies on configured after a hop depends on this difference.
TEST(ChannelOps, NoiseHistogramFlagsEachOperationClears) {
  struct Row {
    std::string what;
    std::function<void(RtlJaguar3Device&)> op;
    bool configured_after;
  };
  const Row rows[] = {
      {"monitor channel", [](auto& d) { d.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0}); }, false},
      {"hop", [](auto& d) { d.FastRetune(40, false); }, true},
      {"width", [](auto& d) { d.FastSetBandwidth(CHANNEL_WIDTH_10); }, false},
  };
  for (const auto& row : rows) {
    Brought r(Die::e);
    auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
    Access3::nhm_busy(dev).configured = Access3::nhm_busy(dev).armed = true;
    row.op(dev);
    EXPECT_FALSE(Access3::nhm_busy(dev).armed) << row.what;
    EXPECT_EQ(Access3::nhm_busy(dev).configured, row.configured_after) << row.what;
  }
}

TEST(ChannelOps, CcaGatesAreReappliedWhileUp) {
  // b14 follows the primary gate and b15 the edcca gate, both in 0x0520. b11 in 0x0524 is the
  // inverse of edcca: 1 with the gate off, 0 with it on.
  struct Row {
    bool primary, edcca;
    uint32_t b14, b15, b11;
  };
  for (const Row row : {Row{true, false, 1, 0, 1}, Row{false, true, 0, 1, 0}, Row{true, true, 1, 1, 0}}) {
    Brought r(Die::c);
    auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
    Access3::set_cca_gates(dev, row.primary, row.edcca);
    // Each bit is preloaded with the opposite of its expected value, so a retune that skipped the
    // gates would fail. For the first row 0xC000 ^ 0x4000 gives 0x8000: bit 14 is clear and must
    // become set, bit 15 is set and must become clear.
    r.adapter->rtw_write<uint32_t>(0x0520, 0x0000C000 ^ (row.b14 << 14 | row.b15 << 15));
    r.adapter->rtw_write<uint32_t>(0x0524, 0x00000800 ^ (row.b11 << 11));
    dev.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(j3test::bits(r.reg(0x0520), 0x4000), row.b14);
    EXPECT_EQ(j3test::bits(r.reg(0x0520), 0x8000), row.b15);
    EXPECT_EQ(j3test::bits(r.reg(0x0524), 0x800), row.b11);
  }
  // No gate, or not up: the registers are not touched.
  for (const bool up : {true, false}) {
    Brought r(Die::c);
    auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
    // Each round takes away one of the two conditions: up without a gate, then a gate without
    // being up.
    Access3::set_cca_gates(dev, !up, false);
    Access3::set_up(dev, up);
    r.mark();
    dev.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_TRUE(r.at('r', 0x0520).empty() && r.at('w', 0x0520).empty()) << up;
  }
}

TEST(ChannelOps, PacketPowerBanksAreReappliedWhileUp) {
  Brought r(Die::e);
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
  auto& banks = Access3::txpkt_banks(dev);
  banks.banks[1].used = true;
  banks.banks[1].index = -3;
  r.mark();
  dev.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});
  // The table reset is this exact sequence of three writes, in this order.
  EXPECT_EQ(r.written(0x1E84), (std::vector<uint32_t>{0x41000000, 0x80000000, 0}));
  // -3 & 0x7F is 0x7D, and with 0x80 it becomes 0xFD. Bank 1 takes the upper byte of the
  // sixteen-bit word, and the low byte stays 0 because bank 0 is not in use.
  EXPECT_EQ(r.field(0x1E70, 0xFFFF0000), 0xFD00u);  // bank 1: 0x80 | (-3 & 0x7F)
  EXPECT_EQ(Access3::txpkt_word(dev), 0xFD00);
  r.mark();
  // A second retune writes the bank word again but does not repeat the table reset.
  dev.SetMonitorChannel({44, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_TRUE(r.at('w', 0x1E84).empty()) << "the table was reset once";
  EXPECT_EQ(r.at('w', 0x1E70).size(), 1u);
}

TEST(ChannelOps, WidthChanges) {
  Brought r(Die::e);
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 5});
  r.mark();
  dev.FastSetBandwidth(CHANNEL_WIDTH_5);
  // 0x3C60 is 0x3C00 + 4 * 0x18, the direct window to RF register 0x18, so no write there means
  // the synthesizer stayed put.
  EXPECT_TRUE(r.at('w', 0x3C60).empty()) << "re-clocked without a channel set";
  EXPECT_EQ(r.channel_sets(), 0u);
  EXPECT_TRUE(r.logged("Jaguar3: baseband re-clocked to 5 MHz (small_bw=1 DAC=4 ADC=4 DFIR=0x2ab)"));
  EXPECT_EQ(dev.GetSelectedChannel().width, CHANNEL_WIDTH_5);
  EXPECT_EQ(dev.GetSelectedChannel().channel, 36);
  EXPECT_EQ(dev.GetSelectedChannel().spare, 5);

  r.mark();
  dev.FastSetBandwidth(CHANNEL_WIDTH_5);
  EXPECT_TRUE(r.trace().empty()) << "same width: nothing";

  // Leaving a narrow width for 40 MHz takes a full set, since the central channel moves from 36 to
  // 38 (0x26 in the RF18 word).
  dev.FastSetBandwidth(CHANNEL_WIDTH_40);
  EXPECT_EQ(r.channel_sets(), 1u);
  EXPECT_TRUE(r.logged("Jaguar3: central ch 38 / 40 MHz set (RF18=0x12126) + BB reset"));
  EXPECT_EQ(Access3::bw_code(dev), 1);
  EXPECT_EQ(dev.GetSelectedChannel().width, CHANNEL_WIDTH_40);
}

TEST(ChannelOps, HopsKeepTheRestOfTheChannel) {
  Brought r(Die::c);
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_40, 9});
  r.mark();
  dev.FastRetune(44, false);
  const auto sc = dev.GetSelectedChannel();
  EXPECT_EQ(sc.channel, 44);
  EXPECT_EQ(sc.width, CHANNEL_WIDTH_40);
  EXPECT_EQ(sc.spare, 9);
  // Channel 44 as the lower half of a 40 MHz pair has its centre two above, at 46. The hop keeps
  // the width and recomputes the centre; channel 6 below gives 8 in the same way.
  EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 46u);
  EXPECT_EQ(r.channel_sets(), 0u) << "a direct hop";

  // A band change falls back to the full set.
  dev.FastRetune(6, false);
  EXPECT_EQ(dev.GetSelectedChannel().channel, 6);
  EXPECT_EQ(r.channel_sets(), 1u);
  EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 8u);
}

TEST(ChannelOps, AFirmwareSwitchThatNeverLandsEndsInTheFullSet) {
  sim::chip::Options o;
  o.faults.chip.mailbox_not_landing = true;
  Brought r(Die::c, o);
  r.config.tuning.fw_retune = 2;
  auto& dev = r.up_at({6, 0, CHANNEL_WIDTH_20, 0});
  dev.FastRetune(36, false);  // sent, not landed
  r.mark();
  // The hop that sent the switch does not report the failure. The next hop finds it, logs it with
  // the old target 36, and uses a full set to reach 40.
  dev.FastRetune(40, false);
  EXPECT_EQ(r.lines_with("Jaguar3: fw channel switch to central 36 never landed").size(), 1u);
  EXPECT_EQ(r.channel_sets(), 1u);
  EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 40u);
  EXPECT_EQ(dev.GetSelectedChannel().channel, 40);
}

TEST(ChannelOps, UnknownWidthsRetuneAsTwenty) {
  Brought r(Die::e);
  // Starting at 40 MHz makes the bw_code of 0 below a real change and not a leftover.
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_40, 0});
  dev.SetMonitorChannel({153, 1, ChannelWidth_t(9), 0});
  EXPECT_EQ(Access3::bw_code(dev), 0);
  // 0x99 is 153, and 0x3000 are the 20 MHz width bits.
  EXPECT_EQ(r.rf(0, 0x18) & 0xFFFF, 0x3199u) << "central 153, 20 MHz bits";
  EXPECT_EQ(r.field(0x1944, 0x1FF000), 112u) << "the 20 MHz spur row";
  EXPECT_EQ(dev.GetSelectedChannel().width, ChannelWidth_t(9)) << "kept as given";
}

TEST(ChannelOps, MeasurementTickFollowsTheWidth) {
  struct Row {
    ChannelWidth_t width;
    int shift;
  };
  // The shift is the power of two by which the width falls short of 20 MHz: 20 / 10 = 2 gives 1,
  // 20 / 5 = 4 gives 2. Wider channels keep the normal tick.
  const Row rows[] = {{CHANNEL_WIDTH_20, 0}, {CHANNEL_WIDTH_40, 0}, {CHANNEL_WIDTH_80, 0},
                      {CHANNEL_WIDTH_10, 1}, {CHANNEL_WIDTH_5, 2}};
  Brought r(Die::c);
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
  for (const auto& row : rows) {
    dev.SetMonitorChannel({149, 1, row.width, 7});
    EXPECT_EQ(dev.ccx_tick_shift_now(), row.shift) << row.width;
  }
}

TEST(ChannelOps, CckDetectionFlagIsAtomicAndClearedByTheRetune) {
  // Checked when the test is compiled: changing the member to a plain bool breaks the build.
  static_assert(std::is_same_v<decltype(jaguar3::PhydmRuntimeJaguar3::cck_pd_applied), std::atomic<bool>>);
  Brought r(Die::c);
  auto& dev = r.up_at({36, 0, CHANNEL_WIDTH_20, 0});
  Access3::phydm(dev).cck_pd_applied = true;
  dev.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_FALSE(Access3::phydm(dev).cck_pd_applied);
}

}  // namespace
