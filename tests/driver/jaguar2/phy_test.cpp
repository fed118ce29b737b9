// The PHY table walker, baseband and RF access, the table load (direct and
// through the firmware) and the set-up steps around it, on the emulated
// chip.
#include "driver/jaguar2/phy_table_loader.h"
#include "driver/jaguar2/table_offload.h"
#include "driver/jaguar2/tables_8822b.h"
#include "tests/driver/jaguar2/rig.h"
#include "tests/sim/standin/phy_walker.h"

#include <chrono>
#include <cstdio>
#include <functional>
#include <iterator>
#include <random>
#include <stdexcept>

namespace j2test {
namespace {

using jaguar2::ChipVariant;
using jaguar2::JaguarPhyContext;
using jaguar2::PhyTableLoader;
using Pair = standin_test::Pair;

// Checks how table words become register writes, from the bare walker up to a full load on an
// emulated chip. The walker is first compared with hand-written pairs and with an independent
// reference walker; that reference then supplies the expected writes for the compiled-in tables.
// Loads are judged by the writes in the rig's trace, by the time passed on its clock and, when the
// firmware does the writing, by comparing registers with those of a directly loaded chip. The
// remaining tests preset registers with a noisy pattern and check the fields that each set-up step
// leaves.
constexpr uint32_t IF = 0x80000000, ELSE_IF = 0x90000000, ELSE = 0xA0000000, END = 0xB0000000,
                   CHECK = 0x40000000;
// Packs a condition as cut in bits 24-27, package in 12-15, interface in 8-11 and RFE type in 0-7.
// Cut has to stay below 16, or it would run into the marker bits above. For example, cond(0, 15,
// 2, 0) is 0x0000F200.
constexpr uint32_t cond(uint32_t cut, uint32_t pkg, uint32_t itf, uint32_t rfe) {
  return cut << 24 | pkg << 12 | itf << 8 | rfe;
}

// Runs the walker and collects the pairs it hands to its callback, in order. Pause addresses are
// not filtered here, so they would show up as ordinary pairs.
std::vector<Pair> load(const std::vector<uint32_t>& words, JaguarPhyContext ctx) {
  std::vector<Pair> out;
  PhyTableLoader::Load(words.data(), words.size(), ctx,
                       [&](uint32_t a, uint32_t v) { out.push_back({a, v}); });
  return out;
}

// Only cut and RFE type are set. Package and interface keep their defaults, which the cases below
// rely on being 0 and 2.
JaguarPhyContext ctx(uint8_t cut, uint8_t rfe) {
  JaguarPhyContext c;
  c.cut = cut;
  c.rfe_type = rfe;
  return c;
}

TEST(Jaguar2PhyTables, TheWalkerAppliesOneBranchABlock) {
  // A condition takes two pairs: the header holds it and the CHECK behind it has it tested. ELSE
  // needs no CHECK. The pairs before the block and after END apply to any chip.
  const std::vector<uint32_t> block = {
      0x0100, 1,                                      // before any block
      IF | cond(0, 0, 0, 3), 0, CHECK, 0, 0x0200, 2,  // cut 0: any cut
      ELSE_IF | cond(0, 0, 0, 5), 0, CHECK, 0, 0x0300, 3,
      ELSE, 0, 0x0400, 4,
      END, 0, 0x0500, 5};
  struct Case {
    const char* what;
    std::vector<uint32_t> words;
    JaguarPhyContext ctx;
    std::vector<Pair> expected;
  };
  // Zero is a wildcard for cut, package and interface but not for the RFE type, which must be
  // equal: the bare CHECK applies at RFE 0 and not at RFE 1. In the package case the IF asks for
  // cut 2 and fails on cut 3, then the ELSE-IF with package 15 and interface 2 matches, leaving
  // only {2, 2}.
  const Case cases[] = {
      {"RFE 3: the IF", block, ctx(2, 3), {{0x0100, 1}, {0x0200, 2}, {0x0500, 5}}},
      {"RFE 5: only the ELSE-IF", block, ctx(2, 5), {{0x0100, 1}, {0x0300, 3}, {0x0500, 5}}},
      {"RFE 7: only the ELSE", block, ctx(2, 7), {{0x0100, 1}, {0x0400, 4}, {0x0500, 5}}},
      {"package and interface 0 match any; package 15 matches the chip's 0",
       {IF | cond(2, 0, 0, 0), 0, CHECK, 0, 1, 1, ELSE_IF | cond(0, 15, 2, 0), 0, CHECK, 0, 2, 2, END, 0},
       ctx(3, 0), {{2, 2}}},
      {"cut 15 matches a chip of cut 0", {IF | cond(15, 0, 0, 0), 0, CHECK, 0, 7, 7, END, 0}, ctx(0, 0),
       {{7, 7}}},
      {"cut 15 does not match cut 2", {IF | cond(15, 0, 0, 0), 0, CHECK, 0, 7, 7, END, 0}, ctx(2, 0), {}},
      {"interface 1 is not the chip's 2", {IF | cond(0, 0, 1, 0), 0, CHECK, 0, 7, 7, END, 0}, ctx(2, 0),
       {}},
      {"a CHECK without a header tests condition 0", {CHECK, 0, 9, 9, END, 0, 8, 8}, ctx(2, 0),
       {{9, 9}, {8, 8}}},
      {"a CHECK without a header, RFE 1", {CHECK, 0, 9, 9, END, 0, 8, 8}, ctx(2, 1), {{8, 8}}},
      {"an odd trailing word is ignored", {0x10, 1, 0x20}, ctx(2, 0), {{0x10, 1}}},
      {"one word: nothing", {0x10}, ctx(2, 0), {}},
      {"no word: nothing", {}, ctx(2, 0), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(load(c.words, c.ctx), c.expected);
  }
}

TEST(Jaguar2PhyTables, TheWalkerAgreesWithAReferenceOnRandomTables) {
  // The fixed seed lets a failing round be repeated with the same build; the round number in the
  // message finds it.
  std::mt19937 rng(20240613);
  for (int round = 0; round < 2000; ++round) {
    // Lengths from 0 to 63 include empty and odd tables. Markers are drawn for any position, so
    // they also fall where a value belongs and blocks are left open or closed twice.
    std::vector<uint32_t> words(rng() % 64);
    for (auto& w : words) {
      switch (rng() % 8) {
        case 0: w = IF | cond(rng() % 4, rng() % 3 ? 0 : 15, rng() % 3, rng() % 4); break;
        case 1: w = ELSE_IF | cond(rng() % 4, 0, rng() % 3, rng() % 4); break;
        case 2: w = ELSE; break;
        case 3: w = END; break;
        case 4: w = CHECK | (rng() & 0xFFFF); break;
        // Clearing the top two bits keeps a plain word from being taken for a marker.
        default: w = rng() & 0x3FFFFFFF; break;
      }
    }
    // The reference gets only cut and RFE type as well, so its defaults for package and interface
    // have to agree with those of JaguarPhyContext.
    standin_test::Facts f;
    f.cut = uint8_t(rng() % 4);
    f.rfe = uint8_t(rng() % 4);
    ASSERT_EQ(load(words, ctx(f.cut, f.rfe)), standin_test::walk(words.data(), words.size(), f))
        << "round " << round;
  }
}

// Tables of the test's own in place of the compiled-in ones.
struct Tables final : jaguar2::Jaguar2PhyTables {
  // A test fills the vectors it needs and moves the object into hal.tables; one left empty stands
  // for a table without words.
  std::vector<uint32_t> bb, agc, a, b;
  Table mac_reg() const override { return {}; }
  Table phy_reg() const override { return bb; }
  Table agc_tab() const override { return agc; }
  Table radioa() const override { return a; }
  Table radiob() const override { return b; }
};

TEST(Jaguar2PhyAccess, PseudoAddressesPauseAndWriteNothing) {
  struct Case {
    uint32_t address;
    std::chrono::microseconds pause;
  };
  const Case cases[] = {{0xF9, std::chrono::microseconds(1)},   {0xFA, std::chrono::microseconds(5)},
                        {0xFB, std::chrono::microseconds(50)},  {0xFC, std::chrono::microseconds(1000)},
                        {0xFD, std::chrono::microseconds(5000)}, {0xFE, std::chrono::microseconds(50000)}};
  Rig rig;
  auto hal = rig.hal();
  for (const Case& c : cases) {
    rig.mark();
    const auto t0 = rig.clock.now();
    hal.bb_write(c.address, 0x12345678);
    // The comparison is exact because the time comes from the rig's clock. The value that goes
    // with a pause address is ignored.
    EXPECT_EQ(rig.clock.now() - t0, c.pause) << c.address;
    EXPECT_TRUE(rig.trace().empty());
  }
  rig.mark();
  const auto t0 = rig.clock.now();
  hal.bb_write(0x0C1C, 0x12345678);
  hal.rf_write(1, 0xFFE, 5);
  // An ordinary baseband write also costs 1 us, and RF address 0xFFE pauses for 50 ms as 0xFE
  // does.
  EXPECT_EQ(rig.clock.now() - t0, std::chrono::microseconds(1 + 50000));
  EXPECT_EQ(rig.reg(0x0C1C), 0x12345678u);
  EXPECT_EQ(rig.writes(), 1u);
}

TEST(Jaguar2PhyAccess, RfReadModifyWriteTouchesOnlyTheMask) {
  Rig rig;
  auto hal = rig.hal();
  hal.rf_write(0, 0x56, 0xABCDE);
  hal.rf_write(1, 0x56, 0x12345);
  rig.mark();
  // The value is given unshifted: 3 moves up to 0x30 under mask 0xF0, so 0xABCDE becomes 0xABC3E.
  // Path B must keep its own register 0x56.
  hal.rf_set(0, 0x56, 0x000F0, 3);
  EXPECT_EQ(rig.rf(0, 0x56), 0xABC3Eu);
  EXPECT_EQ(rig.rf(1, 0x56), 0x12345u);
  hal.rf_set(1, 0x56, 0xFFFFF, 0x54321);
  EXPECT_EQ(rig.rf(1, 0x56), 0x54321u);
  EXPECT_EQ(hal.rf_read(1, 0x56), 0x54321u);
  rig.mark();
  // An empty mask has no lowest bit to shift to, and the call must return without even reading the
  // register.
  hal.rf_set(0, 0x56, 0, 7);
  EXPECT_TRUE(rig.trace().empty());
}

// What a load must leave: the walker's pairs of the compiled-in tables for
// the default chip (cut 2, RFE 0), pauses left out.
struct Expected {
  // The two RF lists stay apart because each is compared with the writes of its own path. The
  // pauses are one sum over all the tables.
  std::vector<Pair> bb, rf_a, rf_b;
  std::chrono::microseconds pauses{0};
};
Expected expected_load(uint8_t rfe) {
  standin_test::Facts f;
  f.cut = 2;
  f.rfe = rfe;
  Expected e;
  // The baseband list is phy_reg followed by agc_tab, the order in which the load applies them.
  for (const auto& t : {standin_test::walk(array_mp_8822b_phy_reg, f),
                        standin_test::walk(array_mp_8822b_agc_tab, f)}) {
    for (const Pair& p : t) {
      const uint32_t us[] = {1, 5, 50, 1000, 5000, 50000};
      if (p.addr >= 0xF9 && p.addr <= 0xFE) {
        // The six pause addresses are consecutive, so the address less 0xF9 indexes the list: 0xFC
        // gives entry 3, which is 1000 us.
        e.pauses += std::chrono::microseconds(us[p.addr - 0xF9]);
      } else {
        e.bb.push_back(p);
        e.pauses += std::chrono::microseconds(1);
      }
    }
  }
  for (int path = 0; path < 2; ++path) {
    for (const Pair& p : path == 0 ? standin_test::walk(array_mp_8822b_radioa, f)
                                   : standin_test::walk(array_mp_8822b_radiob, f)) {
      if (p.addr == 0xFE || p.addr == 0xFFE) {
        e.pauses += std::chrono::microseconds(50000);
      } else {
        (path == 0 ? e.rf_a : e.rf_b).push_back({p.addr & 0xFF, p.value & 0xFFFFF});
        // An ordinary write adds 1 us, in RF tables as in baseband ones, so the sum can be
        // compared exactly with the time a direct load takes. RF entries are cut to an 8-bit
        // address and 20 bits of data, as they appear in the chip's record.
        e.pauses += std::chrono::microseconds(1);
      }
    }
  }
  return e;
}

// The baseband writes of a load: those between the two writes of 0x0808
// that hold the blocks off and let them run again.
std::vector<Pair> bb_writes(Rig& rig) {
  std::vector<Pair> out;
  for (const Access& a : rig.trace()) {
    // 0x0C90 and 0x0E90 carry the RF writes of the two paths, so they are left out here and
    // collected by rf_writes.
    if (a.op == 'w' && a.width == 4 && a.addr != 0x0C90 && a.addr != 0x0E90 && a.addr >= 0x0800)
      out.push_back({a.addr, a.value});
  }
  EXPECT_GE(out.size(), 2u);
  // Without this return the range below, which drops the first and the last write, would be
  // invalid for fewer than two entries.
  if (out.size() < 2) return {};
  EXPECT_EQ(out.front().addr, 0x0808u);
  EXPECT_EQ(out.front().value & 0x30000000, 0u) << "CCK and OFDM off while loading";
  EXPECT_EQ(out.back().addr, 0x0808u);
  EXPECT_EQ(out.back().value & 0x30000000, 0x30000000u);
  return {out.begin() + 1, out.end() - 1};
}
std::vector<Pair> rf_writes(Rig& rig, int path) {
  std::vector<Pair> out;
  // Filtering by path keeps the order within a path, though not how the two paths interleave.
  for (const auto& w : rig.rf_writes())
    if (w.path == path) out.push_back({w.reg, w.value});
  return out;
}

std::string count_line(const char* head, size_t a, const char* mid, size_t b, const char* tail) {
  return std::string(head) + std::to_string(a) + mid + std::to_string(b) + tail;
}

TEST(Jaguar2PhyLoad, ADirectLoadWritesEachApplyingPairOnceInTableOrder) {
  Rig rig;
  auto hal = rig.hal();
  // The version is read before the load so that the table conditions are tested against the chip's
  // own cut, which expected_load takes to be 2.
  hal.read_chip_version();
  // Both enable bits, 28 and 29, start set, so the check that they are off while loading cannot
  // pass by chance.
  rig.transport->write32(0x0808, 0x30000033);
  rig.mark();
  const auto t0 = rig.clock.now();
  hal.apply_bb_rf_agc_tables(0, nullptr, false);
  const Expected e = expected_load(0);
  EXPECT_EQ(bb_writes(rig), e.bb);
  EXPECT_EQ(rf_writes(rig, 0), e.rf_a);
  EXPECT_EQ(rf_writes(rig, 1), e.rf_b);
  // Equality, not a lower bound: the load may not wait anywhere beyond the pauses and the 1 us for
  // each write.
  EXPECT_EQ(rig.clock.now() - t0, e.pauses);
  EXPECT_EQ(rig.lines(),
            (std::vector<std::string>{
                count_line("Jaguar2: applying BB phy_reg (", std::size(array_mp_8822b_phy_reg),
                           " words) + agc_tab (", std::size(array_mp_8822b_agc_tab), " words)"),
                count_line("Jaguar2: applying RF radioa (", std::size(array_mp_8822b_radioa),
                           " words) + radiob (", std::size(array_mp_8822b_radiob), " words)"),
                "Jaguar2: BB/AGC/RF tables applied (rfe_type=0x00)"}));
}

TEST(Jaguar2PhyLoad, TheRtl8821cTestsItsRfeTypeShiftedAndKeepsItsCckWords) {
  Rig rig;
  auto hal = rig.hal(ChipVariant::kRtl8821c);
  hal.read_chip_version();
  auto tables = std::make_unique<Tables>();
  // The two branches write different values to one register, so 0x33 or 0x44 tells which RFE type
  // was tested. The argument 3 << 3 is 24; only after a shift right by three does it match the 3
  // of the IF.
  tables->bb = {IF | cond(0, 0, 0, 3), 0, CHECK, 0, 0x0C1C, 0x33, ELSE, 0, 0x0C1C, 0x44, END, 0};
  hal.tables = std::move(tables);
  rig.transport->write32(0x0A24, 0x11111111);
  rig.transport->write32(0x0AAC, 0x22222222);
  hal.apply_bb_rf_agc_tables(3 << 3, nullptr, false);
  EXPECT_EQ(rig.reg(0x0C1C), 0x33u);
  // The test's table does not touch these two registers, so the saved words must equal the values
  // seeded above.
  EXPECT_TRUE(hal.cck_saved);
  EXPECT_EQ(hal.saved_a24, 0x11111111u);
  EXPECT_EQ(hal.saved_aac, 0x22222222u);
}

TEST(Jaguar2PhyLoad, AnEmptyPathBTableIsSkipped) {
  Rig rig;
  auto hal = rig.hal();
  auto tables = std::make_unique<Tables>();
  tables->a = {0x56, 0x11111};
  hal.tables = std::move(tables);
  rig.mark();
  hal.apply_bb_rf_agc_tables(0, nullptr, false);
  // 0x0E90 is the port for path B's RF registers; no write there means that path was not touched
  // at all.
  EXPECT_TRUE(rig.at('w', 0x0E90).empty());
  EXPECT_EQ(rig.rf(0, 0x56), 0x11111u);
  EXPECT_EQ(rig.lines()[1], "Jaguar2: applying RF radioa (2 words) + radiob (0 words)");
}

// A chip whose firmware runs and whose queues are set, with the offload
// wired as the bring-up wires it.
struct OffloadRig : Rig {
  // These are initialised after the Rig base and in this order, which they need because they are
  // made by the base's own functions.
  jaguar2::HalmacJaguar2MacInit mac_init = mac();
  jaguar2::HalmacJaguar2Fw loader = fw();
  jaguar2::HalJaguar2 h = hal();
  explicit OffloadRig(sim::chip::Options o = {}) : Rig(std::move(o)) {
    chip->preset_brought_up(36, 20);
    // The order is fixed: init_mac_cfg works out the boundary, and only then can it be copied to
    // the loader. An offload made earlier would get its page from a boundary not yet set.
    EXPECT_TRUE(mac_init.init_mac_cfg(CHANNEL_WIDTH_20));
    loader.rsvd_boundary = mac_init.rsvd_boundary;
    h.read_chip_version();
  }
  quarnell::HalmacCfgParam offload() {
    return quarnell::HalmacCfgParam(jaguar2::table_offload_transport(loader, mac_init), log.logger);
  }
};

TEST(Jaguar2PhyLoad, ThroughTheFirmwareTheTablesLeaveWhatADirectLoadLeaves) {
  OffloadRig direct;
  const auto wiring = jaguar2::table_offload_transport(direct.loader, direct.mac_init);
  // The boundary is 1938 for this chip on USB, and 1938 + 16 = 1954.
  EXPECT_EQ(wiring.page, 1954);  // 16 pages above the reserved-page boundary
  EXPECT_EQ(wiring.loc, 16);
  EXPECT_EQ(wiring.max_cmds, 160u);
  direct.h.apply_bb_rf_agc_tables(0, nullptr, false);
  const Expected e = expected_load(0);
  // Bit 1 of value says whether the RF tables go through the firmware too. With 1 only baseband
  // and AGC do and the RF writes stay direct; with 3 nothing but the two writes of 0x0808 and
  // similar steps is left to the driver.
  for (int value : {1, 3}) {
    SCOPED_TRACE(value);
    OffloadRig rig;
    auto offload = rig.offload();
    rig.mark();
    rig.h.apply_bb_rf_agc_tables(0, &offload, (value & 2) != 0);
    EXPECT_TRUE(offload.ok);
    EXPECT_TRUE(bb_writes(rig).empty()) << "no baseband pair written directly";
    EXPECT_EQ(rf_writes(rig, 0), value == 1 ? e.rf_a : std::vector<Pair>{});
    EXPECT_EQ(rf_writes(rig, 1), value == 1 ? e.rf_b : std::vector<Pair>{});
    // A register may occur more than once in the tables, so the final value is compared with that
    // of the directly loaded chip and not with the pair's own.
    for (const Pair& p : e.bb) ASSERT_EQ(rig.reg(p.addr), direct.reg(p.addr)) << std::hex << p.addr;
    for (int path = 0; path < 2; ++path)
      for (const Pair& p : path ? e.rf_b : e.rf_a)
        ASSERT_EQ(rig.rf(path, uint8_t(p.addr)), direct.rf(path, uint8_t(p.addr))) << p.addr;
    const auto lines = rig.lines();
    EXPECT_EQ(lines.front().substr(lines.front().size() - 13), " [fw-offload]");
    // The suffix is 13 characters long. The size test comes first because a shorter line would
    // make the subtraction wrap and substr throw.
    EXPECT_EQ(lines[1].size() > 13 && lines[1].substr(lines[1].size() - 13) == " [fw-offload]",
              value == 3);
    // The total counts commands, so pauses are not in it: they are waited out between batches.
    EXPECT_EQ(offload.total, e.bb.size() + (value == 3 ? e.rf_a.size() + e.rf_b.size() : 0));
  }
}

TEST(Jaguar2PhyLoad, AfterAFailedFlushTheRestGoesDirect) {
  sim::chip::Options o;
  // The firmware accepts the batch but does not carry it out, so the flush fails at its check.
  o.faults.chip.offload_not_replayed = true;
  OffloadRig rig(o);
  auto offload = rig.offload();
  rig.mark();
  rig.h.apply_bb_rf_agc_tables(0, &offload, true);
  EXPECT_FALSE(offload.ok);
  EXPECT_EQ(offload.total, 0u);
  // The failed batch is gone; everything after it was written directly.
  size_t lost = 0;
  for (const auto& l : rig.lines()) {
    // The prefix is 32 characters long and the number of lost commands follows it; stoul stops at
    // the first character that is not a digit.
    if (l.rfind("HalMAC cfg_param: flush failed (", 0) == 0) lost = std::stoul(l.substr(32));
  }
  ASSERT_GT(lost, 0u);
  const Expected e = expected_load(0);
  // The lost pairs are not sent again: direct writing begins with the pair after the failed batch.
  // The RF tables are written in full, although the call asked for them to be offloaded.
  EXPECT_EQ(bb_writes(rig), std::vector<Pair>(e.bb.begin() + long(lost), e.bb.end()));
  EXPECT_EQ(rf_writes(rig, 0), e.rf_a);
  EXPECT_EQ(rf_writes(rig, 1), e.rf_b);
  // One packet in total means the firmware was not tried again after the failure.
  EXPECT_EQ(rig.chip->h2c().size(), 1u);
}

TEST(Jaguar2PhyLoad, APausePseudoAddressFlushesTheBatchFirst) {
  OffloadRig rig;
  auto tables = std::make_unique<Tables>();
  // Both writes go to one register with a 5 ms pause, 0xFD, between them. In a single batch the
  // pause would no longer separate them, and the first value could not be seen.
  tables->bb = {0x0C1C, 0x01010101, 0xFD, 0, 0x0C1C, 0x02020202};
  rig.h.tables = std::move(tables);
  auto offload = rig.offload();
  rig.mark();
  rig.h.apply_bb_rf_agc_tables(0, &offload, false);
  EXPECT_EQ(rig.chip->h2c().size(), 2u);
  EXPECT_EQ(rig.reg(0x0C1C), 0x02020202u);
  // The first batch checked out before the pause began.
  const auto reads = rig.at('r', 0x0C1C);
  // Each flush reads the register back once, so the two reads mark the ends of the two batches and
  // their distance must include the pause.
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[0].value, 0x01010101u);
  EXPECT_GE(reads[1].at - reads[0].at, std::chrono::milliseconds(5));
}

// ---- Receive enable and the set-up steps.

TEST(Jaguar2Rx, EnableRxBySwitches) {
  struct Case {
    const char* what;
    std::function<void(quarnell::DeviceConfig&)> set;
    ChipVariant variant;
    uint32_t rcr;
    uint8_t igi;
    bool map1_cleared;
  };
  // Accepting errored frames adds 0x300 to the RCR, own-address mode clears bit 0 and switching
  // PHY status off clears bit 28. The gain keeps seven bits: 0x9C & 0x7F is 0x1C.
  const Case cases[] = {
      {"defaults", nullptr, ChipVariant::kRtl8822b, 0xF000002F, 0x40, false},
      {"errored frames", [](quarnell::DeviceConfig& c) { c.rx.accept_errored = true; },
       ChipVariant::kRtl8822b, 0xF000032F, 0x40, false},
      {"own address only", [](quarnell::DeviceConfig& c) { c.rx.own_addr_only = true; },
       ChipVariant::kRtl8822b, 0xF000002E, 0x40, false},
      {"both", [](quarnell::DeviceConfig& c) { c.rx.own_addr_only = c.rx.accept_errored = true; },
       ChipVariant::kRtl8822b, 0xF000032E, 0x40, false},
      {"filter map 1 off", [](quarnell::DeviceConfig& c) { c.rx.filter_map1_off = true; },
       ChipVariant::kRtl8822b, 0xF000002F, 0x40, true},
      {"IGI 0x9C", [](quarnell::DeviceConfig& c) { c.rx.initial_igi = 0x9C; },
       ChipVariant::kRtl8822b, 0xF000002F, 0x1C, false},
      {"RTL8821C without PHY status", [](quarnell::DeviceConfig& c) { c.rx.phy_status = false; },
       ChipVariant::kRtl8821c, 0xE000002F, 0x40, false},
      {"RTL8821C", nullptr, ChipVariant::kRtl8821c, 0xF000002F, 0x40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::chip::Options o;
    o.presets[0x06A2] = 0xFF;
    o.presets[0x06A3] = 0xFF;
    o.presets[0x0C50] = 0x80;  // bit 7 is not the gain's
    Rig rig(o);
    // The cases with defaults hold an empty function, and calling one would throw.
    if (c.set) c.set(rig.config);
    auto hal = rig.hal(c.variant);
    rig.mark();
    hal.enable_rx();
    EXPECT_EQ(rig.reg(0x0100, 2), 0x06FFu);
    EXPECT_EQ(rig.reg(0x0608), c.rcr);
    EXPECT_EQ(rig.reg(0x06A2, 2), c.map1_cleared ? 0u : 0xFFFFu);
    // Path A's preset bit 7 must survive the gain write, for instance 0x80 | 0x40 = 0xC0.
    EXPECT_EQ(rig.reg(0x0C50, 1), 0x80u | c.igi);
    EXPECT_EQ(rig.bits(0x0E50, 0, 6), c.igi);
    // Two further registers are written only for the RTL8821C with PHY status on; otherwise they
    // stay at zero.
    const bool phy_status_8821c = c.variant == ChipVariant::kRtl8821c && c.rcr == 0xF000002F;
    EXPECT_EQ(rig.reg(0x060F, 1), phy_status_8821c ? 0x04u : 0u);
    EXPECT_EQ(rig.reg(0x0115, 1), phy_status_8821c ? 0x0Fu : 0u);
    char line[96];
    std::snprintf(line, sizeof line, "Jaguar2: RX enabled (CR=0x06ff, RCR=0x%08x, IGI=0x%02x)", c.rcr,
                  c.igi);
    EXPECT_EQ(rig.lines(), std::vector<std::string>{line});
  }
}

// A register field a step must leave: bits lo-hi of reg.
struct Field {
  uint16_t reg;
  // Both ends are included, and the expected values are given as shifted down to bit 0.
  int lo, hi;
  uint32_t two, one;  // on a 2T2R and on a 1T1R chip
};

void expect_fields(Rig& rig, const std::vector<Field>& fields, bool two) {
  for (const Field& f : fields) {
    EXPECT_EQ(rig.bits(f.reg, f.lo, f.hi), two ? f.two : f.one)
        << std::hex << "0x" << f.reg << " bits " << std::dec << f.lo << "-" << f.hi;
  }
}

sim::chip::Options noisy_registers(uint32_t sys_cfg1, const std::vector<Field>& fields) {
  // Every byte of the registers set, so a field left alone shows.
  sim::chip::Options o;
  // The value passed here makes the chip report one path or two once its version is read.
  set_sys_cfg1(o, sys_cfg1);
  for (const Field& f : fields)
    for (int i = 0; i < 4; ++i) o.presets[uint16_t(f.reg + i)] = 0xA5;
  return o;
}

TEST(Jaguar2Setup, TrxModeByPathCount) {
  // Where the 1T1R column shows 0xA5A5, as for 0x0E08, the field must keep the preset because the
  // second path is absent. A 0 for bit 16 of 0x1904 or bit 23 of 0x0850 does take a write, since
  // 0xA5 has those bits set.
  const std::vector<Field> fields = {
      {0x0C08, 0, 15, 0x3231, 0x3231},   {0x0E08, 0, 15, 0x3231, 0xA5A5},
      {0x093C, 18, 19, 3, 3},            {0x093C, 20, 31, 1, 1},
      {0x080C, 28, 29, 1, 1},            {0x080C, 30, 30, 1, 1},
      {0x080C, 0, 7, 0x33, 0x11},        {0x0A04, 28, 31, 8, 8},
      {0x0A04, 24, 27, 0, 0},            {0x0940, 4, 15, 0x43, 0x001},
      {0x19A8, 0, 31, 0xD90A0000, 0xD90A0000},
      {0x0A2C, 22, 22, 0, 0},            {0x0A2C, 18, 18, 0, 0},
      {0x0808, 0, 7, 0x33, 0x11},        {0x1904, 16, 16, 1, 0},
      {0x0800, 28, 28, 1, 0},            {0x0850, 23, 23, 1, 0},
  };
  for (bool two : {true, false}) {
    SCOPED_TRACE(two);
    Rig rig(noisy_registers(two ? k2t2r : k1t1r, fields));
    auto hal = rig.hal();
    // The path count comes from the version, so it has to be read before config_trx_mode chooses
    // its values.
    hal.read_chip_version();
    rig.mark();
    hal.config_trx_mode();
    expect_fields(rig, fields, two);
    EXPECT_EQ(rig.rf(0, 0x33), 0x00001u);
    EXPECT_EQ(rig.rf(0, 0x3E), 0x00034u);
    EXPECT_EQ(rig.rf(0, 0x3F), 0x4080Cu);
    EXPECT_EQ(rig.rf(0, 0xEF), 0u);
    EXPECT_EQ(rig.lines(), std::vector<std::string>{std::string("Jaguar2: trx_mode configured (path=0x") +
                                                    (two ? "3)" : "1)")});
  }
}

TEST(Jaguar2Setup, AnRfModeTableThatIgnoresWritesEndsThePollQuietlyAfter100Tries) {
  sim::chip::Options o;
  sim::chip::DelayFault never;
  never.answer = sim::chip::Answer::rf_write;
  never.never = true;
  o.faults.delays.push_back(never);
  Rig rig(o);
  auto hal = rig.hal();
  rig.mark();
  hal.config_trx_mode();
  // 0x2800 + 4 * 0x33 = 0x28CC is where RF register 0x33 of path A is read back. The one line in
  // the log is the usual closing line, so giving up is not reported.
  EXPECT_EQ(rig.at('r', 0x2800 + 4 * 0x33).size(), 100u);
  EXPECT_EQ(rig.lines().size(), 1u);
}

TEST(Jaguar2Setup, RfeBeamformingAndCoexistenceDefaults) {
  const std::vector<Field> rfe = {
      {0x0064, 28, 29, 3, 3}, {0x004C, 25, 26, 0, 0}, {0x0040, 2, 2, 1, 1}, {0x1990, 0, 5, 0x30, 0x30},
      {0x1990, 10, 11, 3, 3}, {0x0974, 0, 5, 0x3F, 0x3F}, {0x0974, 10, 11, 3, 3}};
  // Under the mask 0x0001F0BF the pattern 0xA5A5A5A5 becomes 0xA5A40500, and adding 0x0001A000
  // gives 0xA5A5A500. The last column is 0 because this test runs on a 2T2R chip only.
  const std::vector<Field> bf = {
      {0x14C0, 0, 31, (0xA5A5A5A5 & ~0x0001F0BFu) | 0x0001A000, 0}, {0x167C, 0, 7, 0x70, 0}, {0x1680, 0, 15, 0, 0},
      {0x042F, 0, 7, 0xE5, 0},  {0x045F, 0, 7, 0x10, 0}, {0x06DF, 0, 7, 0x84, 0},
      {0x1C94, 0, 31, 0xAFFFAFFF, 0}};
  const std::vector<Field> coex = {
      {0x004C, 23, 24, 2, 0}, {0x0CB4, 0, 7, 0x77, 0}, {0x0974, 8, 9, 3, 0}, {0x1990, 8, 9, 0, 0},
      {0x0CBC, 19, 19, 0, 0}, {0x0070, 24, 31, 0x0E, 0}, {0x0CBC, 8, 9, 1, 0}};
  // Some registers, such as 0x0974 and 0x1990, are shared by two steps through different bits.
  // Presetting them twice is harmless, as the pattern is the same.
  std::vector<Field> all = rfe;
  all.insert(all.end(), bf.begin(), bf.end());
  all.insert(all.end(), coex.begin(), coex.end());
  Rig rig(noisy_registers(k2t2r, all));
  auto hal = rig.hal();
  rig.mark();
  hal.rfe_init();
  expect_fields(rig, rfe, true);
  hal.bf_init();
  expect_fields(rig, bf, true);
  hal.coex_wlan_only(true);
  expect_fields(rig, coex, true);
  EXPECT_EQ(rig.chip->coex(0x38), 0x7700u);
  EXPECT_EQ(hal.coex_ant_band, 1);
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"Jaguar2: RFE init (chip-top mux, 0x1990=0xc30)",
                                                   "Jaguar2: BF init (0x1c94=0xafffafff)",
                                                   "Jaguar2: coex WL-only antenna grant applied (is_5g=1)"}));
  hal.coex_wlan_only(false);
  // The field takes 1 for 5 GHz, as in the table above, and 2 for 2.4 GHz.
  EXPECT_EQ(rig.bits(0x0CBC, 8, 9), 2u);

  auto other = rig.hal(ChipVariant::kRtl8821c);
  rig.mark();
  other.coex_wlan_only(true);
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"Jaguar2/8821C: coex WL-only antenna grant applied (is_5g=1)"}));
}

TEST(Jaguar2Setup, ThermalReadingAndBaseline) {
  sim::chip::Options o;
  o.faults.chip.thermal = 41;
  Rig rig(o);
  auto hal = rig.hal();
  // Both start at a value the test does not expect, so an output left unwritten would fail.
  uint8_t thermal = 0, baseline = 0;
  hal.read_thermal(thermal, baseline);
  EXPECT_EQ(thermal, 41);
  EXPECT_EQ(baseline, 30);  // the programmed efuse's 0xBA
}

}  // namespace
}  // namespace j2test
