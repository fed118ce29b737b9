// MAC initialisation on the emulated chip: the queues and the state the
// bring-up leaves, the narrow widths, the link-list time-out, the USB DMA
// mode, and the PCIe steps.

#include "tests/driver/jaguar3/rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using j3test::Die;
using j3test::Rig;

// One expected register. The width is the access size in bytes that the read-back uses, so value
// has to be written at that size: 0x0792 for a 2-byte read, 0x01000000 for a 4-byte one.
struct Reg {
  uint32_t addr;
  int width;
  uint32_t value;
};

// Each mismatch is a non-fatal EXPECT, so one run lists all the wrong registers of a table. The
// name carries the loop's case into the message, since the line number is the same for every
// caller.
void expect_regs(Rig& r, const std::vector<Reg>& regs, const std::string& name) {
  for (const auto& g : regs) {
    EXPECT_EQ(r.reg(g.addr, g.width), g.value) << name << " at 0x" << std::hex << g.addr;
  }
}

// The chip-level steps around the download, in the bring-up's order.
void bring_up_mac(Rig& r, jaguar3::HalmacJaguar3MacInit& mac, jaguar3::HalmacJaguar3Fw& fw,
                  ChannelWidth_t width = CHANNEL_WIDTH_20) {
  // An ASSERT_TRUE in this helper returns from the helper alone. After a failed step the caller's
  // own checks still run, so the first failure in the output is the one to look at.
  mac.pre_init_system_cfg();
  mac.init_system_cfg(width, 3);
  ASSERT_TRUE(fw.download_default_firmware());
  ASSERT_TRUE(mac.init_mac_cfg(width));
  // init_mac_cfg leaves the boundary in mac, while the firmware object keeps its own field. The
  // copy therefore has to come after init_mac_cfg and cannot move up to the download.
  fw.rsvd_boundary = mac.rsvd_boundary;
  if (r.transport->is_usb()) mac.init_usb_cfg();
  // init_system_cfg leaves bits 0-1 of 0x0002 clear, as SystemSetUp checks. The state test expects
  // them set after this last step.
  mac.enable_bb_rf(true);
}

TEST(MacInit, TheStateTheBringUpLeaves) {
  for (bool usb : {true, false}) {
    for (Die die : {Die::c, Die::e}) {
      const std::string name = std::string(j3test::die_name(die)) + (usb ? " USB" : " PCIe");
      sim::chip::Options o;
      // The preset is a byte and the queue word is 32 bits: byte 0x0246 is the third byte of the
      // word at 0x0244, so 0xFC there reads as 0x00FC0000. Its low two bits stay clear because
      // they belong to the 18-bit address.
      o.presets[0x0246] = 0xFC;  // bits 18-23 of the H2C queue words
      o.presets[0x024A] = 0xFC;
      Rig r(die, o, usb);
      auto mac = r.mac();
      auto fw = r.fw();
      r.mark();
      bring_up_mac(r, mac, fw);
      EXPECT_EQ(mac.rsvd_boundary, 0x0792) << name;
      // The first five rows split the pages below the boundary. PCIe gives four queues 0x40 each
      // and leaves 0x691; USB gives the fourth none, so its 0x40 moves to the last row, 0x6D1.
      // Both sum to 0x791, one less than the boundary 0x0792. Whoever changes one row must keep
      // that sum.
      expect_regs(r,
                  {{0x0230, 2, 0x40},
                   {0x0234, 2, 0x40},
                   {0x0238, 2, 0x40},
                   {0x023C, 2, usb ? 0x00u : 0x40u},
                   {0x0240, 2, usb ? 0x6D1u : 0x691u},
                   {0x0204, 2, 0x0792},
                   {0x0424, 2, 0x0792},
                   {0x0206, 2, 0x0792},
                   {0x0456, 2, 0x0792},
                   {0x169C, 2, 0x07CE},
                   {0x011C, 4, 0x5EFF},
                   {0x0608, 4, 0xE410220E},
                   {0x07D8, 4, 0xB1810041},
                   {0x0430, 4, 0x01000000},
                   {0x0434, 4, 0x08070504},
                   {0x043C, 4, 0x08070504},
                   {0x0444, 4, 0xFE01F010},
                   {0x0448, 4, 0x40000000},
                   {0x044C, 4, 0x003FF010},
                   {0x0450, 4, 0x40000000},
                   {0x049C, 4, 0x0600F010},
                   {0x04A0, 4, 0x400003E0},
                   {0x04A4, 4, 0x0600F015},
                   {0x04A8, 4, 0x000000E0}},
                  name);
      // The mask takes the 18 address bits alone. The word at 0x024C must equal the one at 0x0244,
      // and 0x0248 lies 0x400 bytes further on.
      EXPECT_EQ(r.reg(0x0244) & 0x3FFFF, 0x3E100u) << name;
      EXPECT_EQ(r.reg(0x0248) & 0x3FFFF, 0x3E500u) << name;
      // These bits come from the presets, so they survive only if the driver merges its address
      // into the old word. A plain 32-bit write would clear them.
      EXPECT_EQ(r.reg(0x0244) & 0x00FC0000, 0x00FC0000u) << name << ": upper bits kept";
      EXPECT_EQ(r.reg(0x0248) & 0x00FC0000, 0x00FC0000u) << name << ": upper bits kept";
      EXPECT_EQ(r.reg(0x024C) & 0x3FFFF, 0x3E100u) << name;
      EXPECT_TRUE(r.logged("Jaguar3: HalMAC init_mac_cfg done (bw=0)")) << name;
      EXPECT_EQ(r.reg(0x0002, 1) & 0x03, 0x03u) << name;
      EXPECT_EQ(r.reg(0x001F, 1) & 0x07, 0x07u) << name;
      EXPECT_EQ(r.reg(0x00EC) & 0x07000000, 0x07000000u) << name;
    }
  }
}

TEST(MacInit, NarrowWidthsTakeTheirOwnColumn) {
  struct Row {
    ChannelWidth_t width;
    std::vector<Reg> regs;
    // Whether the width writes the register at all. For 20 and 80 MHz false is the stricter
    // demand: even a write of the default value fails the row.
    bool writes_1518, writes_0641;
  };
  const Row rows[] = {
      {CHANNEL_WIDTH_20,
       {{0x0508, 4, 0x005EA42B}, {0x0640, 1, 0x21}, {0x0642, 2, 0x0040}, {0x051B, 1, 0x09}},
       false,
       false},
      {CHANNEL_WIDTH_80, {{0x0508, 4, 0x005EA42B}, {0x0540, 4, 0x00006404}}, false, false},
      {CHANNEL_WIDTH_5,
       {{0x1518, 1, 0x72}, {0x0641, 1, 0x50}, {0x0642, 2, 0x00E2}, {0x0640, 1, 0x75}, {0x0508, 4, 0x005EA48E},
        {0x0540, 4, 0x0001900F}},
       true,
       true},
      {CHANNEL_WIDTH_10,
       {{0x1518, 1, 0x3E}, {0x0641, 1, 0x28}, {0x0642, 2, 0x0076}, {0x0640, 1, 0x3D}, {0x0508, 4, 0x005EA44C},
        {0x050C, 4, 0x0000A47B}},
       true,
       true},
  };
  for (const auto& row : rows) {
    const std::string name = "width " + std::to_string(int(row.width));
    Rig r(Die::c);
    auto mac = r.mac();
    auto fw = r.fw();
    r.mark();
    bring_up_mac(r, mac, fw, row.width);
    expect_regs(r, row.regs, name);
    // 80 MHz shares the nibble of 20 MHz; just the two narrow widths have their own.
    const uint32_t nibble = row.width == CHANNEL_WIDTH_5 ? 0xE : row.width == CHANNEL_WIDTH_10 ? 0xA : 0xC;
    EXPECT_EQ(r.reg(0x1103, 1) & 0x0F, nibble) << name;
    // Both sides are booleans, so the check works in both directions: a missing write fails a
    // narrow row and an extra write fails a wide one.
    EXPECT_EQ(r.at('w', 0x1518).empty(), !row.writes_1518) << name;
    EXPECT_EQ(r.at('w', 0x0641).empty(), !row.writes_0641) << name;
    // SIFS stays at its 20 MHz values whatever the width.
    expect_regs(r, {{0x063E, 2, 0x0E0E}, {0x0428, 2, 0x100A}, {0x0514, 4, 0x100A0E0A}, {0x063C, 2, 0x0A0A}}, name);
    EXPECT_TRUE(r.logged("Jaguar3: HalMAC init_mac_cfg done (bw=" + std::to_string(int(row.width)) + ")")) << name;
  }
}

TEST(MacInit, LinkListTimeOutStopsBeforeTheH2cQueue) {
  sim::chip::Options o;
  // With this fault the list's ready answer does not come, so the driver has to run into its own
  // poll limit.
  o.faults.delays.push_back(sim::chip::DelayFault{sim::chip::Answer::llt, 0, true});
  Rig r(Die::e, o);
  auto mac = r.mac();
  r.mark();
  EXPECT_FALSE(mac.init_mac_cfg(CHANNEL_WIDTH_20));
  EXPECT_EQ(r.full_lines(), std::vector<std::string>{"quarnell [E] Jaguar3: init LLT auto-init timeout"});
  // The polls are the reads after the write that starts the auto-init.
  size_t last_write = 0;
  // The register may be written more than once on the way, so the search keeps the last write and
  // counts polls from there. Reads made before the start would otherwise inflate the count.
  for (size_t i = 0; i < r.trace().size(); ++i)
    if (r.trace()[i].op == 'w' && r.trace()[i].addr == 0x0208) last_write = i;
  size_t polls = 0;
  for (size_t i = last_write + 1; i < r.trace().size(); ++i)
    polls += r.trace()[i].op == 'r' && r.trace()[i].addr == 0x0208;
  EXPECT_EQ(polls, 1000u);
  // From here on the checks show where the function stopped: a step after the time-out would leave
  // a write at one of these addresses.
  EXPECT_TRUE(r.at('w', 0x0103).empty());
  EXPECT_TRUE(r.at('w', 0x0244).empty());
  EXPECT_TRUE(r.at('w', 0x0420).empty()) << "no protocol set-up after the failure";
}

TEST(MacInit, AnOwnedRxFilterStaysOwned) {
  // Both values are needed. With 0x80 alone a driver that sets the bit regardless would pass, and
  // with 0x00 alone one that clears it.
  for (uint8_t v601 : {uint8_t(0x80), uint8_t(0x00)}) {
    sim::chip::Options o;
    o.presets[0x0601] = v601;
    Rig r(Die::c, o);
    auto mac = r.mac();
    ASSERT_TRUE(mac.init_mac_cfg(CHANNEL_WIDTH_20));
    EXPECT_EQ(r.reg(0x0601, 1) & 0x80, v601) << int(v601);
  }
}

TEST(MacInit, SystemSetUp) {
  struct Row {
    std::string name;
    std::map<uint16_t, uint8_t> presets;
    uint8_t cut;
    std::vector<std::string> lines;
    uint32_t r1018;
  };
  // Each row starts with the low three bits of 0x1018 set. Cut 1 must clear them and cut 3 must
  // leave them at 0x07. TEST mode adds a line to the log and changes nothing else that is checked
  // here.
  const Row rows[] = {
      {"cut 1", {{0x1018, 0x07}}, 1,
       {"Jaguar3: pre_init_system_cfg done", "Jaguar3: init_system_cfg done (bw=0 cut=1)"}, 0x00},
      {"cut 3", {{0x1018, 0x07}}, 3,
       {"Jaguar3: pre_init_system_cfg done", "Jaguar3: init_system_cfg done (bw=0 cut=3)"}, 0x07},
      {"TEST mode", {{0x00F2, 0x10}, {0x1018, 0x07}}, 3,
       {"Jaguar3: chip in TEST mode (SYS_CFG1)", "Jaguar3: pre_init_system_cfg done",
        "Jaguar3: init_system_cfg done (bw=0 cut=3)"},
       0x07},
  };
  for (const auto& row : rows) {
    sim::chip::Options o;
    o.presets = row.presets;
    Rig r(Die::c, o);
    auto mac = r.mac();
    r.mark();
    mac.pre_init_system_cfg();
    mac.init_system_cfg(CHANNEL_WIDTH_20, row.cut);
    // The whole list is compared, so an extra line or another order fails as well.
    EXPECT_EQ(r.lines(), row.lines) << row.name;
    EXPECT_EQ(r.reg(0x1018, 1) & 0x07, row.r1018) << row.name;
    EXPECT_EQ(r.reg(0x0002, 1) & 0x03, 0u) << row.name << ": baseband off";
  }
}

TEST(MacInit, UsbReceiveDmaMode) {
  struct Row {
    std::string name;
    int speed;
    std::map<uint16_t, uint8_t> presets;
    uint8_t mode;
  };
  // The three modes share the low nibble 0xE and differ in bits 4-5: 0, 1 and 2. The USB 3 row
  // presets 0xFE11 to 0x02 on purpose. If the driver looked at it there, the mode would come out
  // as 0x2E instead of 0x0E.
  const Row rows[] = {
      {"USB 3", 4, {{0xFE11, 0x02}}, 0x0E},
      {"USB 2, mode 1", 3, {}, 0x1E},
      {"USB 2, another mode", 3, {{0xFE11, 0x02}}, 0x2E},
  };
  for (const auto& row : rows) {
    // 0xA5 has bit 5 set and 0x5A has it clear, so neither a forced one nor a forced zero gets
    // through.
    for (uint8_t v283 : {uint8_t(0xA5), uint8_t(0x5A)}) {
      sim::chip::Options o;
      o.presets = row.presets;
      o.presets[0x0283] = v283;
      Rig r(Die::c, o, true, row.speed);
      auto mac = r.mac();
      r.mark();
      mac.init_usb_cfg();
      EXPECT_EQ(r.reg(0x0290, 1), row.mode) << row.name;
      EXPECT_EQ(r.reg(0x0283, 1) & 0x20, v283 & 0x20u) << row.name << ": bit 5 as before";
      EXPECT_EQ(r.reg(0x0280, 2), 0x2003u) << row.name;
      EXPECT_EQ(r.at('r', 0xFE11).empty(), row.speed >= 4) << row.name;
      char line[128];
      std::snprintf(line, sizeof line,
                    "Jaguar3: init_usb_cfg (RXDMA_MODE=0x%02x, RX-agg EN) — RX DMA to bulk-IN", row.mode);
      EXPECT_EQ(r.lines(), std::vector<std::string>{line}) << row.name;
    }
  }
}

TEST(MacInit, PcieSteps) {
  for (bool sticks : {false, true}) {
    sim::chip::Options o;
    if (sticks) o.faults.delays.push_back(sim::chip::DelayFault{sim::chip::Answer::dbi, 0, true});
    Rig r(Die::c, o, false);
    auto mac = r.mac();
    r.mark();
    mac.pcie_link_cfg();
    EXPECT_EQ(r.full_lines(),
              std::vector<std::string>{
                  sticks ? "quarnell [W] Jaguar3: PCIe DBI write (CLKDLY_CTRL=0) did not complete (non-fatal)"
                         : "quarnell [I] Jaguar3: PCIe link cfg applied (DBI CLKDLY_CTRL=0)"});
    // The completion is polled: one read suffices when the chip answers, and 20 reads end the wait
    // when it does not. The failure costs a warning, not the bring-up.
    EXPECT_EQ(r.at('r', 0x03F2).size(), sticks ? 20u : 1u);
  }
  Rig r(Die::e, {}, false);
  auto mac = r.mac();
  // Taken before the call, so the last check on this register can prove that bits other than 28
  // and 29 come through unchanged.
  const uint32_t r1010 = r.reg(0x1010);
  r.mark();
  mac.pcie_intf_cfg(3, 5);
  EXPECT_EQ(r.reg(0x03FC) & 0x04000000, 0x04000000u);
  EXPECT_EQ(r.reg(0x1010) & 0x30000000, 0x10000000u);
  EXPECT_EQ(r.reg(0x1010) & ~0x30000000u, r1010 & ~0x30000000u);
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3: PCIe interface cfg applied (cut=3, rfe=5)"});

  // On USB both do nothing.
  Rig u(Die::c);
  auto umac = u.mac();
  u.mark();
  umac.pcie_link_cfg();
  umac.pcie_intf_cfg(3, 5);
  EXPECT_TRUE(u.trace().empty());
  EXPECT_TRUE(u.lines().empty());
}

}  // namespace
