// The runtime PHY tuner on the emulated chip: counters, DIG, the IGI
// floor, CCK packet detection and EDCCA.

#include "tests/driver/jaguar3/radio_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using j3test::Die;
using j3test::RadioRig;

// Puts the same value in the bytes of both paths, so 0x21 becomes 0x2121, and clears the upper
// half of the register.
void set_igi(RadioRig& r, uint8_t igi) { r.adapter->rtw_write<uint32_t>(0x1D70, uint32_t(igi) << 8 | igi); }
uint32_t igi_a(RadioRig& r) { return r.reg(0x1D70) & 0x7F; }
uint32_t igi_b(RadioRig& r) { return (r.reg(0x1D70) >> 8) & 0x7F; }

// false alarms of OFDM in 0x2D04 bits 16-31, CCK in 0x1A5C, CCA counts in
// 0x2C08 (OFDM high half, CCK low half).
sim::chip::FaCounters counters(uint32_t ofdm, uint32_t cck = 0, uint32_t cca_ofdm = 0, uint32_t cca_cck = 0) {
  sim::chip::FaCounters c;
  c.r2d04 = ofdm << 16;
  c.r1a5c = cck;
  c.r2c08 = cca_ofdm << 16 | cca_cck;
  return c;
}

TEST(PhyRuntime, CountersAreSummedAndReset) {
  struct Row {
    bool cck_on;
    uint32_t fa, cca;
  };
  // The eight OFDM halves hold 1 to 8 and add up to 36. With CCK on, its 50 alarms make 86 and its
  // 9 CCA counts make 16; with CCK off, 36 and 7 remain.
  for (const Row row : {Row{true, 1 + 2 + 3 + 4 + 5 + 6 + 7 + 8 + 50, 7 + 9}, Row{false, 36, 7}}) {
    RadioRig r(Die::c);
    auto phydm = r.phydm();
    sim::chip::FaCounters c;
    c.r2d04 = 1u << 16 | 0xFFFF;  // the low half is not a false-alarm count
    c.r2d08 = 3u << 16 | 2;
    c.r2d10 = 5u << 16 | 4;
    c.r2d0c = 0xFFFFu << 16 | 6;  // nor is this high half
    c.r2d20 = 8u << 16 | 7;
    // The 7 above bit 15 must not reach the total, so cck_fa is 50.
    c.r1a5c = 0x7u << 16 | 50;
    c.r2c08 = 7u << 16 | 9;
    r.chip->set_counters(c);
    r.adapter->phy_set_bb_reg(0x1A14, 0x300, row.cck_on ? 0 : 3);
    // Set after the preparation, whose own register writes would otherwise appear in the trace.
    r.mark();
    const auto s = phydm.fa_statistics_and_reset();
    EXPECT_EQ(s.cck_enabled, row.cck_on);
    EXPECT_EQ(s.fa_total, row.fa) << row.cck_on;
    EXPECT_EQ(s.cca_total, row.cca) << row.cck_on;
    EXPECT_EQ(s.cck_fa, 50u) << "carried also when CCK is off";
    // Pins the order and the number of the reset writes by address; the values are not compared.
    std::vector<uint32_t> reset_order;
    for (const auto& a : r.trace())
      if (a.op == 'w') reset_order.push_back(a.addr);
    EXPECT_EQ(reset_order, (std::vector<uint32_t>{0x1A2C, 0x1A2C, 0x1A2C, 0x1A2C, 0x1D2C, 0x1EB4, 0x1EB4, 0x1D2C}));
    // The emulated chip clears its counters on that sequence, so the next reading covers only new
    // alarms.
    EXPECT_EQ(r.chip->counters().r2d04, 0u);
  }
}

TEST(PhyRuntime, DigStepsByFalseAlarmsWithinTheBandBounds) {
  struct Row {
    uint8_t channel;
    uint8_t igi;
    uint32_t fa;
    uint8_t floor;
    uint8_t want;
  };
  // A floor above the normal upper bound leaves a single permitted value. On channel 149, 4500
  // alarms would move 0x40 up to 0x41, but both bounds are 0x35, so the IGI comes down to the
  // floor.
  const Row rows[] = {
      {36, 0x21, 4500, 0, 0x22},   // +1, within 0x1E..0x22
      {36, 0x21, 6000, 0, 0x22},   // +2 clamped
      {36, 0x21, 3000, 0, 0x21},   // between low and middle: unchanged
      {36, 0x21, 100, 0, 0x1F},    // -2
      {36, 0x1E, 100, 0, 0x1E},    // clamped low
      {100, 0x21, 4500, 0, 0x20},  // DFS band: pinned to 0x20
      {100, 0x30, 0, 0, 0x20},
      {100, 0x21, 4500, 0x2A, 0x2A},  // a floor raises both bounds
      {149, 0x40, 4500, 0x35, 0x35},
  };
  for (const auto& row : rows) {
    RadioRig r(Die::e);
    auto phydm = r.phydm();
    // Set directly, because set_igi_floor would change the IGI itself and spoil the starting
    // value.
    phydm.igi_floor = row.floor;
    set_igi(r, row.igi);
    r.chip->set_counters(counters(row.fa));
    r.mark();
    phydm.tick(row.channel, false, true);
    EXPECT_EQ(igi_a(r), row.want) << int(row.channel) << " fa " << row.fa;
    EXPECT_EQ(igi_b(r), row.want) << int(row.channel) << " fa " << row.fa;
    const auto lines = r.lines_with("Jaguar3 dig:");
    // A fresh tuner reports its first result even in the rows where the IGI stays the same; later
    // ticks log changes only.
    ASSERT_EQ(lines.size(), 1u);
    char want[80];
    std::snprintf(want, sizeof want, "Jaguar3 dig: IGI=0x%02x (fa=%u cca=0)", row.want, row.fa);
    EXPECT_EQ(lines[0], want);
    // Unchanged IGI: no write.
    if (row.want == row.igi) {
      EXPECT_TRUE(r.at('w', 0x1D70).empty());
    }
  }
}

TEST(PhyRuntime, DigLogsOnlyChanges) {
  RadioRig r(Die::c);
  auto phydm = r.phydm();
  set_igi(r, 0x21);
  r.mark();
  r.chip->set_counters(counters(4500));
  phydm.tick(36, false, true);
  // The counters are loaded again because taking the statistics clears them. With no alarms the
  // second tick would step down from 0x22 and log a second line, whereas 4500 keeps it at the
  // upper bound.
  r.chip->set_counters(counters(4500));
  phydm.tick(36, false, true);
  EXPECT_EQ(r.lines_with("Jaguar3 dig:").size(), 1u);
}

// The floor takes effect at once, without a tick. Releasing one only ever lowers the IGI, to 0x22
// or on DFS channels 0x20, and only if a floor was set before.
TEST(PhyRuntime, IgiFloor) {
  struct Row {
    uint8_t previous_floor, floor, channel, igi, want;
    bool writes;
  };
  const Row rows[] = {
      {0, 0x35, 36, 0x20, 0x35, true},    // raised
      {0, 0x35, 36, 0x40, 0x40, false},   // already above
      {0x2A, 0, 36, 0x2A, 0x22, true},    // released: back to the default
      {0x2A, 0, 149, 0x2A, 0x22, true},
      {0x2A, 0, 100, 0x2A, 0x20, true},   // lower on DFS channels
      {0x2A, 0, 36, 0x21, 0x21, false},   // already below the default
      {0, 0, 36, 0x2A, 0x2A, false},      // nothing to release
  };
  for (const auto& row : rows) {
    RadioRig r(Die::c);
    auto phydm = r.phydm();
    phydm.igi_floor = row.previous_floor;
    set_igi(r, row.igi);
    r.mark();
    phydm.set_igi_floor(row.floor, row.channel);
    EXPECT_EQ(igi_a(r), row.want) << int(row.floor) << " ch " << int(row.channel);
    EXPECT_EQ(igi_b(r), row.want);
    EXPECT_EQ(!r.at('w', 0x1D70).empty(), row.writes) << int(row.floor) << " ch " << int(row.channel);
    // Stored even when the register needs no write, since later ticks take their bounds from it.
    EXPECT_EQ(phydm.igi_floor, row.floor);
  }
}

// The first sample is taken whole as the average; after that the old average weighs three quarters
// and the new sample one quarter, with the fraction dropped.
TEST(PhyRuntime, CckPacketDetectionFollowsTheFalseAlarmAverage) {
  RadioRig r(Die::c);
  auto phydm = r.phydm();
  // PD thresholds (bandwidth 0: one path 0x40, two 0x3A) and CS ratios.
  r.adapter->rtw_write<uint32_t>(0x1AC8, 0x00003A40);
  r.adapter->rtw_write<uint32_t>(0x1ACC, 0x00002C30);
  r.adapter->rtw_write<uint32_t>(0x1AD0, 0x0A000000 | 0x00500000 | 0x0C0 | 0x05);
  set_igi(r, 0x20);

  r.chip->set_counters(counters(0, 750));
  r.mark();
  phydm.tick(36, false, false);
  EXPECT_TRUE(r.at('w', 0x1AC8).empty()) << "750: between the levels";
  EXPECT_FALSE(phydm.cck_pd_applied);

  // (3 x 750 + 1500) / 4 = 937: still nothing; then above 1000.
  r.chip->set_counters(counters(0, 1500));
  phydm.tick(36, false, false);
  EXPECT_TRUE(r.at('w', 0x1AC8).empty());
  // (3 x 937 + 1400) / 4 = 1052, which passes 1000 and selects level 1.
  r.chip->set_counters(counters(0, 1400));
  r.mark();
  phydm.tick(36, false, false);
  EXPECT_EQ(r.field(0x1AC8, 0xFF), 0x49u) << "PD + 9";
  // One RX path is in use, so the byte for two paths keeps its value.
  EXPECT_EQ(r.field(0x1AC8, 0xFF00), 0x3Au);
  EXPECT_EQ(r.field(0x1AD0, 0x1F), 0x05u) << "CS unchanged at level 1";
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3 cckpd: lv=1 pd=0x49 cs=0x05 (fa_ma window)"});
  // All ones marks an empty average. The new level starts its own window instead of inheriting the
  // alarms that led to it.
  EXPECT_EQ(phydm.cck_pd_fa_ma, 0xFFFFFFFFu);

  // The same level again: nothing until the flag is cleared.
  r.chip->set_counters(counters(0, 1400));
  r.mark();
  phydm.tick(36, false, false);
  EXPECT_TRUE(r.at('w', 0x1AC8).empty());
  // Clearing the flag forces the write although the level has not changed.
  phydm.cck_pd_applied = false;
  r.chip->set_counters(counters(0, 1400));
  phydm.tick(36, false, false);
  EXPECT_EQ(r.at('w', 0x1AC8).size(), 1u);

  // With CCK off the step does not run at all.
  r.adapter->phy_set_bb_reg(0x1A14, 0x300, 3);
  // Cleared so that a missing write can only come from CCK being off, not from an unchanged level.
  phydm.cck_pd_applied = false;
  r.chip->set_counters(counters(0, 5000));
  r.mark();
  phydm.tick(36, false, false);
  EXPECT_TRUE(r.at('w', 0x1AC8).empty());
  EXPECT_TRUE(r.at('r', 0x1AC8).empty());
}

TEST(PhyRuntime, CckPacketDetectionPicksTheBlockOfPathsAndBandwidth) {
  RadioRig r(Die::e);
  auto phydm = r.phydm();
  r.adapter->rtw_write<uint32_t>(0x1ACC, 0x00002C30);
  r.adapter->rtw_write<uint32_t>(0x1AD0, 0x14000000);  // bandwidth 1, two paths: CS 0x0A
  r.adapter->phy_set_bb_reg(0x1A2C, 0x60000, 1);         // two RX paths
  r.adapter->phy_set_bb_reg(0x09B0, 0xC, 1);             // bandwidth index 1
  // The average is still empty, so 2000 counts in full and a single tick reaches level 1.
  r.chip->set_counters(counters(0, 2000));
  r.mark();
  phydm.tick(36, false, false);
  // Two paths use the high byte, and bandwidth 1 uses this register instead of 0x1AC8: 0x2C + 9 =
  // 0x35.
  EXPECT_EQ(r.field(0x1ACC, 0xFF00), 0x2Cu + 9);
  EXPECT_EQ(r.field(0x1ACC, 0xFF), 0x30u);
  // The CS field starts at bit 25, and 0x14000000 >> 25 is 0x0A, unchanged at level 1.
  EXPECT_EQ(r.field(0x1AD0, 0x3E000000), 0x0Au);
  EXPECT_EQ(phydm.cck_pd_paths, 2);
  EXPECT_EQ(phydm.cck_pd_bw, 1);

  // A bandwidth index above 1 is left alone.
  RadioRig wide(Die::e);
  auto phydm80 = wide.phydm();
  wide.adapter->phy_set_bb_reg(0x09B0, 0xC, 2);
  // The same count caused a write at bandwidth index 1, so the silence below is due to the index.
  wide.chip->set_counters(counters(0, 2000));
  wide.mark();
  phydm80.tick(36, false, false);
  EXPECT_TRUE(wide.at('w', 0x1AC8).empty());
  EXPECT_TRUE(wide.at('w', 0x1ACC).empty());
}

TEST(PhyRuntime, EdccaThresholdsFollowTheIgi) {
  struct Row {
    uint8_t igi;
    uint32_t l2h_byte, h2l_byte;
    const char* line;
  };
  // L2H is the IGI plus 8 but at least 48, and H2L lies 8 below it. The register bytes hold each
  // value plus 0x80: IGI 50 gives 58, stored as 0xBA, and 50, stored as 0xB2. IGI 30 would give 38
  // and is raised to 48.
  const Row rows[] = {{30, 0xB0, 0xA8, "Jaguar3 edcca: L2H=48 H2L=40"},
                      {40, 0xB0, 0xA8, "Jaguar3 edcca: L2H=48 H2L=40"},
                      {50, 0xBA, 0xB2, "Jaguar3 edcca: L2H=58 H2L=50"}};
  for (const auto& row : rows) {
    RadioRig r(Die::c);
    auto phydm = r.phydm();
    r.mark();
    phydm.edcca(row.igi);
    EXPECT_EQ(r.field(0x084C, 0x00FF0000), row.l2h_byte) << int(row.igi);
    EXPECT_EQ(r.field(0x084C, 0xFF000000), row.h2l_byte) << int(row.igi);
    EXPECT_EQ(r.lines(), std::vector<std::string>{row.line});
    r.mark();
    // Only the log is checked on the repeated call, not whether the registers are written again.
    phydm.edcca(row.igi);
    EXPECT_TRUE(r.lines().empty()) << "no change, no line";
  }
}

}  // namespace
