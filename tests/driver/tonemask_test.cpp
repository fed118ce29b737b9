// CSI tone masks and narrow-band notches, over a register file.

#include "driver/tonemask.h"
#include "tests/driver/reg_chip.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace quarnell::tonemask;

// Runs channel parameters and text specs through the tone code and checks the outcome at register
// level. Chip lays a register file and a captured log under the adapter; its apply passes that
// log's logger and a fixed 2 ahead of the two specs, and reg peeks at a register without going
// through the adapter. The early tests cover the pure steps (channel to centre frequency, text to
// kHz span, span to tone numbers), and the later ones follow those tones into masks and notches
// for each chip family, ending with failing registers.
struct Chip : test::RegChip {
  void apply(Family family, SelectedChannel ch, const char* csi, const char* nbi) {
    quarnell::tonemask::apply(adapter, log.logger, family, ch, 2, csi, nbi);
  }
  uint32_t reg(uint16_t a) const { return t->peek(a, 4); }
};

constexpr SelectedChannel ch36_20{36, 0, CHANNEL_WIDTH_20, 0};

TEST(ToneMask, ChannelCentres) {
  struct Row {
    uint8_t ch;
    uint32_t bw;
    uint8_t sec;
    uint32_t fc;
  };
  // A result of 0 means no centre. At 40 MHz sec 1 adds 10 MHz to the primary and sec 2 takes 10
  // away: channel 6 is 2437, giving 2447 and 2427. At 80 MHz the block decides, not sec: 149 is
  // 5745 and its block is centred on 5775. Channel 14 breaks the 5 MHz raster with 2484.
  const Row rows[] = {
      {36, 20, 0, 5180},  {36, 40, 1, 5190}, {36, 80, 1, 5210}, {149, 80, 0, 5775},
      {165, 20, 0, 5825}, {1, 20, 0, 2412},  {13, 20, 0, 2472}, {14, 20, 0, 2484},
      {6, 40, 1, 2447},   {6, 40, 2, 2427},  {11, 40, 1, 0},    {2, 40, 2, 0},
      {6, 80, 0, 0},      {0, 20, 0, 0},     {15, 20, 0, 0},    {254, 20, 0, 0},
      {253, 40, 0, 6265},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(find_fc_mhz(row.ch, row.bw, row.sec), row.fc)
        << int(row.ch) << "@" << row.bw << " sec " << int(row.sec);
  }

  // With no centre, apply has to stop before either knob: one message covers both, and the empty
  // transport log rules out reads as well as writes.
  Chip c;
  c.apply(2, {11, 1, CHANNEL_WIDTH_40, 0}, "2462", "2462");
  EXPECT_EQ(c.messages(),
            std::vector<std::string>{"ToneMask: no fc for ch=11 bw=40 sec=1 — knobs ignored"});
  EXPECT_EQ(c.t->log.size(), 0u);
}

TEST(ToneMask, CsiSpecs) {
  struct Row {
    const char* text;
    bool ok;
    uint32_t start_khz;
    uint32_t end_khz;
    uint8_t weight;
  };
  // MHz become kHz in 32 bits, so 4294967 is the largest value that fits (4294967000) and 4294968
  // is refused instead of wrapping. A weight that is absent, empty or above 7 becomes 7, while 0
  // is kept. Reversed ranges, stray characters and half-written ranges yield no spec.
  const Row rows[] = {
      {"5180-5185/3", true, 5180000, 5185000, 3},
      {"5180", true, 5180000, 5180000, 7},
      {"5180/9", true, 5180000, 5180000, 7},
      {"5180/", true, 5180000, 5180000, 7},
      {"5180/0", true, 5180000, 5180000, 0},
      {"5180/123456789012345678901234567890", true, 5180000, 5180000, 7},
      {"4294967", true, 4294967000u, 4294967000u, 7},
      {"5200-5190", false, 0, 0, 0},
      {"5180x", false, 0, 0, 0},
      {"5180-", false, 0, 0, 0},
      {"-5180", false, 0, 0, 0},
      {"5180/3x", false, 0, 0, 0},
      {" 5180", false, 0, 0, 0},
      {"", false, 0, 0, 0},
      {"4294968", false, 0, 0, 0},
      {"5180-99999999999999999999", false, 0, 0, 0},
  };
  for (const Row& row : rows) {
    const auto spec = parse_csi_spec(row.text);
    ASSERT_EQ(spec.has_value(), row.ok) << row.text;
    if (!spec) continue;
    EXPECT_TRUE(spec->valid);
    EXPECT_EQ(spec->start_khz, row.start_khz) << row.text;
    EXPECT_EQ(spec->end_khz, row.end_khz) << row.text;
    EXPECT_EQ(spec->weight, row.weight) << row.text;
  }
  // The notch frequency stays in MHz here, yet it has the same upper bound as the mask spec.
  EXPECT_EQ(parse_nbi_mhz("5190"), 5190u);
  EXPECT_FALSE(parse_nbi_mhz("5190x").has_value());
  EXPECT_FALSE(parse_nbi_mhz("").has_value());
  EXPECT_FALSE(parse_nbi_mhz("4294968").has_value());
}

TEST(ToneMask, EnumeratesTonesOfASpan) {
  struct Row {
    uint32_t fc, bw, start, end;
    int first, last;
    size_t count;
  };
  // Tones are 312.5 kHz apart and counted from the centre: 5185 MHz is 5000 / 312.5 = 16 above
  // 5180. A single frequency snaps to its nearest tone, but a range takes just the tones lying
  // inside it, so 5180100 to 5180200 finds none. Wide ranges are cut at half the bandwidth, 32
  // tones either way at 20 MHz and 128 at 80 MHz.
  const Row rows[] = {
      {5180, 20, 5180000, 5185000, 0, 16, 17},
      {5180, 20, 5180000, 5180000, 0, 0, 1},
      {5180, 20, 5180100, 5180100, 0, 0, 1},    // nearer tone 0
      {5180, 20, 5180200, 5180200, 1, 1, 1},    // nearer tone 1
      {5180, 20, 5179800, 5179800, -1, -1, 1},
      {5180, 20, 5175000, 5180000, -16, 0, 17},
      {5180, 20, 5100000, 5300000, -32, 32, 65},
      {5210, 80, 5100000, 5300000, -128, 128, 257},
      {5180, 20, 5180100, 5180200, 0, 0, 0},    // a span between two tones
      {5180, 20, 5300000, 5310000, 0, 0, 0},
      {0, 20, 5180000, 5180000, 0, 0, 0},
      {5180, 20, 5185000, 5180000, 0, 0, 0},
  };
  for (const Row& row : rows) {
    const std::vector<int> t = enumerate_tones(row.fc, row.bw, row.start, row.end);
    ASSERT_EQ(t.size(), row.count) << row.start << "-" << row.end;
    // front and back must not be called on an empty vector.
    if (t.empty()) continue;
    EXPECT_EQ(t.front(), row.first);
    EXPECT_EQ(t.back(), row.last);
    // The tones form an unbroken run, and tone 0 is not skipped.
    for (size_t i = 1; i < t.size(); ++i) EXPECT_EQ(t[i], t[i - 1] + 1);
  }
}

TEST(ToneMask, CsiMask11ac) {
  Chip c;
  c.apply(2, ch36_20, "5180-5185/3", nullptr);
  // Tones 0 to 16 are bits 0 to 16 of the first mask word, hence 0x0001FFFF; the other seven words
  // hold no tone of this span.
  EXPECT_EQ(c.reg(0x0880), 0x0001FFFFu);
  for (uint16_t a = 0x0884; a <= 0x089C; a += 4) EXPECT_EQ(c.reg(a), 0u) << std::hex << a;
  EXPECT_EQ(c.reg(0x0874) & 1, 1u);
  EXPECT_EQ(c.messages(),
            std::vector<std::string>{"QUARNELL_RX_CSI_MASK: 17 tones masked (fc=5180 MHz), "
                                     "0x874=0x00000001 mask[0x880..0x89c]=0001ffff 00000000 "
                                     "00000000 00000000 00000000 00000000 00000000 00000000"});

  Chip one;
  one.apply(2, ch36_20, "5180", nullptr);
  EXPECT_EQ(one.reg(0x0880), 1u);

  // Negative tones count down from bit 255; everything below -128 is bit 128.
  Chip low;
  const quarnell::tonemask::CsiMaskSpec span{true, 5175000, 5180000, 7};
  // Tones -16 to -1 land on bits 240 to 255, the upper half of the last word, and tone 0 is bit 0
  // of the first. The return value counts all 17.
  EXPECT_EQ(csi_mask_apply_11ac(low.adapter, 5180, 20, span), 17);
  EXPECT_EQ(low.reg(0x089C), 0xFFFF0000u);
  EXPECT_EQ(low.reg(0x0880), 1u);

  Chip outside;
  // Starting from all ones shows that disabling the mask clears bit 0 and keeps the other 31 bits.
  // A well-formed spec that misses the channel thus still writes, unlike a malformed one.
  outside.t->poke(0x0874, 0xFFFFFFFF, 4);
  outside.apply(2, ch36_20, "5300-5310", nullptr);
  EXPECT_EQ(outside.reg(0x0874), 0xFFFFFFFEu);
  EXPECT_TRUE(outside.log.has(
      "QUARNELL_RX_CSI_MASK: spec '5300-5310' covers no tone inside the tuned 20 MHz channel — "
      "mask disabled"));
}

// A spec that does not parse leaves the chip as it was and is quoted back in the message, so the
// user can see which text was refused.
TEST(ToneMask, BadSpecsWriteNothing) {
  for (const char* spec : {"5200-5190", "5180x"}) {
    Chip c;
    c.apply(2, ch36_20, spec, nullptr);
    EXPECT_EQ(c.t->writes(), 0u) << spec;
    EXPECT_EQ(c.messages(),
              std::vector<std::string>{std::string("QUARNELL_RX_CSI_MASK — bad spec '") + spec +
                                       "' (want <fstart>[-<fend>][/wgt], MHz)"});
  }
  Chip c;
  c.apply(2, ch36_20, "", "51x90");
  EXPECT_EQ(c.t->writes(), 0u);
  EXPECT_EQ(c.messages(),
            std::vector<std::string>{"QUARNELL_RX_NBI — bad frequency '51x90' (want MHz)"});
}

// The Jaguar3 table as the chip sees it: after the select write, each
// entry is an index write (bits 16-23) and a byte write (bits 0-7) through
// 0x1D94, while 0x1EE8 bits 0-1 are 3.
std::vector<std::pair<int, int>> table_writes(const test::MemTransport& t) {
  std::vector<uint32_t> port;
  uint32_t access = 0;
  for (const auto& w : t.log) {
    if (w.op != 'w') continue;
    // Writes to 0x1D94 count as table traffic just while both access bits are set, so the state of
    // 0x1EE8 has to be followed in log order.
    if (w.address == 0x1EE8) access = w.value & 3;
    if (w.address == 0x1D94 && access == 3) port.push_back(w.value);
  }
  std::vector<std::pair<int, int>> out;
  // Index 0 is the select write, so the pairs start at 1. The i + 1 bound drops a last write that
  // has no partner.
  for (size_t i = 1; i + 1 < port.size(); i += 2) {
    // Both halves of a pair must name the same entry, otherwise the byte would go with the wrong
    // index.
    EXPECT_EQ(port[i] >> 16 & 0xFF, port[i + 1] >> 16 & 0xFF);
    out.emplace_back(int(port[i] >> 16 & 0xFF), int(port[i + 1] & 0xFF));
  }
  return out;
}

TEST(ToneMask, CsiMaskJaguar3) {
  struct Row {
    uint8_t rf_mode;
    const char* spec;
    int n;
    std::vector<std::pair<int, int>> nonzero;  // table bytes that are not 0
  };
  // Each byte holds two tones, the lower one in the low nibble, and a masked tone is 8 plus its
  // weight: weight 3 gives 0xB, weight 5 gives 0xD. Tones 0 to 16 fill bytes 0 to 7 and half of
  // byte 8. With 64 entries there are 128 tones, so tone -16 is 112 and falls in byte 56.
  const Row rows[] = {
      {0x08, "5180-5185/3", 128,
       {{0, 0xBB}, {1, 0xBB}, {2, 0xBB}, {3, 0xBB}, {4, 0xBB}, {5, 0xBB}, {6, 0xBB}, {7, 0xBB},
        {8, 0x0B}}},
      {0x00, "5175-5180/5", 64, {{0, 0x0D}, {56, 0xDD}, {57, 0xDD}, {58, 0xDD}, {59, 0xDD},
                                 {60, 0xDD}, {61, 0xDD}, {62, 0xDD}, {63, 0xDD}}},
  };
  for (const Row& row : rows) {
    Chip c;
    // The mode register must be set before apply, because the table length follows from it: 128
    // entries for 0x08 and 64 for 0x00.
    c.t->poke(0x09B0, row.rf_mode, 1);
    c.apply(3, ch36_20, row.spec, nullptr);
    std::vector<std::pair<int, int>> got = table_writes(*c.t);
    ASSERT_EQ(int(got.size()), row.n) << row.spec;
    std::vector<std::pair<int, int>> nonzero;
    for (int i = 0; i < row.n; ++i) {
      // The whole table is written in index order, zeros included, so nothing from an earlier mask
      // survives.
      EXPECT_EQ(got[size_t(i)].first, i);
      if (got[size_t(i)].second != 0) nonzero.push_back(got[size_t(i)]);
    }
    EXPECT_EQ(nonzero, row.nonzero) << row.spec;
    // Table access must be closed again afterwards. The last check wants bit 30 of 0x1D94 set and
    // bit 31 clear.
    EXPECT_EQ(c.reg(0x1EE8) & 3, 0u);
    EXPECT_EQ(c.reg(0x0C0C) & 8, 8u);
    EXPECT_EQ(c.reg(0x1D94) >> 30, 1u);
  }
}

TEST(ToneMask, Notch11ac) {
  Chip c;
  c.apply(2, ch36_20, nullptr, "5190");
  // 5190 is 10 MHz or 32 tones above the centre, which is 320 in the table's tenths of a tone, and
  // the entry chosen is number 14. Together with the enable in bit 13 that makes 14 << 14 | 1 <<
  // 13 = 0x3A000, the value in the message.
  EXPECT_EQ((c.reg(0x087C) >> 14) & 0x3F, 14u);
  EXPECT_EQ((c.reg(0x087C) >> 13) & 1, 1u);
  EXPECT_EQ((c.reg(0x0C20) >> 28) & 1, 1u);
  EXPECT_EQ((c.reg(0x0E20) >> 28) & 1, 1u);
  EXPECT_EQ(c.messages(), std::vector<std::string>{
                                  "QUARNELL_RX_NBI: notch at 5190 MHz (fc=5180), 0x87c=0x0003a000"});

  // 5190 sits exactly on the channel edge and is accepted; one MHz further is refused before any
  // write.
  Chip beyond;
  beyond.apply(2, ch36_20, nullptr, "5191");
  EXPECT_EQ(beyond.t->writes(), 0u);
  EXPECT_EQ(beyond.messages(),
            std::vector<std::string>{"QUARNELL_RX_NBI: 5191 MHz outside the tuned 20 MHz channel "
                                     "(fc=5180) — notch not armed"});

  // At 80 MHz (and for family 0) the 256-entry table; only family 2 enables
  // the paths.
  Chip wide;
  wide.apply(1, {36, 1, CHANNEL_WIDTH_80, 0}, nullptr, "5230");
  EXPECT_EQ((wide.reg(0x087C) >> 14) & 0x3F, 30u);  // 640: the first entry above is 645
  EXPECT_EQ(wide.reg(0x0C20), 0u);
}

TEST(ToneMask, NotchJaguar3) {
  struct Row {
    uint8_t rf_mode;
    const char* mhz;
    uint32_t tone;
  };
  // The offset in tones wraps at the table size: 5175 is 16 tones below 5180, stored as 112 in
  // mode 0x00 and as 240 in mode 0x08.
  const Row rows[] = {{0x00, "5185", 16}, {0x00, "5175", 128 - 16}, {0x08, "5175", 256 - 16},
                      {0x00, "5190", 32}, {0x00, "5170", 128 - 32}};
  for (const Row& row : rows) {
    Chip c;
    c.t->poke(0x09B0, row.rf_mode, 1);
    c.t->poke(0x0818, 0x8, 4);
    c.apply(3, ch36_20, nullptr, row.mhz);
    EXPECT_EQ((c.reg(0x1944) >> 12) & 0x1FF, row.tone) << row.mhz;
    EXPECT_EQ((c.reg(0x4044) >> 12) & 0x1FF, row.tone) << row.mhz;
    // Bit 3 was set beforehand; comparing the whole register shows that it is cleared and bit 11
    // set.
    EXPECT_EQ(c.reg(0x0818), 0x800u);
    EXPECT_EQ((c.reg(0x1D3C) >> 27) & 0xF, 0xFu);
    EXPECT_EQ(c.reg(0x1940) >> 31, 1u);
    EXPECT_EQ(c.reg(0x4040) >> 31, 1u);
  }
  Chip c;
  // The direct call takes kHz. The empty log shows that the range check comes before any register
  // access, so this case has to run before the successful one on the same chip.
  EXPECT_FALSE(nbi_apply_jgr3(c.adapter, 5180, 20, 5191000, 2));
  EXPECT_EQ(c.t->log.size(), 0u);
  EXPECT_TRUE(nbi_apply_jgr3(c.adapter, 5180, 20, 5190000, 1));
  EXPECT_EQ(c.reg(0x4040), 0u);  // one path only
}

TEST(ToneMask, RegisterFailuresAreLoggedNotThrown) {
  Chip c;
  c.t->fail_read = {0x0874};
  const quarnell::tonemask::CsiMaskSpec spec{true, 5180000, 5185000, 3};
  // A failed read ends in a count of 0, not in an exception reaching the caller.
  EXPECT_EQ(csi_mask_apply_11ac(c.adapter, 5180, 20, spec), 0);
  c.apply(2, ch36_20, "5180-5185/3", "5190");
  EXPECT_TRUE(c.log.has("ToneMask: register access failed: rtw_read"));
  // The notch is a knob of its own and still goes in.
  EXPECT_EQ((c.reg(0x087C) >> 14) & 0x3F, 14u);

  Chip j3;
  j3.t->fail_read = {0x09B0};
  EXPECT_EQ(csi_mask_apply_jgr3(j3.adapter, 5180, 20, spec), 0);
  EXPECT_FALSE(nbi_apply_jgr3(j3.adapter, 5180, 20, 5185000, 2));
  j3.apply(3, ch36_20, "5180", "5185");
  // The two direct calls and both knobs of apply run into the failing read, but the message is
  // expected twice. The direct calls are given no logger.
  EXPECT_EQ(j3.log.count("ToneMask: register access failed: rtw_read"), 2);
}

}  // namespace
