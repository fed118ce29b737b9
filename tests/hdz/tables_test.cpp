/*
 * Checks the carrier tables, the descrambling sequence and the mode lookups against literal values
 * and against rules worked out again in the tests. Carriers have two numberings: a bin from 0 to
 * 1023, and an offset a from the centre, with bin = a + 513. The band runs from a = -444 to 444,
 * and the data cells differ between four symbol kinds k. The tests only read constant tables, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hdz/modes.h"

namespace hdz {
namespace {

TEST(Layout, CountsOfEachTable) {
  Layout const& lay = layout();
  // The band's 889 offsets, less 15 in the centre gap and 24 continual pilots, leave 850. Kinds 0
  // to 2 give 27 of these to grid pilots, which makes 823; kind 3 gives 26, which makes 824.
  EXPECT_EQ(lay.cell_count[0], 823);
  EXPECT_EQ(lay.cell_count[1], 823);
  EXPECT_EQ(lay.cell_count[2], 823);
  EXPECT_EQ(lay.cell_count[3], 824);
  EXPECT_EQ(lay.data_count, 736);
  EXPECT_EQ(lay.common_count, 743);
  EXPECT_EQ(lay.band_count, 877);
  EXPECT_EQ(lay.centre_count, 11);
  int data = 0, common = 0;
  for (int i = 0; i < 1024; ++i) {
    data += lay.data_weight[i] == 1.0f;
    common += lay.common_weight[i] == 1.0f;
  }
  EXPECT_EQ(data, 736);
  EXPECT_EQ(common, 743);
}

TEST(Layout, DataCellOrderRunsFromTheTopBinDown) {
  Layout const& lay = layout();
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    const int n = lay.cell_count[k];
    // The band's end bins, 957 and 69, hold continual pilots in every kind, so the outermost data
    // cells lie one bin further in.
    EXPECT_EQ(lay.cells[k][0], 956);
    EXPECT_EQ(lay.cells[k][n - 1], 70);
    for (int j = 1; j < n; ++j) ASSERT_LT(lay.cells[k][j], lay.cells[k][j - 1]);
    for (int j = 0; j < n; ++j) {
      const int a = lay.cells[k][j] - 513;
      ASSERT_TRUE(a < -11 || a > 3) << a;
      ASSERT_EQ(DATA_CELL[k][lay.cells[k][j]], 1);
    }
  }
}

TEST(Layout, KindThreeHoldsOneMoreCellBecauseItsCentrePilotIsEmpty) {
  // The kind-3 grid position a = -4 lies in the centre gap, so kind 3 loses
  // one pilot less than the others.
  for (int k = 0; k < 4; ++k) {
    int pilots_in_band = 0;
    // Kind k has every fourth of the 112 grid positions, 28 in all. Each kind loses one to a
    // continual pilot, and kind 3 also loses g = 55, since -444 + 8 * 55 = -4.
    for (int g = k; g < 112; g += 4) {
      const int a = -444 + 8 * g;
      bool cp = false;
      for (int p : PILOTS) cp |= p == a;
      if (!cp && !(a >= -11 && a <= 3)) ++pilots_in_band;
    }
    EXPECT_EQ(pilots_in_band, k == 3 ? 26 : 27) << k;
  }
}

TEST(Layout, DescramblingSequence) {
  const std::vector<int> d32 = {15, 15, 2, 1, 4, 5, 13, 12, 3, 11, 1, 5, 10, 8, 2, 10};
  for (int n = 0; n < 16; ++n) EXPECT_EQ(XOR_SEQUENCE[static_cast<size_t>(32 + n)], d32[static_cast<size_t>(n)]) << n;
  const std::vector<int> d820 = {0, 12, 2, 15};
  for (int n = 0; n < 4; ++n) EXPECT_EQ(XOR_SEQUENCE[static_cast<size_t>(820 + n)], d820[static_cast<size_t>(n)]) << n;
}

TEST(Layout, EachKindsNthDataCellIsDescrambledWithTheNthCode) {
  Layout const& lay = layout();
  for (int k = 0; k < 4; ++k) {
    for (int n = 0; n < lay.cell_count[k]; ++n) {
      // The code belongs to the place n in the descending cell list, not to the bin, so another
      // cell order would change the codes too.
      ASSERT_EQ(lay.xor_code[k][lay.cells[k][n]], XOR_SEQUENCE[static_cast<size_t>(n)]) << k << " " << n;
    }
  }
  // The 824th cell of a kind-3 symbol uses D(823).
  EXPECT_EQ(lay.xor_code[3][lay.cells[3][823]], XOR_SEQUENCE[823]);
}

TEST(Layout, GridPositionsOnContinualPilots) {
  Layout const& lay = layout();
  std::vector<int> shared;
  for (int g = 0; g < 112; ++g) {
    for (int m = 0; m < 24; ++m) {
      if (lay.grid_bin[g] == lay.pilot_bin[m]) shared.push_back(lay.grid_bin[g] - 513);
    }
  }
  EXPECT_EQ(shared, (std::vector<int>{-444, 364, 404, 444}));
  EXPECT_EQ(lay.grid_bin[0], 69);
  EXPECT_EQ(lay.grid_bin[111], 957);
}

TEST(Layout, OffsetListsForAcquisition) {
  Layout const& lay = layout();
  for (int j = 0; j < lay.band_count; ++j) {
    const int a = lay.band_offsets[j];
    ASSERT_TRUE(std::abs(a) <= 444 && (a < -8 || a > 3)) << a;
    if (j > 0) {
      ASSERT_LT(lay.band_offsets[j - 1], a);
    }
  }
  EXPECT_EQ(std::vector<int>(lay.centre_offsets, lay.centre_offsets + lay.centre_count),
            (std::vector<int>{-8, -7, -6, -5, -4, -3, -2, -1, 1, 2, 3}));
}

TEST(Modes, BytesPerFrameInTableOrder) {
  const int expected[6] = {334'800, 186'930, 656'100, 302'400, 198'990, 186'930};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(frame_bytes(*kModes[i]), expected[i]) << kModes[i]->name;
  EXPECT_EQ(kMaxFrameBytes, 656'100);
}

TEST(Modes, DecisionCodeOfConstellationIndex) {
  const struct {
    int v, code;
  } cases[] = {{0, 12}, {5, 0}, {10, 3}, {15, 15}};
  for (auto c : cases) EXPECT_EQ(decision_code(c.v), c.code) << c.v;
}

TEST(Modes, DecoderTakesExactlyTheSixNames) {
  const struct {
    const char* name;
    bool takes;
  } cases[] = {{"720p60", true},      {"540p90", true},      {"540p60", true},
               {"1080p30", true},     {"960x720p60", true},  {"540p90 crop", true},
               {"720p50", false},     {"540p90 cro", false}, {"", false},
               {"720p60 ", false},    {"1080p24", false}};
  for (auto c : cases) EXPECT_EQ(decoder_takes(c.name), c.takes) << '"' << c.name << '"';
  // The explicit length keeps the zero byte in the view; a comparison that stopped at the
  // terminator would take this name.
  EXPECT_FALSE(decoder_takes(std::string_view("720p60\0", 7)));
}

}  // namespace
}  // namespace hdz
