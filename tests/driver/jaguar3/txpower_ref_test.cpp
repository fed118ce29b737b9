// TX power references and per-rate differences on the emulated chip.

#include "tests/driver/jaguar3/radio_rig.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using j3test::Die;
using j3test::RadioRig;

// Bit 0 of which is the path and bit 1 the register pair, so 0 and 2 belong to path A, 1 and 3 to
// path B. Both masks are seven bits wide, hence the ceiling of 127.
uint32_t ref_field(RadioRig& r, int which) {
  static constexpr uint32_t kAddr[4] = {0x18E8, 0x41E8, 0x18A0, 0x41A0};
  static constexpr uint32_t kMask[4] = {0x1FC00, 0x1FC00, 0x7F0000, 0x7F0000};
  return r.field(kAddr[which], kMask[which]);
}

// Every write of a reference or difference register comes right after a
// write that clears 0x1C90 bit 15.
void expect_txagc_opened_before_each(RadioRig& r) {
  const auto& t = r.trace();
  const auto is_txagc = [](uint32_t a) {
    return a == 0x18E8 || a == 0x41E8 || a == 0x18A0 || a == 0x41A0 || (a >= 0x3A00 && a <= 0x3A7C);
  };
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].op != 'w' || !is_txagc(t[i].addr)) continue;
    // Afterwards t[j - 1] is the nearest earlier write of 0x1C90, or j is 0 if there was none. It
    // must be the nearest: had bit 15 been set again in between, that write is the one found and
    // the check on its value fails.
    size_t j = i;
    while (j > 0 && !(t[j - 1].op == 'w' && t[j - 1].addr == 0x1C90)) --j;
    ASSERT_GT(j, 0u) << std::hex << t[i].addr;
    EXPECT_EQ(t[j - 1].value & 0x8000, 0u) << std::hex << t[i].addr;
    // Only the read of the masked write may lie between them.
    EXPECT_LE(i - j, 1u) << std::hex << t[i].addr;
  }
}

TEST(TxPowerRef, OneIndexForBothPathsClampedAt127) {
  for (const bool zero : {false, true}) {
    RadioRig r(Die::e);
    auto radio = r.radio();
    // A value that is not zero, so that differences left alone can be told from cleared ones.
    for (uint16_t at = 0x3A00; at <= 0x3A7C; at += 4) r.adapter->rtw_write<uint32_t>(at, 0x01010101);
    // After the filling, so that those 32 writes are neither counted nor checked for an opening
    // write.
    r.mark();
    // 200 does not fit in seven bits. Clamping gives 127, while cutting it off would give 200 -
    // 128 = 72.
    radio.set_tx_power_ref(200, zero);
    for (int f = 0; f < 4; ++f) EXPECT_EQ(ref_field(r, f), 127u) << f;
    size_t diff_writes = 0;
    for (uint16_t at = 0x3A00; at <= 0x3A7C; at += 4) {
      diff_writes += r.at('w', at).size();
      EXPECT_EQ(r.reg(at), zero ? 0u : 0x01010101u) << std::hex << at;
    }
    // 0x3A00 to 0x3A7C in steps of 4 is 32 registers. Keeping the differences means no write at
    // all, not a write of the old value.
    EXPECT_EQ(diff_writes, zero ? 32u : 0u);
    expect_txagc_opened_before_each(r);
    EXPECT_EQ(r.lines(), std::vector<std::string>{zero ? "Jaguar3: TX power reference set to 0x7f (both paths) (per-rate diffs zeroed)"
                                                       : "Jaguar3: TX power reference set to 0x7f (both paths) (per-rate diffs kept)"});
  }
}

TEST(TxPowerRef, PerPathIndices) {
  RadioRig r(Die::c);
  auto radio = r.radio();
  r.mark();
  // Each path is clamped by itself: the 200 for path B does not disturb the 10 for path A.
  radio.apply_tx_power_refs(10, 200);
  EXPECT_EQ(ref_field(r, 0), 10u);
  EXPECT_EQ(ref_field(r, 2), 10u);
  EXPECT_EQ(ref_field(r, 1), 127u);
  EXPECT_EQ(ref_field(r, 3), 127u);
  // Unlike set_tx_power_ref, this one logs nothing.
  EXPECT_TRUE(r.lines().empty());
  expect_txagc_opened_before_each(r);
}

TEST(TxPowerRef, PowerByRateOfTheCompiledInTable) {
  RadioRig r(Die::e);
  auto radio = r.radio();
  r.mark();
  radio.apply_power_by_rate_8822e(36, 0x30, 0x31);
  EXPECT_EQ(r.reg(0x3A04), 0x14181818u);
  EXPECT_EQ(ref_field(r, 0), 0x30u);
  EXPECT_EQ(ref_field(r, 1), 0x31u);
  // Eleven groups: one word each for 0x0C24-0x0C4C; nothing for 0x0C20.
  size_t words = 0;
  for (uint16_t at = 0x3A00; at <= 0x3A7C; at += 4) words += r.at('w', at).size();
  EXPECT_EQ(words, 11u);
  EXPECT_TRUE(r.at('w', 0x3A00).empty());
  expect_txagc_opened_before_each(r);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "Jaguar3: applied phy_reg_pg power-by-rate (band 1, 11 rate groups, ref A=0x30 "
                           "B=0x31, MCS7 anchor 0x40)"});
}

TEST(TxPowerRef, PowerByRateDifferencesAreSevenBitsBelowTheAnchor) {
  // band, path, streams, register, mask, value
  const uint32_t table[] = {
      0, 0, 0, 0x0C30, 0xFFFFFFFF, 0x45000000,  // anchor 0x45
      0, 1, 0, 0x0E24, 0xFFFFFFFF, 0x11111111,  // path B: not used
      0, 0, 0, 0x0C24, 0xFFFFFFFF, 0x00444546,  // 0x45 above a byte of 0 wraps to 0x3B
      1, 0, 0, 0x0C28, 0xFFFFFFFF, 0x22222222,  // the other band
      0, 0, 1, 0x0C4C, 0xFFFFFFFF, 0xC6454443,  // two streams count too
  };
  RadioRig r(Die::e);
  auto radio = r.radio();
  r.mark();
  // The size counts 32-bit words, six to a row. Channel 6 selects the band 0 rows, and the last
  // two arguments are the references of paths A and B.
  radio.apply_power_by_rate(table, sizeof table / 4, 6, 1, 2);
  // Each byte is the table byte minus the anchor 0x45, cut to seven bits. From the top of
  // 0x00444546: 0x00 gives -69 = 0x3B, 0x44 gives -1 = 0x7F, 0x45 gives 0 and 0x46 gives 1.
  EXPECT_EQ(r.reg(0x3A04), 0x3B7F0001u);
  // 0xC6 - 0x45 = 0x81 loses its top bit and becomes 1; 0x43 gives -2 = 0x7E.
  EXPECT_EQ(r.reg(0x3A3C), 0x01007F7Eu);  // VHT 2SS MCS6-9
  EXPECT_TRUE(r.at('w', 0x3A08).empty());
  // Three of the five rows count: the path B row and the band 1 row are left out.
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "Jaguar3: applied phy_reg_pg power-by-rate (band 0, 3 rate groups, ref A=0x01 "
                           "B=0x02, MCS7 anchor 0x45)"});
}

TEST(TxPowerRef, PowerByRateWithoutAnAnchorWritesNothing) {
  const uint32_t no_anchor[] = {0, 0, 0, 0x0C24, 0xFFFFFFFF, 0x40404040};
  // The anchor is the top byte of the 0x0C30 word. Here it is 0, which counts as no anchor
  // although the row is there.
  const uint32_t low_anchor[] = {0, 0, 0, 0x0C30, 0xFFFFFFFF, 0x00FFFFFF, 0, 0, 0, 0x0C24, 0xFFFFFFFF, 0x40404040};
  const uint32_t path_b_anchor[] = {0, 1, 0, 0x0C30, 0xFFFFFFFF, 0x40000000};
  const std::vector<std::pair<const uint32_t*, uint32_t>> tables = {
      {no_anchor, 6}, {low_anchor, 12}, {path_b_anchor, 6}, {nullptr, 0}};
  for (const auto& [table, words] : tables) {
    RadioRig r(Die::e);
    auto radio = r.radio();
    r.mark();
    radio.apply_power_by_rate(table, words, 1, 20, 20);
    // The references stay unwritten too, not just the differences.
    EXPECT_EQ(r.writes(), 0u);
    EXPECT_EQ(r.lines(), std::vector<std::string>{
                             "Jaguar3: phy_reg_pg has no MCS7 anchor for band 0 — skipping power-by-rate"});
  }
}

TEST(TxPowerRef, CustomRateDifferences) {
  RadioRig r(Die::c);
  auto radio = r.radio();
  // A pattern none of the expected values contains, so that a register left alone can be told from
  // one written with 0.
  for (uint16_t at = 0x3A00; at <= 0x3A7C; at += 4) r.adapter->rtw_write<uint32_t>(at, 0x5A5A5A5A);
  quarnell::TxRateDiffsQdb d;
  d.cck = -3;
  d.ofdm = 2;
  d.ht = {1, 2, 3, 4, 5, 6, 7, 8};
  r.mark();
  radio.apply_rate_diffs(40, 41, d);
  // One value fills all four bytes of a legacy group: -3 in seven bits is 0x7D.
  EXPECT_EQ(r.reg(0x3A00), 0x7D7D7D7Du);
  EXPECT_EQ(r.reg(0x3A04), 0x02020202u);
  EXPECT_EQ(r.reg(0x3A08), 0x02020202u);
  // The lowest rate sits in the lowest byte, so ht[0] to ht[3] = 1, 2, 3, 4 read as 0x04030201.
  EXPECT_EQ(r.reg(0x3A0C), 0x04030201u);
  EXPECT_EQ(r.reg(0x3A10), 0x08070605u);
  for (const uint16_t at : {0x3A14, 0x3A18}) EXPECT_EQ(r.reg(at), 0u) << std::hex << at;
  // These four registers are skipped, while those on either side are set to 0.
  for (uint16_t at = 0x3A1C; at <= 0x3A28; at += 4) EXPECT_EQ(r.reg(at), 0x5A5A5A5Au) << std::hex << at;
  for (uint16_t at = 0x3A2C; at <= 0x3A7C; at += 4) EXPECT_EQ(r.reg(at), 0u) << std::hex << at;
  EXPECT_EQ(ref_field(r, 0), 40u);
  EXPECT_EQ(ref_field(r, 1), 41u);
  expect_txagc_opened_before_each(r);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "Jaguar3: custom per-rate diffs applied (cck -3 legacy 2 mcs0 1 mcs7 8, ref A=0x28 "
                           "B=0x29)"});
}

TEST(TxPowerRef, EachWriterMakesTheNextHopReadItsSnapshotAgain) {
  const std::vector<std::pair<std::string, std::function<void(jaguar3::RadioManagementJaguar3&)>>> writers = {
      {"one ref", [](auto& m) { m.set_tx_power_ref(30, false); }},
      {"refs", [](auto& m) { m.apply_tx_power_refs(30, 31); }},
      {"by rate", [](auto& m) { m.apply_power_by_rate_8822e(36, 30, 31); }},
      {"diffs", [](auto& m) { m.apply_rate_diffs(30, 31, quarnell::TxRateDiffsQdb{}); }},
  };
  for (const auto& [name, write] : writers) {
    RadioRig r(Die::e);
    auto radio = r.radio();
    radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_20);
    // This hop leaves a snapshot behind, so that the writer has something to make stale.
    ASSERT_TRUE(radio.fast_retune(40, 0, CHANNEL_WIDTH_20, true));
    write(radio);
    // After the writer, whose own accesses to 0x1C90 must not count as the hop's read.
    r.mark();
    ASSERT_TRUE(radio.fast_retune(44, 0, CHANNEL_WIDTH_20, true));
    EXPECT_EQ(r.at('r', 0x1C90).size(), 1u) << name;
  }
}

}  // namespace
