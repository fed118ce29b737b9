// The PHY table walker: variant choice, conditional blocks, bounds, and
// agreement with a walker that splits the table into blocks first.

#include "driver/jaguar3/phy_table_loader.h"
#include "tests/driver/jaguar3/table_words.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using jaguar3::Jaguar3PhyContext;
using jaguar3::PhyTableLoaderJaguar3;
using j3test::Pairs;
using j3test::TableBuilder;

// Collects the callback's writes in the order they arrive, so the tests compare whole sequences,
// including repeated addresses. A failing Load is only noticed by callers that pass ok.
Pairs load(const std::vector<uint32_t>& w, Jaguar3PhyContext ctx, bool* ok = nullptr) {
  Pairs out;
  const bool r = PhyTableLoaderJaguar3::Load(w.data(), uint32_t(w.size()), ctx,
                                             [&](uint32_t a, uint32_t v) { out.emplace_back(a, v); });
  if (ok) *ok = r;
  return out;
}

TEST(PhyTableLoader, ChoosesTheVariantThatFits) {
  struct Row {
    std::string name;
    std::vector<std::pair<uint8_t, uint8_t>> variants;  // (cut, rfe)
    Jaguar3PhyContext ctx;
    // The index counts variants in headline order from 0, not words.
    std::optional<uint8_t> chosen;  // empty: unresolved
  };
  // In the third row cut 7 is not listed and there is no 0xF variant, so the highest cut of RFE
  // 0x15 decides: indexes 1 and 2 both have cut 5, and 2 wins. In the fourth, RFE 0x20 is unknown,
  // so only the 0xFF variants count, and cut 4 at index 1 beats cut 3 although the context's own
  // cut is 3.
  const Row rows[] = {
      {"exact cut and RFE before any cut", {{0xF, 0x16}, {3, 0x16}}, {3, 0x16}, 1},
      {"any cut when the cut is not listed", {{0xF, 0x16}, {3, 0x16}}, {4, 0x16}, 0},
      {"highest cut of the RFE, the later on a tie", {{3, 0x15}, {5, 0x15}, {5, 0x15}}, {7, 0x15}, 2},
      {"highest cut of any RFE for an unknown RFE", {{3, 0xFF}, {4, 0xFF}, {5, 0x15}}, {3, 0x20}, 1},
      {"an exact match wins over an any-RFE one", {{3, 0xFF}, {3, 0x20}}, {3, 0x20}, 1},
      {"unknown RFE and no any-RFE variant", {{3, 0x15}, {4, 0x16}}, {3, 0x20}, std::nullopt},
  };
  for (const auto& row : rows) {
    TableBuilder t;
    for (auto [cut, rfe] : row.variants) t.headline(cut, rfe);
    // Something must follow the headline: a table that is headline to its end is refused whatever
    // the context.
    t.pair(0x100, 1);
    // The filler 0xAA is no expected result, so an output that was never set shows up as a
    // mismatch.
    uint8_t words = 0xAA, variant = 0xAA;
    const bool ok = PhyTableLoaderJaguar3::sel_headline(t.words.data(), uint32_t(t.words.size()),
                                                        row.ctx, words, variant);
    EXPECT_EQ(ok, row.chosen.has_value()) << row.name;
    // Two words per variant, reported even when no variant could be chosen.
    EXPECT_EQ(words, 2 * row.variants.size()) << row.name;
    if (row.chosen) {
      EXPECT_EQ(variant, *row.chosen) << row.name;
    }

    bool loaded = true;
    const Pairs written = load(t.words, row.ctx, &loaded);
    EXPECT_EQ(loaded, row.chosen.has_value()) << row.name;
    // The one pair lies outside any block, so every resolved context writes it, and an unresolved
    // one must stop before it.
    EXPECT_EQ(written.size(), row.chosen ? 1u : 0u) << row.name;
  }
}

// Success with 0 headline words means a table without a headline, which can still be loaded; false
// means the load is refused as a whole.
TEST(PhyTableLoader, HeadlineBounds) {
  struct Row {
    std::string name;
    std::vector<uint32_t> words;
    bool ok;
    uint8_t headline_words;
  };
  std::vector<Row> rows;
  rows.push_back({"empty", {}, true, 0});
  // A variant word without its second word is not a headline, so this counts as a table with none.
  rows.push_back({"one word", {j3test::variant_word(3, 0x15)}, true, 0});
  // The words are reported as 0 here, not 4, because nothing follows the two variants.
  rows.push_back({"a headline to the end", TableBuilder().headline(3, 0x15).headline(4, 0x15).words,
                  false, 0});
  {
    auto w = TableBuilder().headline(3, 0x15).words;
    w.push_back(0x100);  // half a pair after it does not count
    rows.push_back({"a headline and an odd word", w, false, 0});
  }
  for (int n : {127, 128}) {
    TableBuilder t;
    // The cuts run through 0 to 15 with the context's RFE, so cut 3 is an exact match in both
    // tables. The refusal at 128 therefore comes from the size alone: 127 variants give 254 words,
    // which still fit.
    for (int i = 0; i < n; ++i) t.headline(uint8_t(i % 16), 0x15);
    t.pair(0x100, 1);
    // 128 variants are 256 words, more than the count's byte holds.
    rows.push_back({std::to_string(n) + " variants", t.words, n == 127, uint8_t(n == 127 ? 254 : 0)});
  }
  for (const auto& row : rows) {
    uint8_t words = 0xAA, variant = 0xAA;
    EXPECT_EQ(PhyTableLoaderJaguar3::sel_headline(row.words.data(), uint32_t(row.words.size()),
                                                  {3, 0x15}, words, variant),
              row.ok)
        << row.name;
    EXPECT_EQ(words, row.headline_words) << row.name;
    bool loaded = false;
    const Pairs written = load(row.words, {3, 0x15}, &loaded);
    EXPECT_EQ(loaded, row.ok) << row.name;
    // Selection has to finish before the first write, so a refused table leaves no partial set of
    // registers behind.
    if (!row.ok) {
      EXPECT_TRUE(written.empty()) << row.name;
    }
  }
}

TEST(PhyTableLoader, WalksBlocks) {
  struct Row {
    std::string name;
    std::vector<uint32_t> words;
    Jaguar3PhyContext ctx;
    Pairs expected;
  };
  std::vector<Row> rows;
  rows.push_back({"the branch of the selected variant",
                  TableBuilder()
                      .headline(3, 0x15)
                      .headline(4, 0x15)
                      .pair(0x10, 1)
                      .branch_if(3, 0x15)
                      .pair(0x20, 3)
                      .branch_elif(4, 0x15)
                      .pair(0x20, 4)
                      .branch_else()
                      .pair(0x20, 9)
                      .end()
                      .pair(0x30, 1)
                      .words,
                  {4, 0x15},
                  {{0x10, 1}, {0x20, 4}, {0x30, 1}}});
  rows.push_back({"no branch and no ELSE: nothing of the block, then on after END",
                  TableBuilder()
                      .headline(3, 0x15)
                      .headline(4, 0x15)
                      .branch_if(3, 0x15)
                      .pair(0x20, 3)
                      .end()
                      .pair(0x30, 1)
                      .words,
                  {4, 0x15},
                  {{0x30, 1}}});
  // Two blocks in a row show that the memory of a match belongs to one block: the first ends in
  // its ELSE, the second matches its IF and skips its ELSE.
  rows.push_back({"ELSE only when nothing matched",
                  TableBuilder()
                      .headline(3, 0x15)
                      .headline(4, 0x15)
                      .branch_if(3, 0x15)
                      .pair(0x20, 3)
                      .branch_else()
                      .pair(0x20, 9)
                      .end()
                      .branch_if(4, 0x15)
                      .pair(0x40, 4)
                      .branch_else()
                      .pair(0x40, 9)
                      .end()
                      .words,
                  {4, 0x15},
                  {{0x20, 9}, {0x40, 4}}});
  rows.push_back({"a second branch naming the variant is not taken",
                  TableBuilder()
                      .headline(4, 0x15)
                      .branch_if(4, 0x15)
                      .pair(0x20, 1)
                      .branch_elif(4, 0x15)
                      .pair(0x20, 2)
                      .end()
                      .words,
                  {4, 0x15},
                  {{0x20, 1}}});
  rows.push_back({"no headline: every entry",
                  TableBuilder().pair(0x10, 1).pair(0x1C90, 2).pair(0xFE, 0).words,
                  {3, 0x15},
                  {{0x10, 1}, {0x1C90, 2}, {0xFE, 0}}});
  {
    // Without a headline the selected variant is 0: a condition word with
    // bits 0-27 clear matches.
    auto t = TableBuilder().pair(0x10, 1);
    t.marker(0x80000000).marker(j3test::kCheck).pair(0x20, 0);
    t.branch_else().pair(0x20, 9).end();
    // This condition equals the context but is still skipped, since without a headline the context
    // selects nothing and 3, 0x15 is not 0.
    t.branch_if(3, 0x15).pair(0x30, 3).end();
    rows.push_back({"no headline: conditions compare with 0", t.words, {3, 0x15},
                    {{0x10, 1}, {0x20, 0}}});
  }
  {
    auto w = TableBuilder().pair(0x10, 1).words;
    w.push_back(0x20);
    rows.push_back({"an odd last word is ignored", w, {3, 0x15}, {{0x10, 1}}});
  }
  // Order matters in this comparison. The result of Load is not looked at here, only what it
  // wrote.
  for (const auto& row : rows) EXPECT_EQ(load(row.words, row.ctx), row.expected) << row.name;
}

// A walker that reads the table into blocks first and then writes the
// entries outside blocks and, of each block, the first branch naming the
// selected variant, or its ELSE.
Pairs reference_walk(const std::vector<uint32_t>& w, uint32_t first, uint32_t target) {
  Pairs out;
  size_t i = first;
  // The top four bits tell the kinds apart: 0x8 opens a block, 0x9 is a further condition, 0xA is
  // ELSE and 0xB is END. It does not check the index, so each loop tests i + 1 first.
  auto kind = [&](size_t at) { return w[at] >> 28; };
  while (i + 1 < w.size()) {
    if (kind(i) != 0x8) {
      out.emplace_back(w[i], w[i + 1]);
      i += 2;
      continue;
    }
    // Starts afresh for each block, so a match in one block has no effect on the next.
    bool done = false;
    while (i + 1 < w.size() && kind(i) != 0xB) {
      bool taken = false;
      if (kind(i) == 0x8 || kind(i) == 0x9) {
        // Masking off the kind makes IF and ELSE IF conditions comparable with the headline word,
        // and !done lets only the first match of a block write.
        taken = !done && (w[i] & 0x0FFFFFFF) == target;
        i += 4;  // the condition and its CHECK
      } else {   // ELSE
        // ELSE has no CHECK after it, so it takes two words where a condition takes four.
        taken = !done;
        i += 2;
      }
      while (i + 1 < w.size() && kind(i) != 0x9 && kind(i) != 0xA && kind(i) != 0xB) {
        if (taken) out.emplace_back(w[i], w[i + 1]);
        i += 2;
      }
      // Set only after the body, because taken still decides about the entries of the current
      // branch.
      done = done || taken;
    }
    i += 2;  // END
  }
  return out;
}

TEST(PhyTableLoader, AgreesWithABlockWalkerOnRandomTables) {
  // The fixed seed gives the same tables on each run of one build, so the round number in a
  // failure is enough to find the table again.
  std::mt19937 rng(25);
  const uint8_t rfes[] = {0x01, 0x15, 0x16, 0xFF};
  for (int round = 0; round < 500; ++round) {
    TableBuilder t;
    std::vector<std::pair<uint8_t, uint8_t>> variants;
    // From 0 to 4 variants; with 0 the table has no headline and the target becomes 0.
    const int nv = int(rng() % 5);
    for (int v = 0; v < nv; ++v) {
      variants.emplace_back(uint8_t(rng() % 3 == 0 ? 0xF : 3 + rng() % 3), rfes[rng() % 4]);
      t.headline(variants.back().first, variants.back().second);
    }
    auto random_variant = [&]() -> std::pair<uint8_t, uint8_t> {
      // Three times in four the condition names a listed variant, so that matches and duplicates
      // are common; the rest may name one that the headline lacks.
      if (!variants.empty() && rng() % 4 != 0) return variants[rng() % variants.size()];
      return {uint8_t(rng() % 16), rfes[rng() % 4]};
    };
    auto entries = [&] {
      // Addresses stay below 0x4000, so their top four bits are 0 and cannot pass for a marker.
      // Values may be anything, since the walker looks at the kind of the first word of a pair
      // only.
      for (int n = int(rng() % 3); n > 0; --n) t.pair(rng() % 0x4000, rng());
    };
    for (int part = int(rng() % 6); part > 0; --part) {
      entries();
      if (rng() % 2) continue;
      auto v = random_variant();
      t.branch_if(v.first, v.second);
      entries();
      for (int b = int(rng() % 3); b > 0; --b) {
        v = random_variant();
        t.branch_elif(v.first, v.second);
        entries();
      }
      if (rng() % 2) {
        t.branch_else();
        entries();
      }
      t.end();
    }
    // This may add nothing, so a table can also end with its headline and must then be refused.
    entries();
    const Jaguar3PhyContext ctx{uint8_t(rng() % 8), rfes[rng() % 4]};
    uint8_t hw = 0, chosen = 0;
    const bool ok = PhyTableLoaderJaguar3::sel_headline(t.words.data(), uint32_t(t.words.size()),
                                                        ctx, hw, chosen);
    bool loaded = false;
    const Pairs got = load(t.words, ctx, &loaded);
    // Load must accept just the tables that sel_headline accepts; after a disagreement the
    // comparison below would mean nothing.
    ASSERT_EQ(loaded, ok);
    if (!ok) {
      EXPECT_TRUE(got.empty());
      continue;
    }
    // Variant n starts at word 2 * n. With no headline, chosen is not used as an index.
    const uint32_t target = hw ? t.words[2 * chosen] & 0x0FFFFFFF : 0;
    EXPECT_EQ(got, reference_walk(t.words, hw, target)) << "round " << round;
  }
}

}  // namespace
