// The kit the Jaguar3 issues test with: bulk-IN aggregates as the receive
// loop parses them, and the bulk-OUT descriptor decoder.
#include "sim/chip/jaguar3.h"
#include "sim/chip/rx_aggregate.h"

#include <gtest/gtest.h>

#include <vector>

namespace sim::chip::testing {
namespace {

// Unaligned little-endian read, needed because frames can begin at odd places once a shift is
// applied.
uint32_t le32(uint8_t const* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

// One frame of an aggregate, read as the receive loop reads it.
struct Parsed {
  size_t at = 0;  // the descriptor's offset
  uint32_t len = 0;
  bool crc = false, icv = false, phy = false, c2h = false;
  size_t drvinfo = 0, shift = 0;
  uint8_t rate = 0;
  uint32_t tsf = 0;
  size_t frame_at = 0;
};

// Walks the aggregate by the lengths in its own descriptors and collects the frames up to the
// first one that does not fit. Frames found before an abort are still returned.
std::vector<Parsed> parse(std::vector<uint8_t> const& b, bool* aborted) {
  std::vector<Parsed> out;
  *aborted = false;
  size_t o = 0;
  // A whole 24-byte descriptor must be left before it is read. This also keeps b.size() - o from
  // wrapping below. A shorter remainder ends the loop without being checked for zeros.
  while (o + 24 <= b.size()) {
    uint8_t const* d = b.data() + o;
    const uint32_t w0 = le32(d);
    Parsed p;
    p.at = o;
    p.len = w0 & 0x3FFF;
    p.crc = (w0 >> 14) & 1;
    p.icv = (w0 >> 15) & 1;
    // The field counts units of 8 bytes, so the 32 bytes of PHY status are stored as 4.
    p.drvinfo = ((w0 >> 16) & 0xF) * 8;
    p.shift = (w0 >> 24) & 3;
    p.phy = (w0 >> 26) & 1;
    p.c2h = (le32(d + 8) >> 28) & 1;
    p.rate = uint8_t(le32(d + 12) & 0x7F);
    p.tsf = le32(d + 20);
    if (p.len == 0 || 24 + p.drvinfo + p.shift + p.len > b.size() - o) {
      // Zero tails end the aggregate quietly; anything else is an abort.
      for (size_t k = o; k < b.size(); ++k) *aborted = *aborted || b[k] != 0;
      return out;
    }
    p.frame_at = o + 24 + p.drvinfo + p.shift;
    out.push_back(p);
    // The next descriptor starts at the next multiple of 8: a 37-byte frame with 32 bytes of
    // driver info takes 24 + 32 + 37 = 93 bytes, and the step is 96.
    o += (24 + p.drvinfo + p.shift + p.len + 7) / 8 * 8;
  }
  return out;
}

TEST(Jaguar3Kit, AggregatesParseAsTheReceiveLoopReadsThem) {
  RxFrameJ3 a;
  a.frame = std::vector<uint8_t>(37, 0xA1);
  a.phy.page = 1;
  a.phy.power = {60, 55, 0, 0};
  a.phy.subchannel = 0x9A;
  a.phy.flag6 = true;
  a.phy.evm = {-20, -18, 0, 0};
  a.phy.cfo_a = -3;
  a.phy.snr = {40, 38, 0, 0};
  a.rate = 0x2C;
  a.tsf = 0x12345678;
  RxFrameJ3 b;
  b.frame = std::vector<uint8_t>(64, 0xB2);
  b.phy.page = 0;
  b.phy.power = {70, 0, 0, 0};
  b.shift = 2;
  b.crc_error = true;
  RxFrameJ3 c;
  c.frame = std::vector<uint8_t>(20, 0xC3);
  c.with_phy_status = false;
  c.drvinfo_units = 0;
  TxReportJ3 r;
  r.macid = 5;
  r.tag = 0x2A;
  r.retries = 3;
  r.state = 1;
  r.final_rate = 0x0C;
  r.rts_retries = 2;
  r.missed = 4;
  RxAggregateJ3 agg;
  // The 40 zeros are longer than a descriptor, so the parser does read one there, finds length 0
  // and takes the quiet exit.
  agg.add(a).add(b).tx_report(r).add(c).zeros(40);
  std::vector<uint8_t> const& bytes = agg.bytes();
  // Starts as true, so the check below holds only if the parser really resets it.
  bool aborted = true;
  const auto got = parse(bytes, &aborted);
  EXPECT_FALSE(aborted) << "a zero tail";
  ASSERT_EQ(got.size(), 4u);
  for (auto const& p : got) EXPECT_EQ(p.at % 8, 0u) << "8-byte aligned from the aggregate's start";
  // Frame a: page-1 PHY status.
  EXPECT_EQ(got[0].len, 37u);
  EXPECT_TRUE(got[0].phy);
  EXPECT_EQ(got[0].drvinfo, 32u);
  EXPECT_EQ(got[0].rate, 0x2C);
  EXPECT_EQ(got[0].tsf, 0x12345678u);
  uint8_t const* s = bytes.data() + got[0].at + 24;
  EXPECT_EQ(s[0] & 0x0F, 1);
  EXPECT_EQ(s[1], 60);
  EXPECT_EQ(s[2], 55);
  EXPECT_EQ(s[5], 0x9A);
  // flag6 belongs in bit 6; the mask takes in bit 5 as well to show that it stays clear.
  EXPECT_EQ(s[7] & 0x60, 0x40);
  EXPECT_EQ(int8_t(s[16]), -20);
  EXPECT_EQ(int8_t(s[20]), -3);
  EXPECT_EQ(int8_t(s[24]), 40);
  EXPECT_EQ(bytes[got[0].frame_at], 0xA1);
  EXPECT_EQ(bytes[got[0].frame_at + 36], 0xA1);
  // Frame b: page 0, shifted, with a CRC error.
  EXPECT_EQ(got[1].shift, 2u);
  EXPECT_TRUE(got[1].crc);
  EXPECT_EQ(bytes[got[1].at + 24], 0);
  EXPECT_EQ(bytes[got[1].at + 25], 70);
  EXPECT_EQ(bytes[got[1].frame_at], 0xB2);
  // The TX report: a C2H frame of 16 bytes.
  EXPECT_TRUE(got[2].c2h);
  EXPECT_FALSE(got[2].phy);
  ASSERT_EQ(got[2].len, 16u);
  uint8_t const* f = bytes.data() + got[2].frame_at;
  EXPECT_EQ(f[0], 0xFF);
  EXPECT_EQ(f[2], 0x0F);
  // The report's fields are spread over three words, and each was given its own value above, so
  // that a mix-up such as retries (3) with RTS retries (2) shows.
  const uint32_t v = le32(f + 4), w = le32(f + 8), k = le32(f + 12);
  EXPECT_EQ((v >> 16) & 0x7F, 5u);
  EXPECT_EQ((v >> 13) & 7, 4u);
  EXPECT_EQ((w >> 16) & 0xFF, 0x2Au);
  EXPECT_EQ((w >> 24) & 0xF, 2u);
  EXPECT_EQ(w >> 30, 1u);
  EXPECT_EQ(k & 0x3F, 3u);
  EXPECT_EQ((k >> 8) & 0x7F, 0x0Cu);
  // Frame c: no driver-info at all.
  EXPECT_EQ(got[3].drvinfo, 0u);
  EXPECT_EQ(bytes[got[3].at + 24], 0xC3);
  // Alignment padding is zero.
  EXPECT_EQ(bytes[got[0].frame_at + 37], 0);
}

TEST(Jaguar3Kit, ALyingLengthAbortsTheParse) {
  RxFrameJ3 a;
  a.frame = std::vector<uint8_t>(16, 1);
  RxFrameJ3 liar = a;
  // 3000 fits the 14-bit length field but reaches far past the end of the buffer. The honest frame
  // in front must survive.
  liar.length_override = 3000;
  RxAggregateJ3 agg;
  agg.add(a).add(liar);
  bool aborted = false;
  EXPECT_EQ(parse(agg.bytes(), &aborted).size(), 1u);
  EXPECT_TRUE(aborted);
}

TEST(Jaguar3Kit, DescriptorDecoderOnEdgeCases) {
  struct Case {
    char const* what;
    size_t len;
    uint8_t pad_units;
    bool whole, ok;
  };
  const Case cases[] = {
      {"shorter than a descriptor", 47, 0, false, false},
      {"a bare descriptor", 48, 0, true, true},
      {"pad units the transfer holds", 48 + 8 * 3, 3, true, true},
      {"pad units past the transfer", 48 + 8 * 3, 31, true, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b(c.len, 0x11);
    if (c.len >= 8) b[7] = c.pad_units;
    if (c.len >= 48) {
      // Checksum over what the transfer holds, as far as the pad goes.
      b[28] = b[29] = 0;
      uint16_t x = 0;
      // Stops at the end of the buffer: for the last case that is 36 halves instead of 148. The
      // sum is right for the bytes present, so the decoder must refuse it for the claimed length,
      // not for a mismatch.
      const size_t halves = std::min<size_t>(24 + 4 * c.pad_units, c.len / 2);
      for (size_t k = 0; k < halves; ++k) x ^= uint16_t(b[2 * k] | b[2 * k + 1] << 8);
      b[28] = uint8_t(x);
      b[29] = uint8_t(x >> 8);
    }
    const TxDescJ3 d = decode_tx_desc_j3(b.data(), b.size());
    EXPECT_EQ(d.whole, c.whole);
    EXPECT_EQ(d.checksum_ok, c.ok);
    if (c.whole) {
      // The covered length follows the descriptor's claim even when the transfer is shorter, 296
      // in the last case.
      EXPECT_EQ(d.covered, 48u + 8u * c.pad_units);
    }
  }
  // A null pointer must be turned down before the length of 100 leads to a read.
  EXPECT_FALSE(decode_tx_desc_j3(nullptr, 100).whole);
}

}  // namespace
}  // namespace sim::chip::testing
