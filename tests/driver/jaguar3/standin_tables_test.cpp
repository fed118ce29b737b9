// The compiled-in PHY tables through the walker: each die's set, the
// writes of every variant a headline offers, and the branch a variant
// selects.

#include "driver/jaguar3/phy_table_loader.h"
#include "driver/jaguar3/phy_tables.h"
#include "driver/jaguar3/tables_jaguar3.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using jaguar3::Jaguar3PhyContext;
using jaguar3::PhyTable;
using jaguar3::PhyTableLoaderJaguar3;

// Keeps a table's name beside it so that a failed write count can say which table it came from.
struct Named {
  const char* name;
  PhyTable table;
};
// Fixes the order in which the tests hold the tables: the expected arrays, sizes and write counts
// below are matched to this list by index, so a table moved here must move there too.
std::vector<Named> tables_of(const jaguar3::Jaguar3PhyTables& t) {
  return {{"phy_reg", t.phy_reg()}, {"agc_tab", t.agc_tab()}, {"radioa", t.radioa()},
          {"radiob", t.radiob()},   {"cal_init", t.cal_init()}};
}

TEST(StandInTables, EachDieGetsItsOwnArrays) {
  struct Row {
    uint32_t variant;
    std::vector<PhyTable> arrays;
  };
  const std::vector<PhyTable> c = {{array_mp_8822c_phy_reg, array_mp_8822c_phy_reg_len},
                                   {array_mp_8822c_agc_tab, array_mp_8822c_agc_tab_len},
                                   {array_mp_8822c_radioa, array_mp_8822c_radioa_len},
                                   {array_mp_8822c_radiob, array_mp_8822c_radiob_len},
                                   {array_mp_8822c_cal_init, array_mp_8822c_cal_init_len}};
  const std::vector<PhyTable> e = {{array_mp_8822e_phy_reg, array_mp_8822e_phy_reg_len},
                                   {array_mp_8822e_agc_tab, array_mp_8822e_agc_tab_len},
                                   {array_mp_8822e_radioa, array_mp_8822e_radioa_len},
                                   {array_mp_8822e_radiob, array_mp_8822e_radiob_len},
                                   {array_mp_8822e_cal_init, array_mp_8822e_cal_init_len}};
  for (const Row& row : {Row{0, c}, Row{7, c}, Row{1, e}}) {
    auto t = jaguar3::make_jaguar3_phy_tables(jaguar3::ChipVariant(row.variant));
    std::vector<PhyTable> got;
    for (const auto& n : tables_of(*t)) got.push_back(n.table);
    EXPECT_EQ(got, row.arrays) << row.variant;
  }
  // The counts are the documented sizes.
  const std::vector<uint32_t> sizes_c = {3020, 3734, 40130, 40766, 4928};
  const std::vector<uint32_t> sizes_e = {3082, 14628, 10622, 12050, 5222};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(c[i].second, sizes_c[i]);
    EXPECT_EQ(e[i].second, sizes_e[i]);
  }
}

TEST(StandInTables, EveryVariantWritesTheSameCount) {
  struct Row {
    const char* die;
    std::unique_ptr<jaguar3::Jaguar3PhyTables> tables;
    std::vector<size_t> writes;
  };
  // A built-in array builds its rows in place; a vector's initializer list would have to copy
  // them, which the unique_ptr member forbids.
  Row rows[] = {{"8822C", jaguar3::make_jaguar3_phy_tables(jaguar3::ChipVariant::kRtl8822c),
                 {1289, 450, 789, 697, 2464}},
                {"8822E", jaguar3::make_phy_8822e_tables(), {1293, 642, 809, 787, 2611}}};
  for (auto& row : rows) {
    const auto named = tables_of(*row.tables);
    for (size_t k = 0; k < named.size(); ++k) {
      const auto [words, count] = named[k].table;
      // The headline's variants, each as a context that selects it.
      std::vector<Jaguar3PhyContext> contexts;
      // The headline is the leading run of pairs whose first word has 0xF in its top four bits.
      // Bits 24 to 27 hold the cut and the low byte the rfe, so 0xF4FFFF15 gives cut 4 and rfe
      // 0x15.
      for (uint32_t i = 0; i + 1 < count && words[i] >= 0xF0000000; i += 2) {
        contexts.push_back({uint8_t((words[i] >> 24) & 0xF), uint8_t(words[i])});
      }
      // Without this, a table with no headline would give the loop below nothing to run, and its
      // write count would go unchecked.
      if (contexts.empty()) contexts.push_back({3, 0x15});
      for (const auto& ctx : contexts) {
        size_t n = 0;
        EXPECT_TRUE(PhyTableLoaderJaguar3::Load(words, count, ctx, [&](uint32_t, uint32_t) { ++n; }));
        EXPECT_EQ(n, row.writes[k]) << row.die << " " << named[k].name << " cut " << int(ctx.cut) << " rfe 0x"
                                    << std::hex << int(ctx.rfe);
      }
    }
  }
}

TEST(StandInTables, Cut4WithRfe15TakesItsOwnBranches) {
  const auto [words, count] = jaguar3::Phy8822cTables().phy_reg();
  const Jaguar3PhyContext ctx{4, 0x15};
  uint8_t headline = 0, variant = 0;
  // Asserted, not expected, because both outputs serve as indexes next: variant counts headline
  // pairs, so its word is at 2 * variant, and headline is the word offset where the walk of the
  // body starts.
  ASSERT_TRUE(PhyTableLoaderJaguar3::sel_headline(words, count, ctx, headline, variant));
  EXPECT_EQ(words[2 * variant], 0xF4FFFF15u);
  // The pairs written are those outside blocks and, in every block, those
  // of the branch whose condition names 0x4FFFF15.
  std::vector<std::pair<uint32_t, uint32_t>> expected;
  bool in_block = false, mine = false;
  for (uint32_t i = headline; i + 1 < count; i += 2) {
    // The top four bits sort the pairs: 0x84FFFF15 gives kind 0x8 and, masked, 0x4FFFF15, which
    // selects the branch. A new condition recomputes mine and so ends the branch before it.
    const uint32_t kind = words[i] >> 28;
    if (kind == 0x8 || kind == 0x9) {
      in_block = true;
      mine = (words[i] & 0x0FFFFFFF) == 0x4FFFF15;
    } else if (kind == 0xA) {
      mine = false;  // every block has a branch for every variant
    } else if (kind == 0xB) {
      // mine can stay as it is: outside a block it has no effect, and the next 0x8 sets it afresh.
      in_block = false;
    } else if (kind != 0x4 && (!in_block || mine)) {
      expected.emplace_back(words[i], words[i + 1]);
    }
  }
  std::vector<std::pair<uint32_t, uint32_t>> got;
  PhyTableLoaderJaguar3::Load(words, count, ctx, [&](uint32_t a, uint32_t v) { got.emplace_back(a, v); });
  EXPECT_EQ(got, expected);
  // Pins the size to the 8822C phy_reg count used above, so two empty lists cannot pass as equal.
  EXPECT_EQ(got.size(), 1289u);
}

}  // namespace
