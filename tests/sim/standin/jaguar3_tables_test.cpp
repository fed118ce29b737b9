// The RTL8822C and RTL8822E tables as the driver's Jaguar3 table walk, its
// power-by-rate code and its IQ calibration read them: sized and counted as
// the driver expects, every variant applying the same number of writes, the
// default chips choosing a variant of every table with short pauses only
// and a sane channel-36 state.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "driver/jaguar3/tables_jaguar3.h"
#include "tests/sim/standin/jaguar3_walker.h"

namespace standin_test::j3 {
namespace {

// Replays the generated register tables through a test-side walker and checks what comes out. A
// table is a flat list of address and value pairs, in which some addresses are conditions or
// pauses, and a headline at the front may list variants by chip cut and RFE type. The walker picks
// a variant from the chip's facts and returns the pairs that apply; the tests count them, look for
// pauses among them, or replay them into a map to inspect the final register state. The walker is
// itself tested on a small handmade table. The power-by-rate rows and the calibration program have
// other layouts and are read directly.
struct TableRef {
  char const* name;
  uint32_t const* words;
  size_t bound;
  uint32_t len;
  size_t want_words;
  size_t writes;  // per variant
  bool rf;
};

// Needs the array itself, not a pointer, for std::size to work, and relies on a length variable
// named after the array with _len added.
#define TABLE(arr, words, writes, rf) \
  TableRef { #arr, arr, std::size(arr), arr##_len, words, writes, rf }

// The expected words and writes are fixed by hand; a regenerated table of another size needs its
// row updated. For the cal_init tables writes is exactly half of words, 4928 / 2 = 2464, as they
// hold nothing but plain pairs.
std::vector<TableRef> const& tables() {
  static const std::vector<TableRef> t = {
      TABLE(array_mp_8822c_phy_reg, 3020, 1289, false),  TABLE(array_mp_8822c_agc_tab, 3734, 450, false),
      TABLE(array_mp_8822c_radioa, 40130, 789, true),    TABLE(array_mp_8822c_radiob, 40766, 697, true),
      TABLE(array_mp_8822c_cal_init, 4928, 2464, false), TABLE(array_mp_8822e_phy_reg, 3082, 1293, false),
      TABLE(array_mp_8822e_agc_tab, 14628, 642, false),  TABLE(array_mp_8822e_radioa, 10622, 809, true),
      TABLE(array_mp_8822e_radiob, 12050, 787, true),    TABLE(array_mp_8822e_cal_init, 5222, 2611, false),
  };
  return t;
}

bool is_c(TableRef const& t) { return std::string(t.name).find("8822c") != std::string::npos; }

// The chips as the bring-up finds them: the RTL8822C at cut 3 with RFE
// 0x15 in its efuse, the RTL8822E at cut 1 with RFE 0xFF, which it takes
// as 0x15.
Facts default_facts(TableRef const& t) { return is_c(t) ? Facts{3, 0x15} : Facts{1, 0x15}; }

// The same address means different things by table kind: 0xFE is the long pause in a baseband
// table but a short one in an RF table, where the long pause is 0xFFE. Hence the rf flag in both
// helpers.
bool long_pause(TableRef const& t, Pair const& p) { return t.rf ? p.addr == 0xFFE : p.addr == 0xFE; }
bool short_pause(TableRef const& t, Pair const& p) {
  return t.rf ? p.addr == 0xFE || p.addr == 0xFFFF : p.addr >= 0xF9 && p.addr <= 0xFD;
}

TEST(StandinJaguar3Tables, WordCountsAndLengthWords) {
  for (auto const& t : tables()) {
    EXPECT_EQ(t.bound, t.want_words) << t.name;
    EXPECT_EQ(t.len, t.want_words) << t.name;
  }
}

TEST(StandinJaguar3Tables, WalkerChoosesAsTheFormatSays) {
  // Variants: cut 3 any RFE, cut 3 / 4 with RFE 0x15, any cut with RFE 0x02.
  // One block with a branch each and an ELSE, then a pair for everyone.
  uint32_t const t[] = {
      0xF3FFFFFF, 0, 0xF3FFFF15, 1, 0xF4FFFF15, 2, 0xFFFFFF02, 3,  //
      0x83FFFFFF, 0, 0x40000000, 0, 0x0A00, 1,                     //
      0x93FFFF15, 0, 0x40000000, 0, 0x0A00, 2,                     //
      0x94FFFF15, 0, 0x40000000, 0, 0x0A00, 3,                     //
      0x9FFFFF02, 0, 0x40000000, 0, 0x0A00, 4,                     //
      0xA0000000, 0, 0x0A00, 9,                                    //
      0xB0000000, 0, 0x0B00, 7,
  };
  struct Case {
    Facts facts;
    uint32_t value;  // of 0x0A00; 0: nothing written
  };
  // A headline word carries the cut in its second hex digit and the RFE in its low byte, with F or
  // FF for any. For cut 6 with RFE 0x15 no cut matches, so of cuts 3 and 4 the higher is taken,
  // whose branch writes 3. A value of 9 would mean the ELSE branch was taken by mistake.
  Case const cases[] = {
      {{4, 0x15}, 3},  // exact
      {{6, 0x02}, 4},  // any cut
      {{6, 0x15}, 3},  // RFE 0x15, the highest cut
      {{3, 0x07}, 1},  // no such RFE: the any-RFE variant
  };
  for (auto const& c : cases) {
    auto const got = walk(t, c.facts);
    // Exactly one pair from the block and the one behind its end. This must stop the test on
    // failure, since both elements are indexed next.
    ASSERT_EQ(got.size(), 2u) << int(c.facts.cut) << "/" << int(c.facts.rfe);
    EXPECT_EQ(got[0], (Pair{0x0A00, c.value}));
    EXPECT_EQ(got[1], (Pair{0x0B00, 7}));
  }
  // The pair behind this headline carries no condition, yet it is not written either: with no
  // fitting variant the whole table yields nothing.
  uint32_t const no_any[] = {0xF3FFFF15, 0, 0x0A00, 1};
  EXPECT_TRUE(walk(no_any, {3, 0x07}).empty()) << "no variant fits and none takes any RFE";
  uint32_t const plain[] = {0x0A00, 1, 0x0B00, 2};
  EXPECT_EQ(walk(plain, {0, 0}).size(), 2u) << "no headline: every pair";
}

TEST(StandinJaguar3Tables, EveryVariantWritesTheSameCount) {
  for (auto const& t : tables()) {
    auto const vs = variants(t.words, t.bound);
    if (std::string(t.name).find("cal_init") != std::string::npos) {
      EXPECT_TRUE(vs.empty()) << t.name << " has no headline";
      auto const all = walk(t.words, t.bound, {});
      EXPECT_EQ(all.size(), t.writes) << t.name;
      // Two words per write account for the whole array, so no pair is a condition or a headline.
      EXPECT_EQ(all.size() * 2, t.bound) << t.name << ": every pair is written";
      continue;
    }
    ASSERT_FALSE(vs.empty()) << t.name;
    // Without such a variant, a chip whose RFE type is not listed could match nothing and get an
    // empty table.
    EXPECT_TRUE(std::any_of(vs.begin(), vs.end(), [](Facts const& f) { return f.rfe == 0xFF; }))
        << t.name << " has a variant for any RFE";
    for (auto const& f : vs) {
      // Each variant is walked with its own facts as the headline gives them. Equal counts mean
      // that no branch drops or adds a register compared with its siblings.
      EXPECT_EQ(walk(t.words, t.bound, f).size(), t.writes)
          << t.name << " cut " << int(f.cut) << " rfe " << int(f.rfe);
    }
  }
}

TEST(StandinJaguar3Tables, HeadlinesListTheVariantsTheDriverKnows) {
  auto count = [](uint32_t const* w, size_t n) { return variants(w, n).size(); };
  EXPECT_EQ(count(array_mp_8822c_phy_reg, 3020), 7u);
  EXPECT_EQ(count(array_mp_8822c_radioa, 40130), 30u);
  EXPECT_EQ(count(array_mp_8822c_radiob, 40766), 30u);
  auto const phy = variants(array_mp_8822c_phy_reg, 3020);
  std::vector<std::pair<int, int>> got;
  for (auto const& f : phy) got.push_back({f.cut, f.rfe});
  // The comparison depends on order too: variants come back as the headline lists them. The fields
  // are converted to int so that a failure prints numbers.
  EXPECT_EQ(got, (std::vector<std::pair<int, int>>{{3, 0xFF}, {3, 0x15}, {3, 0x16}, {4, 0x15}, {4, 0x16}, {5, 0x15},
                                                    {5, 0x16}}));
  for (auto const& t : tables()) {
    if (is_c(t) || std::string(t.name).find("cal_init") != std::string::npos) continue;
    const size_t n = variants(t.words, t.bound).size();
    EXPECT_GE(n, 10u) << t.name;
    EXPECT_LE(n, 14u) << t.name;
    for (auto const& f : variants(t.words, t.bound)) {
      EXPECT_TRUE((f.rfe >= 0x01 && f.rfe <= 0x05) || (f.rfe >= 0x15 && f.rfe <= 0x18) || f.rfe == 0xFF)
          << t.name << " rfe " << int(f.rfe);
    }
  }
}

TEST(StandinJaguar3Tables, DefaultChipsPauseBrieflyAndOthersUpTo50Ms) {
  for (auto const& t : tables()) {
    auto const h = headline(t.words, t.bound, default_facts(t));
    // Checked before the walk because an empty walk would pass the pause check below without
    // testing anything.
    ASSERT_TRUE(h.variant.has_value()) << t.name << ": the default facts choose a variant";
    for (auto const& p : walk(t.words, t.bound, default_facts(t))) {
      EXPECT_FALSE(long_pause(t, p)) << t.name;
    }
  }
  // Some chip of another RFE type waits 50 ms.
  bool seen = false;
  for (auto const& t : tables()) {
    // Tables without a headline have no variants and add nothing here. The default facts have just
    // been shown to take no long pause, so a hit comes from another variant.
    for (auto const& f : variants(t.words, t.bound)) {
      for (auto const& p : walk(t.words, t.bound, f)) seen = seen || long_pause(t, p);
    }
  }
  EXPECT_TRUE(seen);
  // The defaults do pause, briefly, in every headline table but the AGC ones.
  for (auto const& t : tables()) {
    // Only the AGC tables are exempt; the cal_init tables, though they have no headline, must
    // contain a short pause as well.
    if (std::string(t.name).find("agc") != std::string::npos) continue;
    auto const pairs = walk(t.words, t.bound, default_facts(t));
    EXPECT_TRUE(std::any_of(pairs.begin(), pairs.end(), [&](Pair const& p) { return short_pause(t, p); })) << t.name;
  }
}

TEST(StandinJaguar3Tables, DefaultChipsEndInASaneState) {
  for (char die : {'c', 'e'}) {
    Facts const f = die == 'c' ? Facts{3, 0x15} : Facts{1, 0x15};
    // Maps keep the last value written to each address, which is the state a chip ends in. Pause
    // codes are stored like registers, so bb also holds entries such as 0xF9.
    std::map<uint32_t, uint32_t> bb, rfa, rfb;
    auto const* phy = die == 'c' ? array_mp_8822c_phy_reg : array_mp_8822e_phy_reg;
    auto const* agc = die == 'c' ? array_mp_8822c_agc_tab : array_mp_8822e_agc_tab;
    auto const* cal = die == 'c' ? array_mp_8822c_cal_init : array_mp_8822e_cal_init;
    // The order counts: a register written by more than one table keeps the value from the later
    // one, and cal_init comes last.
    for (auto const& [w, n] : {std::pair{phy, die == 'c' ? 3020u : 3082u}, std::pair{agc, die == 'c' ? 3734u : 14628u},
                               std::pair{cal, die == 'c' ? 4928u : 5222u}}) {
      for (auto const& p : walk(w, n, f)) bb[p.addr] = p.value;
    }
    for (auto const& p : walk(die == 'c' ? array_mp_8822c_radioa : array_mp_8822e_radioa,
                              die == 'c' ? 40130u : 10622u, f)) {
      rfa[p.addr] = p.value;
    }
    for (auto const& p : walk(die == 'c' ? array_mp_8822c_radiob : array_mp_8822e_radiob,
                              die == 'c' ? 40766u : 12050u, f)) {
      rfb[p.addr] = p.value;
    }
    SCOPED_TRACE(die);
    // Presence is asserted first because operator[] would insert a zero for a missing register and
    // hide the real cause of the failure.
    ASSERT_TRUE(bb.count(0x1D70));
    EXPECT_GE(bb[0x1D70] & 0x7F, 2u);
    EXPECT_GE((bb[0x1D70] >> 8) & 0x7F, 2u);
    EXPECT_EQ(bb[0x0C30] & 0xFFF, 0x494u) << "SCO of channel 36";
    // The mask picks two three-bit fields, bits 4 to 6 and 20 to 22, which must be 3 and 1.
    EXPECT_EQ(bb[0x0808] & 0x00700070, 0x00100030u) << "TX DFIR of channel 36";
    for (uint32_t a : {0x1AC8u, 0x1ACCu, 0x1AD0u}) EXPECT_TRUE(bb.count(a)) << std::hex << a;
    for (auto* rf : {&rfa, &rfb}) {
      EXPECT_EQ(((*rf)[0x00] >> 16) & 0xF, 3u) << "RX mode";
      // Bits 10, 11, 14, 15 and 19 are masked out and may hold anything. In what remains, 0x13124,
      // the low byte 0x24 is the channel number 36.
      EXPECT_EQ((*rf)[0x18] & 0xFFFFF & ~0x8CC00u, 0x13124u) << "channel 36, 20 MHz, 5 GHz";
      EXPECT_TRUE(rf->count(0x1A));
    }
    if (die == 'c') {
      EXPECT_NE(rfa[0x18] & 0x8CC00, 0u) << "bits a channel set carries over";
    }
    // Nothing the tables write starts a calibration, moves the CPU or the
    // power state, or lands on a status register.
    for (auto const& [a, v] : bb) {
      EXPECT_FALSE(a >= 0x1B00 && a < 0x1B40) << std::hex << a;
      EXPECT_FALSE(a >= 0x2800 && a < 0x3000) << std::hex << a;
      EXPECT_FALSE(a >= 0x3800 && a < 0x3A00) << std::hex << a;
      EXPECT_FALSE(a >= 0x3C00 && a < 0x4000) << std::hex << a;
      EXPECT_FALSE(a >= 0x4500 && a < 0x4600) << std::hex << a;
      EXPECT_FALSE(a >= 0x4C00 && a < 0x5000) << std::hex << a;
      // Below 0x0800 only the short pause codes 0xF9 to 0xFD may appear. The long pause 0xFE would
      // fail here too.
      EXPECT_FALSE(a < 0x0800 && (a < 0xF9 || a > 0xFD)) << std::hex << a;
      for (uint32_t special : {0x1808u, 0x4108u, 0x1B9Cu, 0x1BD4u, 0x1BD8u, 0x1BFCu, 0x1E70u, 0x1EB4u, 0x1C3Cu, 0x1D94u, 0x1EE8u}) {
        EXPECT_NE(a, special);
      }
    }
  }
}

TEST(StandinJaguar3Tables, PowerByRateRowsAndAnchors) {
  EXPECT_EQ(array_mp_8822e_phy_reg_pg_len, 276u);
  EXPECT_EQ(std::size(array_mp_8822e_phy_reg_pg), 276u);
  for (uint32_t band = 0; band < 2; ++band) {
    SCOPED_TRACE(band);
    std::optional<uint32_t> anchor, row24;
    int groups = 0;
    bool path_b = false;
    // 276 words make 46 rows of six. The code reads column 0 as the band, 1 as the path, 3 as the
    // register address and 5 as the value.
    for (size_t r = 0; r < 46; ++r) {
      uint32_t const* row = array_mp_8822e_phy_reg_pg + 6 * r;
      if (row[0] != band) continue;
      if (row[1] == 1) {
        path_b = true;
        EXPECT_GE(row[3], 0x0E20u);
        EXPECT_LE(row[3], 0x0E4Cu);
        continue;
      }
      // The first row for 0x0C30 supplies the anchor; later ones for the same band are ignored.
      if (row[3] == 0x0C30 && !anchor) anchor = row[5];
      if (row[3] == 0x0C24) row24 = row[5];
      // Addresses 0x0C24 to 0x0C4C in steps of 4 give (0x4C - 0x24) / 4 + 1 = 11 rows, the count
      // expected below.
      if (row[3] >= 0x0C24 && row[3] <= 0x0C4C && (row[3] - 0x0C24) % 4 == 0) ++groups;
    }
    ASSERT_TRUE(anchor.has_value());
    EXPECT_EQ(*anchor >> 24, 0x40u);
    // Needs no separate presence check: an empty optional compares unequal to any value.
    EXPECT_EQ(row24, 0x54585858u);
    EXPECT_EQ(groups, 11);
    EXPECT_TRUE(path_b);
  }
}

TEST(StandinJaguar3Tables, CalibrationProgram) {
  EXPECT_EQ(array_mp_8822c_iqk_nctl_len, 1801u) << "entries, not words";
  // The length counts entries of three words, address, mask and value, so the array holds 5403
  // words. Taking it for a word count would stop after a third of the program.
  EXPECT_EQ(std::size(array_mp_8822c_iqk_nctl), 3u * 1801);
  size_t port = 0;
  // A running copy of register 0x1B00, starting from zero, so that a masked write can be judged by
  // the full value it leaves.
  uint32_t held = 0;
  for (uint32_t i = 0; i < array_mp_8822c_iqk_nctl_len; ++i) {
    uint32_t const a = array_mp_8822c_iqk_nctl[3 * i], m = array_mp_8822c_iqk_nctl[3 * i + 1],
                   v = array_mp_8822c_iqk_nctl[3 * i + 2];
    if (a == 0x1B80) {
      ++port;
      continue;
    }
    EXPECT_GE(a, 0x1B00u);
    EXPECT_LE(a, 0x1B5Cu);
    if (a == 0x1B00) {
      // A one-shot starts on a write with bits 0 and 3 set that changes
      // more than the path select.
      const uint32_t next = m == 0xFFFFFFFF ? v : (held & ~m) | ((v << __builtin_ctz(m)) & m);
      // Going from 0 to 0x9 would count as a start and fail. Going from 0x9 to 0xB passes, because
      // only a path select bit changed.
      EXPECT_FALSE((next & 0x9) == 0x9 && ((next ^ held) & ~0x6u) != 0) << "entry " << i;
      held = next;
    }
  }
  // More than 900 of the 1801 entries must go to the port at 0x1B80, which the range checks above
  // skip.
  EXPECT_GT(port, 1801u / 2);
}

// The generated sources of this build, as the driver compiles them.
TEST(StandinJaguar3Tables, EverySourceSaysItIsAStandIn) {
  for (char const* name :
       {"array_mp_8822c_fw_nic", "array_mp_8822e_fw_nic", "array_mp_8822c_phy_reg", "array_mp_8822c_agc_tab",
        "array_mp_8822c_radioa", "array_mp_8822c_radiob", "array_mp_8822c_cal_init", "array_mp_8822e_phy_reg",
        "array_mp_8822e_agc_tab", "array_mp_8822e_radioa", "array_mp_8822e_radiob", "array_mp_8822e_cal_init",
        "array_mp_8822e_phy_reg_pg", "array_mp_8822c_iqk_nctl"}) {
    // The source text is read rather than the arrays, since a notice in a comment does not survive
    // compilation. JAGUAR3_STANDIN_DIR must come from the build and point at the generated
    // sources, one file per array, named after it.
    std::ifstream in(std::string(JAGUAR3_STANDIN_DIR) + "/" + name + ".cpp");
    ASSERT_TRUE(in) << name;
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("Project stand-in, not the chip maker's data"), std::string::npos) << name;
    // The quotation marks are part of the search, so the words must stand quoted in the source;
    // the same words without quotes would not match.
    EXPECT_NE(text.str().find("\"TOVARIN PROJECT STAND-IN\""), std::string::npos) << name;
  }
}

}  // namespace
}  // namespace standin_test::j3
