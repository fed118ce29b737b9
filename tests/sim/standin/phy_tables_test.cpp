// The PHY tables walked as the driver walks them: sized as the driver
// expects, a bring-up-sized subset for the default chip that leaves a sane
// channel-36 state, other branches for other chips.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>

#include "driver/jaguar2/tables_8822b.h"
#include "tests/sim/standin/phy_walker.h"

namespace standin_test {
namespace {

// Runs the BB and RF register tables through the shared walker for chosen chip facts and judges
// the pairs that come out. The walker is first proved on a small hand-written table, since the
// later tests that walk a table rest on it. Results are then used in two ways: as ordered lists,
// for counts, pauses and comparisons between chips, or collapsed to the last value per address,
// for the state a chip ends up in. The tests share no mutable state and can run in any order.
bool is_bb_pause(uint32_t a) { return a >= 0xF9 && a <= 0xFE; }
bool is_rf_pause(uint32_t a) { return a == 0xFE || a == 0xFFE; }

// Register state after the walk: the last value written to each.
std::map<uint32_t, uint32_t> final_values(std::vector<Pair> const& pairs) {
  // Write order is lost here, so (0x0A00, 3) followed by (0x0A00, 5) leaves just 5. Pause entries
  // land in the map too, under their own addresses.
  std::map<uint32_t, uint32_t> out;
  for (auto const& p : pairs) out[p.addr] = p.value;
  return out;
}

// Each table gets its own walk, so branch state never carries over from one to the other. The AGC
// pairs go last, which lets them win in final_values when both tables write the same address.
std::vector<Pair> bb_walk(Facts const& f) {
  auto pairs = walk(array_mp_8822b_phy_reg, f);
  auto agc = walk(array_mp_8822b_agc_tab, f);
  pairs.insert(pairs.end(), agc.begin(), agc.end());
  return pairs;
}

TEST(StandinPhyTables, WalkerFollowsTheBranchRules) {
  // IF (cut any, RFE 3) / ELSE-IF (RFE 5) / ELSE / END, then a pair that
  // always applies; a second block whose condition carries cut 0xF.
  uint32_t const t[] = {
      0x80000003, 0, 0x40000000, 0, 0x0A00, 3,  //
      0x90000005, 0, 0x40000000, 0, 0x0A00, 5,  //
      0xA0000000, 0, 0x0A00, 7,                 //
      0xB0000000, 0, 0x0B00, 1,                 //
      0x8F000000, 0, 0x40000000, 0, 0x0C00, 2,  //
      0xB0000000, 0,
  };
  struct Case {
    Facts facts;
    std::vector<Pair> applied;
  };
  // In the last case cut 0 is matched as 15, so condition 0x8F000000 hits and 0x0C00 is written;
  // cut 2 misses it. RFE 0 matches neither 3 nor 5, hence the ELSE value 7.
  Case const cases[] = {
      {{.cut = 2, .rfe = 5}, {{0x0A00, 5}, {0x0B00, 1}}},
      {{.cut = 2, .rfe = 7}, {{0x0A00, 7}, {0x0B00, 1}}},
      {{.cut = 2, .rfe = 3}, {{0x0A00, 3}, {0x0B00, 1}}},
      {{.cut = 0, .rfe = 0}, {{0x0A00, 7}, {0x0B00, 1}, {0x0C00, 2}}},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(walk(t, c.facts), c.applied) << "cut " << int(c.facts.cut) << " rfe " << int(c.facts.rfe);
  }
}

// Sizes are in 32-bit words, two to a pair: 250 words make 125 pairs. An odd count would leave a
// last word that the walk ignores.
TEST(StandinPhyTables, WordCountsAreTheDrivers) {
  EXPECT_EQ(std::size(array_mp_8822b_mac_reg), 250u);
  EXPECT_EQ(std::size(array_mp_8822b_phy_reg), 2984u);
  EXPECT_EQ(std::size(array_mp_8822b_agc_tab), 21368u);
  EXPECT_EQ(std::size(array_mp_8822b_radioa), 10638u);
  EXPECT_EQ(std::size(array_mp_8822b_radiob), 9234u);
}

TEST(StandinPhyTables, EveryTableSaysItIsAStandIn) {
  struct Table {
    char const* name;
    uint32_t const* words;
  };
  Table const tables[] = {{"mac_reg", array_mp_8822b_mac_reg}, {"phy_reg", array_mp_8822b_phy_reg},
                          {"agc_tab", array_mp_8822b_agc_tab}, {"radioa", array_mp_8822b_radioa},
                          {"radiob", array_mp_8822b_radiob}};
  for (auto const& t : tables) {
    std::string head;
    // Sixteen words give 64 characters, taken low byte first: 0x41564F54 reads as "TOVA". The
    // marker must lie wholly within them.
    for (int i = 0; i < 16; ++i) {
      for (int k = 0; k < 4; ++k) head += char(t.words[i] >> (8 * k));
    }
    EXPECT_NE(head.find("TOVARIN PROJECT STAND-IN"), std::string::npos) << t.name;
  }
}

TEST(StandinPhyTables, DefaultChipAppliesABringUpSizedSubset) {
  Facts const dflt;  // cut 2, RFE 0
  auto const bb = bb_walk(dflt);
  // Counts applied pairs, pauses included, not words.
  EXPECT_LE(bb.size(), 800u);
  for (auto const& p : bb) {
    if (is_bb_pause(p.addr)) {
      // 1 us to 1 ms only: 0xFD (5 ms) and 0xFE (50 ms) stay out.
      EXPECT_LE(p.addr, 0xFCu);
    }
  }
  struct Path {
    char const* name;
    std::vector<Pair> pairs;
  };
  Path const paths[] = {{"radioa", walk(array_mp_8822b_radioa, dflt)}, {"radiob", walk(array_mp_8822b_radiob, dflt)}};
  for (auto const& [name, rf] : paths) {
    EXPECT_LE(rf.size(), 300u) << name;
    // RF pauses use other addresses than BB ones, hence the separate predicate. Values must also
    // fit in 20 bits.
    EXPECT_TRUE(std::none_of(rf.begin(), rf.end(), [](Pair const& p) { return is_rf_pause(p.addr); })) << name;
    EXPECT_TRUE(std::all_of(rf.begin(), rf.end(), [](Pair const& p) { return p.value <= 0xFFFFF; })) << name;
  }
  // The MAC table is never applied, but it is a table of the same format.
  EXPECT_FALSE(walk(array_mp_8822b_mac_reg, dflt).empty());
}

TEST(StandinPhyTables, DefaultChipIsLeftAtChannel36) {
  Facts const dflt;
  auto const bb = final_values(bb_walk(dflt));

  struct Check {
    char const* what;
    std::map<uint32_t, uint32_t> const* regs;
    uint32_t addr, mask, want;
  };
  // Each want is already shifted into its mask's position, so 512 is compared as 0x40000000. For
  // the IGI rows mask 0x70 ignores bit 7 and the low four bits; bit 7 is compared between the
  // paths further down.
  Check const checks[] = {
      {"IGI path A 0x20..0x2F", &bb, 0x0C50, 0x70, 0x20},
      {"IGI path B 0x20..0x2F", &bb, 0x0E50, 0x70, 0x20},
      {"OFDM TX scaling 512", &bb, 0x0C1C, 0xFFE00000, 512u << 21},
      {"RX on paths A and B", &bb, 0x0808, 0xFF, 0x33},
      {"AGC table 1", &bb, 0x0958, 0x1F, 1},
      {"CFO constant below channel 52", &bb, 0x0860, 0x1FFE0000, 0x494u << 17},
      {"20 MHz, no primary offset", &bb, 0x08AC, 0x3F, 0},
      {"CCA word 5 GHz 2T2R", &bb, 0x0838, 0xFFFFFFFF, 0x87746341},
  };
  for (auto const& c : checks) {
    auto const it = c.regs->find(c.addr);
    // Stops the test before a missing register's iterator is dereferenced. It also ensures that
    // the at() calls for 0x0C50 and 0x0E50 below find their keys.
    ASSERT_NE(it, c.regs->end()) << c.what;
    EXPECT_EQ(it->second & c.mask, c.want) << c.what << std::hex << ": 0x" << it->second;
  }
  // The live gain steps both paths alike only when their bit 7 agrees.
  EXPECT_EQ(bb.at(0x0C50) & 0x80, bb.at(0x0E50) & 0x80);

  struct Path {
    char const* name;
    std::map<uint32_t, uint32_t> regs;
  };
  Path const paths[] = {{"path A", final_values(walk(array_mp_8822b_radioa, dflt))},
                        {"path B", final_values(walk(array_mp_8822b_radiob, dflt))}};
  for (auto const& [path, regs] : paths) {
    auto const* rf = &regs;
    // Needed before the at() calls, which throw on an absent key.
    ASSERT_TRUE(rf->count(0x18) && rf->count(0xBE) && rf->count(0xDF) && rf->count(0xB8)) << path;
    // As a worked value, 0x10D24 passes the four checks on this register: low byte 0x24 is 36,
    // 0xC00 and 0x10100 are fully set, and 0x68000 is clear.
    uint32_t const rf18 = rf->at(0x18);
    EXPECT_EQ(rf18 & 0xFF, 36u) << path;
    EXPECT_EQ(rf18 & 0xC00, 0xC00u) << path << ": 20 MHz";
    EXPECT_EQ(rf18 & 0x10100, 0x10100u) << path << ": 5 GHz";
    EXPECT_EQ(rf18 & 0x68000, 0u) << path << ": lock bit and upper sub-band bits clear";
    EXPECT_EQ((rf->at(0xBE) >> 15) & 7, 7u) << path << ": band value of channel 36";
    EXPECT_EQ(rf->at(0xDF) & 0x40010, 0u) << path;
    EXPECT_EQ(rf->at(0xB8) & 0x80000, 0x80000u) << path;
  }
}

TEST(StandinPhyTables, OtherChipsTakeOtherBranches) {
  Facts const dflt;
  struct Table {
    char const* name;
    uint32_t const* words;
    size_t n;
  };
  Table const tables[] = {
      {"phy_reg", array_mp_8822b_phy_reg, std::size(array_mp_8822b_phy_reg)},
      {"agc_tab", array_mp_8822b_agc_tab, std::size(array_mp_8822b_agc_tab)},
      {"radioa", array_mp_8822b_radioa, std::size(array_mp_8822b_radioa)},
      {"radiob", array_mp_8822b_radiob, std::size(array_mp_8822b_radiob)},
  };
  // Each entry differs from the default in cut or RFE alone, so a changed result can come only
  // from a branch condition. The last one shows that the cut matters by itself.
  Facts const others[] = {{.cut = 2, .rfe = 3}, {.cut = 2, .rfe = 1}, {.cut = 2, .rfe = 5}, {.cut = 3, .rfe = 0}};
  for (auto const& t : tables) {
    auto const base = walk(t.words, t.n, dflt);
    for (auto const& f : others) {
      EXPECT_NE(walk(t.words, t.n, f), base) << t.name << " cut " << int(f.cut) << " rfe " << int(f.rfe);
    }
  }
  // The 50 ms pauses belong to front ends with an external amplifier.
  auto const rfe3 = bb_walk({.cut = 2, .rfe = 3});
  // The default chip's walk may not contain 0xFE, so this pause has to sit in a branch that RFE 3
  // takes and RFE 0 does not.
  EXPECT_TRUE(std::any_of(rfe3.begin(), rfe3.end(), [](Pair const& p) { return p.addr == 0xFE; }));
}

}  // namespace
}  // namespace standin_test
