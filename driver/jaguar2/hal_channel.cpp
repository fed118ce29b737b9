// The full channel and bandwidth set.

#include "driver/jaguar2/hal_jaguar2.h"

#include <algorithm>

namespace jaguar2 {

namespace {

// Offset from the primary channel to the 80 MHz central channel by primary
// offset 0-4; larger offsets use entry 0.
constexpr int kOff80[5] = {0, 6, 2, -2, -6};
// RF 0xBE band value: below channel 149 in a cycle of six from 36, from
// 149 by the channel (149, 151, ... 177).
constexpr uint8_t kCycle[6] = {7, 6, 6, 5, 0, 0};
constexpr uint8_t kHighBand[15] = {5, 5, 0, 7, 7, 6, 5, 5, 0, 7, 7, 6, 5, 5, 0};

// CCA words: rows 0x082C, 0x0830, 0x0838; columns 2.4 GHz 1T1R, 2.4 GHz
// 2T2R, 5 GHz 1T1R, 5 GHz 2T2R. The second table is for external front
// ends.
constexpr uint32_t kCcaIfem[3][4] = {
    {0x75C97010, 0x75C97010, 0x75C97010, 0x75C97010},
    {0x79A0EAAA, 0x79A0EAAC, 0x79A0EAAA, 0x79A0EAAA},
    {0x87765541, 0x87746341, 0x87765541, 0x87746341},
};
constexpr uint32_t kCcaIfemRfe[3][4] = {
    {0x75DA8010, 0x75DA8010, 0x75DA8010, 0x75DA8010},
    {0x79A0EAAA, 0x97A0EAAC, 0x79A0EAAA, 0x79A0EAAA},
    {0x87765541, 0x86666341, 0x87765561, 0x86666361},
};
constexpr uint16_t kCcaReg[3] = {0x082C, 0x0830, 0x0838};

bool ext_fem(uint8_t rfe) {
  switch (rfe) {
    case 3: case 5: case 12: case 15: case 16: case 17: case 19: return true;
    default: return false;
  }
}

}  // namespace

// The four primaries of an 80 MHz block meet at one centre: 36, 40, 44 and 48 with offsets 1 to 4
// all give 42. At 40 MHz offset 2 means the centre lies below the primary, and any other value, 0
// included, puts it above. The 20, 10 and 5 MHz widths return the channel itself.
uint8_t HalJaguar2::central_ch(uint8_t channel, uint8_t width, uint8_t primary_offset) {
  if (width == 2) return uint8_t(channel + kOff80[primary_offset < 5 ? primary_offset : 0]);
  if (width == 1) return uint8_t(primary_offset == 2 ? channel - 2 : channel + 2);
  return channel;
}

uint8_t HalJaguar2::agc_table_5g(uint8_t central) {
  return central < 80 ? 1 : central <= 144 ? 2 : 3;
}

uint16_t HalJaguar2::cfo_fc_5g(uint8_t central) {
  return central < 52 ? 0x494 : central < 100 ? 0x453 : central < 118 ? 0x452 : 0x412;
}

// Both clamps keep the index inside its table: channels under 36 read as 36 and those above 177 as
// 177, the last entry. Channel 42 gives (21 - 18) % 6 = 3, so 5; channel 155 gives entry 3 of the
// high table, so 7.
uint8_t HalJaguar2::rf_be_for_8822b(uint8_t central) {
  if (central < 149) return kCycle[((std::max<int>(central, 36) / 2) - 18) % 6];
  return kHighBand[(std::min<int>(central, 177) - 149) / 2];
}

// Depends on ext_fem_cca, which the full channel set derives from the RFE type; the quick paths
// reuse that stored choice.
uint32_t HalJaguar2::cca_word(int row, bool g24) const {
  const int column = (g24 ? 0 : 2) + (two_paths() ? 1 : 0);
  return (ext_fem_cca ? kCcaIfemRfe : kCcaIfem)[row][column];
}

// Takes the central channel. At 20 MHz, channels 52-64 and 100-144 use 5 in place of the table's
// bits 4-7, so 0x87746341 becomes 0x87746351 on channel 100.
uint8_t HalJaguar2::cca_838_nib(uint8_t ch, uint8_t w) const {
  if (w == 0 && ((ch >= 52 && ch <= 64) || (ch >= 100 && ch <= 144))) return 5;
  return uint8_t((cca_word(2, ch < 15) >> 4) & 0xF);
}

void HalJaguar2::warn_uncharacterized(uint8_t channel, uint8_t c) {
  if (channel < 15 || uncharacterized_warned) return;
  if ((c >= 15 && c <= 35) || (c >= 65 && c <= 99) || c >= 178) {
    uncharacterized_warned = true;
    logger->warn(
        "channel {} (central {}) is outside the characterized range — TX power and per-channel "
        "constants extrapolated from the nearest table entry",
        channel, c);
  }
}

void HalJaguar2::coex_switch_antenna(bool is_5g) {
  coex_ant_band = is_5g ? 1 : 0;
  if (is_8822b()) {
    bb(0x0CBC, 0x00000300, is_5g ? 1 : 2);
    return;
  }
  coex_switch_antenna_8821c(is_5g);
}

// Both writes come from one read, so the other bits keep their values and bit 16 ends set whatever
// it was before.
void HalJaguar2::bb_reset() {
  const uint32_t v = r32(0x0000);
  w32(0x0000, v & ~0x00010000u);
  w32(0x0000, v | 0x00010000u);
}

uint32_t HalJaguar2::narrow_8ac(uint32_t word20, uint8_t w, bool log) {
  uint32_t word = w == 5 ? (word20 & 0xEFEEFE00) + 0x40 : (word20 & 0xEFFEFF00) + 0x80;
  if (config.tuning.nb_adc) {
    const uint32_t a = *config.tuning.nb_adc & 7;
    // A code's low two bits and its third bit go to separate places: ADC code 5 sets bits 8 and
    // 16. This mask also clears bit 28, the top bit of the DAC code, so the DAC override has to
    // come second.
    word = (word & 0xEFFEFCC0) | ((a & 3) << 8) | ((a & 4) << 14);
    if (log) logger->info("Jaguar2: tuning.nb_adc override — ADC code {:#x}", a);
  }
  if (config.tuning.nb_dac) {
    const uint32_t d = *config.tuning.nb_dac;
    word = (word & 0xEFCFFFFF) | ((d & 3) << 20) | ((d & 4) << 26);
    if (log) logger->info("Jaguar2: tuning.nb_dac override — DAC code {:#x}", d);
  }
  return word;
}

void HalJaguar2::narrow_band_regs(bool g24) {
  if (g24) {
    bb(0x0808, 0x10000000, 1);
    bb(0x0454, 0x00000080, 0);
    bb(0x0A80, 0x00040000, 0);
  } else {
    bb(0x0A80, 0x00040000, 1);
    bb(0x0454, 0x00000080, 1);
    bb(0x0808, 0x10000000, 0);
    bb(0x0814, 0x0000FC00, 0x22);
  }
}

void HalJaguar2::set_channel_bw(uint8_t channel, uint8_t w, uint8_t rfe_type,
                                uint8_t primary_offset) {
  // Everything the quick paths remember is dropped first. A -1 matches no real value, so the next
  // register retune writes each constant again, and clearing fw_pending_central cancels the check
  // of an earlier firmware switch.
  fast_primed = false;
  last_agc = last_cfo = last_rf_be = last_rf_df = last_cck14 = last_838_nib = -1;
  fw_pending_central = 0;

  const uint8_t c = central_ch(channel, w, primary_offset);
  const bool g24 = c < 15;
  warn_uncharacterized(channel, c);
  // The value -1 means no antenna switch has been made yet, and then a channel set doesn't start
  // one. Afterwards the antenna follows each change of band.
  if (coex_ant_band != -1 && coex_ant_band != (g24 ? 0 : 1)) coex_switch_antenna(!g24);

  if (!is_8822b()) {
    set_channel_bw_8821c(channel, w, rfe_type, primary_offset);
    cur_channel = channel;
    if (config.debug.dump_canary) DumpCanary();
    return;
  }

  rfe_ifem(c);
  // Read before anything here writes RF 0x18: it supplies the bits to keep and, further down,
  // tells whether the central channel really changes.
  const uint32_t old_rf18 = rf_read(0, 0x18);

  // Band constants: AGC table, CFO tracking constant, CCK filter.
  if (g24) {
    bb(0x0958, 0x0000001F, 0);
    bb(0x0860, 0x1FFE0000, 0x96A);
    if (c == 14) {
      w32(0x0A24, 0x00006577);
      bb(0x0A28, 0x0000FFFF, 0x0000);
    } else {
      w32(0x0A24, 0x384F6577);
      bb(0x0A28, 0x0000FFFF, 0x1525);
    }
  } else {
    bb(0x0958, 0x0000001F, agc_table_5g(c));
    bb(0x0860, 0x1FFE0000, cfo_fc_5g(c));
  }
  bb(0x0C04, 0x00240000, 0);
  bb(0x0E04, 0x00240000, 0);
  const bool cck_fem = g24 && (rfe_type == 3 || rfe_type == 5 || rfe_type == 8 || rfe_type == 17);
  w32(0x08CC, cck_fem ? 0x08108492 : 0x08108000);
  bb(0x08D8, 0x08000000, cck_fem ? 1 : 0);

  const uint32_t band = g24 ? 0 : rf_be_for_8822b(c);
  rf_write(0, 0xBE, (rf_read(0, 0xBE) & 0xC7FFF) | band << 15);

  // Clears the channel byte and bits 17 and 18, which then mark the sub-band: neither below 80,
  // bit 17 for 80-144, bit 18 above 144. Channel 144 has its own branch because it also needs bit
  // 18 of RF 0xDF.
  uint32_t rf18 = (old_rf18 & 0x97F00) | c;
  if (c == 144) {
    rf_write(0, 0xDF, (rf_read(0, 0xDF) & 0xBFFFF) | 0x40000);
    rf18 |= 1u << 17;
  } else {
    rf_write(0, 0xDF, rf_read(0, 0xDF) & 0xBFFFF);
    if (c > 144) rf18 |= 1u << 18;
    if (c >= 80 && c <= 143) rf18 |= 1u << 17;
  }

  const uint32_t w8ac = r32(0x08AC);
  const bool narrow = w == 5 || w == 6;
  if (w == 1) {
    bb(0x0A00, 0x00000010, primary_offset == 1 ? 1 : 0);
    // The mask has emptied the low byte, so the sum can't carry: offset 2 gives 8 + 1 = 9.
    w32(0x08AC, (w8ac & 0xFF3FF300) + ((uint32_t(primary_offset) << 2) & 0x3C) + 1);
    bb(0x08C4, 0x40000000, 1);
    rf18 = (rf18 & 0xFF3FF) | 0x800;
  } else if (w == 2) {
    w32(0x08AC, (w8ac & 0xFCEFCF00) + ((uint32_t(primary_offset) << 2) & 0x3C) + 2);
    bb(0x08C4, 0x40000000, 1);
    rf18 = (rf18 & 0xFF3FF) | 0x400;
    if (rfe_type == 2 || rfe_type == 3 || rfe_type == 17) {
      bb(0x0840, 0x0000F000, 6);
      bb(0x08C8, 0x00000400, 1);
    }
  } else if (narrow) {
    w32(0x08AC, narrow_8ac(w8ac, w, true));
    bb(0x08C4, 0x40000000, 0);
    bb(0x08C8, 0x80000000, 1);
    rf18 |= 0xC00;
    // Written only here: a later 20/40/80 MHz set leaves them as they are.
    narrow_band_regs(g24);
  } else {
    // Kept as the base for fast_set_bandwidth, which returns to this word and derives the narrow
    // ones from it. A narrow set leaves it unchanged.
    bw20_8ac = w8ac & 0xFFCFFC00;
    bw20_8ac_valid = true;
    w32(0x08AC, bw20_8ac);
    bb(0x08C4, 0x40000000, 1);
    rf18 |= 0xC00;
  }
  // Settles the band bits last: 5 GHz sets bits 8 and 16, 2.4 GHz clears them. Channel 36 at 20
  // MHz turns 0x00C24 into 0x10D24.
  rf18 = g24 ? rf18 & 0x60CFF : (rf18 & 0xEFCFF) | 0x10100;

  // The synthesizer relocks only on a change of channel: a narrow set or
  // the same central channel goes through a dummy channel first.
  const int paths = two_paths() ? 2 : 1;
  if (narrow || c == (old_rf18 & 0xFF)) {
    const uint32_t dummy = (rf18 & 0xFFF00) | (c == 1 ? 2 : 1);
    for (int p = 0; p < paths; ++p) rf_write(uint8_t(p), 0x18, dummy);
  }
  for (int p = 0; p < paths; ++p) rf_write(uint8_t(p), 0x18, rf18);

  rf_set(0, 0xB8, 0x80000, 0);
  rf_set(0, 0xB8, 0x80000, 1);

  bb(0x0948, 0x30000000, w == 1 ? 1 : 2);
  bb(0x094C, 0x30000000, w == 1 ? 0 : w == 2 ? 1 : 2);
  bb(0x0C20, 0x80000000, (w == 1 || w == 2) ? 0 : 1);
  bb(0x0E20, 0x80000000, (w == 1 || w == 2) ? 0 : 1);

  // Has to precede the cca_word calls below, which pick their table by it.
  ext_fem_cca = ext_fem(rfe_type);
  is_2t2r = two_paths();
  w32(kCcaReg[0], cca_word(0, g24));
  w32(kCcaReg[1], cca_word(1, g24));
  w32(kCcaReg[2], (cca_word(2, g24) & ~0xF0u) | uint32_t(cca_838_nib(c, w)) << 4);

  // Clearing the byte first gives the field a transition even when the number of paths hasn't
  // changed.
  bb(0x0808, 0x000000FF, 0);
  bb(0x0808, 0x000000FF, two_paths() ? 0x33 : 0x11);
  igi_toggle();

  spur_calibration(channel, c, w);
  kfree_apply(channel);

  // State for the quick paths: fast_retune compares with cur_channel, while fast_set_bandwidth
  // needs the RF word, central channel, band and width stored here.
  cur_channel = channel;
  full_rf18 = rf18;
  central = c;
  is_2g = g24;
  width = w;
  full_valid = true;
  logger->info("Jaguar2: channel set ch={} bw={} (rf18=0x{:05x})", channel, w, rf18);
  if (config.debug.dump_canary) DumpCanary();
}

}  // namespace jaguar2
