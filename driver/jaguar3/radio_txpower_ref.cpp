// TX power references and per-rate differences of a Jaguar3 chip: a power
// index (0-127) per RF path, plus a signed 7-bit difference per rate that
// the hardware adds.

#include "driver/jaguar3/radio_management_jaguar3.h"
#include "driver/jaguar3/tables_jaguar3.h"
#include "driver/radiotap.h"

#include <algorithm>

namespace jaguar3 {

namespace {

// Limits instead of wrapping: 200 becomes 127, where a 7-bit field would keep only 72.
uint8_t clamp_index(uint8_t index) { return std::min<uint8_t>(index, 127); }

// Every reference and difference write must find the TXAGC table open for
// the host: 0x1C90 bit 15 clear.
void open_txagc(RtlAdapter& a) { a.phy_set_bb_reg(0x1C90, 0x8000, 0); }

// Each path has two reference fields, in 0x18E8 and 0x18A0 for A and in 0x41E8 and 0x41A0 for B,
// and both get the same index. The table is reopened before each single write.
void write_refs(RtlAdapter& a, uint8_t index_a, uint8_t index_b) {
  open_txagc(a);
  a.phy_set_bb_reg(0x18E8, 0x1FC00, index_a);
  open_txagc(a);
  a.phy_set_bb_reg(0x41E8, 0x1FC00, index_b);
  open_txagc(a);
  a.phy_set_bb_reg(0x18A0, 0x7F0000, index_a);
  open_txagc(a);
  a.phy_set_bb_reg(0x41A0, 0x7F0000, index_b);
}

void write_diff_word(RtlAdapter& a, uint16_t address, uint32_t word) {
  open_txagc(a);
  a.rtw_write<uint32_t>(address, word);
}

// Each word holds four rates, one byte each, so the low two bits of the hardware code are dropped:
// code 0x0E would lie in the word at 0x3A0C.
uint16_t diff_address(uint8_t rate_code) { return uint16_t(0x3A00 + (MRateToHwRate(rate_code) & 0xFC)); }

// Rate codes of the power-by-rate rows 0x0C24 + 4k, k = 0..10.
constexpr uint8_t kPgRates[11] = {12, 48, 128, 132, 136, 140, 160, 164, 168, 172, 176};

}  // namespace

void RadioManagementJaguar3::set_tx_power_ref(uint8_t index, bool zero_diffs) {
  // Opening the table changes bit 15 of 0x1C90, which the fast retune writes back as a whole
  // image; an older image could set the bit again.
  invalidate_fast_caches();
  const uint8_t i = clamp_index(index);
  write_refs(adapter, i, i);
  if (zero_diffs) {
    // Covers 32 words of four differences, after which every rate in them runs at the plain
    // reference.
    for (uint16_t at = 0x3A00; at <= 0x3A7C; at += 4) write_diff_word(adapter, at, 0);
  }
  logger->info("Jaguar3: TX power reference set to 0x{:02x} ({}) (per-rate diffs {})", i,
               "both paths", zero_diffs ? "zeroed" : "kept");
}

void RadioManagementJaguar3::apply_tx_power_refs(uint8_t index_a, uint8_t index_b) {
  invalidate_fast_caches();
  write_refs(adapter, clamp_index(index_a), clamp_index(index_b));
}

void RadioManagementJaguar3::apply_power_by_rate_8822e(uint8_t channel, uint8_t index_a,
                                                       uint8_t index_b) {
  apply_power_by_rate(array_mp_8822e_phy_reg_pg, array_mp_8822e_phy_reg_pg_len, channel, index_a,
                      index_b);
}

void RadioManagementJaguar3::apply_power_by_rate(const uint32_t* table, uint32_t words,
                                                 uint8_t channel, uint8_t index_a,
                                                 uint8_t index_b) {
  invalidate_fast_caches();
  const uint32_t band = channel > 14 ? 1 : 0;
  // A null table counts as no rows and ends at the anchor check; words left over after the last
  // full row are ignored.
  const uint32_t rows = table ? words / 6 : 0;
  auto row = [&](uint32_t r) { return table + 6 * r; };
  // Row words: band, RF path, TX streams, register, mask, value.
  const uint32_t* anchor_row = nullptr;
  for (uint32_t r = 0; r < rows && !anchor_row; ++r) {
    if (row(r)[0] == band && row(r)[1] == 0 && row(r)[3] == 0x0C30) anchor_row = row(r);
  }
  // The anchor is the top byte of the value. If it is zero or no row matches, nothing is written,
  // and references and differences stay as they were.
  if (!anchor_row || anchor_row[5] <= 0x00FFFFFF) {
    logger->info("Jaguar3: phy_reg_pg has no MCS7 anchor for band {} — skipping power-by-rate",
                 band);
    return;
  }
  const uint8_t anchor = uint8_t(anchor_row[5] >> 24);
  const uint8_t a = clamp_index(index_a);
  const uint8_t b = clamp_index(index_b);
  write_refs(adapter, a, b);
  int groups = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint32_t* w = row(r);
    // Only path A rows of the band are used, and their differences serve both paths. The lower
    // bound is tested before the unsigned subtraction, which would otherwise wrap, and the upper
    // bound keeps k within kPgRates: 0x0C4C gives 10.
    if (w[0] != band || w[1] != 0 || w[3] < 0x0C24 || w[3] > 0x0C4C || (w[3] - 0x0C24) % 4) continue;
    const uint32_t k = (w[3] - 0x0C24) / 4;
    uint32_t word = 0;
    for (int i = 0; i < 4; ++i) {
      const uint8_t power = uint8_t(w[5] >> (8 * i));
      // The difference is kept as 7-bit two's complement: power 0x28 against anchor 0x30 is -8,
      // stored as 0x78. A rate equal to the anchor stores 0 and runs at the reference.
      word |= uint32_t(uint8_t(power - anchor) & 0x7F) << (8 * i);
    }
    write_diff_word(adapter, diff_address(kPgRates[k]), word);
    ++groups;
  }
  logger->info(
      "Jaguar3: applied phy_reg_pg power-by-rate (band {}, {} rate groups, ref A=0x{:02x} "
      "B=0x{:02x}, MCS7 anchor 0x{:02x})",
      band, groups, a, b, anchor);
}

void RadioManagementJaguar3::apply_rate_diffs(uint8_t index_a, uint8_t index_b,
                                              const quarnell::TxRateDiffsQdb& d) {
  invalidate_fast_caches();
  const uint8_t a = clamp_index(index_a);
  const uint8_t b = clamp_index(index_b);
  write_refs(adapter, a, b);
  using quarnell::pack_rate_diff_word;
  write_diff_word(adapter, diff_address(2), pack_rate_diff_word(d.cck, d.cck, d.cck, d.cck));
  // The legacy OFDM rates fill two words, reached through codes 12 and 48, and share one
  // difference.
  write_diff_word(adapter, diff_address(12), pack_rate_diff_word(d.ofdm, d.ofdm, d.ofdm, d.ofdm));
  write_diff_word(adapter, diff_address(48), pack_rate_diff_word(d.ofdm, d.ofdm, d.ofdm, d.ofdm));
  write_diff_word(adapter, diff_address(128), pack_rate_diff_word(d.ht[0], d.ht[1], d.ht[2], d.ht[3]));
  write_diff_word(adapter, diff_address(132), pack_rate_diff_word(d.ht[4], d.ht[5], d.ht[6], d.ht[7]));
  // The caller supplies differences for the first eight HT rates only; the groups above them are
  // zeroed so that no values from an earlier power-by-rate table remain.
  for (const uint8_t code : {136, 140, 160, 164, 168, 172, 176}) {
    write_diff_word(adapter, diff_address(code), 0);
  }
  // Clears the upper half of the difference table, again to drop earlier values.
  for (uint16_t at = 0x3A40; at <= 0x3A7C; at += 4) write_diff_word(adapter, at, 0);
  logger->info(
      "Jaguar3: custom per-rate diffs applied (cck {} legacy {} mcs0 {} mcs7 {}, ref A=0x{:02x} "
      "B=0x{:02x})",
      d.cck, d.ofdm, d.ht[0], d.ht[7], a, b);
}

}  // namespace jaguar3
