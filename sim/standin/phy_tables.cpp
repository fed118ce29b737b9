// Stand-in RTL8822B PHY tables: register pairs and condition blocks in the
// chip maker's table format, sized as the driver expects them.
//
// Format (what the driver's table walker reads): pairs of 32-bit words; a
// first word below 0x40000000 is a register pair (BB address or RF register,
// value); 0x8/0x9 in the top nibble opens an IF / ELSE-IF branch whose
// condition (cut bits 24-27, package 12-15, interface 8-11, RFE type 0-7)
// the next CHECK pair (0x4 top nibble) evaluates; 0xA is ELSE, 0xB END.
// BB pseudo-addresses 0xF9-0xFE and RF registers 0xFE / 0xFFE are pauses.
//
// Shape. Most words sit in branches for other cuts and RFE types, so that
// the default chip (cut 2, RFE 0) applies a bring-up-sized subset: at most
// 800 BB and AGC pairs, at most 300 RF pairs per path, and only pauses of
// 1 us to 1 ms (the 5 and 50 ms pauses sit in branches of other RFE types).
// The registers the bring-up and the sampler read back get values that
// make sense for the channel-36 state the tables leave behind; the rest are
// seeded.

#include <algorithm>
#include <numeric>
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

constexpr uint32_t cond(uint32_t cut, uint32_t rfe, uint32_t interface = 0) {
  return (cut << 24) | (interface << 8) | rfe;
}

// The RFE types and cuts the branches are written for.
constexpr int kRfeTypes[] = {0, 1, 3, 5};
constexpr int kCuts[] = {1, 2, 3, 4, 5, 6};
constexpr int kDefaultCut = 2;
constexpr int kDefaultRfe = 0;

class Table {
 public:
  void pair(uint32_t a, uint32_t v) {
    words_.push_back(a);
    words_.push_back(v);
  }
  void branch(bool first, uint32_t c) {
    pair((first ? kIf : kElseIf) | c, 0);
    pair(kCheck, 0);
  }
  void other() { pair(kElse, 0); }
  void end() { pair(kEnd, 0); }

  // The mark rides in a branch for interface 0xF, which no chip reports, so
  // its words are never applied whatever they decode to.
  void mark() {
    branch(true, cond(0, 0, 0xF));
    std::string text(kMark);
    text.resize((text.size() / 8 + 1) * 8, '\0');  // NUL-ended, whole pairs
    for (size_t i = 0; i < text.size(); i += 4) {
      uint32_t w = 0;
      for (int k = 0; k < 4; ++k) w |= uint32_t(uint8_t(text[i + k])) << (8 * k);
      words_.push_back(w);
    }
    end();
  }

  size_t pairs() const { return words_.size() / 2; }
  std::vector<uint32_t> take(size_t want_words, char const* name) {
    if (words_.size() != want_words) {
      throw std::logic_error(std::string(name) + ": " + std::to_string(words_.size()) + " words, not " +
                             std::to_string(want_words));
    }
    return std::move(words_);
  }

 private:
  std::vector<uint32_t> words_;
};

// n distinct entries of pool in ascending order.
std::vector<uint32_t> pick(Rng& rng, std::vector<uint32_t> pool, size_t n) {
  for (size_t i = pool.size(); i > 1; --i) std::swap(pool[i - 1], pool[rng.next() % i]);
  if (n > pool.size()) n = pool.size();
  pool.resize(n);
  std::sort(pool.begin(), pool.end());
  return pool;
}

// Splits `total` pairs over `branches` bodies as evenly as it goes.
std::vector<size_t> share(size_t total, size_t branches) {
  std::vector<size_t> out(branches, total / branches);
  for (size_t i = 0; i < total % branches; ++i) ++out[i];
  return out;
}

// The cut and RFE block: a branch for every pair, the default pair's body
// of its own length, the others sharing what is left of a table of `words`
// once `reserved` more pairs (a tail) are kept back.
template <typename Body>
void cut_rfe_block(Table& t, size_t words, size_t default_body, size_t reserved, Body body) {
  size_t const n_branch = std::size(kCuts) * std::size(kRfeTypes);
  size_t const left = words / 2 - t.pairs() - 2 * n_branch - 1 - default_body - reserved;
  auto sizes = share(left, n_branch - 1);
  bool first = true;
  size_t k = 0;
  for (int cut : kCuts) {
    for (int rfe : kRfeTypes) {
      t.branch(first, cond(cut, rfe));
      first = false;
      bool const dflt = cut == kDefaultCut && rfe == kDefaultRfe;
      body(dflt ? default_body : sizes[k++]);
    }
  }
  t.end();
}

// ---- Baseband ----------------------------------------------------------

// Registers with a meaning the bring-up relies on, written once in the
// common part with values for channel 36 at 20 MHz on a 2T2R chip.
struct Named {
  uint32_t addr, value;
};
constexpr Named kNamedBb[] = {
    {0x0808, 0x04400033},  // RX paths A+B; CCK/OFDM blocks left off while loading
    {0x0838, 0x87746341},  // CCA word, 5 GHz 2T2R
    {0x0860, 0x09281A00},  // CFO tracking constant 0x494 in bits 17-28
    {0x08AC, 0x64880000},  // 20 MHz: width and primary-offset fields clear
    {0x0958, 0x00A40001},  // AGC table 1 (5 GHz below channel 80)
    {0x0C1C, 0x40000F60},  // path A OFDM TX scaling 512 in bits 21-31
    {0x0C50, 0x15800020},  // path A initial gain 0x20
    {0x0E1C, 0x40000F60},  // path B TX scaling
    {0x0E50, 0x15800020},  // path B initial gain, bit 7 as path A
};
// Where the AGC table is loaded entry by entry.
constexpr uint32_t kAgcPort = 0x081C;
constexpr uint32_t kAgcSelectBase = 0x00A40000;

// BB registers the tables may write freely: plain storage on the chip, so a
// firmware-replayed batch reads back as sent. Left out: the named ones, the
// RF write ports and IQ-correction words, the report page 0x0Fxx, and the
// registers the sampler and the calibration own.
std::vector<uint32_t> bb_pool() {
  std::vector<uint32_t> skip = {0x0910, 0x095C, 0x0C90, 0x0E90, 0x0C94, 0x0E94,
                                0x08B4, 0x08F8, 0x08FC, kAgcPort};
  for (auto const& n : kNamedBb) skip.push_back(n.addr);
  std::vector<uint32_t> pool;
  for (uint32_t a = 0x0800; a < 0x0F00; a += 4) {
    if (std::find(skip.begin(), skip.end(), a) == skip.end()) pool.push_back(a);
  }
  return pool;
}

void bb_body(Table& t, Rng& rng, std::vector<uint32_t> const& pool, size_t n) {
  for (uint32_t a : pick(rng, pool, n)) t.pair(a, rng.u32());
}

std::vector<uint32_t> make_phy_reg(uint64_t seed) {
  Rng rng(seed, "array_mp_8822b_phy_reg");
  auto const pool = bb_pool();
  Table t;
  t.mark();

  // Common part: seeded registers, the named ones and the default TXAGC
  // words of both paths, in address order, with short settling pauses.
  std::vector<Named> common;
  for (uint32_t a : pick(rng, pool, 180)) common.push_back({a, rng.u32()});
  for (auto const& n : kNamedBb) common.push_back(n);
  for (uint32_t path_base : {0x1D00u, 0x1D80u}) {
    for (uint32_t off : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x18u, 0x2Cu, 0x30u, 0x34u, 0x38u, 0x3Cu}) {
      uint32_t w = 0;
      for (int k = 0; k < 4; ++k) w |= uint32_t(rng.range(0x1C, 0x2C)) << (8 * k);
      common.push_back({path_base + off, w});
    }
  }
  std::sort(common.begin(), common.end(), [](Named const& a, Named const& b) { return a.addr < b.addr; });
  constexpr uint32_t kPauses[] = {0xF9, 0xFA, 0xFB, 0xF9, 0xFC, 0xFC};  // 1, 5, 50, 1 us; 1, 1 ms
  size_t const every = common.size() / (std::size(kPauses) + 1);
  for (size_t i = 0, p = 0; i < common.size(); ++i) {
    t.pair(common[i].addr, common[i].value);
    if (p < std::size(kPauses) && (i + 1) % every == 0) t.pair(kPauses[p++], 0);
  }

  // Front-end block by RFE type; the default chip takes the ELSE. The
  // RFE 3 branch waits 5 and 50 ms for its external amplifier.
  bool first = true;
  for (int rfe : {1, 3, 5}) {
    t.branch(first, cond(0, rfe));
    first = false;
    bb_body(t, rng, pool, 28);
    if (rfe == 3) {
      t.pair(0xFD, 0);
      t.pair(0xFE, 0);
    }
  }
  t.other();
  bb_body(t, rng, pool, 28);
  t.end();

  // Cut and RFE block; its other branches take the words left.
  constexpr size_t kWords = 2984;
  cut_rfe_block(t, kWords, 48, 0, [&](size_t n) { bb_body(t, rng, pool, n); });
  return t.take(kWords, "phy_reg");
}

// One full AGC load of n pairs: four band tables, each selected through
// 0x0958 and filled through the AGC port, then table 1 selected again.
void agc_body(Table& t, Rng& rng, size_t n) {
  auto entries = share(n - 5, 4);
  for (uint32_t tab = 0; tab < 4; ++tab) {
    t.pair(0x0958, kAgcSelectBase | tab);
    for (uint32_t i = 0; i < entries[tab]; ++i) {
      int const gain = std::clamp(0xFC - 2 * int(i) - int(tab) + rng.range(0, 1), 0, 0xFF);
      t.pair(kAgcPort, uint32_t(gain) << 24 | (i & 0xFF) << 16 | tab << 8 | 0x01);
    }
  }
  t.pair(0x0958, kAgcSelectBase | 1);
}

std::vector<uint32_t> make_agc_tab(uint64_t seed) {
  Rng rng(seed, "array_mp_8822b_agc_tab");
  Table t;
  t.mark();
  constexpr size_t kWords = 21368;
  constexpr size_t kDefaultBody = 420;
  size_t const n_branch = std::size(kCuts) * std::size(kRfeTypes);
  // Branches for every cut and RFE type, then an ELSE for the rest.
  size_t const left = kWords / 2 - t.pairs() - 2 * n_branch - 2 - kDefaultBody;
  auto sizes = share(left, n_branch);  // 23 other branches and the ELSE
  bool first = true;
  size_t k = 0;
  for (int cut : kCuts) {
    for (int rfe : kRfeTypes) {
      t.branch(first, cond(cut, rfe));
      first = false;
      bool const dflt = cut == kDefaultCut && rfe == kDefaultRfe;
      agc_body(t, rng, dflt ? kDefaultBody : sizes[k++]);
    }
  }
  t.other();
  agc_body(t, rng, sizes[k]);
  t.end();
  return t.take(kWords, "agc_tab");
}

// ---- RF ----------------------------------------------------------------

constexpr uint32_t kRf18Ch36 = 0x10D24;  // channel 36, 20 MHz, 5 GHz band bits, unlocked

// RF registers the tables may write: not the mode, calibration-marker,
// channel and thermal registers, the LUT access registers (written in
// their own sequences) or the tail's named registers.
std::vector<uint32_t> rf_pool() {
  std::vector<uint32_t> const skip = {0x00, 0x08, 0x18, 0x33, 0x3E, 0x3F, 0x42, 0xB8, 0xBE, 0xDF, 0xEF};
  std::vector<uint32_t> pool;
  for (uint32_t r = 0x01; r < 0xF0; ++r) {
    if (std::find(skip.begin(), skip.end(), r) == skip.end()) pool.push_back(r);
  }
  return pool;
}

void rf_body(Table& t, Rng& rng, std::vector<uint32_t> const& pool, size_t n) {
  for (uint32_t r : pick(rng, pool, n)) t.pair(r, rng.u32() & 0xFFFFF);
}

// A gain-table load through the RF LUT: open with 0xEF bit 19, write
// (index, two words) rows, close.
void rf_lut(Table& t, Rng& rng, uint32_t rows) {
  t.pair(0xEF, 0x80000);
  for (uint32_t i = 0; i < rows; ++i) {
    t.pair(0x33, i);
    t.pair(0x3E, rng.u32() & 0xFFFFF);
    t.pair(0x3F, rng.u32() & 0xFFFFF);
  }
  t.pair(0xEF, 0x00000);
}

struct RfShape {
  char const* name;
  size_t words;
  size_t common;       // seeded registers of the common part
  uint32_t lut_rows;   // rows of its LUT load
  int pause_rfe;       // the RFE branch that waits 50 ms
  uint32_t pause_reg;  // 0xFE or 0xFFE
};

std::vector<uint32_t> make_radio(uint64_t seed, RfShape const& s) {
  Rng rng(seed, s.name);
  auto const pool = rf_pool();
  Table t;
  t.mark();
  rf_body(t, rng, pool, s.common);
  rf_lut(t, rng, s.lut_rows);

  bool first = true;
  for (int rfe : {1, 3, 5}) {
    t.branch(first, cond(0, rfe));
    first = false;
    rf_body(t, rng, pool, 24);
    if (rfe == s.pause_rfe) t.pair(s.pause_reg, 0);
  }
  t.other();
  rf_body(t, rng, pool, 24);
  t.end();

  constexpr size_t kTail = 4;
  cut_rfe_block(t, s.words, 30, kTail, [&](size_t n) { rf_body(t, rng, pool, n); });

  // Tail, every chip: the channel-36 state the bring-up's first channel set
  // starts from. 0xBE band value 7 in bits 15-17; 0xDF with bit 18 (channel
  // 144 only) and bit 4 (calibration) clear; 0xB8 bit 19 set, as after LCK.
  t.pair(0xBE, 0x38000 | (rng.u32() & 0x07FFF));
  t.pair(0xDF, rng.u32() & 0xFFFFF & ~0x40010u);
  t.pair(0x18, kRf18Ch36);
  t.pair(0xB8, 0x80A00);
  return t.take(s.words, s.name);
}

// ---- MAC ---------------------------------------------------------------

std::vector<uint32_t> make_mac_reg(uint64_t seed) {
  Rng rng(seed, "array_mp_8822b_mac_reg");
  std::vector<uint32_t> pool(0x0400);
  std::iota(pool.begin(), pool.end(), 0x0400u);
  Table t;
  t.mark();
  constexpr size_t kWords = 250;
  for (uint32_t a : pick(rng, pool, kWords / 2 - t.pairs())) t.pair(a, rng.byte());
  return t.take(kWords, "mac_reg");
}

}  // namespace

void make_phy_tables_8822b(uint64_t seed, StandIn& out) {
  out.mac_reg = make_mac_reg(seed);
  out.phy_reg = make_phy_reg(seed);
  out.agc_tab = make_agc_tab(seed);
  out.radioa = make_radio(seed, {"array_mp_8822b_radioa", 10638, 100, 30, 5, 0xFE});
  out.radiob = make_radio(seed, {"array_mp_8822b_radiob", 9234, 80, 28, 3, 0xFFE});
}

}  // namespace sim::standin
