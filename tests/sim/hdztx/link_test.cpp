// The data link as a receiver must read it: the code, the units, the
// packets and the OSD record they leave behind.
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_link.h"
#include "sim/air/hdz_tx_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <complex>
#include <cstring>
#include <vector>

namespace sim::hdz_tx {
namespace {

// Undoes the convolutional code of hard cells from a known zero start: the
// register's newest bit is the one whose outputs match.
std::vector<int> decode(const std::vector<std::complex<double>>& cells) {
  ConvEncoder e;
  std::vector<int> bits;
  for (const auto& c : cells) {
    const int im = c.imag() > 0, re = c.real() > 0;
    int b = -1;
    // Each guess is tried on a copy, and the real encoder advances only with the bit that matched.
    // Both generators use the newest bit, so flipping it flips both outputs and no more than one
    // guess can fit.
    for (int t = 0; t < 2 && b < 0; ++t) {
      ConvEncoder trial = e;
      int i2 = 0, r2 = 0;
      trial.step(t, i2, r2);
      if (i2 == im && r2 == re) b = t;
    }
    EXPECT_GE(b, 0);
    // A cell that fits neither guess leaves the register unknown, so decoding stops and returns
    // the bits found so far.
    if (b < 0) return bits;
    int i2 = 0, r2 = 0;
    e.step(b, i2, r2);
    bits.push_back(b);
  }
  return bits;
}

std::vector<std::complex<double>> link_cells(Link& link, int symbols) {
  std::vector<std::complex<double>> cells;
  for (int n = 0; n < symbols; ++n) {
    std::complex<double> c[3];
    // Symbol numbers start from 0 on each call, so callers use a fresh link. Each symbol gives
    // three cells, and each cell decodes to one bit.
    link.cells(uint64_t(n), c);
    cells.insert(cells.end(), c, c + 3);
  }
  return cells;
}

// Payload bytes of a unit the way a receiver recovers them.
std::array<uint8_t, 15> payload_of(const int* bits, int index) {
  int descrambled[120];
  for (int j = 0; j < 120; ++j) {
    // The payload follows 8 header bits and is scrambled with the idle row at the same position.
    // Bits are taken high first, so j = 0 uses the top bit of the row's byte 1.
    const int idle = (DL_IDLE[index][(8 + j) >> 3] >> (7 - ((8 + j) & 7))) & 1;
    descrambled[j] = bits[8 + j] ^ idle;
  }
  std::array<uint8_t, 15> out{};
  for (int i = 0; i < 15; ++i) {
    // Undoes the interleaving: bit k of byte i, high bit first, was sent at payload position
    // DL_PERM[8 * i + k].
    for (int k = 0; k < 8; ++k) out[size_t(i)] = uint8_t(out[size_t(i)] << 1 | descrambled[DL_PERM[8 * i + k]]);
  }
  return out;
}

TEST(HdzTxLink, SingleOneBitRingsOutBothGenerators) {
  ConvEncoder e;
  for (int k = 0; k < 7; ++k) {
    int im = 0, re = 0;
    e.step(k == 0 ? 1 : 0, im, re);
    // A lone 1 moves through the register one place per step, so step k shows bit k of each
    // generator. 0x6D gives 1, 0, 1, 1, 0, 1, 1.
    EXPECT_EQ(im, (0x6D >> k) & 1) << k;
    EXPECT_EQ(re, (0x4F >> k) & 1) << k;
  }
  // Both start at 1, so the sum is 0 only if step writes them, which shows that the bit has left
  // the register after seven steps.
  int im = 1, re = 1;
  e.step(0, im, re);
  EXPECT_EQ(im + re, 0);
}

TEST(HdzTxLink, CrcOfTheCheckString) {
  const char* s = "123456789";
  EXPECT_EQ(crc8(reinterpret_cast<const uint8_t*>(s), 9), 0xBC);
}

TEST(HdzTxLink, IdleLinkSendsTheIdleRows) {
  Link::Config config;
  config.status_on = false;
  Link link(config);
  // 700 symbols give 2100 bits, enough for two frames of eight 128-bit units, 2048 bits in all.
  const auto bits = decode(link_cells(link, 700));  // two link frames and a little more
  ASSERT_GE(bits.size(), 2u * 1024);
  for (size_t k = 0; k < 2 * 1024; ++k) {
    const size_t unit = (k / 128) % 8, bit = k % 128;
    ASSERT_EQ(bits[k], (DL_IDLE[unit][bit >> 3] >> (7 - (bit & 7))) & 1) << k;
  }
  EXPECT_TRUE(link.sent().empty());
}

TEST(HdzTxLink, StatusRecordsTravelInUnitsAndDecodeToTheRecord) {
  Config config;
  config.mode = 1;  // "540p90 crop": code 0x44
  config.content = Config::Content::random;
  Transmitter tx(config);
  std::vector<std::complex<double>> s(kSymbol), cells;
  // 1024 symbols carry 3072 bits, which is three link frames or 24 units.
  for (int n = 0; n < 3 * 1024 / 3; ++n) {
    tx.next_symbol(s.data());
    const std::complex<double>* c = tx.last_cells();
    for (int off : kLinkOffsets) cells.push_back(c[kCentreBin + off]);
  }
  const auto bits = decode(cells);
  std::vector<uint8_t> stream;
  for (size_t u = 0; u + 128 <= bits.size(); u += 128) {
    const int index = int((u / 128) % 8);
    const int* b = bits.data() + u;
    // Headers: unit 0 reads 0 1 1 0 0 0, the others 1 0 0 1 1 1.
    const int want[6] = {index == 0 ? 0 : 1, index == 0 ? 1 : 0, index == 0 ? 1 : 0,
                         index == 0 ? 0 : 1, index == 0 ? 0 : 1, index == 0 ? 0 : 1};
    for (int k = 0; k < 6; ++k) ASSERT_EQ(b[2 + k], want[k]) << u;
    // Units whose first two bits are both 1 are taken as carrying payload. The others are left
    // out, so the stream holds packet bytes back to back.
    if (b[0] && b[1]) {
      const auto p = payload_of(b, index);
      stream.insert(stream.end(), p.begin(), p.end());
    }
  }
  ASSERT_GE(tx.link().sent().size(), 2u);
  const SentPacket& first = tx.link().sent().front();
  // Guards the comparison below, which would otherwise read past the end of a short stream.
  ASSERT_GE(stream.size(), first.bytes.size());
  EXPECT_TRUE(std::equal(first.bytes.begin(), first.bytes.end(), stream.begin()));
  ASSERT_EQ(first.bytes.size(), 21u);
  EXPECT_EQ(first.bytes[4], 0x44);
  // Byte 15 is the first byte of the second payload unit, as a unit holds 15. A packet of 21 bytes
  // therefore also tests the join between units.
  EXPECT_EQ(first.bytes[4 + 11], 0xAA);  // 4:3
  EXPECT_EQ(tx.link().sent()[1].after.repeats, 2u);
}

TEST(HdzTxLink, StatusCodeCanBeSetOrSwitchedOff) {
  Link::Config config;
  Link link(config);
  // Set before the first cells are drawn, so the first packet already carries the new code.
  link.set_status(true, 0x66);
  link_cells(link, 50);
  ASSERT_FALSE(link.sent().empty());
  EXPECT_EQ(link.sent().front().bytes[4], 0x66);
  Link quiet(config);
  quiet.set_status(false, 0);
  // 2000 symbols are 6000 bits, over 40 units, so a status record that was merely late would still
  // show up.
  link_cells(quiet, 2000);
  EXPECT_TRUE(quiet.sent().empty());
}

TEST(HdzTxLink, OsdRowsLandInTheGridAsTheReceiverPlacesThem) {
  struct Case {
    OsdRow row;
    int grid_row, cols;
    std::vector<std::pair<int, uint16_t>> cells;  // column, glyph
  };
  OsdRow k2;
  k2.kind = 2;
  k2.row = 15;
  k2.glyph.assign(30, 0);
  k2.glyph[0] = 65;
  // Glyph numbers above 255 check that the ninth bit survives the packing.
  k2.glyph[29] = 0x1FF;
  OsdRow k0;
  k0.kind = 0;
  k0.row = 3;
  k0.glyph.assign(30, 0);
  k0.glyph[1] = 7;
  k0.glyph[2] = 300;
  k0.column_mask = 1u << 2;  // slot 2 at (2 x 427) >> 8 = 3
  OsdRow k3;
  k3.kind = 3;
  k3.row = 19;
  k3.glyph.assign(53, 0);
  k3.glyph[52] = 256;
  const Case cases[] = {
      {k2, 16, 50, {{10, 65}, {39, 0x1FF}, {11, 0}}},
      {k0, 3, 50, {{1, 7}, {3, 300}, {2, 0}}},
      {k3, 19, 53, {{52, 256}, {0, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row.kind);
    Link::Config config;
    config.status_on = false;
    Link link(config);
    link.send_osd(c.row);
    link_cells(link, 50);
    ASSERT_EQ(link.sent().size(), 1u);
    const OsdState& osd = link.sent().back().after;
    EXPECT_EQ(osd.cols, c.cols);
    for (const auto& [col, glyph] : c.cells) EXPECT_EQ(osd.glyph[c.grid_row][col], glyph) << col;
    const auto& bytes = link.sent().back().bytes;
    uint8_t x = 0;
    // The packet ends with an XOR byte and a CRC byte. Both cover the same bytes, those before the
    // last two, so the CRC does not include the XOR.
    for (size_t i = 0; i + 2 < bytes.size(); ++i) x ^= bytes[i];
    EXPECT_EQ(x, bytes[bytes.size() - 2]);
    EXPECT_EQ(crc8(bytes.data(), bytes.size() - 2), bytes.back());
  }
}

}  // namespace
}  // namespace sim::hdz_tx
