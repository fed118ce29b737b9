// The HDZero data link: trellis decoding, unit sync, packet search and the
// OSD grid, fed by a small encoder written here.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "hdz/datalink.h"
#include "hdz/modes.h"

namespace hdz {
namespace {

std::vector<uint8_t> packet_bytes(uint8_t type, std::vector<uint8_t> const& payload) {
  std::vector<uint8_t> p(4 + payload.size());
  p[0] = 0x56;
  p[1] = 0x80;
  p[2] = type;
  p[3] = static_cast<uint8_t>(payload.size());
  std::copy(payload.begin(), payload.end(), p.begin() + 4);
  // The length field is one byte, so a payload may not exceed 255 bytes.
  uint8_t x = 0;
  for (uint8_t v : p) x ^= v;
  // Both checks cover the header and the payload, so they are computed before either is appended.
  // A 15-byte payload gives 21 bytes in all.
  const uint8_t c = crc8(p.data(), static_cast<int>(p.size()));
  p.push_back(x);
  p.push_back(c);
  return p;
}

// Bits of a stream of 8-unit frames carrying the given bytes (15 a unit),
// then idle units.
std::vector<uint8_t> unit_stream(std::vector<uint8_t> const& bytes, int frames) {
  // A frame holds 8 x 15 = 120 bytes. Bytes beyond frames x 120 are left out without notice, so
  // callers must ask for enough frames.
  std::vector<uint8_t> bits;
  size_t at = 0;
  for (int f = 0; f < frames; ++f) {
    for (int a = 0; a < 8; ++a) {
      uint8_t unit[128] = {};
      const bool payload = at < bytes.size();
      unit[0] = unit[1] = payload ? 1 : 0;
      // The first unit of a frame carries the complement of the header that the other seven carry,
      // which lets a receiver find the frame start.
      static constexpr uint8_t first[6] = {0, 1, 1, 0, 0, 0}, other[6] = {1, 0, 0, 1, 1, 1};
      std::memcpy(unit + 2, a == 0 ? first : other, 6);
      uint8_t plain[120] = {};
      if (payload) {
        // The last payload unit is filled up with zero bytes. That takes the index past the end,
        // so the units after it come out idle.
        for (int i = 0; i < 15; ++i, ++at) {
          const uint8_t v = at < bytes.size() ? bytes[at] : 0;
          // Bits leave each byte from the highest down, and the table gives the place of each
          // within the 120 payload bits.
          for (int b = 0; b < 8; ++b) plain[DL_PERM[8 * i + b]] = (v >> (7 - b)) & 1;
        }
      }
      for (int j = 0; j < 120; ++j) {
        const int k = 8 + j;
        // The idle pattern is indexed by position in the whole 128-bit unit, so payload bit 0
        // meets pattern bit 8. Since an idle unit has only zeros here, it sends the pattern
        // itself.
        unit[k] = static_cast<uint8_t>(plain[j] ^ ((DL_IDLE[a][k / 8] >> (7 - k % 8)) & 1));
      }
      bits.insert(bits.end(), unit, unit + 128);
    }
  }
  return bits;
}

// Rate-1/2 encoder: state bit 0 is the newest input; each bit gives one
// cell whose imaginary part carries the first code bit.
std::vector<std::complex<float>> encode(std::vector<uint8_t> const& bits, float sign = 1.0f) {
  std::vector<std::complex<float>> cells;
  unsigned state = 0;
  for (uint8_t b : bits) {
    const unsigned r = (state << 1) | b;  // 7 bits: dropped bit at 6
    state = r & 63;
    // __builtin_parity is 1 for an odd number of set bits. From state 0, input 1 makes r = 1 and
    // the cell (1, 1). Input 0 then makes r = 2, which only the mask 0x4F sees, so the cell is (1,
    // -1).
    const float q = __builtin_parity(r & 0x6D) ? 1.0f : -1.0f;
    const float i = __builtin_parity(r & 0x4F) ? 1.0f : -1.0f;
    cells.emplace_back(sign * i, sign * q);
  }
  // Flush so that the last bits leave the decoder.
  for (int k = 0; k < 400; ++k) {
    // The decoder holds back between 64 and 191 steps, so 400 more steps push out the last real
    // bit whatever the stream length. The zeros fed here are partly decoded too, after the real
    // data.
    const unsigned r = state << 1;
    state = r & 63;
    cells.emplace_back(sign * (__builtin_parity(r & 0x4F) ? 1.0f : -1.0f),
                       sign * (__builtin_parity(r & 0x6D) ? 1.0f : -1.0f));
  }
  return cells;
}

void feed(DataLink& link, std::vector<std::complex<float>> const& cells) {
  // One or two cells left over at the end are not sent. After encode() those are flush cells, so
  // no data is lost.
  for (size_t k = 0; k + 3 <= cells.size(); k += 3) link.push(&cells[k]);
}

// The code selects the mode. The tail fills the other 14 bytes and lets a test tell two records
// with the same code apart.
std::vector<uint8_t> status_payload(uint8_t code, uint8_t tail = 0) {
  std::vector<uint8_t> p(15, tail);
  p[0] = code;
  return p;
}

TEST(DataLinkTables, CrcOfTheCheckString) {
  const char* s = "123456789";
  // The digits 1 to 9 are the customary check input for a CRC, and 0xBC is the published answer
  // for CRC-8/DVB-S2. A changed polynomial or start value would show here.
  EXPECT_EQ(crc8(reinterpret_cast<uint8_t const*>(s), 9), 0xBC);
}

TEST(DataLinkTables, PermutationCoversEveryPayloadBit) {
  bool seen[120] = {};
  for (uint8_t v : DL_PERM) {
    // Stops the test before an entry out of range could index past the end of seen.
    ASSERT_LT(v, 120);
    EXPECT_FALSE(seen[v]);
    seen[v] = true;
  }
}

TEST(DataLinkDecode, ViterbiReleasesOneHundredTwentyEightBitsEveryOneHundredTwentyEightSteps) {
  DataLink link;
  struct Case {
    int steps;
    uint64_t bits;
  };
  // Counts across the cases, because the same link is carried on: each case feeds only the steps
  // still missing to its total.
  int done = 0;
  // Bits come out in blocks of 128 and the newest 64 steps stay undecided, so the first block
  // needs 128 + 64 = 192 steps and the next 320.
  for (Case c : {Case{191, 0}, Case{192, 128}, Case{319, 128}, Case{320, 256}, Case{448, 384}}) {
    for (; done < c.steps; ++done) link.cell(1.0f, -1.0f);
    EXPECT_EQ(link.hist_count, c.bits) << c.steps;
  }
}

TEST(DataLinkDecode, PacketsThroughTheTrellisInBothPolarities) {
  std::vector<uint8_t> bytes;
  for (int k = 0; k < 2; ++k) {
    auto p = packet_bytes(255, status_payload(0x99, static_cast<uint8_t>(k)));
    bytes.insert(bytes.end(), p.begin(), p.end());
  }
  // Seven mask bytes, 50 low glyph bytes and seven bytes of ninth bits. This makes a 70-byte
  // packet, and with the two 21-byte status packets 112 bytes, which fit in one frame.
  std::vector<uint8_t> row(7 + 50 + 7, 0);
  for (int j = 0; j < 50; ++j) row[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(1 << (j % 8));
  for (int j = 0; j < 50; ++j) row[static_cast<size_t>(7 + j)] = static_cast<uint8_t>(j + 1);
  // With this bit set, slot 0 holds 1 + 256 = 257, a glyph number that does not fit in the low
  // byte.
  row[57] = 0x01;  // slot 0's ninth bit
  auto osd = packet_bytes(0x20 | 3, row);  // kind 1, row 3
  bytes.insert(bytes.end(), osd.begin(), osd.end());
  // Two idle frames first so that the sync sees a whole frame of headers.
  auto lead = unit_stream({}, 2);
  auto body = unit_stream(bytes, 2);
  lead.insert(lead.end(), body.begin(), body.end());
  for (float sign : {1.0f, -1.0f}) {
    DataLink link;
    feed(link, encode(lead, sign));
    EXPECT_EQ(link.synced, 1);
    // Negating every cell inverts both code bits, and the link must notice this from the headers
    // and undo it.
    EXPECT_EQ(link.invert, sign < 0 ? 1 : 0);
    EXPECT_EQ(link.osd.packets, 3u);
    EXPECT_EQ(link.osd.bad, 0u);
    EXPECT_EQ(link.osd.have_status, 1);
    // The two records differ in their last byte and still count as a repeat, while the status kept
    // is the newer one.
    EXPECT_EQ(link.osd.repeats, 2u);
    EXPECT_EQ(link.osd.status[14], 1);
    EXPECT_EQ(told_mode(link.osd, Band::wide), &k720p60);
    EXPECT_EQ(link.osd.cols, 50);
    EXPECT_EQ(link.osd.glyph[3][0], 1 | 256);
    EXPECT_EQ(link.osd.glyph[3][49], 50);
  }
}

TEST(DataLinkDecode, BothCopiesOfTheTrellisStepGiveTheSameBits) {
  if (!zk::has_avx2()) GTEST_SKIP() << "no AVX2 on this processor: only the baseline copy runs";
  // Noisy cells with ties (equal parts), infinities and not-a-number among
  // them, long enough for several trace-backs.
  std::mt19937 rng(9);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<std::complex<float>> cells(3 * 700);
  for (size_t k = 0; k < cells.size(); ++k) {
    cells[k] = {g(rng), g(rng)};
    // A cell with equal parts lies equally far from (1, -1) and (-1, 1), so both copies have to
    // settle the tie in the same way.
    if (k % 97 == 5) cells[k] = {cells[k].real(), cells[k].real()};
    if (k % 211 == 7) cells[k] = {std::numeric_limits<float>::infinity(), 0.5f};
  }
  cells[1500] = {std::numeric_limits<float>::quiet_NaN(), 1.0f};
  // Bit for bit, except that any not-a-number matches any other: which of
  // two such operands an addition passes on is the compiler's choice.
  auto same = [](float const* a, float const* b) {
    for (int n = 0; n < 64; ++n) {
      if (std::isnan(a[n]) ? !std::isnan(b[n]) : std::memcmp(&a[n], &b[n], sizeof(float)) != 0) return false;
    }
    return true;
  };
  DataLink base, wide;
  for (size_t k = 0; k < cells.size(); k += 3) {
    base.push(&cells[k], zk::Isa::baseline);
    wide.push(&cells[k], zk::Isa::avx2);
    ASSERT_TRUE(same(base.metrics, wide.metrics)) << k;
    // The decisions form a ring of 256 steps, and steps has already moved on, so steps - 1 is the
    // newest entry. Each push adds three.
    ASSERT_EQ(base.decisions[(base.steps - 1) % 256], wide.decisions[(wide.steps - 1) % 256]) << k;
  }
  EXPECT_EQ(base.hist_count, wide.hist_count);
  EXPECT_EQ(std::memcmp(base.hist, wide.hist, sizeof base.hist), 0);
}

TEST(DataLinkDecode, AllZeroBitsNeverSync) {
  DataLink link;
  // 5000 bits are about 39 units long, but zeros match neither header pattern.
  for (int k = 0; k < 5000; ++k) link.bit(0);
  EXPECT_EQ(link.synced, 0);
}

TEST(DataLinkPackets, StatusRepeatsAndToldModes) {
  DataLink link;
  link.packet(255, status_payload(0x99).data(), 15);
  // One record is not enough to name a mode, so a single false one cannot change it. The second
  // with the same code does.
  EXPECT_EQ(told_mode(link.osd, Band::wide), nullptr);
  link.packet(255, status_payload(0x99, 7).data(), 15);
  EXPECT_EQ(link.osd.repeats, 2u);
  EXPECT_EQ(told_mode(link.osd, Band::wide), &k720p60);
  for (int k = 0; k < 1001; ++k) link.packet(255, status_payload(0x99).data(), 15);
  // The count stops at 1000 and does not grow with a long run of equal records.
  EXPECT_EQ(link.osd.repeats, 1000u);
  link.packet(255, status_payload(0x99).data(), 14);  // wrong length: ignored
  EXPECT_EQ(link.osd.repeats, 1000u);

  struct Case {
    uint8_t code;
    Band band;
    Mode const* mode;
  };
  // The code and the band decide together: 0x33 names a mode in the narrow band and none in the
  // wide one. A code without a mode gives null, which callers must expect.
  for (Case c : {Case{0x99, Band::wide, &k720p60}, Case{0x33, Band::wide, nullptr},
                 Case{0xAA, Band::narrow, nullptr}, Case{0x33, Band::narrow, &k540p60},
                 Case{0x66, Band::wide, nullptr}, Case{0x77, Band::wide, &k1080p30},
                 Case{0x12, Band::wide, nullptr}}) {
    Osd o{};
    o.have_status = 1;
    o.repeats = 2;
    o.status[0] = c.code;
    EXPECT_EQ(told_mode(o, c.band), c.mode) << int(c.code);
  }
}

void bytes_in(DataLink& link, std::vector<uint8_t> const& b) {
  for (uint8_t v : b) link.byte(v);
}

TEST(DataLinkPackets, LengthLimit) {
  DataLink link;
  // 68 is the longest payload accepted. The packet counts as received once its checks pass, even
  // though its row is outside the grid.
  bytes_in(link, packet_bytes(0x7F, std::vector<uint8_t>(68, 0)));  // row 31: ignored, counted
  EXPECT_EQ(link.osd.packets, 1u);
  EXPECT_EQ(link.osd.bad, 0u);
  // Length 69 is bad; the search resumes at the third byte, where a good
  // packet begins.
  auto good = packet_bytes(255, status_payload(0x55));
  std::vector<uint8_t> s = {0x56, 0x80};
  s.insert(s.end(), good.begin(), good.end());
  s[3] = 0x80;  // the good packet's second byte reads as a length of 128
  bytes_in(link, s);
  EXPECT_EQ(link.osd.bad, 1u);
  // One for the row 31 packet above and one for the packet found after resuming.
  EXPECT_EQ(link.osd.packets, 2u);
  DataLink b;
  // The fourth byte alone is enough to refuse the packet; the link does not wait for a payload
  // that might never come.
  bytes_in(b, {0x56, 0x80, 0x00, 69});
  EXPECT_EQ(b.osd.bad, 1u);
}

TEST(DataLinkPackets, BrokenChecksCountAndResumeTwoBytesLater) {
  for (int which : {0, 1}) {
    DataLink link;
    auto p = packet_bytes(255, status_payload(0x55));
    // Case 0 damages the XOR byte and case 1 the CRC byte. Either mismatch alone must reject the
    // packet.
    p[p.size() - 2 + static_cast<size_t>(which)] ^= 1;
    bytes_in(link, p);
    bytes_in(link, packet_bytes(255, status_payload(0x55)));
    EXPECT_EQ(link.osd.bad, 1u);
    EXPECT_EQ(link.osd.packets, 1u);
  }
}

// Payload of an OSD packet: mask bytes, extra bytes, low bytes, ninth bits.
std::vector<uint8_t> osd_payload(int slots, std::vector<int> const& present,
                                 std::vector<uint16_t> const& glyphs, uint32_t columns = 0,
                                 bool ninth = true) {
  // 30 slots need four mask bytes, while 50 and 53 both need seven. Only the 30-slot form has the
  // four column bytes, lowest byte first.
  const int mask_bytes = slots == 30 ? 4 : 7;
  std::vector<uint8_t> p(static_cast<size_t>(mask_bytes), 0);
  for (int j : present) p[static_cast<size_t>(j / 8)] |= static_cast<uint8_t>(1 << (j % 8));
  if (slots == 30) {
    for (int k = 0; k < 4; ++k) p.push_back(static_cast<uint8_t>(columns >> (8 * k)));
  }
  for (uint16_t g : glyphs) p.push_back(static_cast<uint8_t>(g));
  if (ninth) {
    std::vector<uint8_t> nb((glyphs.size() + 7) / 8, 0);
    // Ninth bits are packed by the glyph's place in the list, not by its slot. Glyph 300 splits
    // into low byte 44 and ninth bit 1.
    for (size_t k = 0; k < glyphs.size(); ++k) nb[k / 8] |= static_cast<uint8_t>(((glyphs[k] >> 8) & 1) << (k % 8));
    p.insert(p.end(), nb.begin(), nb.end());
  }
  return p;
}

std::vector<int> range(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) v[static_cast<size_t>(k)] = k;
  return v;
}

std::vector<uint16_t> glyphs(int n, int base) {
  std::vector<uint16_t> v(static_cast<size_t>(n));
  for (int k = 0; k < n; ++k) v[static_cast<size_t>(k)] = static_cast<uint16_t>(base + k);
  return v;
}

TEST(DataLinkOsd, KindTwoWritesTheNextRowFromColumnTen) {
  DataLink link;
  // Old glyphs on both sides of the written columns: the packet must replace the whole row, not
  // just columns 10 to 39.
  link.osd.glyph[16][0] = link.osd.glyph[16][45] = 9;
  auto p = osd_payload(30, range(30), glyphs(30, 300));
  link.packet(0x40 | 15, p.data(), static_cast<int>(p.size()));
  for (int c = 0; c < 53; ++c) {
    EXPECT_EQ(link.osd.glyph[16][c], c >= 10 && c < 40 ? 300 + c - 10 : 0) << c;
  }
}

TEST(DataLinkOsd, KindZeroWithoutColumnsFillsFromTheLeft) {
  DataLink link;
  auto p = osd_payload(30, range(30), glyphs(30, 1));
  link.packet(0x00 | 2, p.data(), static_cast<int>(p.size()));
  for (int c = 0; c < 53; ++c) EXPECT_EQ(link.osd.glyph[2][c], c < 30 ? c + 1 : 0) << c;
  // A column bit places its slot at (j x 427) >> 8 and the next after it.
  DataLink m;
  // Slot 3 lands on column (3 x 427) >> 8 = 1281 >> 8 = 5. Slot 4 has no bit of its own, so it
  // follows in column 6.
  auto q = osd_payload(30, {0, 3, 4}, {7, 8, 9}, 1u << 3);
  m.packet(0x00 | 0, q.data(), static_cast<int>(q.size()));
  EXPECT_EQ(m.osd.glyph[0][0], 7);
  EXPECT_EQ(m.osd.glyph[0][(3 * 427) >> 8], 8);
  EXPECT_EQ(m.osd.glyph[0][((3 * 427) >> 8) + 1], 9);
}

TEST(DataLinkOsd, KindThreeAfterKindOneClearsTheGridOnce) {
  DataLink link;
  auto one = osd_payload(50, {0}, {5});
  link.packet(0x20 | 1, one.data(), static_cast<int>(one.size()));
  link.packet(0x20 | 2, one.data(), static_cast<int>(one.size()));
  EXPECT_EQ(link.osd.changes, 3u);  // size, row 1, row 2
  auto three = osd_payload(53, {52}, {6});
  link.packet(0x60 | 19, three.data(), static_cast<int>(three.size()));
  // The new size counts as one change and row 19 as another. Wiping the old rows is part of the
  // size change and adds nothing.
  EXPECT_EQ(link.osd.changes, 5u);
  EXPECT_EQ(link.osd.cols, 53);
  EXPECT_EQ(link.osd.rows, 20);
  EXPECT_EQ(link.osd.glyph[1][0], 0);
  EXPECT_EQ(link.osd.glyph[19][52], 6);
  auto empty = osd_payload(53, {}, {});
  link.packet(0x60 | 0, empty.data(), static_cast<int>(empty.size()));
  EXPECT_EQ(link.osd.changes, 5u);  // same size, the row was already empty
}

TEST(DataLinkOsd, RefusedPacketsChangeNothing) {
  struct Case {
    uint8_t type;
    std::vector<uint8_t> payload;
  };
  auto full = osd_payload(50, range(50), glyphs(50, 1));
  auto short_slots = full;
  short_slots.resize(7 + 49);
  // In order: the top type bit set, a row too high for kind 1, a row too high for kind 0, a
  // payload shorter than its mask, and 50 slots marked with only 49 glyph bytes.
  for (Case const& c : {Case{0x80 | 0x20, full}, Case{0x20 | 18, full}, Case{0x00 | 16, osd_payload(30, {}, {})},
                        Case{0x20, std::vector<uint8_t>(6, 0)}, Case{0x20, short_slots}}) {
    DataLink link;
    link.packet(c.type, c.payload.data(), static_cast<int>(c.payload.size()));
    EXPECT_EQ(link.osd.changes, 0u) << int(c.type);
    // packet() leaves the packet counters alone; they move only when whole packets arrive through
    // byte().
    EXPECT_EQ(link.osd.packets, 0u);
    EXPECT_EQ(link.osd.bad, 0u);
  }
}

TEST(DataLinkOsd, NinthBitsPastThePayloadReadAsZero) {
  DataLink link;
  // The payload ends after the low bytes, so the decoder must not read on for the missing ninth
  // bits.
  auto p = osd_payload(50, {0, 1}, {0x1FF, 0x1FE}, 0, false);
  link.packet(0x20, p.data(), static_cast<int>(p.size()));
  EXPECT_EQ(link.osd.glyph[0][0], 0xFF);
  EXPECT_EQ(link.osd.glyph[0][1], 0xFE);
}

TEST(DataLinkState, ResetKeepsTheGridStatusAndCounts) {
  DataLink link;
  link.packet(255, status_payload(0x99).data(), 15);
  link.packet(255, status_payload(0x99).data(), 15);
  auto p = osd_payload(50, {0}, {5});
  link.packet(0x20, p.data(), static_cast<int>(p.size()));
  link.osd.packets = 4;
  link.osd.bad = 2;
  // 200 steps are past the 192 that release the first block, so there is bit history for the reset
  // to clear.
  for (int k = 0; k < 200; ++k) link.cell(0.5f, -0.5f);
  link.synced = 1;
  link.unit_pos = 9;
  link.bad_units = 2;
  // A single start byte leaves a packet half collected, which the reset has to drop.
  link.byte(0x56);
  link.reset();
  EXPECT_EQ(link.steps, 0u);
  EXPECT_EQ(link.synced, 0);
  EXPECT_EQ(link.hist_count, 0u);
  EXPECT_EQ(link.unit_pos, 0);
  EXPECT_EQ(link.bad_units, 0);
  EXPECT_EQ(link.byte_len, 0);
  EXPECT_EQ(link.osd.repeats, 0u);
  for (float m : link.metrics) EXPECT_EQ(m, 0.0f);
  EXPECT_EQ(link.osd.have_status, 1);
  EXPECT_EQ(link.osd.status[0], 0x99);
  EXPECT_EQ(link.osd.glyph[0][0], 5);
  EXPECT_EQ(link.osd.packets, 4u);
  EXPECT_EQ(link.osd.bad, 2u);
  // A mode is told again only after two more records.
  link.packet(255, status_payload(0x99).data(), 15);
  EXPECT_EQ(told_mode(link.osd, Band::wide), nullptr);
}

}  // namespace
}  // namespace hdz
