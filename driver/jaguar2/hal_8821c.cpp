// The RTL8821C's own steps of the shared HAL operations: one RF path, 2.4
// GHz through the Bluetooth-shared path (BTG) or its own WLAN path (WLG),
// and 5 GHz. Its RF writes go to path A through the three-wire register and
// each takes the synthesizer 1 ms.

#include "driver/jaguar2/hal_jaguar2.h"

#include <algorithm>
#include <iterator>

namespace jaguar2 {

namespace {

constexpr uint16_t kRfWriteA = 0x0C90;

// RFE types whose 2.4 GHz path is shared with Bluetooth.
bool is_btg(uint8_t rfe) {
  static constexpr uint8_t kBtg[] = {2, 4, 7, 34, 36, 39, 42, 44, 47};
  return std::find(std::begin(kBtg), std::end(kBtg), rfe) != std::end(kBtg);
}

}  // namespace

// The register number goes to bits 20-27 above 20 bits of data: register 0x18 with 0x00C0B is sent
// as 0x01800C0B.
void HalJaguar2::rf_write_8821c(uint32_t reg, uint32_t value) {
  adapter.phy_set_bb_reg(kRfWriteA, 0xFFFFFFFF, (reg & 0xFF) << 20 | (value & 0xFFFFF));
  pause_us(1000);
}

// RF 0x18 is built in three writes, band first, then channel group, then bandwidth. Each later
// stage reads the register back and changes its own bits, so the stages can't be reordered without
// losing bits.
void HalJaguar2::set_channel_bw_8821c(uint8_t ch, uint8_t width, uint8_t rfe, uint8_t offset) {
  const uint8_t c = central_ch(ch, width, offset);
  const bool btg = is_btg(rfe);
  const bool g24 = c <= 14;
  const uint32_t rf18_before = rf_read(0, 0x18);

  uint32_t band = 0;
  if (g24) {
    bb(0x0808, 1u << 28, 1);
    bb(0x0454, 1u << 7, 0);
    bb(0x0A80, 1u << 18, 0);
    bb(0x0814, 0x0000FC00, 15);
    switch_rf_set_8821c(btg ? 0 : 1);
    rf_write_8821c(0xDF, (rf_read(0, 0xDF) & 0xFFFBF) | 0x40);
    rf_write_8821c(0x64, (rf_read(0, 0x64) & 0xFFFF0) | 0xF);
    band = (rf18_before & 0xEFC00) | c;
  } else {
    bb(0x0A80, 1u << 18, 1);
    bb(0x0454, 1u << 7, 1);
    bb(0x0808, 1u << 28, 0);
    bb(0x0814, 0x0000FC00, 15);
    bb(0x1080, 1u << 16, 1);
    bb(0x0000, 1u << 26, 1);
    w32(0x0CB8, (r32(0x0CB8) & 0xFF0AFFFF) | 0xD00000);
    rf_write_8821c(0xDF, rf_read(0, 0xDF) & 0xFFFBF);
    // The mask has cleared bits 8 and 16, so the addition can't carry: 0x00C01 before and central
    // channel 36 give 0x10D24.
    band = ((rf18_before & 0xEFC00) | c) + 0x10100;
  }
  rf_write_8821c(0x18, band);

  // Bits 17 and 18 are cleared here and chosen again below: neither under channel 100, bit 17 for
  // 100-140, bit 18 above. fast_retune uses the same split and must stay in step.
  uint32_t word = (rf_read(0, 0x18) & 0x9FF00) | c;
  if (!g24) {
    bb(0x0C1C, 0x00000F00, c < 100 ? 1 : c > 144 ? 3 : 2);
    bb(0x0860, 0x1FFE0000, c < 52 ? 0x494 : c < 100 ? 0x453 : c < 118 ? 0x452 : 0x412);
    if (c >= 100) word |= c <= 140 ? 0x20000 : 0x40000;
  } else {
    bb(0x0C1C, 0x00000F00, 0);
    bb(0x0860, 0x1FFE0000, 0x96A);
    if (c == 14) {
      w32(0x0A24, 0x0000B81C);
      bb(0x0A28, 0x0000FFFF, 0);
      w32(0x0AAC, 0x00003667);
    } else if (cck_saved) {
      w32(0x0A24, saved_a24);
      bb(0x0A28, 0x0000FFFF, saved_a28 & 0xFFFF);
      w32(0x0AAC, saved_aac);
    }
  }
  rf_write_8821c(0x18, word);

  const uint32_t r = rf_read(0, 0x18);
  // Bits 10-11 carry the bandwidth: both set for 20 MHz and the narrow widths, 0x800 for 40 MHz,
  // 0x400 for 80 MHz.
  uint32_t rf18 = (r & 0xFFFFF) | 0xC00;
  const uint32_t off = uint32_t(offset & 0xF) << 2;
  switch (width) {
    case 1:
      bb(0x0A00, 1u << 4, offset == 1 ? 1 : 0);
      w32(0x08AC, (r32(0x08AC) & 0xDF3DF300) | off | 0x20020001);
      rf18 = (r & 0xFF3FF) | 0x800;
      bb(0x08C4, 1u << 30, 1);
      break;
    case 2:
      w32(0x08AC, (r32(0x08AC) & 0xBCFBCF00) | off | 0x40040002);
      rf18 = (r & 0xFF3FF) | 0x400;
      bb(0x08C4, 1u << 30, 1);
      break;
    case 5:
    case 6:
      // The mask clears each bit that is added, so the sum acts as an OR and repeating the call
      // gives the same word.
      w32(0x08AC, (r32(0x08AC) & 0xEFCEFC00) + (width == 5 ? 0x200240 : 0x300380));
      bb(0x08C4, 1u << 30, 0);
      bb(0x08C8, 1u << 31, 1);
      break;
    default:
      w32(0x08AC, (r32(0x08AC) & 0xEFCEFC00) | 0x10010000);
      bb(0x08C4, 1u << 30, 1);
      break;
  }
  rf_write_8821c(0x18, rf18);

  bb(0x0948, 0x30000000, 2);
  bb(0x094C, 0x30000000, width == 2 ? 1 : 2);
  if (width != 1 && width != 2) bb(0x0C20, 1u << 31, 1);
  if (width == 2) bb(0x08F0, 1u << 31, 1);

  // A nudge of the initial gain makes the AGC settle on the new channel.
  const uint32_t igi = r32(0x0C50) & 0x7F;
  // The 7-bit mask keeps the nudge inside the field even for a gain of 0 or 1. Both registers end
  // at the value read from 0x0C50.
  bb(0x0C50, 0x7F, (igi - 2) & 0x7F);
  bb(0x0C50, 0x7F, igi);
  bb(0x0E50, 0x7F, (igi - 2) & 0x7F);
  bb(0x0E50, 0x7F, igi);

  if (width == 5 || width == 6) bb_reset();
  logger->info("Jaguar2/8821C: channel set ch={} bw={} cch={} {} (rf18={:05x})", ch, width, c,
               btg ? "BTG" : "WLG", rf18);
}

void HalJaguar2::switch_rf_set_8821c(uint8_t mode) {
  bb(0x1080, 1u << 16, 1);
  bb(0x0000, 1u << 26, 1);
  // Clears all the bits that the modes set, so no trace of the previous path remains. Modes other
  // than 0 and 1 leave the two CCK registers alone and select the value that the 5 GHz branch of
  // the channel set also writes.
  uint32_t v = r32(0x0CB8) & 0xFF0AFFFF;
  if (mode == 0) {
    v |= 0x10000;
    bb(0x0A84, 0x00FF0000, 0x0E);
    bb(0x0A80, 0x0000FFFF, 0xFC84);
  } else if (mode == 1) {
    v |= 0x700000;
    bb(0x0A84, 0x00FF0000, 0x12);
    bb(0x0A80, 0x0000FFFF, 0x7532);
  } else {
    v |= 0xD00000;
  }
  w32(0x0CB8, v);
}

void HalJaguar2::do_lck_8821c() {
  // The preparation runs once per lck_prepared, and its RF writes are skipped when bits 5-7 of RF
  // 0xC9 already read 1. Later calls go straight to the three writes below.
  if (!lck_prepared) {
    if ((rf_read(0, 0xC9) & 0xE0) != 0x20) {
      rf_write_8821c(0xCA, rf_read(0, 0xCA) & 0x7FFFF);
      rf_write_8821c(0xB2, (rf_read(0, 0xB2) & 0x83FFF) | 0x18000);
    }
    lck_prepared = true;
  }
  rf_write_8821c(0xCC, 0x02018);
  rf_write_8821c(0xC4, 0x8F602);
  // Differs from the first 0xCC write in bit 2 alone, which rises after 0xC4 has been loaded.
  rf_write_8821c(0xCC, 0x0201C);
  logger->info("Jaguar2/8821C: LCK applied (RF-fw poke)");
}

void HalJaguar2::coex_wlan_only_8821c(bool is_5g) {
  bb(0x0070, 1u << 26, 1);
  w32(0x1704, 0x7700);
  w32(0x1700, 0xC00F0038);
  w32(0x06C0, 0xAAAAAAAA);
  w32(0x06C4, 0xAAAAAAAA);
  coex_switch_antenna(is_5g);
  logger->info("Jaguar2/8821C: coex WL-only antenna grant applied (is_5g={})", is_5g);
}

void HalJaguar2::coex_switch_antenna_8821c(bool is_5g) {
  // Without a cached efuse the type counts as 0, which takes the last branch below: s is 1 on 2.4
  // GHz and 0 on 5 GHz. Types 5 and 6 return before any register is touched.
  const uint8_t t = efuse_cached ? uint8_t(efuse_map[0x0CA] & 0x1F) : 0;
  if (t == 5 || t == 6) return;
  uint32_t s = 0;
  if (t == 2) {
    s = 0;
  } else if (t == 4) {
    s = 1;
  } else if (t == 3) {
    s = is_5g ? 1 : 0;
  } else {
    s = (is_5g || t == 7) ? 0 : 1;
  }
  bb(0x004C, 0x01800000, 2);
  bb(0x0CB4, 0x000000FF, 0x77);
  // The field takes 1 or 2, never 0. Type 3 on 5 GHz has s = 1 and writes 2, while type 0 on 5 GHz
  // writes 1.
  bb(0x0CB4, 0x30000000, s + 1);
}

void HalJaguar2::bf_init_8821c() {
  bf_init_regs();
  if (efuse_cached && (efuse_map[0x0CA] & 0x1F) == 2) adapter.rtw_write<uint8_t>(0x0067, 0x36);
  logger->info("Jaguar2/8821C: bf_init (MU/TXBF MAC setup + 0x1c94)");
}

}  // namespace jaguar2
