// TX power of the HAL on the emulated RTL8822B: the per-rate TXAGC words a
// channel gets from the efuse bases, the limit table and an offset; the
// caller's per-rate shape; the flat index; the RTL8821C's fixed steps. The
// expected words come from a model written here from the register and efuse
// layout, with its own limit lookup over the compiled-in table.
#include "driver/jaguar2/tables_8822b.h"
#include "sim/chip/efuse.h"
#include "tests/driver/jaguar2/rig.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>
#include <random>

namespace j2test {
namespace {

using Map = std::array<uint8_t, 512>;

// ---------------------------------------------------------------- the model

int limit(int band, int width, int section, int ch) {
  // The narrow widths 5 and 6 have no rows of their own here and use the 20 MHz ones.
  const int bw = width <= 2 ? width : 0;
  // 63 is the highest index a rate can have, so returning it when no row fits means that nothing
  // is limited.
  int best = 63, distance = 255;
  for (const auto& r : mp_8822b_txpwr_lmt_type3_ww) {
    if (r.paths != 1 || r.band != band || r.bw != bw || r.section != section) continue;
    if (r.channel == ch) return r.limit;
    // An exact channel has already returned, so this looks for the nearest row. The strict
    // comparison keeps the earlier of two at equal distance: for channel 130, rows 126 and 134 are
    // both 4 away and 126 stays.
    if (std::abs(r.channel - ch) < distance) {
      distance = std::abs(r.channel - ch);
      best = r.limit;
    }
  }
  return best;
}

int group(int ch) {
  if (ch <= 14) return ch <= 2 ? 0 : ch <= 5 ? 1 : ch <= 8 ? 2 : ch <= 11 ? 3 : 4;
  // Each entry is the last channel of its group. Channel 100 is above 80 and not above 106, so it
  // lands in group 4; 165 lands in group 12, and channels above 171 in group 13.
  const int tops[] = {42, 48, 58, 80, 106, 114, 122, 130, 138, 144, 155, 161, 171};
  for (int g = 0; g < 13; ++g)
    if (ch <= tops[g]) return g;
  return 13;
}

// A four-bit two's complement number: 7 stays 7, 8 becomes -8 and 0xF becomes -1. Higher bits are
// masked off, so a whole byte may be passed for its low half.
int nibble(int v) { return (v & 8) ? (v & 15) - 16 : v & 15; }
// Puts one index into all four bytes, 5 giving 0x05050505. The index must fit in a byte or it
// would carry into its neighbour.
uint32_t same(int i) { return uint32_t(i) * 0x01010101u; }

// The flags stick: once an index has left 0 to 63 they stay set over later calls. One object is
// therefore passed through both paths and compared with the single pair of flags in the HAL's
// report.
struct Clamp {
  bool low = false, high = false;
  int operator()(int i) {
    low |= i < 0;
    high |= i > 63;
    return std::clamp(i, 0, 63);
  }
};

// The words one path gets, by register; empty when its bases are
// unprogrammed.
std::map<uint32_t, uint32_t> expected_words(const Map& e, int path, int ch, int width, int offset,
                                            Clamp& c) {
  const bool g5 = ch >= 15;
  // Each path has 42 bytes, so path A starts at 0x10 and path B at 0x3A.
  const int block = 0x10 + 42 * path;
  const int x = g5 ? e[block + 0x12 + group(ch)] : e[block + 0x06 + group(ch)];
  // Channel 14 has a CCK base of its own, the sixth, although it shares HT40 group 4 with channels
  // 12 and 13. On 5 GHz the 0 merely keeps the check for 0xFF below from firing.
  const int cck_base = g5 ? 0 : e[block + (ch == 14 ? 5 : group(ch))];
  if (x == 0xFF || cck_base == 0xFF) return {};
  const int d1 = g5 ? e[block + 0x20] : e[block + 0x0B];
  const int d2 = g5 ? e[block + 0x21] : e[block + 0x0C];
  const bool w20 = width == 0 || width == 5 || width == 6;
  // The bases are for 40 MHz, so the HT20 and two-stream differences count at 20 MHz and narrower
  // and are zero above. The OFDM difference applies at every width.
  const int ofdm_diff = nibble(d1), bw20 = w20 ? nibble(d1 >> 4) : 0, ss2 = w20 ? nibble(d2) : 0;
  const int band = g5 ? 1 : 0;
  const int l_cck = g5 ? 63 : limit(0, width, 0, ch);
  const int l_ofdm = limit(band, width, 1, ch), l_ht = limit(band, width, 2, ch);
  // On 2.4 GHz the VHT rates are held to the lower of the VHT and HT limits; on 5 GHz their own
  // limit stands alone.
  const int l_vht = g5 ? limit(1, width, 3, ch) : std::min(limit(0, width, 3, ch), l_ht);
  // The limit is applied before the offset, so a positive offset can lift a rate above its limit,
  // and the range 0 to 63 is then the last bound. A base of 12 with difference 1 and no limit row
  // gives 13, and an offset of 52 makes it 65, clamped to 63.
  const int ofdm = c(std::min(x + ofdm_diff, l_ofdm) + offset);
  const int ht1 = c(std::min(x + bw20, l_ht) + offset);
  const int ht2 = c(std::min(x + bw20 + ss2, l_ht) + offset);
  const int vht1 = c(std::min(x + bw20, l_vht) + offset);
  const int vht2 = c(std::min(x + bw20 + ss2, l_vht) + offset);
  const uint32_t base = 0x1D00u | uint32_t(path) << 7;
  std::map<uint32_t, uint32_t> w;
  // On 5 GHz there is no entry for the CCK word, which tells the caller that the register must be
  // left as it was.
  if (!g5) w[base] = same(c(std::min(cck_base, l_cck) + offset));
  w[base + 0x04] = w[base + 0x08] = same(ofdm);
  w[base + 0x0C] = w[base + 0x10] = same(ht1);
  w[base + 0x14] = w[base + 0x18] = same(ht2);
  w[base + 0x2C] = w[base + 0x30] = same(vht1);
  // This word straddles the stream counts: its two low bytes are the last one-stream VHT rates and
  // its two high bytes the first two-stream ones. Indices 20 and 18 give 0x12121414.
  w[base + 0x34] = uint32_t(vht1) * 0x0101u | uint32_t(vht2) * 0x01010000u;
  w[base + 0x38] = w[base + 0x3C] = same(vht2);
  return w;
}

// An efuse with low bases, so that the limits bind on some rates and not on
// others and each difference shows.
Map txpower_map() {
  Map m;
  m.fill(0xFF);
  m[0] = 0x29;
  m[1] = 0x81;
  for (int path = 0; path < 2; ++path) {
    // Path B sits two steps above path A, so a word computed from the wrong path's bases shows up
    // as a mismatch.
    const int b = 0x10 + 42 * path, up = 2 * path;
    for (int i = 0; i < 6; ++i) m[size_t(b + i)] = uint8_t(30 + i + up);         // CCK
    for (int i = 0; i < 5; ++i) m[size_t(b + 6 + i)] = uint8_t(20 + i + up);      // HT40 2.4 GHz
    m[size_t(b + 0x0B)] = 0xF2;                                                   // OFDM +2, HT20 -1
    m[size_t(b + 0x0C)] = 0x0E;                                                   // two streams -2
    for (int i = 0; i < 14; ++i) m[size_t(b + 0x12 + i)] = uint8_t(10 + i + up);  // HT40 5 GHz
    m[size_t(b + 0x20)] = 0x31;                                                   // OFDM +1, HT20 +3
    m[size_t(b + 0x21)] = 0x0F;                                                   // two streams -1
  }
  return m;
}

sim::chip::Options with_map(const Map& m) {
  // The map is the logical content; the chip takes the physical image, so it is encoded into 1024
  // bytes first.
  sim::chip::Options o;
  o.efuse_image = sim::chip::encode_efuse(m, {}, 1024).physical;
  return o;
}

std::array<uint32_t, 2 * 23> all_words(Rig& rig) {
  std::array<uint32_t, 2 * 23> out{};
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 23; ++i) out[size_t(p * 23 + i)] = rig.reg(0x1D00u + 0x80u * p + 4u * i);
  return out;
}

// Every TXAGC word of both paths set to a marker, to see what is written.
void mark_words(Rig& rig, uint32_t marker = 0xA5A5A5A5) {
  // Each byte of the default marker is 165, above the largest index of 63, so an untouched word
  // cannot pass for a written one.
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 23; ++i) rig.adapter->rtw_write<uint32_t>(uint16_t(0x1D00 + 0x80 * p + 4 * i), marker);
}

// ---------------------------------------------------------------- the efuse walk

TEST(Jaguar2TxPower, ChannelsGetTheirLimitedEfuseIndicesOnBothPaths) {
  struct Case {
    int ch, width;
    const char* why;
  };
  const Case cases[] = {
      {1, 0, "2.4 GHz group 0"},
      {6, 0, "group 2"},
      {14, 0, "CCK group 5"},
      {6, 1, "2.4 GHz at 40 MHz: no OFDM rows, HT rows"},
      {36, 0, "5 GHz group 0"},
      {100, 0, "group 4"},
      {130, 1, "rows 126 and 134 equally near"},
      {140, 1, "row 142 nearest"},
      {155, 2, "80 MHz: VHT rows only"},
      {100, 6, "10 MHz: the 20 MHz limits and differences"},
      {165, 0, "group 12"},
  };
  const Map m = txpower_map();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ch) + "/" + std::to_string(c.width) + ": " + c.why);
    Rig rig(with_map(m));
    auto hal = rig.hal();
    mark_words(rig);
    hal.apply_tx_power(uint8_t(c.ch), uint8_t(c.width), 0, 0, nullptr);
    Clamp clamp;
    for (int path = 0; path < 2; ++path) {
      const auto want = expected_words(m, path, c.ch, c.width, 0, clamp);
      // An empty map would turn every comparison below into a check for the marker.
      ASSERT_FALSE(want.empty());
      for (int i = 0; i < 23; ++i) {
        const uint32_t a = 0x1D00u + 0x80u * path + 4u * i;
        const auto it = want.find(a);
        // Registers that the model leaves out must still hold the marker, so a stray write fails
        // as surely as a wrong index.
        EXPECT_EQ(rig.reg(a), it == want.end() ? 0xA5A5A5A5u : it->second) << std::hex << a;
      }
    }
    const auto a = expected_words(m, 0, c.ch, c.width, 0, clamp);
    // The report describes path A, with -1 for CCK on 5 GHz. The four bytes of each of these words
    // are equal, so the lowest one will do.
    EXPECT_EQ(hal.txpwr_report.cck.load(), c.ch >= 15 ? -1 : int(a.at(0x1D00) & 0xFF));
    EXPECT_EQ(hal.txpwr_report.ofdm.load(), int(a.at(0x1D04) & 0xFF));
    EXPECT_EQ(hal.txpwr_report.mcs7.load(), int(a.at(0x1D10) & 0xFF));
    EXPECT_FALSE(hal.txpwr_report.clamped_low.load());
    EXPECT_FALSE(hal.txpwr_report.clamped_high.load());
  }
}

TEST(Jaguar2TxPower, TheLookupCases) {
  // The cases of the model's lookup that the table above relies on.
  EXPECT_EQ(limit(1, 1, 2, 130), limit(1, 1, 2, 126)) << "the earlier of two equally near rows";
  EXPECT_NE(limit(1, 1, 2, 126), limit(1, 1, 2, 134)) << "the stand-in makes the choice visible";
  EXPECT_EQ(limit(1, 1, 2, 140), limit(1, 1, 2, 142));
  EXPECT_EQ(limit(1, 1, 1, 36), 63) << "no OFDM rows at 40 MHz on 5 GHz";
  EXPECT_EQ(limit(1, 2, 2, 155), 63) << "no HT rows at 80 MHz";
  EXPECT_NE(limit(1, 2, 3, 155), 63);
  EXPECT_EQ(limit(1, 6, 2, 100), limit(1, 0, 2, 100));

  // On the chip: 40 MHz on 5 GHz leaves OFDM at base + difference.
  const Map m = txpower_map();
  Rig rig(with_map(m));
  auto hal = rig.hal();
  hal.apply_tx_power(36, 1, 0, 0, nullptr);
  // 0x22 is path A's first 5 GHz base, 10, and the OFDM difference is 1, so each byte must be 11.
  EXPECT_EQ(rig.reg(0x1D04), same(m[0x22] + 1));
}

TEST(Jaguar2TxPower, DifferenceByteF2IsOfdmPlusTwoAndHt20MinusOne) {
  const Map m = txpower_map();
  ASSERT_EQ(m[0x1B], 0xF2);
  Rig rig(with_map(m));
  auto hal = rig.hal();
  hal.apply_tx_power(1, 0, 0, 0, nullptr);
  // The base is 20, so OFDM must come out at 22 and HT20 at 19.
  const int x = m[0x16];
  ASSERT_LT(x + 2, limit(0, 0, 1, 1)) << "no limit may hide the differences";
  EXPECT_EQ(rig.reg(0x1D04), same(x + 2));
  EXPECT_EQ(rig.reg(0x1D0C), same(x - 1));
}

TEST(Jaguar2TxPower, OffsetsClampAndFlagTheEnds) {
  struct Case {
    int ch, width, offset;
    bool low, high;
  };
  const Case cases[] = {
      {36, 0, -100, true, false},
      {6, 0, -100, true, false},
      {36, 1, 52, false, true},  // path B's OFDM: 12 + 1 + 52 = 65
      {36, 1, 50, false, false},  // path B's OFDM: 63
      {6, 0, 5, false, false},
  };
  const Map m = txpower_map();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.ch) + " offset " + std::to_string(c.offset));
    Rig rig(with_map(m));
    auto hal = rig.hal();
    // Both flags start set, so a row that expects false passes if the call resets them itself.
    hal.txpwr_report.clamped_low = true;  // the last call's flags do not linger
    hal.txpwr_report.clamped_high = true;
    hal.apply_tx_power(uint8_t(c.ch), uint8_t(c.width), 0, c.offset, nullptr);
    // Shared by both paths on purpose: in the row with offset 52, path B reaches 65 while path A
    // stops at 63, and the flag must still be set.
    Clamp clamp;
    for (int path = 0; path < 2; ++path)
      for (const auto& [a, w] : expected_words(m, path, c.ch, c.width, c.offset, clamp))
        EXPECT_EQ(rig.reg(a), w) << std::hex << a;
    EXPECT_EQ(clamp.low, c.low);
    EXPECT_EQ(clamp.high, c.high);
    EXPECT_EQ(hal.txpwr_report.clamped_low.load(), c.low);
    EXPECT_EQ(hal.txpwr_report.clamped_high.load(), c.high);
    // No marker is planted in this test, so the words that the call does not write have to read 0
    // as well.
    if (c.offset == -100) {
      for (uint32_t w : all_words(rig)) EXPECT_EQ(w, 0u);
    }
  }
  Rig rig(with_map(m));
  auto hal = rig.hal();
  // Path A's OFDM gives 10 + 1 + 53 = 64, the first value past the end.
  hal.apply_tx_power(36, 1, 0, 53, nullptr);
  EXPECT_EQ(rig.reg(0x1D04), same(63));
}

TEST(Jaguar2TxPower, AnUnprogrammedPathKeepsItsWordsAndSaysWhy) {
  struct Case {
    int offset;
    bool shape;
    std::string line;
  };
  // All differences are zero; passing the pointer at all is what selects the third message, even
  // with an offset present.
  const quarnell::TxRateDiffsQdb shape{};
  const Case cases[] = {
      {0, false, "Jaguar2: apply_tx_power path 1 ch36 EFUSE base unprogrammed — leaving TXAGC default"},
      {3, false,
       "Jaguar2: TX-power offset has no EFUSE baseline to fold into on path 1 (unprogrammed) — "
       "TXAGC left at BB-table default"},
      {3, true,
       "Jaguar2: per-rate diff table has no EFUSE baseline to anchor on path 1 (unprogrammed) — "
       "TXAGC left at BB-table default, the caller's shape is NOT applied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    sim::chip::Options o;
    o.efuse = "no_path_b_txpower";
    Rig rig(o);
    auto hal = rig.hal();
    mark_words(rig);
    rig.mark();
    hal.apply_tx_power(36, 0, 0, c.offset, c.shape ? &shape : nullptr);
    EXPECT_TRUE(rig.logged(c.line));
    for (int i = 0; i < 23; ++i) EXPECT_EQ(rig.reg(0x1D80u + 4u * i), 0xA5A5A5A5u) << i;
    // A missing base is judged per path, so path B's gap must not stop path A.
    EXPECT_NE(rig.reg(0x1D04), 0xA5A5A5A5u) << "path A is programmed";
  }
}

// ---------------------------------------------------------------- shapes and the flat index

TEST(Jaguar2TxPower, AShapeIsAnchoredOnTheEfuseBase) {
  quarnell::TxRateDiffsQdb shape;
  shape.cck = -8;
  shape.ofdm = 6;
  // With the rounding below these become 0, 1, 1, 2, -2, -2, 3 and -4 steps, which covers odd and
  // even values of both signs.
  shape.ht = {0, 1, 2, 3, -3, -4, 5, -7};
  const Map m = txpower_map();
  struct Case {
    int ch, width, offset;
  };
  for (const Case c : {Case{6, 0, 0}, Case{100, 0, -2}, Case{36, 1, 4}}) {
    SCOPED_TRACE(c.ch);
    Rig rig(with_map(m));
    auto hal = rig.hal();
    mark_words(rig);
    rig.mark();
    hal.apply_tx_power(uint8_t(c.ch), uint8_t(c.width), 0, c.offset, &shape);
    const bool g5 = c.ch >= 15;
    // Steps of half a dB, halves away from zero.
    auto steps = [](int qdb) { return qdb >= 0 ? (qdb + 1) / 2 : -((1 - qdb) / 2); };
    for (int path = 0; path < 2; ++path) {
      const int block = 0x10 + 42 * path;
      const int x = g5 ? m[size_t(block + 0x12 + group(c.ch))] : m[size_t(block + 0x06 + group(c.ch))];
      const int bw20 = c.width == 0 ? nibble((g5 ? m[size_t(block + 0x20)] : m[size_t(block + 0x0B)]) >> 4) : 0;
      // The limit caps the anchor, and the shape and the offset are added afterwards. Channel 6 on
      // path A starts from 22 - 1 = 21 before the limit.
      const int anchor = std::min(x + bw20, limit(g5 ? 1 : 0, c.width, 2, c.ch));
      auto b = [&](int qdb) { return uint32_t(std::clamp(anchor + steps(qdb) + c.offset, 0, 63)); };
      // The first rate goes into the lowest byte.
      auto word = [&](int q0, int q1, int q2, int q3) { return b(q0) | b(q1) << 8 | b(q2) << 16 | b(q3) << 24; };
      const uint32_t base = 0x1D00u + 0x80u * path;
      EXPECT_EQ(rig.reg(base), g5 ? 0xA5A5A5A5u : word(-8, -8, -8, -8));
      EXPECT_EQ(rig.reg(base + 0x04), word(6, 6, 6, 6));
      EXPECT_EQ(rig.reg(base + 0x08), word(6, 6, 6, 6));
      EXPECT_EQ(rig.reg(base + 0x0C), word(0, 1, 2, 3));
      EXPECT_EQ(rig.reg(base + 0x10), word(-3, -4, 5, -7));
      // The shape has no entries for these two-stream HT and VHT rates, so they sit at the anchor
      // plus the offset.
      for (uint32_t off : {0x14u, 0x18u, 0x2Cu, 0x30u, 0x34u, 0x38u, 0x3Cu})
        EXPECT_EQ(rig.reg(base + off), word(0, 0, 0, 0)) << std::hex << off;
      if (path == 0) {
        const std::string line = "Jaguar2: custom per-rate TXAGC (anchor " + std::to_string(anchor) + " offset " +
                                 std::to_string(c.offset) + "): CCK=" + (g5 ? std::string("-1") : std::to_string(b(-8))) +
                                 " OFDM=" + std::to_string(b(6)) + " MCS7=" + std::to_string(b(-7));
        EXPECT_TRUE(rig.logged(line)) << line;
        EXPECT_EQ(hal.txpwr_report.cck.load(), g5 ? -1 : int(b(-8)));
        EXPECT_EQ(hal.txpwr_report.mcs7.load(), int(b(-7)));
      }
    }
  }
}

TEST(Jaguar2TxPower, TheFlatIndexGoesToEveryRateOfBothPaths) {
  Rig rig;
  auto hal = rig.hal();
  mark_words(rig);
  rig.mark();
  // 0x45 is 69, and the expected 5 is its low six bits: the index is masked, whereas clamping
  // would give 63.
  hal.set_tx_power_flat(0x45);
  // Two paths of 22 words. The mark comes after the markers were planted, or their 46 writes would
  // count too.
  EXPECT_EQ(rig.writes(), 44u);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < 22; ++i) EXPECT_EQ(rig.reg(0x1D00u + 0x80u * p + 4u * i), 0x05050505u);
  EXPECT_EQ(rig.reg(0x1D58), 0xA5A5A5A5u) << "only the 22 words of each path";
  EXPECT_EQ(hal.txpwr_report.cck.load(), 5);
  EXPECT_EQ(hal.txpwr_report.ofdm.load(), 5);
  EXPECT_EQ(hal.txpwr_report.mcs7.load(), 5);
  EXPECT_TRUE(rig.logged("Jaguar2: TXAGC flat index 0x05 applied"));
}

TEST(Jaguar2TxPower, AnyEfuseBytesGiveIndicesWithinTheRange) {
  // The fixed seed makes each run draw the same bytes, so a failing round can be repeated.
  std::mt19937 rng(20);
  for (int round = 0; round < 30; ++round) {
    Map m;
    m.fill(0xFF);
    // The remainder is 0 to 254, so no base can read as unprogrammed and cause its path to be
    // skipped. The 84 bytes cover both paths' blocks.
    for (int i = 0x10; i < 0x10 + 84; ++i) m[size_t(i)] = uint8_t(rng() % 0xFF);  // no 0xFF
    const int offset = int(rng() % 301) - 150;
    const int ch = std::array{1, 7, 14, 36, 64, 100, 149, 165}[rng() % 8];
    Rig rig(with_map(m));
    auto hal = rig.hal();
    hal.apply_tx_power(uint8_t(ch), uint8_t(rng() % 3), 0, offset, nullptr);
    for (uint32_t w : all_words(rig))
      for (int k = 0; k < 4; ++k) ASSERT_LE((w >> (8 * k)) & 0xFF, 63u) << round;
  }
}

TEST(Jaguar2TxPower, ChannelZeroWritesNothing) {
  Rig rig;
  auto hal = rig.hal();
  rig.mark();
  hal.apply_tx_power(0, 0, 0, 0, nullptr);
  // The whole trace must be empty, so not even a register read is allowed.
  EXPECT_TRUE(rig.trace().empty());
}

// ---------------------------------------------------------------- the RTL8821C

TEST(Jaguar2TxPower, TheRtl8821cUsesItsFixedStepsOnPathA) {
  const Map m = txpower_map();
  for (int ch : {6, 100}) {
    SCOPED_TRACE(ch);
    Rig rig(with_map(m));
    auto hal = rig.hal(jaguar2::ChipVariant::kRtl8821c);
    mark_words(rig);
    rig.mark();
    const int offset = 1;
    hal.apply_tx_power(uint8_t(ch), 0, 0, offset, nullptr);
    const bool g5 = ch >= 15;
    const int s = g5 ? 4 : 2;  // channel 100 is in 5 GHz step 4, channel 6 in group 2
    const int ht40 = g5 ? m[size_t(0x22 + s)] : m[size_t(0x16 + s)];
    const int d = g5 ? m[0x30] : m[0x1B];
    // No limit lookup enters here: base, difference and offset are simply added. Channel 6 gives o
    // = 22 + 2 + 1 = 25 and h = 22 - 1 + 1 = 22; channel 100 gives 16 and 18.
    const int o = ht40 + nibble(d) + offset, h = ht40 + nibble(d >> 4) + offset;
    const int c = g5 ? 0 : m[size_t(0x10 + s)] + offset;
    auto w = [](int b0, int b1, int b2, int b3) {
      // Each rate is clamped on its own after its step is added, so one rate at the end of the
      // range does not flatten the others.
      auto k = [](int v) { return uint32_t(std::clamp(v, 0, 63)); };
      return k(b0) | k(b1) << 8 | k(b2) << 16 | k(b3) << 24;
    };
    // For channel 6, c is 32 + 1 = 33, so the bytes are 39, 37, 35 and 33 from the lowest up, or
    // 0x21232527.
    EXPECT_EQ(rig.reg(0x1D00), g5 ? 0xA5A5A5A5u : w(c + 6, c + 4, c + 2, c));
    EXPECT_EQ(rig.reg(0x1D04), w(o + 14, o + 14, o + 14, o + 14));
    // The bands differ in the third byte alone, o + 2 on 5 GHz against o + 8 on 2.4 GHz.
    EXPECT_EQ(rig.reg(0x1D08), g5 ? w(o + 12, o + 10, o + 2, o) : w(o + 12, o + 10, o + 8, o));
    for (uint32_t a : {0x1D0Cu, 0x1D2Cu}) EXPECT_EQ(rig.reg(a), w(h + 16, h + 16, h + 16, h + 14));
    for (uint32_t a : {0x1D10u, 0x1D30u})
      EXPECT_EQ(rig.reg(a), g5 ? w(h + 12, h + 4, h + 2, h) : w(h + 12, h + 10, h + 2, h));
    EXPECT_EQ(rig.reg(0x1D34), w(h - 2, h - 4, h - 4, h - 4));
    // The two-stream words and the first words of path B must keep the marker.
    for (uint32_t a : {0x1D14u, 0x1D18u, 0x1D38u, 0x1D3Cu, 0x1D80u, 0x1D84u}) EXPECT_EQ(rig.reg(a), 0xA5A5A5A5u);
    EXPECT_EQ(rig.lines_with("Jaguar2/8821C: per-rate TXAGC (vendor formula) ch" + std::to_string(ch) +
                             (g5 ? " 5G" : " 2.4G"))
                  .size(),
              1u);
  }
}

}  // namespace
}  // namespace j2test
