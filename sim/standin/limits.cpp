// Stand-in regulatory TX-power limit table of the RTL8822B, rows on each
// width's usual centre channels. Limits vary from row to row (no two
// neighbours alike, band edges lower, two TX paths below one), so a lookup
// that takes the wrong row, the later of two equally near rows, or a
// two-path row shows in the index it writes.

#include <initializer_list>

#include "sim/standin/rng.h"
#include "sim/standin/standin.h"

namespace sim::standin {
namespace {

enum Band : uint8_t { k2g = 0, k5g = 1 };
enum Width : uint8_t { k20 = 0, k40 = 1, k80 = 2 };
enum Section : uint8_t { kCck = 0, kOfdm = 1, kHt = 2, kVht = 3 };

std::vector<uint8_t> channels(Band band, Width bw) {
  std::vector<uint8_t> out;
  if (band == k2g) {
    for (int c = 1; c <= 14; ++c) out.push_back(uint8_t(c));
  } else if (bw == k20) {
    for (int c = 36; c <= 64; c += 4) out.push_back(uint8_t(c));
    for (int c = 100; c <= 144; c += 4) out.push_back(uint8_t(c));
    for (int c = 149; c <= 165; c += 4) out.push_back(uint8_t(c));
  } else if (bw == k40) {
    for (int c : {38, 46, 54, 62, 102, 110, 118, 126, 134, 142, 151, 159}) out.push_back(uint8_t(c));
  } else {
    for (int c : {42, 58, 106, 122, 138, 155}) out.push_back(uint8_t(c));
  }
  return out;
}

// The first and last channel of each block of a band sit next to other
// services and get a lower limit.
bool band_edge(Band band, uint8_t ch) {
  if (band == k2g) return ch <= 2 || ch >= 11;
  for (int e : {36, 38, 42, 62, 64, 58, 100, 102, 106, 142, 144, 138, 165, 159, 155}) {
    if (ch == e) return true;
  }
  return false;
}

}  // namespace

std::vector<LimitRow> make_txpwr_lmt_8822b(uint64_t seed) {
  Rng rng(seed, "mp_8822b_txpwr_lmt_type3_ww");
  struct Set {
    Band band;
    Width bw;
    Section section;
    int base;  // typical one-path limit of the set
  };
  // Table order: 2.4 GHz CCK, OFDM, HT20, HT40; 5 GHz OFDM, HT20, HT40,
  // VHT80. CCK and OFDM are given for one TX path, HT and VHT for one and
  // for two.
  constexpr Set kSets[] = {
      {k2g, k20, kCck, 36}, {k2g, k20, kOfdm, 32}, {k2g, k20, kHt, 30}, {k2g, k40, kHt, 28},
      {k5g, k20, kOfdm, 32}, {k5g, k20, kHt, 30},  {k5g, k40, kHt, 28}, {k5g, k80, kVht, 26},
  };
  std::vector<LimitRow> rows;
  for (auto const& s : kSets) {
    auto const chs = channels(s.band, s.bw);
    std::vector<int> one;
    for (uint8_t ch : chs) {
      int v = s.base + rng.range(-3, 3) - (band_edge(s.band, ch) ? 4 : 0);
      if (!one.empty() && v == one.back()) v += rng.range(0, 1) ? 1 : -1;
      one.push_back(v);
    }
    for (size_t i = 0; i < chs.size(); ++i) {
      rows.push_back({s.band, s.bw, s.section, 1, chs[i], int8_t(one[i])});
    }
    if (s.section == kCck || s.section == kOfdm) continue;
    for (size_t i = 0; i < chs.size(); ++i) {
      rows.push_back({s.band, s.bw, s.section, 2, chs[i], int8_t(one[i] - rng.range(4, 7))});
    }
  }
  rows.push_back({0, 0, 0, 0, 0, 0});
  return rows;
}

}  // namespace sim::standin
