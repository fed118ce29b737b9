// Stand-in PHY tables of the RTL8822C and RTL8822E, the RTL8822E
// power-by-rate table and the RTL8822C IQ calibration program, in the chip
// maker's Jaguar3 formats and sizes.
//
// Table format: pairs of 32-bit words. A table starts with its headline,
// one pair per selectable variant (first word 0xF<cut><FFFF><RFE>, cut 0xF
// or RFE 0xFF meaning any; second word the variant's number); then register
// pairs and conditional blocks: IF / ELSE-IF (0x8 / 0x9 top nibble, bits
// 0-27 naming a variant) closed by a CHECK pair (0x40000000), ELSE
// (0xA0000000), END (0xB0000000). The BB pseudo-addresses 0xF9-0xFE and the
// RF registers 0xFE, 0xFFE and 0xFFFF are pauses.
//
// Shape. Every block has a branch for every variant of the headline and
// every variant writes the same number of pairs, so whichever variant a
// chip selects, it applies a table of the same size; the word counts are
// the driver's. What is left over sits in a last ELSE, which no chip
// reaches: the mark and filler. The 50 ms pauses sit only in branches of
// the RFE types 0x01-0x05, so the default chips (RFE 0x15, or any RFE when
// the efuse names none) wait at most 5 ms at a time. The registers the
// bring-up reads back get sane values in the common part; the rest are
// seeded, on registers that are plain storage on the emulated chips (no
// power, CPU, DMA, calibration engine, AFE or status registers).

#include <algorithm>
#include <stdexcept>
#include <string>

#include "sim/standin/rng.h"
#include "sim/standin/standin.h"

namespace sim::standin {
namespace {

constexpr uint32_t kIf = 0x80000000;
constexpr uint32_t kElseIf = 0x90000000;
constexpr uint32_t kCheck = 0x40000000;
constexpr uint32_t kElse = 0xA0000000;
constexpr uint32_t kEnd = 0xB0000000;

constexpr uint8_t kAnyCut = 0xF;
constexpr uint8_t kAnyRfe = 0xFF;

struct Variant {
  uint8_t cut, rfe;
  uint32_t word() const { return 0xF0000000u | uint32_t(cut & 0xF) << 24 | 0x00FFFF00u | rfe; }
  // The RFE types whose front ends wait 50 ms in places.
  bool slow() const { return rfe >= 0x01 && rfe <= 0x05; }
};

enum class Kind { bb, agc, rf };

struct Named {
  uint32_t addr, value;
};

// What the tables leave for the bring-up to read back (channel 36, 20 MHz).
constexpr Named kNamedBb[] = {
    {0x0808, 0x00100033},  // TX DFIR 1 / 3, both paths
    {0x0C30, 0x10000494},  // SCO of channel 36
    {0x1AC8, 0x6F4A2D15},  // CCK filter words
    {0x1ACC, 0x0C06C2A1},
    {0x1AD0, 0x00000103},
    {0x1D70, 0x20202020},  // IGI 0x20 on both paths
};
constexpr uint32_t kRf0Mode3 = 0x3001F;     // RX mode
constexpr uint32_t kRf18Ch36C = 0x93524;    // channel 36, 20 MHz, 5 GHz bits, with bits of 0x8CC00 set
constexpr uint32_t kRf18Ch36E = 0x13124;
constexpr uint32_t kRf1a = 0x20C00;         // RX baseband filter at 20 MHz

constexpr uint32_t kAgcPort = 0x1D90;

std::vector<uint32_t> range(uint32_t from, uint32_t to, std::initializer_list<uint32_t> skip) {
  std::vector<uint32_t> out;
  for (uint32_t a = from; a <= to; a += 4) {
    if (std::find(skip.begin(), skip.end(), a) == skip.end()) out.push_back(a);
  }
  return out;
}

std::vector<uint32_t> join(std::initializer_list<std::vector<uint32_t>> parts) {
  std::vector<uint32_t> out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// BB registers the tables write freely.
std::vector<uint32_t> bb_pool() {
  return join({range(0x0800, 0x0FFC, {0x0808, 0x0C30}), range(0x1900, 0x19FC, {}),
               range(0x1A00, 0x1AFC, {0x1A5C, 0x1AC8, 0x1ACC, 0x1AD0}), range(0x1C00, 0x1CFC, {0x1C3C}),
               range(0x1D00, 0x1DFC, {0x1D70, kAgcPort, 0x1D94}), range(0x1E00, 0x1EFC, {0x1E70, 0x1EB4, 0x1EE8}),
               range(0x4000, 0x40FC, {0x4044})});
}

// RF registers the tables write freely: not the mode, channel, filter,
// thermal, LOK, gain-table, LUT, LCK or calibration-switch registers.
std::vector<uint32_t> rf_pool() {
  std::vector<uint32_t> const skip = {0x00, 0x08, 0x18, 0x1A, 0x33, 0x3E, 0x3F, 0x42, 0x58, 0x5F,
                                      0xC9, 0xCA, 0xCC, 0xCE, 0xDE, 0xDF, 0xEE, 0xEF};
  std::vector<uint32_t> pool;
  for (uint32_t r = 0x01; r < 0xF0; ++r) {
    if (std::find(skip.begin(), skip.end(), r) == skip.end()) pool.push_back(r);
  }
  return pool;
}

// n entries of the pool: shuffled passes over it, each pass in address
// order, so a long list writes some registers again.
std::vector<uint32_t> walk_pool(Rng& rng, std::vector<uint32_t> const& pool, size_t n) {
  std::vector<uint32_t> out;
  while (out.size() < n) {
    std::vector<uint32_t> pass = pool;
    for (size_t i = pass.size(); i > 1; --i) std::swap(pass[i - 1], pass[rng.next() % i]);
    pass.resize(std::min(pass.size(), n - out.size()));
    std::sort(pass.begin(), pass.end());
    out.insert(out.end(), pass.begin(), pass.end());
  }
  return out;
}

std::vector<size_t> share(size_t total, size_t parts) {
  std::vector<size_t> out(parts, total / parts);
  for (size_t i = 0; i < total % parts; ++i) ++out[i];
  return out;
}

class Table {
 public:
  void pair(uint32_t a, uint32_t v) {
    words_.push_back(a);
    words_.push_back(v);
  }
  size_t words() const { return words_.size(); }
  std::vector<uint32_t> take(size_t want, std::string const& name) {
    if (words_.size() != want) {
      throw std::logic_error(name + ": " + std::to_string(words_.size()) + " words, not " + std::to_string(want));
    }
    return std::move(words_);
  }

 private:
  std::vector<uint32_t> words_;
};

struct Shape {
  std::string name;
  size_t words;
  size_t writes;  // per variant
  std::vector<Variant> variants;
  size_t blocks;
  Kind kind;
};

// Entries of the kind: register pairs from the pool, seeded values.
class Entries {
 public:
  Entries(Kind kind, Rng& rng) : kind_(kind), rng_(rng), pool_(kind == Kind::rf ? rf_pool() : bb_pool()) {}

  void add(Table& t, size_t n) {
    if (kind_ == Kind::agc) {
      for (size_t i = 0; i < n; ++i) {
        const uint32_t index = agc_index_++ & 0x7F;
        const uint32_t gain = uint32_t(std::clamp(0xFC - 2 * int(index) + rng_.range(0, 1), 0, 0xFF));
        t.pair(kAgcPort, gain << 24 | index << 16 | (agc_index_ >> 7 & 0xF) << 8 | 0x01);
      }
      return;
    }
    for (uint32_t a : walk_pool(rng_, pool_, n)) t.pair(a, kind_ == Kind::rf ? rng_.u32() & 0xFFFFF : rng_.u32());
  }

 private:
  Kind kind_;
  Rng& rng_;
  std::vector<uint32_t> pool_;
  uint32_t agc_index_ = 0;
};

// The mark in a branch no chip takes: its characters in the second words,
// where the table walk never looks for a kind.
void mark(Table& t) {
  std::string text(kMark);
  text.resize((text.size() / 4 + 1) * 4, '\0');  // NUL-ended, whole words
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t w = 0;
    for (int k = 0; k < 4; ++k) w |= uint32_t(uint8_t(text[i + k])) << (8 * k);
    t.pair(0x0000FFF0, w);
  }
}
constexpr size_t kMarkPairs = (kMark.size() / 4 + 1);

std::vector<uint32_t> make_table(uint64_t seed, Shape const& s, std::vector<Named> const& named,
                                 std::vector<uint32_t> const& pauses) {
  Rng rng(seed, s.name);
  Entries entries(s.kind, rng);
  const size_t v = s.variants.size();
  const size_t n = s.writes;
  const size_t b = s.blocks;
  // Words: 2v headline, 2c common, per block 4v branch heads + 2 END, 2vk
  // branch entries (k per variant over all blocks), and the ELSE (mark and
  // filler) in the last block: c = n - k, so the rest fixes k.
  const size_t else_min = 2 + 2 * kMarkPairs;
  const size_t fixed = 2 * v + 2 * n + b * (4 * v + 2) + else_min;
  if (s.words < fixed) throw std::logic_error(s.name + ": too few words for its shape");
  const size_t k = (s.words - fixed) / (2 * (v - 1));
  const size_t filler = (s.words - fixed - 2 * k * (v - 1)) / 2;
  if (k < b || k >= n || n - k < named.size() + pauses.size() + 1) {
    throw std::logic_error(s.name + ": the shape leaves no room for its common part");
  }
  const size_t common = n - k;

  Table t;
  for (size_t i = 0; i < v; ++i) t.pair(s.variants[i].word(), uint32_t(i));

  // Common part: seeded entries with the pauses among them, then the named
  // registers.
  const size_t seeded = common - named.size() - pauses.size();
  const auto runs = share(seeded, pauses.size() + 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    entries.add(t, runs[i]);
    if (i < pauses.size()) t.pair(pauses[i], 0);
  }
  for (Named const& e : named) t.pair(e.addr, e.value);

  const uint32_t long_pause = s.kind == Kind::rf ? 0xFFE : 0xFE;
  const auto sizes = share(k, b);
  for (size_t block = 0; block < b; ++block) {
    for (size_t i = 0; i < v; ++i) {
      t.pair((i == 0 ? kIf : kElseIf) | (s.variants[i].word() & 0x0FFFFFFF), 0);
      t.pair(kCheck, 0);
      if (block == 0 && s.variants[i].slow()) {
        entries.add(t, sizes[block] - 1);
        t.pair(long_pause, 0);
      } else {
        entries.add(t, sizes[block]);
      }
    }
    if (block + 1 == b) {
      t.pair(kElse, 0);
      mark(t);
      entries.add(t, filler);
    }
    t.pair(kEnd, 0);
  }
  return t.take(s.words, s.name);
}

std::vector<Variant> cross(std::initializer_list<uint8_t> cuts, std::initializer_list<uint8_t> rfes) {
  std::vector<Variant> out;
  for (uint8_t c : cuts) {
    for (uint8_t r : rfes) out.push_back({c, r});
  }
  return out;
}

std::vector<Variant> concat(std::initializer_list<std::vector<Variant>> parts) {
  std::vector<Variant> out;
  for (auto const& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The calibration start values: register pairs and short pauses, no
// headline and no conditions, so every pair is written.
std::vector<uint32_t> make_cal_init(uint64_t seed, std::string const& name, size_t pairs) {
  Rng rng(seed, name);
  auto const pool = join({range(0x1B40, 0x1B7C, {}), range(0x1BA0, 0x1BC8, {}), range(0x1C00, 0x1CFC, {0x1C3C}),
                          range(0x1E00, 0x1EFC, {0x1E70, 0x1EB4, 0x1EE8})});
  constexpr uint32_t kPauses[] = {0xF9, 0xFA, 0xFB, 0xF9, 0xFC, 0xFA, 0xFB, 0xF9};
  Table t;
  const auto runs = share(pairs - std::size(kPauses), std::size(kPauses) + 1);
  for (size_t i = 0; i < runs.size(); ++i) {
    for (uint32_t a : walk_pool(rng, pool, runs[i])) t.pair(a, rng.u32());
    if (i < std::size(kPauses)) t.pair(kPauses[i], 0);
  }
  return t.take(2 * pairs, name);
}

std::vector<Named> rf_named(char die) {
  return {{0x00, kRf0Mode3}, {0x1A, kRf1a}, {0x18, die == 'c' ? kRf18Ch36C : kRf18Ch36E}};
}

}  // namespace

Jaguar3Tables make_phy_tables_jaguar3(uint64_t seed, char die) {
  const std::string p = die == 'c' ? "array_mp_8822c_" : "array_mp_8822e_";
  const std::vector<Named> bb(std::begin(kNamedBb), std::end(kNamedBb));
  const std::vector<uint32_t> bb_pauses = {0xF9, 0xFA, 0xFB, 0xFC, 0xFD};
  const std::vector<uint32_t> rf_pauses = {0xFFFF, 0xFE, 0xFFFF};
  constexpr uint8_t kRfes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x15, 0x16, 0x17, 0x18};
  Jaguar3Tables t;
  if (die == 'c') {
    const auto phy = concat({{{3, kAnyRfe}}, cross({3, 4, 5}, {0x15, 0x16})});
    const auto agc = cross({3, 4, 5}, {0x15, 0x16, kAnyRfe});
    std::vector<Variant> rf;
    for (uint8_t cut : {3, 4, 5}) {
      for (uint8_t r : kRfes) rf.push_back({cut, r});
      rf.push_back({cut, kAnyRfe});
    }
    t.phy_reg = make_table(seed, {p + "phy_reg", 3020, 1289, phy, 4, Kind::bb}, bb, bb_pauses);
    t.agc_tab = make_table(seed, {p + "agc_tab", 3734, 450, agc, 4, Kind::agc}, {}, {});
    t.radioa = make_table(seed, {p + "radioa", 40130, 789, rf, 10, Kind::rf}, rf_named(die), rf_pauses);
    t.radiob = make_table(seed, {p + "radiob", 40766, 697, rf, 10, Kind::rf}, rf_named(die), rf_pauses);
    t.cal_init = make_cal_init(seed, p + "cal_init", 2464);
  } else {
    std::vector<Variant> phy;
    for (uint8_t r : kRfes) phy.push_back({kAnyCut, r});
    phy.push_back({kAnyCut, kAnyRfe});
    const auto agc = concat({cross({1}, {0x15, 0x16, 0x17, 0x18}), cross({2}, {0x15, 0x16}),
                             cross({kAnyCut}, {0x01, 0x02, 0x03, 0x04, 0x05, kAnyRfe})});
    std::vector<Variant> rf;
    for (uint8_t r : kRfes) rf.push_back({1, r});
    for (uint8_t r : {0x15, 0x16, 0x17, 0x18}) rf.push_back({2, uint8_t(r)});
    rf.push_back({kAnyCut, kAnyRfe});
    t.phy_reg = make_table(seed, {p + "phy_reg", 3082, 1293, phy, 4, Kind::bb}, bb, bb_pauses);
    t.agc_tab = make_table(seed, {p + "agc_tab", 14628, 642, agc, 6, Kind::agc}, {}, {});
    t.radioa = make_table(seed, {p + "radioa", 10622, 809, rf, 6, Kind::rf}, rf_named(die), rf_pauses);
    t.radiob = make_table(seed, {p + "radiob", 12050, 787, rf, 6, Kind::rf}, rf_named(die), rf_pauses);
    t.cal_init = make_cal_init(seed, p + "cal_init", 2611);
  }
  return t;
}

// Rows {band, path, streams, register, mask, value}: per band the path-A
// rows 0x0C20-0x0C4C, the MCS4-7 row 0x0C30 with the MCS7 power 0x40 in its
// top byte, then the path-B rows 0x0E20-0x0E48. Powers lie near the anchor.
std::vector<uint32_t> make_phy_reg_pg_8822e(uint64_t seed) {
  Rng rng(seed, "array_mp_8822e_phy_reg_pg");
  std::vector<uint32_t> w;
  auto row = [&](uint32_t band, uint32_t path, uint32_t reg, uint32_t value) {
    const uint32_t off = reg & 0xFF;
    const uint32_t streams = (off >= 0x34 && off <= 0x38) || off >= 0x44 ? 1 : 0;
    for (uint32_t x : {band, path, streams, reg, 0xFFFFFFFFu, value}) w.push_back(x);
  };
  auto powers = [&] {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(rng.range(0x38, 0x58)) << (8 * i);
    return v;
  };
  for (uint32_t band = 0; band < 2; ++band) {
    for (uint32_t reg = 0x0C20; reg <= 0x0C4C; reg += 4) {
      uint32_t v = powers();
      if (reg == 0x0C24) v = 0x54585858;
      if (reg == 0x0C30) v = (v & 0x00FFFFFF) | 0x40000000;
      row(band, 0, reg, v);
    }
    for (uint32_t reg = 0x0E20; reg <= 0x0E48; reg += 4) row(band, 1, reg, powers());
  }
  if (w.size() != 276) throw std::logic_error("array_mp_8822e_phy_reg_pg: " + std::to_string(w.size()) + " words");
  return w;
}

// {address, mask, value} triples: the engine's set-up in 0x1B00-0x1B5C, the
// program through the RAM port 0x1B80, the closing settings. No write to
// 0x1B00 sets bit 0, so loading the program starts no one-shot.
std::vector<uint32_t> make_iqk_nctl_8822c(uint64_t seed) {
  Rng rng(seed, "array_mp_8822c_iqk_nctl");
  std::vector<uint32_t> w;
  auto entry = [&](uint32_t addr, uint32_t mask, uint32_t value) {
    w.push_back(addr);
    w.push_back(mask);
    w.push_back(value);
  };
  constexpr uint32_t kFull = 0xFFFFFFFF;
  const uint32_t head[][3] = {
      {0x1B00, kFull, 0x00000008}, {0x1B08, kFull, 0x00000080}, {0x1B2C, 0x00000FFF, 0x038},
      {0x1B18, 0x00000002, 1},     {0x1B20, 0xC0000000, 0},     {0x1B24, kFull, 0x00070C08},
      {0x1B28, kFull, 0x00000000}, {0x1B30, kFull, 0x40000000}, {0x1B34, kFull, 0x40000000},
      {0x1B40, kFull, 0x00000000}, {0x1B44, 0x000003FF, 0x100},
  };
  for (auto const& e : head) entry(e[0], e[1], e[2]);
  constexpr uint32_t kProgram = 1780;
  for (uint32_t i = 0; i < kProgram; ++i) entry(0x1B80, kFull, (rng.u32() & 0xFFFF0000u) | (i << 1) | 1);
  const uint32_t tail[][3] = {
      {0x1B80, kFull, 0x00000000}, {0x1B48, kFull, 0x00000000}, {0x1B4C, kFull, 0x00000000},
      {0x1B50, kFull, 0x00000000}, {0x1B54, kFull, 0x00000000}, {0x1B58, 0x0000FFFF, 0x0500},
      {0x1B5C, 0x0000FFFF, 0x0100}, {0x1B10, 0x000000FF, 0},    {0x1B00, kFull, 0x0000000A},
      {0x1B00, kFull, 0x00000008},
  };
  for (auto const& e : tail) entry(e[0], e[1], e[2]);
  if (w.size() != 3 * 1801) throw std::logic_error("array_mp_8822c_iqk_nctl: " + std::to_string(w.size() / 3));
  return w;
}

}  // namespace sim::standin
