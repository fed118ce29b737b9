// The full channel set of a Jaguar3 chip: central channel, baseband
// bandwidth fields, the synthesizer word of both RF paths, the RX baseband
// filter, AGC tables, band settings, TX DFIR, the MAC's bandwidth and TX
// sub-channel and, on the RTL8822E, the CCK shaping and the spur handling.

#include "driver/jaguar3/radio_channel_tables.h"
#include "driver/jaguar3/radio_management_jaguar3.h"

namespace jaguar3 {

namespace {

void bb(RtlAdapter& a, uint16_t address, uint32_t mask, uint32_t value) {
  a.phy_set_bb_reg(address, mask, value);
}

}  // namespace

// Each RF register takes four bytes of the baseband window and holds 20 bits: register 0x18 lies
// at base + 0x60.
void RadioManagementJaguar3::rf_window_write(uint16_t base, uint8_t reg, uint32_t value) {
  adapter.phy_set_bb_reg(uint16_t(base + 4 * reg), 0xFFFFF, value);
}

// At 80 MHz the channel counts as the lowest of the four and the offset is ignored: 36 gives
// central 42, index 4. At 40 MHz, channel 40 with offset 2 gives central 38, index 1, and channel
// 36 with another offset gives central 38, index 2.
void RadioManagementJaguar3::central_and_pri(uint8_t channel, uint8_t primary_offset,
                                             ChannelWidth_t width, uint8_t& central,
                                             uint8_t& pri_idx) {
  // 8-bit arithmetic on purpose: whatever the caller asks, the result is a
  // channel byte the tables below can look up.
  switch (normal_width(width)) {
    case CHANNEL_WIDTH_80:
      central = uint8_t(channel + 6);
      pri_idx = 4;
      break;
    case CHANNEL_WIDTH_40:
      if (primary_offset == 2) {
        central = uint8_t(channel - 2);
        pri_idx = 1;
      } else {
        central = uint8_t(channel + 2);
        pri_idx = 2;
      }
      break;
    default:
      central = channel;
      pri_idx = 0;
  }
}

// The word is built from scratch out of channel, width and band bits, so current matters only for
// the RTL8822C.
uint32_t RadioManagementJaguar3::rf18_for(uint8_t central, ChannelWidth_t width,
                                          uint32_t current) {
  uint32_t word = central | rf18_width_bits(normal_width(width));
  // The RTL8822C keeps synthesizer settings of its own in these bits.
  if (!is_8822e(variant)) word |= current & kRf18Carry8822c;
  return word | rf18_band_bits(central);
}

// The first limit that fits wins, so the tests must stay in rising order. The argument is the
// central channel: 36 at 80 MHz is looked up as 42 and gives 0x494.
uint16_t RadioManagementJaguar3::sco_for(uint8_t central) {
  if (central <= 10) return 0x9AA;
  if (central <= 12) return 0x96A;
  if (central <= 14) return 0x969;
  if (central < 52) return 0x494;
  if (central < 56) return 0x493;
  if (central < 112) return 0x453;
  if (central < 120) return 0x452;
  if (central < 173) return 0x412;
  return 0x411;
}

void RadioManagementJaguar3::apply_tx_dfir(uint8_t central) {
  bb(adapter, 0x0808, 0x700000, central == 11 ? 3 : 1);
  bb(adapter, 0x0808, 0x70, central > 14 || central == 13 ? 3 : 1);
}

void RadioManagementJaguar3::apply_rxbb(ChannelWidth_t width) {
  width = normal_width(width);
  if (is_8822e(variant)) {
    for (const uint16_t base : {kRfBaseA, kRfBaseB}) {
      const uint32_t v = adapter.transport->read32(uint16_t(base + 4 * 0x1A)) & 0xFFFFF;
      uint32_t w;
      if (width == CHANNEL_WIDTH_40) {
        // Besides bits 10-14, which the other widths replace too, 40 MHz clears bit 16 and sets
        // bit 0.
        w = (v & 0xE83FE) | 0x1800 | 0x1;
      } else {
        w = (v & 0xF83FF) | (width == CHANNEL_WIDTH_80 ? 0x2400 : 0x0C00);
      }
      rf_window_write(base, 0x1A, w);
    }
    return;
  }
  const uint32_t bw = width == CHANNEL_WIDTH_80 ? 0x08 : width == CHANNEL_WIDTH_40 ? 0x10 : 0x18;
  for (const uint16_t base : {kRfBaseA, kRfBaseB}) {
    // Bit 2 of RF register 0xEE is set around the next two writes and must be cleared again after
    // them. 0x33 is written before the value goes to 0x3F, and each path gets the whole sequence.
    bb(adapter, uint16_t(base + 4 * 0xEE), 0x4, 1);
    bb(adapter, uint16_t(base + 4 * 0x33), 0x1F, 0x12);
    rf_window_write(base, 0x3F, bw);
    bb(adapter, uint16_t(base + 4 * 0xEE), 0x4, 0);
  }
}

// Channels above 14 set only the common index: central 42 gives 1, 106 gives 2 and 155 gives 3. Up
// to 14 the CCK table is chosen as well, and on the RTL8822C both choices depend on the width.
// Both paths get the same values.
void RadioManagementJaguar3::select_agc_tables(uint8_t central, ChannelWidth_t width) {
  width = normal_width(width);
  const bool narrow_or_20 = width != CHANNEL_WIDTH_40 && width != CHANNEL_WIDTH_80;
  uint32_t index;
  if (central > 14) {
    index = central < 80 ? 1 : central <= 144 ? 2 : 3;
  } else {
    const uint32_t cck = is_8822e(variant) ? 8 : narrow_or_20 ? 5 : 4;
    bb(adapter, 0x18AC, 0xF000, cck);
    bb(adapter, 0x41AC, 0xF000, cck);
    index = !is_8822e(variant) && narrow_or_20 ? 6 : 0;
  }
  bb(adapter, 0x18AC, 0x1F0, index);
  bb(adapter, 0x41AC, 0x1F0, index);
  bb(adapter, 0x0828, 0xF8, 0x0D);
}

void RadioManagementJaguar3::set_mac_bw_txsc(ChannelWidth_t width, uint8_t pri_idx) {
  width = normal_width(width);
  const bool wide = width == CHANNEL_WIDTH_40 || width == CHANNEL_WIDTH_80;
  const uint32_t v = adapter.transport->read32(0x0668);
  const uint32_t bw = width == CHANNEL_WIDTH_40 ? 0x080 : width == CHANNEL_WIDTH_80 ? 0x100 : 0;
  adapter.rtw_write<uint32_t>(0x0668, (v & ~0x180u) | bw);
  uint8_t txsc = 0;
  if (wide) {
    // The index goes in the low nibble and the high nibble tells the lower and upper halves apart:
    // index 1 gives 0x91, 2 gives 0xA2 and 4 gives 0xA4. Narrower widths write 0.
    txsc = uint8_t(((pri_idx & 0x0F) | (((pri_idx & 0xFD) != 1) << 4)) + 0x90);
  }
  adapter.rtw_write<uint8_t>(0x0483, txsc);
}

// Every row is written for the other channels too, so that leaving channel 14 undoes its shaping.
void RadioManagementJaguar3::cck_tx_shaping_8822e(uint8_t central) {
  const bool ch14 = central == 14;
  for (const auto& row : kCckShaping8822e) {
    bb(adapter, row.address, row.mask, ch14 ? row.ch14 : row.other);
  }
}

bool RadioManagementJaguar3::is_spur_combo_8822e(uint8_t central, ChannelWidth_t width) {
  return find_spur_row_8822e(central, width) != nullptr;
}

// The tone fields are written before the enable bits, so a notch being switched on already has its
// new tone.
void RadioManagementJaguar3::set_manual_nbi_8822e(bool on, uint32_t tone) {
  bb(adapter, 0x1944, 0x1FF000, on ? tone : 0);
  bb(adapter, 0x4044, 0x1FF000, on ? tone : 0);
  bb(adapter, 0x1940, 0x80000000, on);
  bb(adapter, 0x4040, 0x80000000, on);
  bb(adapter, 0x0818, 0x800, on);
  bb(adapter, 0x1D3C, 0x78000000, on ? 15 : 0);
}

void RadioManagementJaguar3::set_nbi_wa_para_8822e(bool on, ChannelWidth_t width) {
  bb(adapter, 0x0810, 0x0F, on ? 7 : 0);
  bb(adapter, 0x0810, 0xF0000, on ? 7 : 0);
  bb(adapter, 0x088C, 0x30000, on ? 3 : 2);
  // The field is 0 only for an active notch at 40 MHz; every other case gets 3.
  const uint32_t v = on && normal_width(width) == CHANNEL_WIDTH_40 ? 0 : 3;
  bb(adapter, 0x1944, 0x300, v);
  bb(adapter, 0x4044, 0x300, v);
}

// One mask byte holds two tones: the tone's upper bits select the byte and its lowest bit the
// nibble. Tone 37 goes to byte 18, high nibble. The byte address must be set before the weight,
// and 0x1EE8 is set to 3 for the access and back to 0 after it.
void RadioManagementJaguar3::set_csi_mask_8822e(uint32_t tone, uint8_t weight) {
  bb(adapter, 0x1EE8, 0x3, 3);
  bb(adapter, 0x1D94, 0xC0000000, 1);
  bb(adapter, 0x1D94, 0xFF0000, (tone >> 1) & 0xFF);
  bb(adapter, 0x1D94, tone & 1 ? 0xF0 : 0x0F, weight);
  bb(adapter, 0x1EE8, 0x3, 0);
}

// Only the listed addresses are zeroed. A tone added to a spur row needs its byte in that list, or
// its weight would stay in force on later channels.
void RadioManagementJaguar3::clean_csi_mask_8822e() {
  bb(adapter, 0x1EE8, 0x3, 3);
  bb(adapter, 0x1D94, 0xC0000000, 1);
  for (const uint32_t at : kCsiMaskAddresses8822e) {
    bb(adapter, 0x1D94, 0xFF0000, at);
    bb(adapter, 0x1D94, 0xFF, 0);
  }
  bb(adapter, 0x1EE8, 0x3, 0);
}

void RadioManagementJaguar3::spur_eliminate_8822e(uint8_t central, ChannelWidth_t width) {
  bb(adapter, 0x0818, 0x8, 0);
  bb(adapter, 0x1D3C, 0x78000000, 0);
  bb(adapter, 0x0C0C, 0x8, 1);
  const SpurRow8822e* row = find_spur_row_8822e(central, width);
  // A channel without a spur row still needs all these writes, because the notch and mask of the
  // previous channel remain in the chip until they are taken back.
  if (!row) {
    set_manual_nbi_8822e(false, 0);
    bb(adapter, 0x0810, 0x0F, 0);
    bb(adapter, 0x0810, 0xF0000, 0);
    bb(adapter, 0x088C, 0x30000, 2);
    bb(adapter, 0x1944, 0x300, 3);
    bb(adapter, 0x4044, 0x300, 3);
    clean_csi_mask_8822e();
    bb(adapter, 0x0C0C, 0x8, 0);
    bb(adapter, 0x0C24, 0xFFFF, 0x00FF);
    return;
  }
  // The old mask goes first: the loop below writes only the tones of this row and would leave the
  // others standing.
  clean_csi_mask_8822e();
  set_manual_nbi_8822e(row->notch, row->notch ? row->notch_tone : 0);
  set_nbi_wa_para_8822e(row->notch, width);
  for (uint8_t i = 0; i < row->csi_count; ++i) set_csi_mask_8822e(row->csi_tones[i], row->weight);
  bb(adapter, 0x0C24, 0xFFFF, row->reg_0c24);
}

// Bit 16 goes high, low, high, so the pulse happens and the bit ends high whatever it was before.
// The other bits are written back as read.
void RadioManagementJaguar3::bb_reset_toggle() {
  const uint32_t v = adapter.transport->read32(0x0000);
  adapter.rtw_write<uint32_t>(0x0000, v | 0x10000);
  adapter.rtw_write<uint32_t>(0x0000, v & ~0x10000u);
  adapter.rtw_write<uint32_t>(0x0000, v | 0x10000);
}

// Ends with the gain it found. Nothing else may write 0x1D70 between the read and the last write,
// or that change would be lost.
void RadioManagementJaguar3::gain_nudge() {
  const uint32_t v = adapter.transport->read32(0x1D70);
  adapter.rtw_write<uint32_t>(0x1D70, igi_lowered_by_two(v));
  adapter.rtw_write<uint32_t>(0x1D70, v);
}

// Each of the four registers gets bit 17 low and then high, in this order, through the checked
// write.
void RadioManagementJaguar3::dack_soft_rst_8822e() {
  static constexpr struct {
    uint16_t address;
    uint32_t value;
  } kWrites[] = {
      {0x3800, 0xEE30001F}, {0x3800, 0xEE32001F}, {0x382C, 0xEE30001F}, {0x382C, 0xEE32001F},
      {0x3900, 0xEE30001F}, {0x3900, 0xEE32001F}, {0x392C, 0xEE30001F}, {0x392C, 0xEE32001F},
  };
  for (const auto& w : kWrites) write_check_afe_8822e(w.address, w.value);
}

// Success is judged by the first register of the address's block, not by addr itself: a write to
// 0x382C is checked at 0x3800. While that reads 0 it is rewritten and the write repeated, up to
// 100 times; after that the method returns without reporting anything.
void RadioManagementJaguar3::write_check_afe_8822e(uint16_t addr, uint32_t value) {
  const uint16_t check = addr >= 0x3800 && addr <= 0x38FF ? 0x3800 : 0x3900;
  const uint32_t retry = addr == 0x3800 || addr == 0x3900 ? value : 0xEE32001F;
  for (int attempt = 0; attempt < 100; ++attempt) {
    adapter.rtw_write<uint32_t>(0x2DD4, 0);
    adapter.rtw_write<uint32_t>(addr, value);
    adapter.rtw_write<uint32_t>(addr, value);
    adapter.rtw_write<uint32_t>(0x2DD4, 0);
    if (adapter.transport->read32(check) != 0) return;
    adapter.rtw_write<uint32_t>(check, retry);
    adapter.rtw_write<uint32_t>(check, retry);
  }
}

void RadioManagementJaguar3::warn_uncharacterized(uint8_t channel, uint8_t central) {
  if (channel <= 14 || warned_uncharacterized) return;
  // The test uses the central channel, so channel 64 can warn when its central is 66. The flag is
  // set only after a warning, so channels inside the range do not use up the single message.
  const bool outside = (central >= 15 && central <= 35) || (central >= 65 && central <= 99) ||
                       central > 177;
  if (!outside) return;
  logger->warn(
      "channel {} (central {}) is outside the characterized range — TX power and per-channel "
      "constants extrapolated from the nearest table entry",
      channel, central);
  warned_uncharacterized = true;
}

// The order matters: width fields, then RF word and filter, then the band's tables, then MAC and
// spur handling, and the resets last so that they act on the finished setting. The caller gives
// the primary channel; everything looked up below goes by the central one.
void RadioManagementJaguar3::set_channel_bwmode(uint8_t channel, uint8_t primary_offset,
                                                ChannelWidth_t width) {
  width = normal_width(width);
  const bool e = is_8822e(variant);
  uint8_t central = 0;
  uint8_t idx = 0;
  central_and_pri(channel, primary_offset, width, central, idx);
  invalidate_fast_caches();
  warn_uncharacterized(channel, central);
  current_channel = channel;

  bb(adapter, 0x0810, 0x3FF0, 0x19B);
  bb(adapter, 0x09B0, 0xC0, 0);
  bb(adapter, 0x09B4, 0x700, 7);
  bb(adapter, 0x09B4, 0x700000, 6);

  if (width == CHANNEL_WIDTH_80) {
    bb(adapter, 0x09B0, 0x0F, 0xA);
    bb(adapter, 0x09B0, 0xFF00, idx | idx << 4);
    bb(adapter, 0x0CBC, 0x200000, 1);
    bb(adapter, 0x088C, 0xF000, 6);
    // On the RTL8822E these values do not last: the spur step further down rewrites 0x0810,
    // 0x088C, 0x1944 and 0x4044 in both of its branches.
    bb(adapter, 0x0810, 0x0F, 7);
    bb(adapter, 0x0810, 0xF0000, 7);
    bb(adapter, 0x088C, 0x30000, 3);
    bb(adapter, 0x1944, 0x300, 3);
    bb(adapter, 0x4044, 0x300, 3);
    bb(adapter, 0x1ABC, 0x40000000, 0);
  } else if (width == CHANNEL_WIDTH_40) {
    uint32_t rf_bw = 5;
    if (config.tx.rf_bw) {
      // Only the two low bits can be overridden. Bit 2 stays set and bit 3 clear, since cck_pd
      // reads those two as the bandwidth and must still see 40 MHz: an override of 2 gives 6.
      rf_bw = (*config.tx.rf_bw & 3) | 4;
      logger->info("Jaguar3: tx.rf_bw override — 0x9b0[3:0]=0x{:x}", rf_bw);
    }
    bb(adapter, 0x1A00, 0x10, idx == 1 ? 1 : 0);
    bb(adapter, 0x09B0, 0x0F, rf_bw);
    // The primary index goes into both nibbles, so index 2 is written as 0x22.
    bb(adapter, 0x09B0, 0xFF00, idx | idx << 4);
    bb(adapter, 0x0CBC, 0x200000, 1);
    bb(adapter, 0x1ABC, 0x40000000, 1);
    bb(adapter, 0x1AE8, 0x80000000, 0);
    bb(adapter, 0x1AEC, 0x0F, 8);
    bb(adapter, 0x088C, 0xF000, 1);
  } else {
    bb(adapter, 0x09B0, 0xFF00, 0);
    bb(adapter, 0x09B0, 0x0F, 0);
    bb(adapter, 0x0CBC, 0x200000, 0);
    bb(adapter, 0x1ABC, 0x40000000, 0);
    bb(adapter, 0x1AE8, 0x80000000, 1);
    bb(adapter, 0x1AEC, 0x0F, 6);
    bb(adapter, 0x088C, 0xF000, 1);
  }

  // Only the RTL8822C carries bits of the present word over.
  const uint32_t current = e ? 0 : adapter.transport->read32(kRfBaseA + 4 * 0x18) & 0xFFFFF;
  const uint32_t rf18 = rf18_for(central, width, current);
  logger->info("Jaguar3: central ch {} (pri idx {}) RF18=0x{:05x}", central, idx, rf18);

  // Bit 8 is held at 0 while the RF registers of both paths change and set again once they are
  // done.
  bb(adapter, 0x1C90, 0x100, 0);
  // The two dies take these steps in opposite order: the RTL8822E has the synthesizer word first,
  // the RTL8822C the filter.
  if (e) {
    rf_window_write(kRfBaseA, 0x18, rf18);
    rf_window_write(kRfBaseB, 0x18, rf18);
    apply_rxbb(width);
  } else {
    apply_rxbb(width);
    rf_window_write(kRfBaseA, 0x18, rf18);
    rf_window_write(kRfBaseB, 0x18, rf18);
  }
  bb(adapter, 0x3F7C, 0x40000, central < 15 ? 1 : 0);
  bb(adapter, 0x1C90, 0x100, 1);
  bb(adapter, 0x1830, 0x20000000, 1);
  bb(adapter, 0x4130, 0x20000000, 1);
  select_agc_tables(central, width);

  if (central > 14) {
    bb(adapter, 0x1A9C, 0x100000, 0);
    // The value 3 is also what fa_statistics_and_reset reads as CCK off, which keeps the tuner
    // from running cck_pd on 5 GHz.
    bb(adapter, 0x1A14, 0x300, 3);
    adapter.rtw_write<uint8_t>(0x0454, uint8_t(adapter.transport->read8(0x0454) | 0x80));
    bb(adapter, 0x1A80, 0x40000, 1);
    bb(adapter, 0x1C80, 0x3F000000, 0x22);
    bb(adapter, 0x0C30, 0xFFF, sco_for(central));
  } else {
    bb(adapter, 0x1A9C, 0x100000, 1);
    bb(adapter, 0x1A14, 0x300, 0);
    adapter.rtw_write<uint8_t>(0x0454, uint8_t(adapter.transport->read8(0x0454) & 0x7F));
    bb(adapter, 0x1A80, 0x40000, 0);
    bb(adapter, 0x1C80, 0x3F000000, 0x0F);
    if (e) cck_tx_shaping_8822e(central);
    bb(adapter, 0x0C30, 0xFFF, sco_for(central));
  }
  apply_tx_dfir(central);

  set_mac_bw_txsc(width, idx);
  // Must follow the width branch above, whose 80 MHz values it replaces.
  if (e) spur_eliminate_8822e(central, width);
  bb_reset_toggle();
  gain_nudge();
  if (e && (width == CHANNEL_WIDTH_40 || width == CHANNEL_WIDTH_80)) dack_soft_rst_8822e();
  logger->info("Jaguar3: central ch {} / {} MHz set (RF18=0x{:05x}) + BB reset", central,
               width == CHANNEL_WIDTH_80 ? 80 : width == CHANNEL_WIDTH_40 ? 40 : 20, rf18);
  // The 5 and 10 MHz widths are first set up as 20 MHz, which is also what the log line above
  // says, and get their dividers on top of that.
  if (width == CHANNEL_WIDTH_5 || width == CHANNEL_WIDTH_10) set_bandwidth_dividers(width);
  if (config.debug.dump_canary) DumpCanary();
}

}  // namespace jaguar3
