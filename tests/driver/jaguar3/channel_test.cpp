// The full channel set of both dies on the emulated chip: the register
// fields each channel and width leaves, the order where it matters, the
// RTL8822E's spur handling and its verified AFE writes.

#include "tests/driver/jaguar3/radio_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using j3test::Die;
using j3test::RadioRig;
using j3test::tone_weight;

// The value is compared with the field shifted down to bit 0, so {0x0668, 0x180, 2} means that the
// register holds 0x100 under that mask.
struct Field {
  uint32_t addr, mask, value;
};
// Uses EXPECT and not ASSERT, so one run reports each field that differs, with address and mask in
// hex.
void expect_fields(RadioRig& r, const std::vector<Field>& fields, const std::string& what) {
  for (const auto& f : fields) {
    EXPECT_EQ(r.field(f.addr, f.mask), f.value)
        << what << ": 0x" << std::hex << f.addr << "[0x" << f.mask << "]";
  }
}

TEST(ChannelSet, WideChannelsOfTheE) {
  // The channel and offset describe the primary channel, while central is what the synthesizer
  // must end up on. An empty set leaves the configuration at its defaults.
  struct Row {
    std::string what;
    uint8_t channel, offset;
    ChannelWidth_t width;
    std::function<void(quarnell::DeviceConfig&)> set;
    uint8_t central;
    std::vector<Field> fields;
    std::vector<std::string> lines;  // expected among the lines
  };
  // The primary index shows up in several places: index 4 for 36 / 80 gives 0x44 in the second
  // byte of 0x09B0 and a low nibble of 4 in 0x0483. Offset 2 puts the primary above the centre, so
  // 40 / 40 is centred on 38 with index 1, and 36 / 40 reaches the same centre from below with
  // index 2. With tx.rf_bw at 2 the low nibble of 0x09B0 reads 6 where the plain 40 MHz row has 5.
  const Row rows[] = {
      {"36 / 80",
       36,
       0,
       CHANNEL_WIDTH_80,
       {},
       42,
       {{0x09B0, 0xFF00, 0x44}, {0x09B0, 0x0F, 0xA}, {0x0483, 0xFF, 0xA4}, {0x0668, 0x180, 2}},
       {"Jaguar3: central ch 42 (pri idx 4) RF18=0x1112a",
        "Jaguar3: central ch 42 / 80 MHz set (RF18=0x1112a) + BB reset"}},
      {"40 / 40, upper primary",
       40,
       2,
       CHANNEL_WIDTH_40,
       {},
       38,
       {{0x1A00, 0x10, 1}, {0x09B0, 0x0F, 5}, {0x09B0, 0xFF00, 0x11}, {0x0483, 0xFF, 0x91}, {0x0668, 0x180, 1}},
       {"Jaguar3: central ch 38 (pri idx 1) RF18=0x12126"}},
      {"36 / 40 with tx.rf_bw 2",
       36,
       0,
       CHANNEL_WIDTH_40,
       [](auto& c) { c.tx.rf_bw = 2; },
       38,
       {{0x1A00, 0x10, 0}, {0x09B0, 0x0F, 6}, {0x09B0, 0xFF00, 0x22}, {0x0483, 0xFF, 0xA2}},
       {"Jaguar3: tx.rf_bw override — 0x9b0[3:0]=0x6"}},
  };
  for (const auto& row : rows) {
    RadioRig r(Die::e);
    // The configuration has to be changed before radio() creates the object that works with it.
    if (row.set) row.set(r.config);
    auto radio = r.radio();
    r.mark();
    radio.set_channel_bwmode(row.channel, row.offset, row.width);
    // For 36 / 80 this is 0x2A | 0x1000 | 0x10100 = 0x1112A, the word in the expected log line. At
    // 40 MHz centred on 38 it is 0x12126.
    const uint32_t rf18 = row.central | (row.width == CHANNEL_WIDTH_80 ? 0x1000 : 0x2000) | 0x10100;
    EXPECT_EQ(r.rf(0, 0x18), rf18) << row.what;
    EXPECT_EQ(r.rf(1, 0x18), rf18) << row.what;
    // current_channel keeps the primary channel, not the central one that went into the RF word.
    EXPECT_EQ(radio.current_channel, row.channel) << row.what;
    expect_fields(r, row.fields, row.what);
    for (const auto& line : row.lines) EXPECT_TRUE(r.logged(line)) << row.what << ": " << line;
  }
}

TEST(ChannelSet, TheEVerifiesItsEightAfeWritesAtWideWidths) {
  // The vectors are compared in order, so this fixes the sequence as well as the values: both
  // values on one register before the next register.
  const std::vector<std::pair<uint32_t, uint32_t>> expected = {
      {0x3800, 0xEE30001F}, {0x3800, 0xEE32001F}, {0x382C, 0xEE30001F}, {0x382C, 0xEE32001F},
      {0x3900, 0xEE30001F}, {0x3900, 0xEE32001F}, {0x392C, 0xEE30001F}, {0x392C, 0xEE32001F}};
  RadioRig r(Die::e);
  auto radio = r.radio();
  r.mark();
  radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_80);
  // Each write goes twice between two clears of 0x2DD4, then its check
  // register is read.
  std::vector<std::pair<uint32_t, uint32_t>> seen;
  const auto& t = r.trace();
  // The pattern spans five accesses, from t[i] to t[i + 4], and the bound keeps the last of them
  // inside the trace.
  for (size_t i = 0; i + 4 < t.size(); ++i) {
    if (t[i].op == 'w' && t[i].addr == 0x2DD4 && t[i + 1].op == 'w' && t[i + 2].op == 'w' &&
        t[i + 1].addr == t[i + 2].addr && t[i + 1].value == t[i + 2].value && t[i + 3].addr == 0x2DD4) {
      // The check register belongs to the block and not to the written address: 0x382C is checked
      // at 0x3800 and 0x392C at 0x3900.
      const uint32_t check = t[i + 1].addr < 0x3900 ? 0x3800 : 0x3900;
      EXPECT_EQ(t[i + 4].op, 'r');
      EXPECT_EQ(t[i + 4].addr, check);
      seen.emplace_back(t[i + 1].addr, t[i + 1].value);
    }
  }
  EXPECT_EQ(seen, expected);

  // At 20 MHz there is none.
  RadioRig narrow(Die::e);
  auto radio20 = narrow.radio();
  narrow.mark();
  radio20.set_channel_bwmode(36, 0, CHANNEL_WIDTH_20);
  EXPECT_TRUE(narrow.at('w', 0x2DD4).empty());
}

TEST(ChannelSet, AfeCheckThatNeverPassesGivesUpAfterAHundredAttemptsPerWrite) {
  sim::chip::Options o;
  o.faults.j3.afe_zero_reads = -1;
  RadioRig r(Die::e, o);
  auto radio = r.radio();
  r.mark();
  // Called directly, without a channel set around it, so that the counts below hold nothing but
  // the AFE sequence.
  radio.dack_soft_rst_8822e();
  // Eight writes times a hundred attempts, with one check read per attempt, shared between the two
  // check registers.
  EXPECT_EQ(r.at('r', 0x3800).size() + r.at('r', 0x3900).size(), 800u);
  // A failed check writes the check register twice: with the value for
  // the check registers themselves, 0xEE32001F for the others.
  size_t retries_3800 = 0, value_writes_382c = 0;
  for (const auto& a : r.at('w', 0x3800)) retries_3800 += a.value == 0xEE32001F;
  for (const auto& a : r.at('w', 0x382C)) value_writes_382c += a.value == 0xEE30001F;
  // This is one of the eight writes: 100 attempts, each sending it twice. The retry value does not
  // go to 0x382C but to the check register 0x3800.
  EXPECT_EQ(value_writes_382c, 200u);  // twice per attempt, no retry value
  // The register's own 0xEE32001F step accounts for 200 of these writes. The rest are retry
  // writes, among them those made for 0x382C.
  EXPECT_GT(retries_3800, 400u);
  // Giving up is silent, so a caller learns nothing of it from the log.
  EXPECT_TRUE(r.lines().empty());
}

TEST(ChannelSet, SynthesizerWordOfTheCKeepsItsOwnBitsAndFollowsTheBand) {
  struct Row {
    uint8_t channel;
    uint32_t band_bits;
    uint32_t sco;
    uint32_t agc_index;
  };
  // The three rows cover three parts of the 5 GHz band, and band_bits and agc_index change
  // together from one part to the next.
  const Row rows[] = {{149, 0x50100, 0x412, 3}, {100, 0x30100, 0x453, 2}, {64, 0x10100, 0x453, 1}};
  for (const auto& row : rows) {
    RadioRig r(Die::c);
    auto radio = r.radio();
    // Read before the set, because the bits under 0x8CC00 belong to the chip's earlier state and
    // have to survive it.
    const uint32_t before = r.rf(0, 0x18);
    r.mark();
    radio.set_channel_bwmode(row.channel, 0, CHANNEL_WIDTH_20);
    // For channel 149 the new part is 0x95 | 0x3000 | 0x50100 = 0x53195, with the preserved bits
    // added.
    const uint32_t want = row.channel | 0x3000 | (before & 0x8CC00) | row.band_bits;
    EXPECT_EQ(r.rf(0, 0x18), want) << int(row.channel);
    EXPECT_EQ(r.rf(1, 0x18), want) << int(row.channel);
    EXPECT_EQ(r.field(0x0C30, 0xFFF), row.sco) << int(row.channel);
    EXPECT_EQ(r.field(0x18AC, 0x1F0), row.agc_index) << int(row.channel);
    EXPECT_EQ(r.field(0x41AC, 0x1F0), row.agc_index) << int(row.channel);
    expect_fields(r,
                  {{0x0808, 0x700000, 1}, {0x0808, 0x70, 3}, {0x1A9C, 0x100000, 0}, {0x1A14, 0x300, 3},
                   {0x0454, 0x80, 1}, {0x1C80, 0x3F000000, 0x22}, {0x3F7C, 0x40000, 0}, {0x0828, 0xF8, 0x0D}},
                  std::to_string(row.channel));
    // The RX filter is programmed before the synthesizer moves.
    EXPECT_LT(r.first('w', 0x3C00 + 4 * 0xEE), r.first('w', 0x3C60)) << int(row.channel);
    // The 20 MHz filter went into the RX table entry 0x12 of both paths.
    for (const int path : {0, 1}) {
      // Starts out false, so a table that never received entry 0x12 fails as well as one with
      // another value.
      bool found = false;
      for (const auto& [key, value] : r.chip->rf_table(path)) {
        if (key.second == 0x12) found = value == 0x18;
      }
      EXPECT_TRUE(found) << int(row.channel) << " path " << path;
    }
  }
}

TEST(ChannelSet, TwoPointFourGigahertzChannelsOfTheC) {
  struct Row {
    uint8_t channel;
    uint32_t sco;
    uint32_t dfir_hi, dfir_lo;
  };
  // The dfir pair differs on all three channels, so the filter choice depends on the channel and
  // not just on the band.
  const Row rows[] = {{6, 0x9AA, 1, 1}, {11, 0x96A, 3, 1}, {13, 0x969, 1, 3}};
  for (const auto& row : rows) {
    RadioRig r(Die::c);
    auto radio = r.radio();
    radio.set_channel_bwmode(149, 0, CHANNEL_WIDTH_20);  // leave 5 GHz behind
    const uint32_t before = r.rf(0, 0x18);
    radio.set_channel_bwmode(row.channel, 0, CHANNEL_WIDTH_20);
    // The band bits must be gone: after 149 with 0x50100, channel 6 leaves 0x3006 plus the
    // preserved bits.
    EXPECT_EQ(r.rf(0, 0x18), row.channel | 0x3000u | (before & 0x8CC00)) << int(row.channel);
    expect_fields(r,
                  {{0x1A9C, 0x100000, 1}, {0x1A14, 0x300, 0}, {0x0454, 0x80, 0}, {0x18AC, 0xF000, 5},
                   {0x41AC, 0xF000, 5}, {0x18AC, 0x1F0, 6}, {0x0C30, 0xFFF, row.sco},
                   {0x0808, 0x700000, row.dfir_hi}, {0x0808, 0x70, row.dfir_lo}, {0x1C80, 0x3F000000, 0x0F},
                   {0x3F7C, 0x40000, 1}},
                  std::to_string(row.channel));
  }
}

TEST(ChannelSet, ChannelFourteenShapesTheCckOfTheE) {
  struct Row {
    uint8_t channel;
    uint32_t r1a24, r1aa0;
    uint32_t shape_hi, shape_mid, r081c;
  };
  // Channel 1 is the counterpart with the ordinary shaping. Each column from r1a24 to r081c
  // differs between the rows, so using one channel's values for the other is caught.
  const Row rows[] = {{14, 0x4962C931, 0x00000000, 30, 7, 8}, {1, 0x3E18FEC8, 0x00FAF0DE, 26, 12, 4}};
  for (const auto& row : rows) {
    RadioRig r(Die::e);
    auto radio = r.radio();
    radio.set_channel_bwmode(row.channel, 0, CHANNEL_WIDTH_20);
    expect_fields(r,
                  {{0x1A24, 0xFFFFFFFF, row.r1a24}, {0x1AA0, 0xFFFFFFFF, row.r1aa0}, {0x0818, 0xF8000000, row.shape_hi},
                   {0x0818, 0x07C00000, row.shape_mid}, {0x081C, 0x1FC000, row.r081c}, {0x18AC, 0xF000, 8},
                   {0x18AC, 0x1F0, 0}, {0x41AC, 0x1F0, 0}},
                  std::to_string(row.channel));
  }
}

TEST(ChannelSet, SpurChannelsOfTheE) {
  // Central 155 at 80 MHz: the notch at tone 208, tones 207-209 masked.
  RadioRig r(Die::e);
  auto radio = r.radio();
  // 149 is the lowest 20 MHz part of this 80 MHz channel, so its centre is 149 + 6 = 155.
  radio.set_channel_bwmode(149, 0, CHANNEL_WIDTH_80);
  expect_fields(r,
                {{0x1944, 0x1FF000, 208}, {0x4044, 0x1FF000, 208}, {0x1944, 0x300, 3}, {0x4044, 0x300, 3},
                 {0x1940, 0x80000000, 1}, {0x4040, 0x80000000, 1}, {0x0818, 0x800, 1},
                 {0x1D3C, 0x78000000, 15}, {0x0810, 0x0F, 7}, {0x0810, 0xF0000, 7}, {0x0C24, 0xFFFF, 0xC0E0},
                 {0x0C0C, 0x8, 1}},
                "155 / 80");
  auto table = r.chip->tone_table();
  for (const int tone : {207, 208, 209}) EXPECT_EQ(tone_weight(table, tone), 10) << tone;

  // The same central at 40 MHz has no row: everything off, the table
  // cleared where the spur rows write.
  radio.set_channel_bwmode(153, 0, CHANNEL_WIDTH_40);
  expect_fields(r,
                {{0x1944, 0x1FF000, 0}, {0x4044, 0x1FF000, 0}, {0x1940, 0x80000000, 0}, {0x0818, 0x800, 0},
                 {0x1D3C, 0x78000000, 0}, {0x0810, 0x0F, 0}, {0x0810, 0xF0000, 0}, {0x088C, 0x30000, 2},
                 {0x0C0C, 0x8, 0}, {0x0C24, 0xFFFF, 0x00FF}},
                "155 / 40");
  table = r.chip->tone_table();
  for (const int entry : {7, 8, 16, 55, 56, 103, 104, 112}) {
    // The entry has to exist with the value 0; one that was never written does not count as
    // cleared. Stopping here also keeps at() from throwing on a missing key.
    ASSERT_TRUE(table.count(entry)) << entry;
    EXPECT_EQ(table.at(entry), 0) << entry;
  }

  // Central 54 at 40 MHz: no notch, tone 32 masked with weight 12.
  RadioRig r54(Die::e);
  auto radio54 = r54.radio();
  radio54.set_channel_bwmode(52, 0, CHANNEL_WIDTH_40);
  // Masking works without the notch: bit 3 of 0x0C0C is 1 here, as in the 155 / 80 case, while the
  // notch bit in 0x1940 stays 0.
  expect_fields(r54,
                {{0x1940, 0x80000000, 0}, {0x1D3C, 0x78000000, 0}, {0x0C24, 0xFFFF, 0x00FF}, {0x0C0C, 0x8, 1},
                 {0x1944, 0x300, 3}},
                "54 / 40");
  EXPECT_EQ(tone_weight(r54.chip->tone_table(), 32), 12);
}

TEST(ChannelSet, NarrowWidthsEndWithTheReClockingAndSayTwentyMegahertz) {
  for (const Die die : {Die::c, Die::e}) {
    RadioRig r(die);
    auto radio = r.radio();
    r.mark();
    radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_5);
    const auto lines = r.lines();
    // The checks below index the last two lines, so a shorter log must stop the test here.
    ASSERT_GE(lines.size(), 2u);
    char set_line[96];
    // A narrow width first runs as an ordinary 20 MHz set and is re-clocked afterwards, so this
    // line says 20 MHz even for a 5 MHz request. The RF word is read back from the chip because it
    // differs between the dies.
    std::snprintf(set_line, sizeof set_line, "Jaguar3: central ch 36 / 20 MHz set (RF18=0x%05x) + BB reset",
                  r.rf(0, 0x18));
    EXPECT_EQ(lines[lines.size() - 2], set_line) << j3test::die_name(die);
    EXPECT_EQ(lines.back(), "Jaguar3: baseband re-clocked to 5 MHz (small_bw=1 DAC=4 ADC=4 DFIR=0x2ab)");
    EXPECT_EQ(r.field(0x09B4, 0x700), 4u);
  }
}

TEST(ChannelSet, UnknownWidthsAreTwentyMegahertz) {
  // Two separate chips, so neither result can carry over state from the other.
  RadioRig a(Die::e), b(Die::e);
  auto ra = a.radio(), rb = b.radio();
  ra.set_channel_bwmode(153, 0, CHANNEL_WIDTH_20);
  rb.set_channel_bwmode(153, 0, ChannelWidth_t(3));
  // Whole registers are compared, which also catches differences in bits that the field checks
  // elsewhere do not look at.
  for (const uint32_t reg : {0x09B0u, 0x0483u, 0x0668u, 0x0C24u, 0x1944u, 0x0810u}) {
    EXPECT_EQ(a.reg(reg), b.reg(reg)) << std::hex << reg;
  }
  EXPECT_EQ(a.rf(0, 0x18), b.rf(0, 0x18));
}

TEST(ChannelSet, OutOfRangeWarningComesOncePerObject) {
  RadioRig r(Die::c);
  auto radio = r.radio();
  r.mark();
  // Channel 14 gives no warning; the one warning expected below names 68, and the later 181 adds
  // none on the same object.
  radio.set_channel_bwmode(14, 0, CHANNEL_WIDTH_20);
  radio.set_channel_bwmode(68, 0, CHANNEL_WIDTH_20);
  radio.set_channel_bwmode(181, 0, CHANNEL_WIDTH_20);
  const std::string warning =
      "channel 68 (central 68) is outside the characterized range — TX power and per-channel constants "
      "extrapolated from the nearest table entry";
  EXPECT_EQ(r.lines_with("channel "), std::vector<std::string>{warning});
  // The full lines carry the level prefix, which shows that the message goes out as a warning.
  const auto full = r.full_lines();
  EXPECT_NE(std::find(full.begin(), full.end(), "quarnell [W] " + warning), full.end());
}

TEST(ChannelSet, GainNudgeLowersEachFieldByTwoButNotBelowZero) {
  struct Row {
    uint32_t before, nudged;
  };
  // 0x2020 becomes 0x1E1E, two less in each field. In the first row both fields are 1 and stop at
  // 0 without borrowing from the bits above. In the last row bit 7 of each byte lies outside its
  // seven-bit field and is kept: 0xA2 holds 0x22 and becomes 0xA0.
  const Row rows[] = {{0xAB000101, 0xAB000000}, {0x00002020, 0x00001E1E}, {0x8000A2A3, 0x8000A0A1}};
  for (const auto& row : rows) {
    RadioRig r(Die::c);
    auto radio = r.radio();
    r.adapter->rtw_write<uint32_t>(0x1D70, row.before);
    r.mark();
    radio.gain_nudge();
    // Two writes are expected: the lowered value and then the original, so the nudge leaves the
    // register as it found it.
    EXPECT_EQ(r.written(0x1D70), (std::vector<uint32_t>{row.nudged, row.before})) << std::hex << row.before;
  }
}

TEST(ChannelSet, CentralChannelArithmeticWrapsAndEveryInputIsTaken) {
  // Channel bytes at the edges and every width code reach the chip without
  // a fault; the central channel is 8-bit arithmetic.
  RadioRig r(Die::e);
  auto radio = r.radio();
  for (const int ch : {0, 1, 2, 253, 255}) {
    for (const int w : {0, 1, 2, 3, 4, 5, 6, 7, 255}) {
      for (const int off : {0, 1, 2, 3}) radio.set_channel_bwmode(uint8_t(ch), uint8_t(off), ChannelWidth_t(w));
    }
  }
  uint8_t central = 0, idx = 0;
  // 253 + 6 is 259, which wraps to 3 in eight bits. The next call goes the other way: 1 - 2 wraps
  // to 255.
  radio.central_and_pri(253, 0, CHANNEL_WIDTH_80, central, idx);
  EXPECT_EQ(central, 3);
  radio.central_and_pri(1, 2, CHANNEL_WIDTH_40, central, idx);
  EXPECT_EQ(central, 255);
  EXPECT_EQ(idx, 1);
}

}  // namespace
