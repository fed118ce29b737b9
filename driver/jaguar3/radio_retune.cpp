// Re-clocking for the narrow channels, the fast retune (by the chip's
// firmware or by rewriting only what changed) and the canary dump of a
// Jaguar3 chip.

#include "driver/events.h"
#include "driver/jaguar3/radio_channel_tables.h"
#include "driver/jaguar3/radio_management_jaguar3.h"

#include <array>

namespace jaguar3 {

namespace {

void bb(RtlAdapter& a, uint16_t address, uint32_t mask, uint32_t value) {
  a.phy_set_bb_reg(address, mask, value);
}

// Where the fast retune keeps its register images in reg_snapshot.
enum Snap : size_t { k1c90, k1830, k4130, k0000, k0c30, k0808, kRfA, kRfB };
// Indexed by Snap, so both lists must keep the same order. The RF entries work out to 0x3C60 and
// 0x4C60.
constexpr uint16_t kSnapAddress[8] = {0x1C90, 0x1830, 0x4130, 0x0000,
                                      0x0C30, 0x0808, kRfBaseA + 4 * 0x18, kRfBaseB + 4 * 0x18};

// The central channel the fast paths compute for a channel, offset and
// width: the set's rule, in 8-bit arithmetic.
uint8_t central_of(uint8_t channel, uint8_t offset, ChannelWidth_t width) {
  switch (normal_width(width)) {
    case CHANNEL_WIDTH_80:
      // Takes the channel as the lowest 20 MHz part of the block and ignores the offset: 36 gives
      // 42.
      return uint8_t(channel + 6);
    case CHANNEL_WIDTH_40:
      // Offset 2 puts the primary above the centre, so 40 gives 38; any other offset puts it
      // below, so 36 gives 38.
      return uint8_t(offset == 2 ? channel - 2 : channel + 2);
    default:
      return channel;
  }
}

uint32_t agc_key(uint8_t central, ChannelWidth_t width) {
  // The key names the AGC choice, not the channel, so hops within one band share it: central 36 at
  // 20 MHz gives 0x11, central 38 at 40 MHz gives 1. It is never negative and so cannot match the
  // empty cache value.
  const uint32_t band = central < 15 ? 0 : central < 80 ? 1 : central < 145 ? 2 : 3;
  return band | (is_narrow_or_20(width) ? 0x10 : 0);
}

}  // namespace

void RadioManagementJaguar3::set_bandwidth_dividers(ChannelWidth_t width) {
  width = normal_width(width);
  const bool e = is_8822e(variant);
  // The fast retune writes back whole register images, 0x0808 among them. An image or cache entry
  // older than the writes below could undo them or make a hop skip a needed write.
  invalidate_fast_caches();

  uint32_t small_bw = 0;
  uint32_t dac = 7;
  uint32_t adc = 6;
  uint32_t dfir = 0x19B;
  const char* label = "20 MHz";
  if (width == CHANNEL_WIDTH_10) {
    small_bw = 2, dac = 6, adc = 5, dfir = 0x2AB, label = "10 MHz";
  } else if (width == CHANNEL_WIDTH_5) {
    small_bw = 1, dac = 4, adc = 4, dfir = 0x2AB, label = "5 MHz";
  }
  // Replaces only the DAC code, for every width, and keeps its low three bits: 9 becomes 1.
  if (config.tuning.nb_dac) {
    dac = *config.tuning.nb_dac & 7;
    logger->info("Jaguar3: tuning.nb_dac override — DAC code {:#x}", dac);
  }

  bb(adapter, 0x0810, 0x3FF0, dfir);
  // The RTL8822E field spans bits 6-15, the other chips' only bits 6-7, so the wider mask also
  // zeroes bits 8-15.
  bb(adapter, 0x09B0, e ? 0xFFC0 : 0xC0, small_bw);
  bb(adapter, 0x09B4, 0x700, dac);
  bb(adapter, 0x09B4, 0x700000, adc);

  if (!e) {
    bb_reset_toggle();
  } else {
    const bool narrow = width == CHANNEL_WIDTH_5 || width == CHANNEL_WIDTH_10;
    const uint32_t clk = width == CHANNEL_WIDTH_5 ? 0x300000 : width == CHANNEL_WIDTH_10 ? 0x200000 : 0;
    const uint32_t mac_clk = adapter.transport->read32(0x0024);
    // Only bits 20-21 carry the clock choice; they are cleared first so that going from 5 MHz
    // (both set) to 10 MHz drops bit 20.
    adapter.rtw_write<uint32_t>(0x0024, (mac_clk & 0xFFCFFFFF) | clk);
    adapter.rtw_write<uint8_t>(0x055C, narrow ? 20 : 80);
    adapter.rtw_write<uint8_t>(0x0638, narrow ? 20 : 80);

    uint32_t t, o, l, m;
    if (narrow) {
      bb(adapter, 0x0A74, 0x80000000, 0);
      bb(adapter, 0x0A74, 0x3FF, 0x15);
      bb(adapter, 0x0A74, 0xFFC00, 0x13);
      bb(adapter, 0x0808, 0x70, 1);
      t = 5, o = 0x00, l = 0, m = 0;
    } else {
      bb(adapter, 0x0A74, 0x80000000, 1);
      bb(adapter, 0x0808, 0x70, 3);
      // Uses the channel of the last set, so current_channel must be up to date before the
      // re-clocking. Its initial 0 takes the other branch.
      if (current_channel >= 1 && current_channel <= 14) {
        bb(adapter, 0x0A74, 0x3FF, 0x15);
        bb(adapter, 0x0A74, 0xFFC00, 0x13);
        t = 5, o = 0xFF, l = 0, m = 0xB;
      } else {
        bb(adapter, 0x0A74, 0x3FF, 0x3F);
        bb(adapter, 0x0A74, 0xFFC00, 0x3F);
        t = 8, o = 0x55, l = 7, m = 0;
      }
    }
    bb(adapter, 0x080C, 0x0F, t);
    bb(adapter, 0x081C, 0xFF, o);
    bb(adapter, 0x081C, 0x0F000000, l);
    bb(adapter, 0x08A0, 0xF0000000, m);
    bb_reset_toggle();
    gain_nudge();
    dack_soft_rst_8822e();
  }
  logger->info("Jaguar3: baseband re-clocked to {} (small_bw={} DAC={} ADC={} DFIR=0x{:03x})",
               label, small_bw, dac, adc, dfir);
}

bool RadioManagementJaguar3::fw_switch_confirm() {
  if (fw_pending_central == 0) return true;
  const uint8_t pending = fw_pending_central;
  // Cleared before the check, so a missed switch is reported once and the next call returns true
  // without reading the bus.
  fw_pending_central = 0;
  const uint32_t v = adapter.transport->read32(kSnapAddress[kRfA]);
  // The low byte of RF 0x18 holds the central channel; the width and band bits above it are not
  // compared.
  if ((v & 0xFF) == pending) {
    reg_snapshot[kRfA] = v;
    return true;
  }
  logger->warn(
      "Jaguar3: fw channel switch to central {} never landed (RF18 win=0x{:08x}) — resyncing "
      "via the full path",
      pending, v);
  return false;
}

bool RadioManagementJaguar3::fast_retune(uint8_t channel, uint8_t primary_offset,
                                         ChannelWidth_t width, bool reuse_snapshot) {
  width = normal_width(width);
  const bool e = is_8822e(variant);
  if (current_channel == 0) return false;
  // Only the primary channel is compared, so a call that changes just the width or offset returns
  // here without a write.
  if (channel == current_channel) return true;

  // Only the primary channel is remembered, so the old centre is worked out with the caller's
  // offset and width. Leaving a spur channel matters as much as entering one, because its notch
  // and tone mask have to be removed.
  const uint8_t old_central = central_of(current_channel, primary_offset, width);
  const uint8_t central = central_of(channel, primary_offset, width);
  const bool wide_or_20 = !(width == CHANNEL_WIDTH_5 || width == CHANNEL_WIDTH_10);
  // A spur channel needs the notch and tone mask of the full set.
  if (e && wide_or_20 &&
      (is_spur_combo_8822e(old_central, width) || is_spur_combo_8822e(central, width))) {
    return false;
  }
  const bool band_change = (current_channel < 15) != (channel < 15);

  if (config.tuning.fw_retune > 0 && h2c_sender) {
    // With the value 1 a band change goes to the full set; larger values let the firmware do it
    // too. Widths other than 20 and 40 MHz fall through to the register path.
    if (config.tuning.fw_retune == 1 && band_change) return false;
    if (width == CHANNEL_WIDTH_20 || width == CHANNEL_WIDTH_40) {
      quarnell::HopProf prof(logger->sink, config.debug.hop_prof != 0, "j3fw", channel);
      // The previous switch must have landed before another is sent; if it has not, the caller
      // resynchronizes with the full set.
      if (!fw_switch_confirm()) return false;
      prof.mark("confirm");
      warn_uncharacterized(channel, central);
      // The central channel sits in bits 8-15: channel 36 at 20 MHz sends 0x0200241D, and channel
      // 40 with offset 2 at 40 MHz (centre 38) sends 0x0211261D.
      uint32_t word = 0x0200001Du | uint32_t(central) << 8;
      if (width == CHANNEL_WIDTH_40) word |= primary_offset == 2 ? 0x110000 : 0x120000;
      h2c_sender(word, 0);
      prof.mark("fw");
      fw_pending_central = central;
      // The firmware retunes without updating the register images, so the next register hop must
      // read them again.
      snapshot_valid = false;
      if (band_change) sco_cache = dfir_cache = agc_cache = -1;
      current_channel = channel;
      return true;
    }
  }

  if (band_change) return false;
  quarnell::HopProf prof(logger->sink, config.debug.hop_prof != 0, "j3", channel);
  warn_uncharacterized(channel, central);

  auto& snap = reg_snapshot;
  // Reuse needs both the caller's consent and a valid snapshot; otherwise this costs eight
  // register reads.
  if (!(reuse_snapshot && snapshot_valid)) {
    for (size_t i = 0; i < snap.size(); ++i) snap[i] = adapter.transport->read32(kSnapAddress[i]);
    snapshot_valid = true;
  }

  // Channel 36 at 20 MHz on the RTL8822E gives 0x24 | 0x3000 | 0x10100 = 0x13124.
  uint32_t rf18 = central | rf18_width_bits(width);
  if (!e) rf18 |= snap[kRfA] & kRf18Carry8822c;
  rf18 |= rf18_band_bits(central);
  prof.mark("prime");

  // Bit 8 is cleared around the synthesizer writes and set again after them; the image itself
  // stays unchanged until then.
  adapter.rtw_write<uint32_t>(0x1C90, snap[k1c90] & ~0x100u);
  // The RX filter goes before the synthesizer words here but after them on the RTL8822E. It is
  // applied once and then skipped until the caches are invalidated, so the width must not change
  // between hops.
  if (!e && !rxbb_applied) apply_rxbb(width);
  // RF 0x18 has 20 bits; the upper 12 bits of the window word are carried over from each path's
  // own image.
  const uint32_t rf_a = rf18 | (snap[kRfA] & 0xFFF00000);
  const uint32_t rf_b = rf18 | (snap[kRfB] & 0xFFF00000);
  adapter.rtw_write<uint32_t>(kSnapAddress[kRfA], rf_a);
  adapter.rtw_write<uint32_t>(kSnapAddress[kRfB], rf_b);
  if (e && !rxbb_applied) apply_rxbb(width);
  rxbb_applied = true;

  snap[k1c90] |= 0x100;
  snap[k1830] |= 0x20000000;
  snap[k4130] |= 0x20000000;
  adapter.rtw_write<uint32_t>(0x1C90, snap[k1c90]);
  adapter.rtw_write<uint32_t>(0x1830, snap[k1830]);
  adapter.rtw_write<uint32_t>(0x4130, snap[k4130]);
  snap[kRfA] = rf_a;
  snap[kRfB] = rf_b;
  prof.mark("bracket");

  const uint32_t agc = agc_key(central, width);
  if (int32_t(agc) != agc_cache) {
    select_agc_tables(central, width);
    agc_cache = int32_t(agc);
  }
  const uint16_t sco = sco_for(central);
  if (int32_t(sco) != sco_cache) {
    snap[k0c30] = sco | (snap[k0c30] & ~0xFFFu);
    adapter.rtw_write<uint32_t>(0x0C30, snap[k0c30]);
    sco_cache = sco;
  }
  // The two codes go to bits 20-22 and 4-6 of 0x0808, and the packed pair is the cache key.
  // Central 36 on a wide or 20 MHz channel gives hi 1, j 3, key 0x103 and field bits 0x100030;
  // central 11 gives hi 3, j 1 and key 0x301.
  uint32_t j = central > 14 || central == 13 ? 3 : 1;
  if (e && !wide_or_20) j = 1;
  const uint32_t hi = central == 11 ? 3 : 1;
  const uint32_t dfir = hi << 8 | j;
  if (int32_t(dfir) != dfir_cache) {
    snap[k0808] = (snap[k0808] & 0xFF8FFF8F) | hi << 20 | j << 4;
    adapter.rtw_write<uint32_t>(0x0808, snap[k0808]);
    dfir_cache = int32_t(dfir);
  }
  prof.mark("consts");

  // Bit 16 is set, cleared and set again, so the reset pulse occurs whatever state the image held,
  // and the bit ends set.
  adapter.rtw_write<uint32_t>(0x0000, snap[k0000] | 0x10000);
  adapter.rtw_write<uint32_t>(0x0000, snap[k0000] & ~0x10000u);
  adapter.rtw_write<uint32_t>(0x0000, snap[k0000] | 0x10000);
  snap[k0000] |= 0x10000;
  prof.mark("bbrst");

  // Stored only after the writes, as the starting point for the next hop's band and spur checks.
  current_channel = channel;
  if (config.debug.dump_canary) DumpCanary();
  return true;
}

void RadioManagementJaguar3::DumpCanary() {
  static constexpr uint16_t kBb[25] = {0x0808, 0x0810, 0x0828, 0x088C, 0x09B0, 0x09B4, 0x0C30,
                                       0x0CBC, 0x1A00, 0x1A14, 0x1A80, 0x1A9C, 0x1ABC, 0x1AE8,
                                       0x1AEC, 0x1C80, 0x18AC, 0x41AC, 0x1944, 0x4044, 0x18E8,
                                       0x41E8, 0x18A0, 0x41A0, 0x3A00};
  static constexpr uint16_t kMac[7] = {0x000, 0x024, 0x454, 0x483, 0x55C, 0x638, 0x668};
  static constexpr uint8_t kRf[4] = {0x18, 0x1A, 0x3F, 0xDF};
  // Read first, whatever the level: the dump's reads are part of its
  // effect on the bus, and must not change with the log settings.
  std::array<uint32_t, 25> bbv;
  std::array<uint32_t, 7> macv;
  std::array<uint32_t, 8> rfv;
  for (size_t i = 0; i < bbv.size(); ++i) bbv[i] = adapter.transport->read32(kBb[i]);
  for (size_t i = 0; i < macv.size(); ++i) macv[i] = adapter.transport->read32(kMac[i]);
  for (size_t i = 0; i < rfv.size(); ++i) {
    const uint16_t base = i < 4 ? kRfBaseA : kRfBaseB;
    // Entries 0-3 are path A and 4-7 the same registers of path B: i = 5 reads RF 0x1A at 0x4C68.
    // The mask keeps the 20 register bits.
    rfv[i] = adapter.transport->read32(uint16_t(base + 4 * kRf[i % 4])) & 0xFFFFF;
  }
  logger->info("=== QUARNELL_DUMP_CANARY (post channel-set ch={}) ===", current_channel);
  for (size_t i = 0; i < bbv.size(); ++i) logger->info("BB 0x{:04x} = 0x{:08X}", kBb[i], bbv[i]);
  for (size_t i = 0; i < macv.size(); ++i) logger->info("MAC 0x{:03x} = 0x{:08X}", kMac[i], macv[i]);
  for (size_t i = 0; i < rfv.size(); ++i) {
    logger->info(i < 4 ? "RF[A] 0x{:02x} = 0x{:05X}" : "RF[B] 0x{:02x} = 0x{:05X}", kRf[i % 4],
                 rfv[i]);
  }
  logger->info("=== END QUARNELL_DUMP_CANARY ===");
}

}  // namespace jaguar3
