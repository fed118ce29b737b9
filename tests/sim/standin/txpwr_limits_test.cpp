// The TX-power limit table as the driver's lookup reads it: rows of one
// band, width, rate section and path count on each width's usual centre
// channels, closed by an all-zero row.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <tuple>
#include <vector>

#include "driver/jaguar2/tables_8822b.h"

namespace {

using Key = std::tuple<int, int, int, int>;  // band, width, section, paths

std::map<Key, std::vector<jaguar2::TxPwrLmtRow>> groups() {
  std::map<Key, std::vector<jaguar2::TxPwrLmtRow>> out;
  for (auto const& r : mp_8822b_txpwr_lmt_type3_ww) {
    if (r.band == 0 && r.bw == 0 && r.section == 0 && r.paths == 0 && r.channel == 0 && r.limit == 0) break;
    out[{r.band, r.bw, r.section, r.paths}].push_back(r);
  }
  return out;
}

std::vector<int> usual_channels(int band, int bw) {
  std::vector<int> out;
  if (band == 0) {
    for (int c = 1; c <= 14; ++c) out.push_back(c);
  } else if (bw == 0) {
    for (int c = 36; c <= 64; c += 4) out.push_back(c);
    for (int c = 100; c <= 144; c += 4) out.push_back(c);
    for (int c = 149; c <= 165; c += 4) out.push_back(c);
  } else if (bw == 1) {
    out = {38, 46, 54, 62, 102, 110, 118, 126, 134, 142, 151, 159};
  } else {
    out = {42, 58, 106, 122, 138, 155};
  }
  return out;
}

TEST(StandinTxPowerLimits, RowsCountedByBandWidthSectionAndPaths) {
  std::map<Key, size_t> const want = {
      // 2.4 GHz: CCK, OFDM, HT at 20 MHz and HT at 40 MHz
      {{0, 0, 0, 1}, 14}, {{0, 0, 1, 1}, 14}, {{0, 0, 2, 1}, 14}, {{0, 0, 2, 2}, 14},
      {{0, 1, 2, 1}, 14}, {{0, 1, 2, 2}, 14},
      // 5 GHz: OFDM and HT at 20 MHz, HT at 40 MHz, VHT at 80 MHz
      {{1, 0, 1, 1}, 25}, {{1, 0, 2, 1}, 25}, {{1, 0, 2, 2}, 25},
      {{1, 1, 2, 1}, 12}, {{1, 1, 2, 2}, 12},
      {{1, 2, 3, 1}, 6}, {{1, 2, 3, 2}, 6},
  };
  std::map<Key, size_t> got;
  size_t rows = 0;
  for (auto const& [key, list] : groups()) {
    got[key] = list.size();
    rows += list.size();
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(rows, 195u);
  ASSERT_EQ(std::size(mp_8822b_txpwr_lmt_type3_ww), 196u);
  auto const& last = mp_8822b_txpwr_lmt_type3_ww[195];
  EXPECT_EQ(last.band | last.bw | last.section | last.paths | last.channel | last.limit, 0) << "closing zero row";
}

TEST(StandinTxPowerLimits, RowsSitOnTheUsualChannelsInOrder) {
  for (auto const& [key, list] : groups()) {
    auto const [band, bw, section, paths] = key;
    std::vector<int> chs;
    for (auto const& r : list) chs.push_back(r.channel);
    EXPECT_EQ(chs, usual_channels(band, bw)) << "band " << band << " bw " << bw << " section " << section;
  }
}

TEST(StandinTxPowerLimits, LimitsTellNeighboursAndPathCountsApart) {
  auto const g = groups();
  for (auto const& [key, list] : g) {
    auto const [band, bw, section, paths] = key;
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_GE(list[i].limit, 0);
      EXPECT_LE(list[i].limit, 63);
      // Two equally near rows (or a row and its neighbour) must differ,
      // or a lookup taking the wrong one would go unseen.
      if (paths == 1 && i > 0) {
        EXPECT_NE(list[i].limit, list[i - 1].limit) << "band " << band << " bw " << bw << " ch " << int(list[i].channel);
      }
      if (paths == 2) {
        auto const& one = g.at({band, bw, section, 1})[i];
        EXPECT_LT(list[i].limit, one.limit) << "ch " << int(list[i].channel);
      }
    }
  }
}

}  // namespace
