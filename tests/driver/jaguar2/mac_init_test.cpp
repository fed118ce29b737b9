// MAC initialisation, the H2C packets and the PCIe PHY, on the emulated
// chip.
#include "driver/jaguar2/table_offload.h"
#include "tests/driver/jaguar2/rig.h"

#include <chrono>
#include <cstdio>

namespace j2test {
namespace {

using jaguar2::ChipVariant;

// Drives the MAC bring-up steps on an emulated chip and compares the registers, packets and log
// lines they leave with fixed tables. A test presets registers or faults in the simulator's
// options, builds a Rig from them, takes the MAC object from the rig and calls mark(), so that the
// trace and the log lines it reads begin at the step under test. Queue set-up yields the
// reserved-page boundary, which the test hands to the firmware object before command packets are
// sent. Those packets, from the information step and the table offload alike, share one running
// sequence number.
TEST(Jaguar2MacInit, QueuesBoundaryAndH2cQueueByVariantAndBus) {
  struct Case {
    ChipVariant variant;
    bool usb;
    uint16_t boundary, pages, extra, pub, r169c;
    uint32_t r11c, h2c;
  };
  // The public pages are what remains below the boundary after three queues of c.pages, the extra
  // queue and one more page: 1938 - 3 * 64 - 0 - 1 = 1745 on USB, and 64 fewer on PCIe, where the
  // extra queue has pages. The H2C queue starts 48 pages of 128 bytes above the boundary: (1938 +
  // 48) * 128 = 0x3E100, and (452 + 48) * 128 = 0xFA00 for the RTL8821C.
  const Case cases[] = {
      {ChipVariant::kRtl8822b, true, 1938, 64, 0, 1745, 1998, 0x5EFF, 0x3E100},
      {ChipVariant::kRtl8822b, false, 1938, 64, 64, 1681, 1998, 0x5EFF, 0x3E100},
      {ChipVariant::kRtl8821c, true, 452, 16, 0, 403, 512, 0x3EFF, 0xFA00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.variant) << " usb " << c.usb);
    sim::chip::Options o;
    o.presets[0x0247] = 0xA5;  // above the queue pointers' 18 bits
    o.presets[0x024F] = 0x5A;
    Rig rig(o, c.usb);
    auto mac = rig.mac(c.variant);
    rig.mark();
    ASSERT_TRUE(mac.init_mac_cfg(CHANNEL_WIDTH_20));
    EXPECT_EQ(rig.reg(0x0230, 2), c.pages);
    EXPECT_EQ(rig.reg(0x0234, 2), c.pages);
    EXPECT_EQ(rig.reg(0x0238, 2), c.pages);
    EXPECT_EQ(rig.reg(0x023C, 2), c.extra);
    EXPECT_EQ(rig.reg(0x0240, 2), c.pub);
    for (uint16_t r : {0x0204, 0x0424, 0x0206, 0x0456}) EXPECT_EQ(rig.reg(r, 2), c.boundary) << r;
    EXPECT_EQ(mac.rsvd_boundary, c.boundary);
    EXPECT_EQ(mac.cfg_param_page(), c.boundary + 16);
    EXPECT_EQ(rig.reg(0x011C), c.r11c);
    EXPECT_EQ(rig.reg(0x169C, 2), c.r169c);
    // The top bytes are the presets. A plain 32-bit write of the pointer would zero them, so the
    // set-up has to merge its value into what the register holds.
    EXPECT_EQ(rig.reg(0x0244), 0xA5000000u | c.h2c);
    EXPECT_EQ(rig.reg(0x024C), 0x5A000000u | c.h2c);
    EXPECT_EQ(rig.bits(0x0248, 0, 17), c.h2c + 0x400);
    EXPECT_EQ(rig.reg(0x0608), 0xE400220Eu);
    EXPECT_EQ(rig.reg(0x07D8), 0x30810041u);
    EXPECT_EQ(rig.reg(0x0103, 1), 0u);
    EXPECT_EQ(rig.reg(0x010C, 2), c.usb ? 0xF5A0u : 0xC5A0u);
    EXPECT_EQ(rig.lines(),
              (std::vector<std::string>{"Jaguar2: priority_queue_cfg done (rsvd_boundary=" +
                                            std::to_string(c.boundary) + ")",
                                        "Jaguar2: init_mac_cfg done"}));
  }
}

TEST(Jaguar2MacInit, A0x0601Bit7SetBeforeIsClearedForTheQueuesAndSetAgain) {
  sim::chip::Options o;
  o.presets[0x0601] = 0x81;
  Rig rig(o);
  auto mac = rig.mac();
  rig.mark();
  ASSERT_TRUE(mac.init_mac_cfg(CHANNEL_WIDTH_20));
  // The first write takes bit 7 away and keeps bit 0, so 0x81 becomes 0x01; the second puts 0x81
  // back.
  const auto w601 = rig.at('w', 0x0601);
  ASSERT_EQ(w601.size(), 2u);
  EXPECT_EQ(w601[0].value, 0x01u);
  EXPECT_EQ(rig.reg(0x0601, 1), 0x81u);
}

TEST(Jaguar2MacInit, ALinkListTableThatNeverFinishesFailsAfter1000Reads) {
  sim::chip::Options o;
  sim::chip::DelayFault never;
  never.answer = sim::chip::Answer::llt;
  never.never = true;
  o.faults.delays.push_back(never);
  Rig rig(o);
  auto mac = rig.mac();
  rig.mark();
  EXPECT_FALSE(mac.init_mac_cfg(CHANNEL_WIDTH_20));
  size_t polls = 0;
  // A read of 0x0208 made before the start bit is written is not a poll, so counting begins with
  // the write that sets bit 0.
  bool started = false;
  for (const Access& a : rig.trace()) {
    if (a.op == 'w' && a.addr == 0x0208 && (a.value & 1)) started = true;
    if (started && a.op == 'r' && a.addr == 0x0208) ++polls;
  }
  EXPECT_EQ(polls, 1000u);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{"Jaguar2: LLT auto-init timeout"});
  EXPECT_TRUE(rig.at('w', 0x0244).empty()) << "no H2C queue without the link list";
}

TEST(Jaguar2MacInit, SystemConfigurationBranches) {
  struct Case {
    bool usb;
    uint8_t cut;
    bool usb3;
    bool fe5b, r74, r1018;
  };
  // Bit 4 of 0xFE5B is expected in the case with usb3 set, bit 8 of 0x0074 on PCIe, and the low
  // three bits of 0x1018 cleared (0xFF to 0xF8) at cut 1.
  const Case cases[] = {
      {true, 2, true, true, false, false},
      {true, 1, false, false, false, true},
      {false, 2, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.usb << int(c.cut) << c.usb3);
    sim::chip::Options o;
    o.presets[0x00FF] = c.usb3 ? 0x20 : 0x00;
    o.presets[0x1018] = 0xFF;
    o.presets[0x0082] = 0x10;  // 0x0080 bit 20
    o.presets[0x0042] = 0x08;  // 0x0040 bit 19
    Rig rig(o, c.usb);
    auto mac = rig.mac();
    rig.mark();
    // The order of the two calls matters to the check at the end, which expects their log lines
    // one after the other.
    mac.pre_init_system_cfg();
    mac.init_system_cfg(CHANNEL_WIDTH_20, c.cut);
    EXPECT_EQ((rig.reg(0xFE5B, 1) & 0x10) != 0, c.fe5b);
    EXPECT_EQ((rig.reg(0x0074) & 0x100) != 0, c.r74);
    EXPECT_EQ(rig.reg(0x1018, 1), c.r1018 ? 0xF8u : 0xFFu);
    EXPECT_EQ(rig.reg(0x0080) & (1u << 20), 0u);
    EXPECT_EQ(rig.reg(0x0040) & (1u << 19), 0u);
    EXPECT_EQ(rig.reg(0x0040) & 0x04, 0x04u);
    EXPECT_EQ(rig.reg(0x0003, 1) & 0xD8, 0xD8u);
    EXPECT_EQ(rig.reg(0x0002, 1) & 0x03, 0u) << "baseband and RF held off";
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                               "Jaguar2: pre_init_system_cfg done",
                               "Jaguar2: init_system_cfg done (bw=0 cut=" + std::to_string(c.cut) + ")"}));
  }
}

TEST(Jaguar2MacInit, UsbReceiveDmaModeFollowsTheLink) {
  struct Case {
    uint8_t r00ff, rfe11;
    uint8_t mode;
    uint16_t r280;
  };
  // With 0x20 set in 0x00FF the mode is 0x0E. Without it 0xFE11 decides: 1 gives 0x1E and 2 gives
  // 0x2E. The value of 0x0280 differs only between those two groups.
  const Case cases[] = {{0x20, 0x00, 0x0E, 0x0A03}, {0x00, 0x01, 0x1E, 0x2003}, {0x00, 0x02, 0x2E, 0x2003}};
  for (const Case& c : cases) {
    sim::chip::Options o;
    o.presets[0x00FF] = c.r00ff;
    o.presets[0xFE11] = c.rfe11;
    o.presets[0x0283] = 0xFF;
    Rig rig(o);
    auto mac = rig.mac();
    rig.mark();
    mac.init_usb_cfg();
    EXPECT_EQ(rig.reg(0x0290, 1), c.mode);
    EXPECT_EQ(rig.reg(0x0280, 2), c.r280);
    EXPECT_EQ(rig.reg(0x0283, 1), 0x7Fu);
    EXPECT_EQ(rig.reg(0x010C, 1) & 0x04, 0x04u);
    char line[64];
    std::snprintf(line, sizeof line, "Jaguar2: init_usb_cfg (RXDMA_MODE=0x%02x, RX-agg EN)", c.mode);
    EXPECT_EQ(rig.lines(), std::vector<std::string>{line});
  }
}

// n must not exceed the size of v, since the end iterator is formed without a check.
std::vector<uint8_t> head(const std::vector<uint8_t>& v, size_t n) { return {v.begin(), v.begin() + long(n)}; }

TEST(Jaguar2MacInit, InformationPacketsOnTheWireAndTheOffloadNumbersOn) {
  struct Case {
    bool two_paths;
    bool consumed;
  };
  // The one-path case also has the chip ignore its H2C queue, so two passes cover both path counts
  // and both outcomes of the wait.
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.two_paths);
    sim::chip::Options o;
    o.faults.chip.h2c_ignored = !c.consumed;
    Rig rig(o);
    rig.chip->preset_brought_up(36, 20);
    auto mac = rig.mac();
    auto fw = rig.fw();
    ASSERT_TRUE(mac.init_mac_cfg(CHANNEL_WIDTH_20));
    fw.rsvd_boundary = mac.rsvd_boundary;
    // Starting away from zero shows the number being used and stepped: byte 6 is 0x41 and 0x42 in
    // the two packets here and 0x43 in the offload's.
    mac.h2c_seq = 0x41;
    rig.mark();
    const auto t0 = rig.clock.now();
    // True is expected even when the chip leaves the packets in the queue; only the log line tells
    // the two outcomes apart.
    EXPECT_TRUE(mac.send_fw_general_info(3, c.two_paths, 2, 7));
    EXPECT_GE(rig.clock.now() - t0, std::chrono::milliseconds(5));

    const auto outs = rig.chip->bulk_outs();
    ASSERT_EQ(outs.size(), 2u);
    for (const auto& out : outs) {
      // The 80 bytes are 48 bytes of descriptor and the 32-byte packet, whose length is the 0x20
      // in the first byte. Bytes 28 and 29 read as 0x1320, the XOR of the little-endian words
      // 0x0020 and 0x1300 among the first eight bytes.
      EXPECT_EQ(out.length, 80u);
      EXPECT_EQ(head(out.bytes, 8), (std::vector<uint8_t>{0x20, 0, 0, 0, 0x00, 0x13, 0, 0}));
      EXPECT_EQ(out.bytes[28], 0x20);
      EXPECT_EQ(out.bytes[29], 0x13);
      EXPECT_EQ(out.endpoint, 0x05);
    }
    const auto h2c = rig.chip->h2c();
    ASSERT_EQ(h2c.size(), 2u);
    EXPECT_EQ(std::vector<uint8_t>(h2c[0].packet.begin(), h2c[0].packet.begin() + 12),
              (std::vector<uint8_t>{0x01, 0xFF, 0x0D, 0x00, 0x0C, 0x00, 0x41, 0, 0, 0, 0x38, 0}));
    // These land in bytes 9 and 11 of the second packet, between the call's other arguments: 3 in
    // byte 8, 2 in byte 10 and 7 in byte 13.
    const uint8_t rf = c.two_paths ? 0x02 : 0x04, ant = c.two_paths ? 0x33 : 0x11;
    EXPECT_EQ(std::vector<uint8_t>(h2c[1].packet.begin(), h2c[1].packet.begin() + 14),
              (std::vector<uint8_t>{0x01, 0xFF, 0x11, 0x00, 0x10, 0x00, 0x42, 0, 3, rf, 2, ant, 0, 7}));
    for (const auto& p : h2c)
      for (size_t i = 14; i < 32; ++i) EXPECT_EQ(p.packet[i], 0) << i;
    const std::string line = rig.lines().back();
    // Only the start and the end of the line are compared, so the queue head printed between them
    // is free to vary.
    EXPECT_EQ(line.rfind(std::string("Jaguar2: FW general/phydm info H2C sent (rfe=3 rf=") +
                             (c.two_paths ? "2T2R" : "1T1R") + " cut=2 pkg=7 fw_txbuf_off=56 h2cq head=0x",
                         0),
              0u)
        << line;
    const std::string end = c.consumed ? " CONSUMED)" : " PENDING)";
    EXPECT_EQ(line.substr(line.size() - end.size()), end);

    // The offload's command packet takes the number after them.
    quarnell::HalmacCfgParam offload(jaguar2::table_offload_transport(fw, mac), rig.log.logger);
    offload.bb_write(0x0C1C, 0x11223344);
    rig.mark();
    offload.flush();
    // mark() does not empty the h2c() list: the two information packets are still in it, and the
    // offload's is the third.
    ASSERT_EQ(rig.chip->h2c().size(), 3u);
    EXPECT_EQ(rig.chip->h2c()[2].packet[6], 0x43);
    if (!c.consumed) {
      // Nothing drains: the wait gives up after its 20 polls.
      EXPECT_EQ(rig.at('r', 0x024C).size(), 20u);
    }
  }
}

TEST(Jaguar2MacInit, PciePhyRowsByCutAndVariant) {
  struct Row {
    uint8_t address;
    uint16_t data;
    int gen;
    bool operator==(const Row&) const = default;
  };
  std::vector<Row> cut2;
  const std::pair<uint8_t, uint16_t> gen1[] = {{0x01, 0xA841}, {0x02, 0x60C6}, {0x08, 0x3596},
                                               {0x09, 0x321C}, {0x0A, 0x9623}, {0x20, 0x94FF},
                                               {0x21, 0xFFCF}, {0x26, 0xC006}, {0x29, 0xFF0E},
                                               {0x2A, 0x1840}};
  for (auto [a, d] : gen1) cut2.push_back({a, d, 1});
  // The second pass repeats the ten addresses for gen 2 with the same data except at 0x08 and
  // 0x2A, which makes 20 rows in all.
  for (auto [a, d] : gen1) {
    cut2.push_back({a, a == 0x08 ? uint16_t(0x3597) : a == 0x2A ? uint16_t(0x3040) : d, 2});
  }
  struct Case {
    ChipVariant variant;
    uint8_t cut;
    bool stuck;
    std::vector<Row> rows;
    bool ok;
    std::string line;
  };
  // A cut without rows, such as 3, is a success with nothing written. Cut 0x0A expects the same
  // rows as cut 2. When the interface is stuck the rows are still all attempted, and only the
  // result and the count of timeouts change.
  const Case cases[] = {
      {ChipVariant::kRtl8822b, 2, false, cut2, true,
       "Jaguar2: PCIe MDIO cfg (cut=2): 20 rows written, 0 timed out"},
      {ChipVariant::kRtl8822b, 0x0A, false, cut2, true,
       "Jaguar2: PCIe MDIO cfg (cut=10): 20 rows written, 0 timed out"},
      {ChipVariant::kRtl8822b, 3, false, {}, true,
       "Jaguar2: PCIe MDIO cfg (cut=3): 0 rows written, 0 timed out"},
      {ChipVariant::kRtl8822b, 2, true, cut2, false,
       "Jaguar2: PCIe MDIO cfg (cut=2): 20 rows written, 20 timed out"},
      {ChipVariant::kRtl8821c, 2, false, {{0x09, 0x6380, 1}}, true,
       "Jaguar2: PCIe MDIO cfg (cut=2): 1 rows written, 0 timed out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim::chip::Options o;
    o.faults.chip.mdio_stuck = c.stuck;
    Rig rig(o, false);
    auto mac = rig.mac(c.variant);
    rig.mark();
    EXPECT_EQ(mac.pcie_phy_cfg(c.cut), c.ok);
    std::vector<Row> seen;
    for (const auto& m : rig.chip->mdio()) seen.push_back({m.address, m.data, m.gen});
    // Row's defaulted comparison covers address, data and gen, so this checks the order of the
    // writes as well as their content.
    EXPECT_EQ(seen, c.rows);
    EXPECT_EQ(rig.lines().back(), c.line);
    // One warning for each of the 20 rows and the summary make 21 lines; 20 polls and one earlier
    // read a row make 420 reads of 0x03F8.
    if (c.stuck) {
      EXPECT_EQ(rig.lines().size(), 21u);
      EXPECT_EQ(rig.lines().front(), "Jaguar2: PCIe MDIO write 0x01 did not complete (non-fatal)");
      EXPECT_EQ(rig.at('r', 0x03F8).size(), 20u * 20 + 20) << "20 polls a row, after its own read";
    }
  }
}

}  // namespace
}  // namespace j2test
