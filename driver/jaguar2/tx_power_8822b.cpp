/*
 * Turns a channel, a width and the efuse bases into TXAGC register words. Both apply calls pick a
 * channel group, read the base and difference bytes, and then either write one index per rate
 * group or hand a caller's shape to write_txagc_diffs. The RTL8822B goes straight to walk, while
 * the RTL8821C adds its own per-rate steps and uses walk only when a base reads 0xFF. Apart from
 * the flat write, register values pass through word and clamp. The clamp flags are only ever set
 * here, so the caller clears them before a new run.
 */
#include "driver/jaguar2/tx_power_8822b.h"

#include "driver/jaguar2/tables_8822b.h"

#include <algorithm>
#include <cstdlib>

namespace jaguar2 {

namespace {

constexpr uint16_t kPathBlock = 0x10;  // path A's TX-power block in the efuse map
constexpr uint16_t kPathStride = 42;   // path B's block follows
// Also the highest index clamp lets through. As a limit it still caps a base before the offset is
// added: base 70 with offset -4 gives 59, not 63.
constexpr int kNoLimit = 63;
constexpr uint8_t kQdbPerStep = 2;  // one TXAGC step is half a dB

bool narrow_or_20(uint8_t width) { return width == 0 || width == 5 || width == 6; }

// The rate codes of each TXAGC word, in byte order.
struct RateWord {
  uint16_t offset;
  uint8_t codes[4];
};
constexpr RateWord kCckWord = {0x00, {2, 4, 11, 22}};
constexpr RateWord kOneStreamWords[] = {
    {0x04, {12, 18, 24, 36}},     {0x08, {48, 72, 96, 108}},
    {0x0C, {128, 129, 130, 131}}, {0x10, {132, 133, 134, 135}},
};
constexpr RateWord kTwoStreamWords[] = {
    {0x14, {136, 137, 138, 139}}, {0x18, {140, 141, 142, 143}}, {0x2C, {160, 161, 162, 163}},
    {0x30, {164, 165, 166, 167}}, {0x34, {168, 169, 170, 171}}, {0x38, {172, 173, 174, 175}},
    {0x3C, {176, 177, 178, 179}},
};
// The word at 0x34 is written whole, so the two-stream codes 170 and 171 get an index here as
// well.
constexpr RateWord kVhtOneStreamOnly[] = {
    {0x2C, {160, 161, 162, 163}}, {0x30, {164, 165, 166, 167}}, {0x34, {168, 169, 170, 171}},
};

}  // namespace

int txpwr_limit(uint8_t band, uint8_t width, uint8_t section, uint8_t channel) {
  // Width codes above 2, among them 5 and 6, search the rows of width 0.
  const uint8_t bw = width <= 2 ? width : 0;
  int best_distance = 255;
  int best = kNoLimit;
  for (const TxPwrLmtRow& row : mp_8822b_txpwr_lmt_type3_ww) {
    if (row.paths == 0 && row.channel == 0) break;  // the closing row
    if (row.paths != 1 || row.band != band || row.bw != bw || row.section != section) continue;
    if (row.channel == channel) return row.limit;
    const int distance = std::abs(int(row.channel) - int(channel));
    // The strict comparison keeps the earlier of two equally near rows. An exact channel match
    // returns at once, even after a near row was noted.
    if (distance < best_distance) {
      best_distance = distance;
      best = row.limit;
    }
  }
  return best;
}

int txpwr_group(uint8_t ch) {
  if (ch <= 14) {
    if (ch <= 2) return 0;
    if (ch <= 5) return 1;
    if (ch <= 8) return 2;
    if (ch <= 11) return 3;
    return 4;
  }
  // Inclusive upper ends, where the index is the group: channel 36 gives 0, 100 gives 4 (above 80,
  // up to 106), 149 gives 10. Anything above 171 gives 13, the last base byte before the
  // difference bytes.
  static constexpr uint8_t kTop[] = {42, 48, 58, 80, 106, 114, 122, 130, 138, 144, 155, 161, 171};
  for (int g = 0; g < int(std::size(kTop)); ++g) {
    if (ch <= kTop[g]) return g;
  }
  return 13;
}

// Channel 14 has a CCK base of its own, while its HT40 base stays in group 4.
int txpwr_cck_group(uint8_t ch) { return ch == 14 ? 5 : txpwr_group(ch); }

// Group 0 is the fallback for a channel in no span, such as 36; a match gives the span's index
// plus one, so 44 gives 1 and 100 gives 4.
int txpwr_group_8821c_5g(uint8_t ch) {
  struct Span {
    uint8_t from, to;
  };
  static constexpr Span kSpans[] = {{44, 48},   {50, 58},   {60, 64},   {100, 106}, {108, 114},
                                    {116, 122}, {124, 130}, {132, 138}, {140, 144}, {149, 155},
                                    {157, 161}, {165, 171}, {173, 177}};
  for (int g = 0; g < int(std::size(kSpans)); ++g) {
    if (ch >= kSpans[g].from && ch <= kSpans[g].to) return g + 1;
  }
  return 0;
}

int TxAgcWriter::clamp(int index) {
  if (index < 0) {
    report_.clamped_low = true;
    return 0;
  }
  if (index > 63) {
    report_.clamped_high = true;
    return 63;
  }
  return index;
}

// Each index is clamped before it is shifted, because a negative one would set bits in the
// neighbouring rates' bytes.
void TxAgcWriter::word(uint16_t address, int b0, int b1, int b2, int b3) {
  adapter_.rtw_write<uint32_t>(address, uint32_t(clamp(b0)) | uint32_t(clamp(b1)) << 8 |
                                            uint32_t(clamp(b2)) << 16 | uint32_t(clamp(b3)) << 24);
}

// With anchor 40, a shape worth 3 steps for a rate and offset -2, that rate gets 41. The sum is
// clamped only when it is written, so a large step and an opposite offset can cancel out first.
void TxAgcWriter::write_txagc_diffs(uint16_t base, int anchor,
                                    const quarnell::TxRateDiffsQdb& diffs, int offset,
                                    bool skip_cck, bool two_ss) {
  auto index = [&](uint8_t code) {
    return anchor +
           quarnell::rate_diff_steps(quarnell::rate_diff_qdb_for_rate(code, diffs), kQdbPerStep) +
           offset;
  };
  auto put = [&](const RateWord& w) {
    word(uint16_t(base + w.offset), index(w.codes[0]), index(w.codes[1]), index(w.codes[2]),
         index(w.codes[3]));
  };
  if (!skip_cck) put(kCckWord);
  for (const RateWord& w : kOneStreamWords) put(w);
  if (two_ss) {
    for (const RateWord& w : kTwoStreamWords) put(w);
  } else {
    for (const RateWord& w : kVhtOneStreamOnly) put(w);
  }
  // The report describes path A alone. The three rates reported are 1 Mb/s, 6 Mb/s and HT MCS7,
  // and clamping them again repeats what word already did.
  if (base != 0x1D00) return;
  const int cck = skip_cck ? -1 : clamp(index(2));
  const int ofdm = clamp(index(12));
  const int mcs7 = clamp(index(135));
  report_.cck = cck;
  report_.ofdm = ofdm;
  report_.mcs7 = mcs7;
  logger_.info("Jaguar2: custom per-rate TXAGC (anchor {} offset {}): CCK={} OFDM={} MCS7={}",
               anchor, offset, cck, ofdm, mcs7);
}

void TxAgcWriter::set_tx_power_flat(uint8_t index) {
  const uint32_t i = index & 0x3F;
  // The multiplication copies the index into all four bytes: 0x20 becomes 0x20202020. The mask
  // keeps it within 63, so clamp is not needed and no flag changes.
  const uint32_t w = i * 0x01010101u;
  for (uint16_t off = 0; off <= 0x54; off += 4) {
    adapter_.rtw_write<uint32_t>(uint16_t(0x1D00 + off), w);
    adapter_.rtw_write<uint32_t>(uint16_t(0x1D80 + off), w);
  }
  report_.cck = int(i);
  report_.ofdm = int(i);
  report_.mcs7 = int(i);
  logger_.info("Jaguar2: TXAGC flat index 0x{:02x} applied", i);
}

void TxAgcWriter::apply_8822b(const EfuseMap& efuse, uint8_t channel, uint8_t width, int offset,
                              const quarnell::TxRateDiffsQdb* diffs) {
  walk(efuse, channel, width, offset, diffs, 2, true);
}

// Each index is min(base + difference, limit) + offset, then clamped. The cap comes before the
// offset: base 45, limit 40 and offset 3 give 43.
void TxAgcWriter::walk(const EfuseMap& efuse, uint8_t ch, uint8_t width, int offset,
                       const quarnell::TxRateDiffsQdb* diffs, int paths, bool limits) {
  const bool is_5g = ch >= 15;
  const uint8_t band = is_5g ? 1 : 0;
  const int group = txpwr_group(ch);
  const int cck_group = txpwr_cck_group(ch);
  auto limit = [&](uint8_t section) {
    return limits ? txpwr_limit(band, width, section, ch) : kNoLimit;
  };
  const int lmt_cck = is_5g ? kNoLimit : limit(kSectionCck);
  const int lmt_ofdm = limit(kSectionOfdm);
  const int lmt_ht = limit(kSectionHt);
  const char* band_text = is_5g ? "5G" : "2G";

  for (int path = 0; path < paths; ++path) {
    // For path 1 the block starts at 0x3A and the registers at 0x1D80.
    const uint16_t block = uint16_t(kPathBlock + kPathStride * path);
    const uint16_t base = uint16_t(0x1D00 | (path << 7));
    const int x = is_5g ? efuse[block + 0x12 + group] : efuse[block + 0x06 + group];
    const int e = is_5g ? 0 : efuse[block + cck_group];
    // An unprogrammed base skips this path only, leaving its registers and, for path A, the
    // reported indices as they were. The log is a warning when a caller's shape or offset is lost
    // by it. On 5 GHz the CCK base plays no part.
    if (x == 0xFF || (!is_5g && e == 0xFF)) {
      if (diffs != nullptr) {
        logger_.warn(
            "Jaguar2: per-rate diff table has no EFUSE baseline to anchor on path {} "
            "(unprogrammed) — TXAGC left at BB-table default, the caller's shape is NOT applied",
            path);
      } else if (offset != 0) {
        logger_.warn(
            "Jaguar2: TX-power offset has no EFUSE baseline to fold into on path {} "
            "(unprogrammed) — TXAGC left at BB-table default",
            path);
      } else {
        logger_.info(
            "Jaguar2: apply_tx_power path {} ch{} EFUSE base unprogrammed — leaving TXAGC default",
            path, ch);
      }
      continue;
    }
    const uint8_t diff1 = is_5g ? efuse[block + 0x20] : efuse[block + 0x0B];
    const uint8_t diff2 = is_5g ? efuse[block + 0x21] : efuse[block + 0x0C];
    const int ofdm_diff = txpwr_nibble(diff1);
    // The base is for 40 MHz, so the 20 MHz and two-stream differences count only for narrow
    // widths; otherwise both are 0 and ht2 equals ht1. A difference byte of 0xE2 means OFDM +2 and
    // 20 MHz -2.
    const int bw20 = narrow_or_20(width) ? txpwr_nibble(uint8_t(diff1 >> 4)) : 0;
    const int ss2 = narrow_or_20(width) ? txpwr_nibble(diff2) : 0;

    if (diffs != nullptr) {
      // The HT limit caps the anchor, not each rate, so a shape's positive steps count up from the
      // capped value.
      const int anchor = std::min(x + bw20, lmt_ht);
      write_txagc_diffs(base, anchor, *diffs, offset, is_5g, true);
      logger_.info("Jaguar2: custom per-rate TXAGC path {} ch{} {} anchor={} (bw40_base={} lmt_ht={})",
                   path, ch, band_text, anchor, x, lmt_ht);
      continue;
    }

    // On 5 GHz no CCK index exists: nothing is clamped or written for it.
    const int cck = is_5g ? 0 : clamp(std::min(e, lmt_cck) + offset);
    const int ofdm = clamp(std::min(x + ofdm_diff, lmt_ofdm) + offset);
    const int ht1 = clamp(std::min(x + bw20, lmt_ht) + offset);
    const int ht2 = clamp(std::min(x + bw20 + ss2, lmt_ht) + offset);
    if (!is_5g) word(base, cck, cck, cck, cck);
    word(uint16_t(base + 0x04), ofdm, ofdm, ofdm, ofdm);
    word(uint16_t(base + 0x08), ofdm, ofdm, ofdm, ofdm);
    word(uint16_t(base + 0x0C), ht1, ht1, ht1, ht1);
    word(uint16_t(base + 0x10), ht1, ht1, ht1, ht1);
    word(uint16_t(base + 0x14), ht2, ht2, ht2, ht2);
    word(uint16_t(base + 0x18), ht2, ht2, ht2, ht2);
    if (path == 0) {
      report_.cck = is_5g ? -1 : cck;
      report_.ofdm = ofdm;
      report_.mcs7 = ht1;
    }

    if (limits) {
      const int v = limit(kSectionVht);
      // On 2.4 GHz the lower of the VHT and HT limits applies to VHT rates, on 5 GHz the VHT limit
      // alone.
      const int u = is_5g ? v : std::min(v, lmt_ht);
      const int vht1 = clamp(std::min(x + bw20, u) + offset);
      const int vht2 = clamp(std::min(x + bw20 + ss2, u) + offset);
      word(uint16_t(base + 0x2C), vht1, vht1, vht1, vht1);
      word(uint16_t(base + 0x30), vht1, vht1, vht1, vht1);
      // This word is split: one-stream MCS8-9 in the low two bytes, two-stream MCS0-1 in the high
      // two.
      word(uint16_t(base + 0x34), vht1, vht1, vht2, vht2);
      word(uint16_t(base + 0x38), vht2, vht2, vht2, vht2);
      word(uint16_t(base + 0x3C), vht2, vht2, vht2, vht2);
      logger_.info("Jaguar2/8822B: VHT TXAGC path {}: VHT1SS={:#x} VHT2SS={:#x} (lmt_vht={})", path,
                   vht1, vht2, u);
    } else {
      for (uint16_t off : {0x2C, 0x30, 0x34}) word(uint16_t(base + off), ht1, ht1, ht1, ht1);
    }
    logger_.info(
        "Jaguar2: TXAGC path {} ch{} {} (g{}): CCK={:#x} OFDM={:#x} HT1SS={:#x} HT2SS={:#x} "
        "(bw40_base={})",
        path, ch, band_text, group, cck, ofdm, ht1, ht2, x);
  }
}

// The fixed efuse offsets are those of path A's block at 0x10: 0x16 and 0x22 are its HT40 bases,
// 0x1B and 0x30 its first difference bytes. No limit is looked up; the logged 63 stands for none.
void TxAgcWriter::apply_8821c(const EfuseMap& efuse, uint8_t ch, uint8_t width, int offset,
                              const quarnell::TxRateDiffsQdb* diffs) {
  const bool is_5g = ch >= 15;
  const int s = is_5g ? txpwr_group_8821c_5g(ch) : txpwr_group(ch);
  const int ht40 = is_5g ? efuse[0x22 + s] : efuse[0x16 + s];
  const int cck_base = is_5g ? 0 : efuse[0x10 + txpwr_cck_group(ch)];
  if (ht40 == 0xFF || (!is_5g && cck_base == 0xFF)) {
    // On 2.4 GHz walk reads the same bytes, meets the same 0xFF and only logs. On 5 GHz it picks
    // the base with txpwr_group instead.
    walk(efuse, ch, width, offset, diffs, 1, false);
    return;
  }
  const uint8_t diff1 = is_5g ? efuse[0x30] : efuse[0x1B];
  const int rs = narrow_or_20(width) ? txpwr_nibble(uint8_t(diff1 >> 4)) : 0;
  const char* band_text = is_5g ? "5G" : "2.4G";
  if (diffs != nullptr) {
    const int anchor = ht40 + rs;
    write_txagc_diffs(0x1D00, anchor, *diffs, offset, is_5g, false);
    logger_.info("Jaguar2/8821C: custom per-rate TXAGC ch{} {} anchor={} (ht_base={} rs={} lmt_ht={})",
                 ch, band_text, anchor, ht40, rs, kNoLimit);
    return;
  }
  // The sums o, h and c are the indices of 54 Mb/s, MCS7 and 11 Mb/s, and slower rates add steps
  // to them. With o at 40, 6 Mb/s gets 54, and 48 Mb/s gets 48 on 2.4 GHz but 42 on 5 GHz.
  const int o = ht40 + txpwr_nibble(diff1) + offset;
  const int h = ht40 + rs + offset;
  const int c = is_5g ? 0 : cck_base + offset;
  if (!is_5g) word(0x1D00, c + 6, c + 4, c + 2, c);
  word(0x1D04, o + 14, o + 14, o + 14, o + 14);
  if (is_5g) {
    word(0x1D08, o + 12, o + 10, o + 2, o);
  } else {
    word(0x1D08, o + 12, o + 10, o + 8, o);
  }
  // HT and one-stream VHT share their MCS0-7 steps, so each pair of words gets the same values.
  for (uint16_t a : {0x1D0C, 0x1D2C}) word(a, h + 16, h + 16, h + 16, h + 14);
  for (uint16_t a : {0x1D10, 0x1D30}) {
    if (is_5g) {
      word(a, h + 12, h + 4, h + 2, h);
    } else {
      word(a, h + 12, h + 10, h + 2, h);
    }
  }
  // VHT MCS8 and MCS9 go below the MCS7 index, by 2 and 4 steps.
  word(0x1D34, h - 2, h - 4, h - 4, h - 4);
  report_.cck = is_5g ? -1 : clamp(c + 6);
  report_.ofdm = clamp(o + 14);
  report_.mcs7 = clamp(h);
  logger_.info(
      "Jaguar2/8821C: per-rate TXAGC (vendor formula) ch{} {} cck_base={} ofdm_base={} ht_base={} "
      "lmt cck/ofdm/ht={}/{}/{}",
      ch, band_text, c, o, h, kNoLimit, kNoLimit, kNoLimit);
}

}  // namespace jaguar2
