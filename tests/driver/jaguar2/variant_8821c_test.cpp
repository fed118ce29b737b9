// The RTL8821C branches of the shared steps, on objects made with that
// variant directly (nothing in the driver makes one).
#include "tests/driver/jaguar2/rig.h"

namespace j2test {
namespace {

using jaguar2::ChipVariant;

// Hands out an empty Table for the MAC, baseband, AGC and both radio tables, so a table load has
// no rows to write and the register values a test set beforehand survive it.
struct NoTables final : jaguar2::Jaguar2PhyTables {
  Table mac_reg() const override { return {}; }
  Table phy_reg() const override { return {}; }
  Table agc_tab() const override { return {}; }
  Table radioa() const override { return {}; }
  Table radiob() const override { return {}; }
};

TEST(Jaguar2Rtl8821c, TheAntennaSwitchFollowsTheEfuseRfeType) {
  struct Case {
    int rfe;  // -1: efuse map not read
    bool is_5g;
    int s;  // 0x0CB4 bits 28-29 = s + 1; -1: nothing written
  };
  // Type and band decide together: type 3 expects 1 at 5 GHz and 0 at 2.4 GHz, type 0 the reverse.
  // An unread map expects the same as type 0 at 2.4 GHz.
  const Case cases[] = {
      {2, true, 0},  {4, false, 1}, {3, true, 1},  {3, false, 0}, {5, true, -1}, {6, false, -1},
      {7, false, 0}, {0, false, 1}, {0, true, 0},  {-1, false, 1}, {0x22, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rfe " << c.rfe << " 5g " << c.is_5g);
    sim::chip::Options o;
    // Zeroed beforehand, so the bits checked below can only have come from the switch and not from
    // a power-on value.
    for (uint16_t r : {0x004C, 0x004D, 0x004E, 0x004F, 0x0CB4, 0x0CB5, 0x0CB6, 0x0CB7})
      o.presets[r] = 0x00;
    Rig rig(o);
    auto hal = rig.hal(ChipVariant::kRtl8821c);
    if (c.rfe >= 0) {
      hal.read_efuse_rfe();
      hal.efuse_map[0x0CA] = uint8_t(c.rfe);  // the efuse as a board of that type programs it
    }
    rig.mark();
    hal.coex_switch_antenna(c.is_5g);
    EXPECT_EQ(hal.coex_ant_band, c.is_5g ? 1 : 0);
    if (c.s < 0) {
      EXPECT_EQ(rig.writes(), 0u);
      continue;
    }
    // The field is 1 for s = 0 and 2 for s = 1. Neither is the preset 0, so a missing write cannot
    // pass.
    EXPECT_EQ(rig.bits(0x0CB4, 28, 29), uint32_t(c.s + 1));
    EXPECT_EQ(rig.bits(0x0CB4, 0, 7), 0x77u);
    EXPECT_EQ(rig.bits(0x004C, 23, 24), 2u);
    EXPECT_EQ(rig.bits(0x0CBC, 8, 9), 0u) << "not the RTL8822B's register";
  }
}

TEST(Jaguar2Rtl8821c, TheRegisterRetuneUsesItsOwnAgcRegisterAndBands) {
  struct Case {
    uint8_t from, to;
    uint32_t agc, cfo, rf18_high;  // 0x0C1C bits 8-11, 0x0860 bits 17-28, RF 0x18 bits 16-19
  };
  const Case cases[] = {
      {36, 64, 1, 0x453, 0x1},
      {36, 100, 2, 0x452, 0x3},
      {36, 140, 2, 0x412, 0x3},
      {36, 149, 3, 0x412, 0x5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.to));
    sim::chip::Options o;
    sim::chip::DelayFault unlocked;  // RF 0x18 bit 15 stays up
    unlocked.answer = sim::chip::Answer::rf_lock;
    unlocked.never = true;
    o.faults.delays.push_back(unlocked);
    Rig rig(o);
    auto hal = rig.hal(ChipVariant::kRtl8821c);
    hal.rf_write(0, 0x18, 0x18D24);  // bit 15 is the RTL8821C's to keep
    // No full channel set has run, so the starting channel is put in by hand; 36 makes these hops
    // stay within 5 GHz.
    hal.cur_channel = c.from;
    rig.mark();
    ASSERT_TRUE(hal.fast_retune(c.to, 0, 0, false));
    EXPECT_EQ(rig.bits(0x0C1C, 8, 11), c.agc);
    EXPECT_EQ(rig.bits(0x0860, 17, 28), c.cfo);
    // For channel 100 this is 0x30000 | 0x8D00 | 0x64 = 0x38D64: the channel byte and bits 16-19
    // change, while bits 8-15 stay as written above.
    EXPECT_EQ(rig.rf(0, 0x18), c.rf18_high << 16 | 0x8D00 | c.to);
    EXPECT_TRUE(rig.at('w', 0x0E90).empty()) << "one RF path";
    EXPECT_TRUE(rig.at('w', 0x0958).empty());
    EXPECT_TRUE(rig.at('w', 0x0838).empty());
  }
}

TEST(Jaguar2Rtl8821c, Channel14CckWordsAndTheirRestore) {
  Rig rig;
  auto hal = rig.hal(ChipVariant::kRtl8821c);
  rig.transport->write32(0x0A24, 0x11112222);
  rig.transport->write32(0x0A28, 0xFFFF3333);
  rig.transport->write32(0x0AAC, 0x44445555);
  hal.tables = std::make_unique<NoTables>();
  // Has to come after the three writes above, because the words it keeps are the ones the hop to
  // channel 13 puts back.
  hal.apply_bb_rf_agc_tables(0, nullptr, false);  // keeps the CCK words
  hal.cur_channel = 1;
  ASSERT_TRUE(hal.fast_retune(14, 0, 0, false));
  EXPECT_EQ(rig.reg(0x0A24), 0x0000B81Cu);
  // Only the low half is replaced; the upper 0xFFFF written at the start is still there.
  EXPECT_EQ(rig.reg(0x0A28), 0xFFFF0000u);
  EXPECT_EQ(rig.reg(0x0AAC), 0x00003667u);
  ASSERT_TRUE(hal.fast_retune(13, 0, 0, true));
  EXPECT_EQ(rig.reg(0x0A24), 0x11112222u);
  EXPECT_EQ(rig.reg(0x0A28), 0xFFFF3333u);
  EXPECT_EQ(rig.reg(0x0AAC), 0x44445555u);
}

TEST(Jaguar2Rtl8821c, StepsTheVariantDoesNotHave) {
  Rig rig;
  auto hal = rig.hal(ChipVariant::kRtl8821c);
  hal.cur_channel = 36;
  hal.width = 0;
  // With both flags up, the false from fast_set_bandwidth below is the variant's answer and not
  // that of a flag left down.
  hal.full_valid = hal.bw20_8ac_valid = true;
  rig.mark();
  hal.config_trx_mode();
  hal.kfree_init();
  hal.kfree_apply(36);
  hal.spur_calibration(153, 153, 0);
  EXPECT_FALSE(hal.fast_set_bandwidth(5));
  EXPECT_TRUE(rig.trace().empty());
  EXPECT_TRUE(rig.lines().empty());
}

}  // namespace
}  // namespace j2test
