// RTL8822E TX gain-gap calibration: the RF TX gain table of both paths is
// read once for five band settings and kept; every run hands it to the
// baseband, lets the IQK engine measure each path's gain steps on the
// current channel, and rewrites the 11 TX gain entries of the channel's
// band in RF 0x3F with the measured step errors accumulated.

#include "driver/jaguar3/halrf_8822e.h"

namespace jaguar3 {

namespace {

// The band settings the gain table is read in, and where each band's
// entries sit in the RF gain table.
struct GainBand {
  uint32_t channel;   // RF 0x18 bits 0-7
  uint32_t bit8;      // RF 0x18 bit 8
  uint32_t band;      // RF 0x18 bits 16-18
  uint32_t rf1a;      // RF 0x1A bits 0 and 16
  int bb;             // 0x1B98 bits 12-14 in the baseband table; -1 not written
  uint32_t index;     // RF 0x33 of the band's first entry
};
// The row order is fixed: write_band returns a row number, and txgapk_gaintab has the same first
// index. Each row covers 11 entries, so the channel 36 row spans 0x200 to 0x20A. Row 0 is read and
// uploaded but write_band never returns it, so its RF entries are not rewritten.
constexpr GainBand kBands[5] = {
    {1, 0, 0, 1, -1, 0},
    {1, 1, 1, 0, 0, 0x20},
    {36, 1, 3, 0, 2, 0x200},
    {100, 1, 5, 0, 3, 0x280},
    {149, 0, 1, 0, 4, 0x300},
};

// Saved once under each path's selection, hence two values per register in gapk_kip.
constexpr uint16_t kKipRegs[2] = {0x1B38, 0x1B20};

// The band whose entries a channel's calibration rewrites; -1 for the
// channels between the 5 GHz bands, which have none of their own.
int write_band(uint8_t channel) {
  if (channel <= 14) return 1;  // channel 0 included
  if (channel <= 64) return 2;
  if (channel >= 100 && channel <= 144) return 3;
  if (channel >= 149) return 4;
  // Channels 65 to 99 and 145 to 148. txgapk_write_tx_gain then leaves the RF table alone.
  return -1;
}

}  // namespace

// The gain table is read or uploaded first, then each path is set up, measured and put back before
// the next one starts. Corrections are written only after both paths are measured. Each saved
// group is marked pending once it is stored and unmarked once it is back.
void Halrf8822e::do_txgapk(uint8_t channel) {
  txgapk_save_all();
  // Taken before txgapk_tx_pause, which changes 0x1E70 and, through 0x0522, the third byte of
  // 0x0520.
  gapk_words = {read32(0x0520), read32(0x1E70), read32(0x1B00)};
  pending |= kGapkWords;
  txgapk_backup_kip(kKipRegs, gapk_kip, 2);
  pending |= kGapkKip;
  txgapk_tx_pause();
  for (uint8_t path = 0; path < 2; ++path) {
    txgapk_bb_iqk(path);
    txgapk_afe_iqk(path);
    txgapk_calculate_offset(path, channel);
    txgapk_rf_restore(path);
    txgapk_afe_iqk_restore(path);
    txgapk_bb_iqk_restore(path);
  }
  txgapk_write_tx_gain(channel);
  txgapk_reload_kip(kKipRegs, gapk_kip, 2);
  pending = uint16_t(pending & ~kGapkKip);
  write32(0x0520, gapk_words[0]);
  write32(0x1E70, gapk_words[1]);
  write32(0x1B00, gapk_words[2]);
  pending = uint16_t(pending & ~kGapkWords);
  logger->info("Jaguar3(8822e): TXGAPK done (ch={})", channel);
}

void Halrf8822e::txgapk_save_all() {
  // The RF table must not be read a second time: txgapk_write_tx_gain has changed it by then, and
  // corrected entries taken as originals would add up from run to run. Later calls only upload the
  // kept copy.
  if (txgapk_saved) {
    txgapk_write_gain_bb_table();
    return;
  }
  for (size_t b = 0; b < 5; ++b) {
    GainBand const& band = kBands[b];
    for (uint8_t path = 0; path < 2; ++path) {
      const uint16_t ctrl = path ? 0x410C : 0x180C;
      // The value and its path are stored before the pending bit is set, since RF 0x18 is about to
      // be moved to another channel.
      gapk_rf18_saved = rf_read(path, 0x18, 0xFFFFF);
      gapk_rf18_path = path;
      pending |= kGapkRf18;
      clear_bits(ctrl, 0x3);
      rf_write(path, 0x18, 0xFF, band.channel);
      rf_write(path, 0x18, 0x70000, band.band);
      rf_write(path, 0x18, 0x100, band.bit8);
      rf_write(path, 0x1A, 0x1, band.rf1a);
      rf_write(path, 0x1A, 0x10000, band.rf1a);
      for (uint32_t k = 0; k < 11; ++k) {
        // Steps the low byte of RF 0x00 through 1, 4, 7 up to 31 and reads the gain entry that RF
        // 0x5F shows for each.
        rf_write(path, 0x00, 0xFF, 1 + 3 * k);
        txgapk_gaintab[b][k][path] = rf_read(path, 0x5F, 0xFFFFF);
      }
      rf_write(path, 0x18, 0xFFFFF, gapk_rf18_saved);
      set_bits(ctrl, 0x3);
      pending = uint16_t(pending & ~kGapkRf18);
      if (path == 0 && txgapk_gaintab_log_) {
        auto const& t = txgapk_gaintab[b];
        auto e = [&](size_t k) { return t[k][0] & 0xFFF; };
        logger->info(
            "Jaguar3(8822e): gaintab band{} p0 = {:03x} {:03x} {:03x} {:03x} {:03x} {:03x} {:03x} "
            "{:03x} {:03x} {:03x} {:03x}",
            b, e(0), e(1), e(2), e(3), e(4), e(5), e(6), e(7), e(8), e(9), e(10));
      }
    }
  }
  txgapk_write_gain_bb_table();
  for (size_t b = 0; b < 5; ++b) {
    for (size_t k = 0; k < 10; ++k) {
      for (size_t p = 0; p < 2; ++p) {
        // Marks neighbouring entries whose bits 5-11 are equal; their step is left out of the sums
        // later. 0x0A3 and 0x0BF both give 5 and count as the same.
        txgapk_same[b][k][p] =
            ((txgapk_gaintab[b][k + 1][p] >> 5) & 0x7F) == ((txgapk_gaintab[b][k][p] >> 5) & 0x7F);
      }
    }
  }
  txgapk_saved = true;
}

// Loads all five bands for both paths. In 0x1B98, bits 0-11 hold the entry, 12-14 the band and
// 16-19 the entry number. A row with bb -1 leaves the band bits as they are.
void Halrf8822e::txgapk_write_gain_bb_table() {
  for (size_t b = 0; b < 5; ++b) {
    for (uint8_t path = 0; path < 2; ++path) {
      path_select(path);
      if (kBands[b].bb >= 0) bb_set(0x1B98, 0x7000, uint32_t(kBands[b].bb));
      bb_set(0x1B9C, 0xFF, 0x88);
      for (uint32_t k = 0; k < 11; ++k) {
        bb_set(0x1B98, 0xFFF, txgapk_gaintab[b][k][path] & 0xFFF);
        bb_set(0x1B98, 0xF0000, k);
        // The pulse on bit 15 comes after the value and the number are in place, once for each
        // entry.
        set_bits(0x1B98, 1u << 15);
        clear_bits(0x1B98, 1u << 15);
      }
    }
  }
}

// The path is selected before every read, because one address holds a separate value for each
// path. txgapk_reload_kip needs the same register list in the same order.
void Halrf8822e::txgapk_backup_kip(uint16_t const* regs, uint32_t (*backup)[2], uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint8_t path = 0; path < 2; ++path) {
      path_select(path);
      backup[i][path] = read32(regs[i]);
    }
  }
}

void Halrf8822e::txgapk_reload_kip(uint16_t const* regs, uint32_t const (*backup)[2],
                                   uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint8_t path = 0; path < 2; ++path) {
      path_select(path);
      write32(regs[i], backup[i][path]);
    }
  }
}

void Halrf8822e::txgapk_backup_bb(uint16_t const* regs, uint32_t* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) values[i] = read32(regs[i]);
}

void Halrf8822e::txgapk_reload_bb(uint16_t const* regs, uint32_t const* values, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) write32(regs[i], values[i]);
}

// Waits for the opposite condition to iqk_tx_pause: it returns once neither path shows 2 in RF
// 0x00 bits 16-19. It is bounded at 2500 rounds, at least 5 ms of delay, and then carries on.
void Halrf8822e::txgapk_tx_pause() {
  adapter.rtw_write<uint8_t>(0x0522, 0xFF);
  bb_set(0x1E70, 0xF, 2);
  auto either = [&] {
    // Both paths are read every time.
    const uint32_t a = rf_read(0, 0x00, 0xF0000);
    const uint32_t b = rf_read(1, 0x00, 0xF0000);
    return a == 2 || b == 2;
  };
  if (!either()) return;
  for (int k = 0; k < 2500; ++k) {
    const bool still = either();
    delay_us(2);
    if (!still) return;
  }
}

// The one-path form of iqk_macbb_setting: the paired registers change only for the given path, the
// shared ones as there. txgapk_bb_iqk_restore must follow before the other path is set up.
void Halrf8822e::txgapk_bb_iqk(uint8_t path) {
  path &= 1;
  set_bits(0x1E24, 1u << 17);
  set_bits(0x1CD0, 1u << 28);
  set_bits(0x1CD0, 1u << 29);
  set_bits(0x1CD0, 1u << 30);
  clear_bits(0x1CD0, 1u << 31);
  set_bits(path ? 0x4164 : 0x1864, 1u << 31);
  set_bits(path ? 0x410C : 0x180C, 1u << 27);
  set_bits(path ? 0x416C : 0x186C, 1u << 7);
  clear_bits(path ? 0x410C : 0x180C, 0x3);
  bb_set(0x1A00, 0x3, 2);
  write32(0x1B08, 0x80);
}

void Halrf8822e::txgapk_bb_iqk_restore(uint8_t path) {
  path &= 1;
  rf_write(path, 0xDE, 1u << 16, 0);
  bb_set(0x1B00, 0x6, 0);
  write32(0x1B08, 0);
  set_bits(0x1D0C, 1u << 16);
  clear_bits(0x1D0C, 1u << 16);
  set_bits(0x1D0C, 1u << 16);
  clear_bits(path ? 0x4164 : 0x1864, 1u << 31);
  clear_bits(path ? 0x410C : 0x180C, 1u << 27);
  clear_bits(path ? 0x416C : 0x186C, 1u << 7);
  set_bits(path ? 0x410C : 0x180C, 0x3);
  clear_bits(0x1A00, 0x3);
}

void Halrf8822e::txgapk_afe_iqk(uint8_t path) {
  const uint16_t ctrl = (path & 1) ? 0x4130 : 0x1830;
  write32(0x1C38, 0xFFFFFFFF);
  write32(ctrl, 0x700F0001);
  // The same sixteen-step count in bits 20-23 as in iqk_afe_setting, but for one path.
  for (uint32_t k = 0; k < 16; ++k) write32(ctrl, 0x700F0001 + k * 0x100000);
  write32(ctrl, 0x70FF0001);
  afe_check_all();
}

void Halrf8822e::txgapk_afe_iqk_restore(uint8_t path) {
  static constexpr uint32_t kSettings[] = {0x700B8041, 0x70144041, 0x70244041, 0x70344041,
                                           0x70444041, 0x705B8041, 0x70644041};
  const uint16_t ctrl = (path & 1) ? 0x4130 : 0x1830;
  write32(0x1C38, 0xFFA1005E);
  for (uint32_t v : kSettings) write32(ctrl, v);
  // Continues where the list stops: the list covers 0 to 6 in bits 20-23, and these nine words
  // cover 7 to 15, ending at 0x70FB8041.
  for (uint32_t k = 0; k <= 8; ++k) write32(ctrl, 0x707B8041 + k * 0x100000);
  afe_check_all();
}

// Sets the path up for the band, runs one engine command and stores ten signed step errors in
// txgapk_offset. The RF bits changed here are undone by txgapk_rf_restore, not on return.
void Halrf8822e::txgapk_calculate_offset(uint8_t path, uint8_t channel) {
  path &= 1;
  const uint16_t s = path ? 0x00EC : 0x001C;
  // Carries the path in bits 4-5 as command_base does: 0xD00 plus 0x19 or 0x29. Bit 0 is already
  // set, and the command is written once.
  const uint32_t command = path ? 0x0D29 : 0x0D19;
  const bool g2 = channel <= 14;

  // The grant is taken only on 2.4 GHz, and the matching release below tests the same flag.
  // Channel 0 counts as 2.4 GHz.
  if (g2) {
    pending |= kCoexGrant;
    iqk_set_gnt_wl_high();
  }
  path_select(path);
  rf_write(path, 0xDE, 1u << 16, 1);
  // Keeps the low 16 bits and puts 5 in bits 16-19: 0x33C60 becomes 0x53C60. txgapk_rf_restore
  // later puts 3 there.
  rf_write(path, 0x00, 0xFFFFF, rf_read(path, 0x00, 0xFFFF) | 0x50000);
  if (g2) {
    rf_write(path, 0x88, 0x70, 1);
    rf_write(path, 0x88, 0xF, 1);
    rf_write(path, 0xDF, 1u << 16, 1);
    rf_write(path, 0x87, 0xC0000, 3);
    rf_write(path, 0x00, 0x3E0, 0x0F);
    bb_set(0x1B98, 0x7000, 0);
  } else {
    rf_write(path, 0x8B, 0x700, 0);
    rf_write(path, 0xDF, 1u << 17, 1);
    rf_write(path, 0x89, 0x3, 3);
    rf_write(path, 0x00, 0x3E0, 0x0F);
    // Between the bands the table upload's setting stays.
    if (channel <= 64) {
      bb_set(0x1B98, 0x7000, 2);
    } else if (channel >= 100 && channel <= 144) {
      bb_set(0x1B98, 0x7000, 3);
    } else if (channel >= 149) {
      bb_set(0x1B98, 0x7000, 4);
    }
  }

  // Value and address are both stored before the pending bit is set, because the register depends
  // on the path. The bits are zero only while the engine runs.
  gapk_s_bits = bb_get(s, 0xC0000000);
  gapk_s_addr = s;
  pending |= kGapkSBits;
  clear_bits(s, 0xC0000000);

  path_select(path);
  bb_set(0x1BCC, 0x3F, 0x12);
  bb_set(0x1B2C, 0xFFF, 0x038);
  write32(0x1B00, command);
  delay_ms(10);
  // Both waits are capped at 30 rounds of 100 us, about 3 ms each, on top of the fixed 10 ms.
  for (int k = 0; k < 30; ++k) {
    delay_us(100);
    if ((read32(0x2D9C) & 0xFF) == 0x55) break;
  }
  for (int k = 0; k < 30; ++k) {
    delay_us(100);
    if ((read32(0x1BFC) & 0xFFFF) == 0x8000) break;
  }
  bb_set(0x1B10, 0xFF, 0);
  delay_us(100);
  bb_set(s, 0xC0000000, gapk_s_bits);
  pending = uint16_t(pending & ~kGapkSBits);

  if (g2) {
    iqk_set_gnt_wl_gnt_bt(false);
    pending = uint16_t(pending & ~kCoexGrant);
  }

  path_select(path);
  set_bits(0x1BD4, 1u << 21);
  bb_set(0x1BD4, 0x1F0000, 0x12);
  bb_set(0x1B9C, 0xF00, 3);
  uint32_t w = read32(0x1BFC);
  uint32_t nibbles[10];
  // Eight step errors arrive in one word, lowest nibble first; the last two come from a second
  // word. A word of 0x000000F2 gives 2 for step 0 and -1 for step 1.
  for (int j = 0; j < 8; ++j) nibbles[j] = (w >> (4 * j)) & 0xF;
  bb_set(0x1B9C, 0xF00, 4);
  w = read32(0x1BFC);
  nibbles[8] = w & 0xF;
  nibbles[9] = (w >> 4) & 0xF;
  for (int j = 0; j < 10; ++j) {
    // Four-bit two's complement.
    txgapk_offset[size_t(j)][path] = int8_t(nibbles[j] & 0x8 ? int(nibbles[j]) - 16 : int(nibbles[j]));
  }
}

void Halrf8822e::txgapk_rf_restore(uint8_t path) {
  path &= 1;
  rf_write(path, 0x00, 0xFFFFF, rf_read(path, 0x00, 0xFFFF) | 0x30000);
  rf_write(path, 0xDE, 1u << 16, 0);
  // Clears both bit 16, set on 2.4 GHz, and bit 17, set on 5 GHz, so this needs no channel.
  rf_write(path, 0xDF, 0x30000, 0);
}

void Halrf8822e::txgapk_write_tx_gain(uint8_t channel) {
  const int b = write_band(channel);
  if (b < 0) {
    // Measured on the 5 GHz branch, but there is no band of entries to put
    // the result in: writing it into the 2.4 GHz entries would detune them.
    logger->info(
        "Jaguar3(8822e): TXGAPK skip write-back ch{} (no gain band for this channel — keeping "
        "radioa gains)",
        channel);
    return;
  }
  auto const& table = txgapk_gaintab[size_t(b)];
  for (uint8_t path = 0; path < 2; ++path) {
    bool all_zero = true;
    for (size_t k = 0; k < 11; ++k) all_zero = all_zero && (table[k][path] & 0xFFF) == 0;
    // An all-zero table holds no gains to correct, and writing it back would wipe the entries in
    // the RF. The other path is still handled.
    if (all_zero) {
      logger->info(
          "Jaguar3(8822e): TXGAPK skip write-back band{} path{} (gain readback all-zero — keeping "
          "radioa gains)",
          b, path);
      continue;
    }
    // Entry 10 is the reference and gets no correction; entry k gets the sum of steps k to 9. With
    // errors 1 and -2 in steps 0 and 1 and zero elsewhere, entry 0 gets -1 and entry 1 gets -2.
    // Ten values of -8 to 7 stay within -80 to 70, so int8_t holds the sum.
    for (size_t k = 0; k < 10; ++k) {
      int8_t sum = 0;
      for (size_t j = k; j < 10; ++j) {
        if (!txgapk_same[size_t(b)][j][path]) sum = int8_t(sum + txgapk_offset[j][path]);
      }
      txgapk_offset_sum[k][path] = sum;
    }
    // RF 0xEE is set around the table writes and must be cleared after the last one.
    rf_write(path, 0xEE, 0xFFFFF, 0x10000);
    for (uint32_t k = 0; k < 11; ++k) {
      const int8_t offset = k < 10 ? txgapk_offset_sum[k][path] : int8_t(0);
      // The entry number goes in before the data. The data is built from the kept original, not
      // from the RF's present content, so repeated runs do not stack their corrections.
      rf_write(path, 0x33, 0xFFFFF, kBands[b].index + k);
      rf_write(path, 0x3F, 0x7FFC0, txgapk_calc_tx_gain(table[k][path], offset) & 0x1FFF);
    }
    rf_write(path, 0xEE, 0xFFFFF, 0);
  }
}

uint32_t Halrf8822e::txgapk_calc_tx_gain(uint32_t gain, int8_t offset) {
  // Arithmetic shift: rounds toward minus infinity, so -3 gives -2 with
  // the half step on top (-1 + 0xFFF in the 13-bit field).
  const int32_t whole = int32_t(offset) >> 1;
  // An offset counts half steps: the whole part goes into the low bits, the odd half into bit 12.
  // A gain of 0x0A3 with offset 3 gives 0x10A4. A negative whole part wraps as unsigned, which
  // subtracts; the caller cuts the sum to 13 bits.
  return gain + uint32_t(whole) + ((offset & 1) ? 0x1000u : 0u);
}

}  // namespace jaguar3
