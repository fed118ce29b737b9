// The transmitter's own tables against the receiver's and against the
// rules they come from.
#include "hdz/modes.h"
#include "sim/air/hdz_tx_tables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

namespace sim::hdz_tx {
namespace {

// Both sides keep the pilot table separately, and a pilot that differs in position or sign would
// put the receiver's reference off.
TEST(HdzTxTables, PilotsAndSignsAgreeWithTheReceiver) {
  for (int m = 0; m < 24; ++m) {
    EXPECT_EQ(kPilots[m], hdz::PILOTS[m]) << m;
    EXPECT_EQ(kPilotSigns[m], hdz::PILOT_SIGNS[m]) << m;
  }
}

TEST(HdzTxTables, DataCellsAndTheirOrderAgreeWithTheReceiver) {
  const hdz::Layout& lay = hdz::layout();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const CellList& mine = data_cells(k);
    ASSERT_EQ(mine.count, lay.cell_count[k]);
    // The order counts as much as the set: picture bytes are laid into the cells in list order, so
    // a swapped pair would exchange two values in every symbol of that kind.
    for (int j = 0; j < mine.count; ++j) ASSERT_EQ(mine.bin[j], lay.cells[k][j]) << j;
    for (int i = 0; i < 1024; ++i) {
      // Goes through all 1024 bins, so that the receiver's per-bin mask, a separate table, is also
      // held to the list in both directions: no data bin missing and none extra.
      const bool in_mine = std::find(mine.bin, mine.bin + mine.count, i) != mine.bin + mine.count;
      ASSERT_EQ(in_mine, hdz::DATA_CELL[size_t(k)][size_t(i)] == 1) << i;
    }
  }
}

TEST(HdzTxTables, DescramblingSequenceAgreesWithTheReceiver) {
  const hdz::Layout& lay = hdz::layout();
  for (int n = 0; n < 824; ++n) {
    ASSERT_EQ(seq(n), hdz::XOR_SEQUENCE[size_t(n)]) << n;
    // The sequence is counted by position in the cell list, while the receiver stores it by bin.
    // Looking up the bin of cell n first must therefore give value n back.
    ASSERT_EQ(seq(n), lay.xor_code[3][lay.cells[3][n]]) << n;
  }
  const std::vector<int> d32 = {15, 15, 2, 1, 4, 5, 13, 12, 3, 11, 1, 5, 10, 8, 2, 10};
  for (int n = 0; n < 16; ++n) EXPECT_EQ(seq(32 + n), d32[size_t(n)]) << n;
}

TEST(HdzTxTables, ModesAndStatusCodesAgreeWithTheReceiver) {
  for (int m = 0; m < 6; ++m) {
    const Mode& t = kModes[m];
    // The receiver's table holds pointers to its modes. Both tables are indexed by the same mode
    // number, so their order must match as well as their contents.
    const hdz::Mode& r = *hdz::kModes[m];
    SCOPED_TRACE(t.name);
    EXPECT_EQ(std::string_view(t.name), r.name);
    // The two arrays list the same fields in the same order. A new field has to go into both at
    // the same place, and a failure prints its position.
    const int mine[] = {t.symbols, t.slots, t.first_data, t.fixed_start, t.width, t.height,
                        t.block_rows, t.units, t.luma_cells, t.chroma_cells, t.luma_bits,
                        t.chroma_bits, t.band, t.aspect};
    const int theirs[] = {r.symbols, r.slots, r.first_data, r.fixed_start, r.width, r.height,
                          r.block_rows, r.units, r.luma_cells, r.chroma_cells, r.luma_bits,
                          r.chroma_bits, r.band, r.aspect};
    for (size_t f = 0; f < std::size(mine); ++f) EXPECT_EQ(mine[f], theirs[f]) << f;
    EXPECT_EQ(t.frame_bytes(), hdz::frame_bytes(r));
  }
  for (int s = 0; s < 10; ++s) {
    EXPECT_EQ(kStatusCodes[s].code, hdz::kStatusModes[s].code) << s;
    EXPECT_EQ(std::string_view(kStatusCodes[s].name), hdz::kStatusModes[s].name) << s;
  }
}

TEST(HdzTxTables, IdleUnitsCarryTheHeaders) {
  // Bits 0-1 zero (idle), bits 2-7 the unit-0 or the other units' header.
  EXPECT_EQ(DL_IDLE[0][0], 0b00011000);
  for (int u = 1; u < 8; ++u) EXPECT_EQ(DL_IDLE[u][0], 0b00100111) << u;
  // Spot values from each end of the rows.
  EXPECT_EQ(DL_IDLE[0][15], 176);
  EXPECT_EQ(DL_IDLE[3][7], 202);
  EXPECT_EQ(DL_IDLE[7][15], 193);
}

TEST(HdzTxTables, SpreadingIsAPermutation) {
  std::vector<int> v(std::begin(DL_PERM), std::end(DL_PERM));
  // Sorted, a permutation of 0 to 119 reads as its own index, so a repeated or missing value
  // breaks the match. The two end values then pin the order, which sorting has thrown away.
  std::sort(v.begin(), v.end());
  for (int i = 0; i < 120; ++i) ASSERT_EQ(v[size_t(i)], i);
  EXPECT_EQ(DL_PERM[0], 33);
  EXPECT_EQ(DL_PERM[119], 50);
}

TEST(HdzTxTables, ZigzagIsTheJpegWalk) {
  // Anti-diagonals s = row + col; even ones run up (row falling), odd ones down.
  std::vector<std::pair<int, int>> walk;
  for (int s = 0; s < 15; ++s) {
    for (int t = 0; t < 8; ++t) {
      // Diagonal 2 is even and gives (2,0), (1,1), (0,2); diagonal 1 is odd and gives (0,1),
      // (1,0). The min and max start the diagonals past 7 inside the block, and the check below
      // drops the steps that leave it.
      const int row = s % 2 == 0 ? std::min(s, 7) - t : std::max(0, s - 7) + t;
      const int col = s - row;
      if (row < 0 || row > 7 || col < 0 || col > 7) continue;
      walk.emplace_back(row, col);
    }
  }
  ASSERT_EQ(walk.size(), 64u);
  for (int k = 0; k < 64; ++k) {
    EXPECT_EQ(ZIGZAG[k].row, walk[size_t(k)].first) << k;
    EXPECT_EQ(ZIGZAG[k].col, walk[size_t(k)].second) << k;
  }
}

TEST(HdzTxTables, WidthTablesHoldTheirInvalidEntriesAndCorners) {
  struct Case {
    const WidthPair* table;
    int index, first, second;
  } cases[] = {
      {LUMA_TAB, 0, 0, 0},  {LUMA_TAB, 7, 1, 0},  {LUMA_TAB, 9, 2, 1},   {LUMA_TAB, 28, 1, 3},
      {LUMA_TAB, 48, 8, 8}, {LUMA_TAB, 49, 0, 2}, {LUMA_TAB, 55, 2, 5},  {LUMA_TAB, 63, 6, 8},
      {CFIELD, 5, 3, 0},    {CFIELD, 6, 1, 3},    {CFIELD, 14, 2, 0},    {CFIELD, 15, 4, 4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.table[c.index].first, c.first) << c.index;
    EXPECT_EQ(c.table[c.index].second, c.second) << c.index;
  }
  // A negative first width marks an index that no block may use. The loops after this check that
  // the mark appears at exactly these entries and nowhere else.
  for (int i : {51, 52, 53, 54}) EXPECT_LT(LUMA_TAB[i].first, 0) << i;
  for (int i = 0; i < 64; ++i) {
    if (i < 51 || i > 54) {
      EXPECT_GE(LUMA_TAB[i].first, 0) << i;
    }
  }
  for (int i = 0; i < 16; ++i) EXPECT_EQ(CFIELD[i].first < 0, i == 4 || i == 8 || i == 10 || i == 12) << i;
  EXPECT_EQ(STEPS[0], 0);
  EXPECT_EQ(STEPS[4], 2048);
  // Counting the repeated step sizes guards the stretch of the table that the spot values do not
  // reach.
  EXPECT_EQ(std::count(std::begin(STEPS), std::end(STEPS), 1024), 3);
  EXPECT_EQ(std::count(std::begin(STEPS), std::end(STEPS), 4096), 24);
}

TEST(HdzTxTables, CodePointsSitOnTheSixteenLevelsByTheDecisionCode) {
  double power = 0;
  for (int code = 0; code < 16; ++code) {
    const Point p = code_point(code);
    power += p.re * p.re + p.im * p.im;
    // Read back the way the receiver decides.
    const int back = (p.re > 0) | (p.im > 0) << 1 | (std::abs(p.re) > 0.67) << 2 | (std::abs(p.im) > 0.67) << 3;
    EXPECT_EQ(back, code);
  }
  EXPECT_NEAR(power / 16, 1.0, 1e-12);
}

}  // namespace
}  // namespace sim::hdz_tx
