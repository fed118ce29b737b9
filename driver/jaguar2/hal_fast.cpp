// The quick paths for frequency hopping: a retune by register writes
// limited to what differs from the cached state, or by one firmware
// command; a bandwidth change between 20, 10 and 5 MHz; and the dump of the
// registers channel programming touches.

#include "driver/clock.h"
#include "driver/events.h"
#include "driver/jaguar2/hal_jaguar2.h"

#include <chrono>
#include <iterator>

namespace jaguar2 {

namespace {

constexpr uint16_t kBbCanary[] = {
    0x808, 0x814, 0x82C, 0x830, 0x838, 0x860, 0x8AC, 0x8C4, 0x8C8, 0x8F0, 0x948, 0x94C, 0x958,
    0xA00, 0xA24, 0xA28, 0xAAC, 0xA80, 0xA84, 0xC1C, 0xC20, 0xE20, 0xCA0, 0xCB0, 0xCB4, 0xCB8,
    0xEA0, 0xEB0, 0xEB4, 0x874, 0x87C, 0x880, 0x884, 0x888, 0x88C, 0x890, 0x894, 0x898, 0x89C};
constexpr uint8_t kRfCanary[] = {0x18, 0xB8, 0xBE, 0xDF};

constexpr uint8_t kFwSwitchCmd = 0x1D;

}  // namespace

// False tells the caller to use the full channel set: no channel has been set yet, the band
// changes on the register path, or the previous firmware switch failed. The register path leaves
// the bandwidth bits alone, so w and primary_offset are expected to match what is already
// programmed.
bool HalJaguar2::fast_retune(uint8_t channel, uint8_t w, uint8_t primary_offset,
                             bool keep_cache) {
  if (cur_channel == 0) return false;
  if (channel == cur_channel) return true;
  const bool band_change = (cur_channel < 15) != (channel < 15);
  const int mode = config.tuning.fw_retune;
  // Mode 1 uses the firmware within a band, 2 and above also across bands. Only 20 and 40 MHz
  // qualify; other widths take the register path.
  const bool fw_path = (mode >= 2 || (mode == 1 && !band_change)) && (w == 0 || w == 1);
  const bool hop_prof = config.debug.hop_prof != 0;

  if (fw_path) {
    quarnell::HopProf prof(logger->sink, hop_prof, "j2fw", channel);
    // Each firmware switch is checked at the start of the next one, so a hop needn't wait for its
    // own result. On failure nothing new has been sent.
    const bool confirmed = fw_switch_confirm();
    prof.mark("confirm");
    if (!confirmed) return false;
    const uint8_t c = central_ch(channel, w, primary_offset);
    const bool g24 = c < 15;
    warn_uncharacterized(channel, c);
    if (notch_active) {
      notch_reset();
      w32(0x082C, cca_word(0, g24));
    }
    const uint8_t primary_code = w == 1 ? (primary_offset == 2 ? 1 : 2) : 0;
    fw_channel_switch(c, primary_code, w);
    prof.mark("fw");
    if (is_8822b()) {
      pause_us(1000);
      const uint8_t nib = cca_838_nib(c, w);
      // Built from the table and not from the cached word, which may belong to the other band
      // after a firmware hop.
      fast_838_word = (cca_word(2, g24) & ~0xF0u) | uint32_t(nib) << 4;
      w32(0x0838, fast_838_word);
      last_838_nib = nib;
      prof.mark("cca");
    }
    if (coex_ant_band != -1 && coex_ant_band != (g24 ? 0 : 1)) coex_switch_antenna(!g24);
    // The firmware made this switch, so the remembered constants no longer describe the chip.
    // last_838_nib is spared because the RTL8822B branch has just written that register itself.
    // Clearing full_valid makes fast_set_bandwidth refuse until a full set, since full_rf18 still
    // names the old channel.
    last_agc = last_cfo = last_rf_be = last_rf_df = last_cck14 = -1;
    full_valid = false;
    cur_channel = channel;
    if (config.debug.dump_canary) DumpCanary();
    return true;
  }

  if (band_change) return false;
  quarnell::HopProf prof(logger->sink, hop_prof, "j2", channel);
  const uint8_t c = central_ch(channel, w, primary_offset);
  const bool g24 = c < 15;
  warn_uncharacterized(channel, c);

  const uint16_t agc_reg = is_8822b() ? 0x0958 : 0x0C1C;
  // With keep_cache and a primed cache the hop skips these reads and edits the stored words.
  // Otherwise they are read again, which picks up changes made elsewhere.
  if (!(keep_cache && fast_primed)) {
    fast_rf18 = rf_read(0, 0x18);
    fast_agc_word = r32(agc_reg);
    fast_860_word = r32(0x0860);
    if (is_8822b()) {
      fast_rf_be = rf_read(0, 0xBE);
      fast_838_word = r32(0x0838);
    }
    fast_primed = true;
  }
  prof.mark("prime");

  // Clears the channel byte and the sub-band bits 17 and 18, plus bit 15 on the RTL8822B.
  // Bandwidth bits 10-11 survive, which is why this path can't change the width.
  uint32_t rf18 = (fast_rf18 & (is_8822b() ? 0xFFF97F00u : 0xFFF9FF00u)) | c;

  int agc;
  if (g24) {
    agc = 0;
  } else if (is_8822b()) {
    agc = agc_table_5g(c);
  } else {
    agc = c < 100 ? 1 : c <= 144 ? 2 : 3;
  }
  // Constants are written only when they differ from the last hop. From 36 to 40 at 20 MHz on the
  // RTL8822B, the AGC table stays 1 and the CFO value 0x494, while the RF 0xBE value goes from 7
  // to 6.
  if (agc != last_agc) {
    fast_agc_word = is_8822b() ? (fast_agc_word & ~0x1Fu) | uint32_t(agc)
                               : (fast_agc_word & ~0xF00u) | uint32_t(agc) << 8;
    w32(agc_reg, fast_agc_word);
    last_agc = agc;
  }

  const int cfo = g24 ? 0x96A : cfo_fc_5g(c);
  if (cfo != last_cfo) {
    // The value occupies bits 17-28: 0x494 becomes 0x09280000.
    fast_860_word = (fast_860_word & 0xE001FFFF) | uint32_t(cfo) << 17;
    w32(0x0860, fast_860_word);
    last_cfo = cfo;
  }

  if (is_8822b()) {
    const int band = g24 ? 0 : rf_be_for_8822b(c);
    if (band != last_rf_be) {
      fast_rf_be = (fast_rf_be & ~0x38000u) | uint32_t(band) << 15;
      rf_write(0, 0xBE, fast_rf_be);
      last_rf_be = band;
    }
    const int nib = cca_838_nib(c, w);
    if (nib != last_838_nib) {
      fast_838_word = (fast_838_word & ~0xF0u) | uint32_t(nib) << 4;
      w32(0x0838, fast_838_word);
      last_838_nib = nib;
    }
    if (notch_active) {
      notch_reset();
      w32(0x082C, cca_word(0, g24));
    }
    const int df = c == 144 ? 1 : 0;
    if (df != last_rf_df) {
      rf_write(0, 0xDF, (rf_read(0, 0xDF) & 0xBFFFF) | uint32_t(df) << 18);
      last_rf_df = df;
    }
    if (c == 144 || (c >= 80 && c <= 143)) rf18 |= 1u << 17;
    if (c > 144) rf18 |= 1u << 18;
    if (g24) {
      const int cck14 = c == 14 ? 1 : 0;
      if (cck14 != last_cck14) {
        w32(0x0A24, cck14 ? 0x00006577 : 0x384F6577);
        bb(0x0A28, 0x0000FFFF, cck14 ? 0x0000 : 0x1525);
        last_cck14 = cck14;
      }
      // Four bits are enough for central channels up to 14. Besides them only the bandwidth bits
      // stay, so any band or sub-band bit is dropped.
      rf18 &= 0xC0F;
    }
  } else {
    if (c >= 100 && c <= 140) rf18 |= 1u << 17;
    if (c >= 141) rf18 |= 1u << 18;
    if (g24) {
      const int cck14 = c == 14 ? 1 : 0;
      if (cck14 != last_cck14) {
        if (cck14) {
          w32(0x0A24, 0x0000B81C);
          bb(0x0A28, 0x0000FFFF, 0);
          w32(0x0AAC, 0x00003667);
        } else if (cck_saved) {
          w32(0x0A24, saved_a24);
          bb(0x0A28, 0x0000FFFF, saved_a28 & 0xFFFF);
          w32(0x0AAC, saved_aac);
        }
        last_cck14 = cck14;
      }
    }
  }
  prof.mark("consts");

  rf18 &= 0xFFFFF;
  rf_write(0, 0x18, rf18);
  if (is_8822b() && two_paths()) rf_write(1, 0x18, rf18);
  fast_rf18 = rf18;
  // Keeps fast_set_bandwidth on the new channel, as it rewrites full_rf18. is_2g needs no update
  // because this path never crosses bands.
  if (is_8822b()) {
    full_rf18 = rf18;
    central = c;
  }
  prof.mark("rf18");

  cur_channel = channel;
  if (config.debug.dump_canary) DumpCanary();
  return true;
}

void HalJaguar2::mailbox_write(uint32_t word, uint32_t extension) {
  // The four boxes are used in turn, 3 wrapping to 0. Box 2 has its busy flag in bit 2 of 0x01CC,
  // its extension at 0x01F8 and its word at 0x01D8; the word is written last.
  const uint8_t box = h2c_box & 3;
  // A box the firmware has not emptied in 3 ms is taken anyway.
  for (int i = 0; i < 30; ++i) {
    if (i > 0) pause_us(100);
    if ((adapter.transport->read8(0x01CC) & (1u << box)) == 0) break;
  }
  w32(uint16_t(0x01F0 + 4 * box), extension);
  w32(uint16_t(0x01D0 + 4 * box), word);
  h2c_box = uint8_t((box + 1) & 3);
}

bool HalJaguar2::fw_channel_switch(uint8_t c, uint8_t primary_code, uint8_t w) {
  // Central channel 38 at 40 MHz with primary code 2 packs to 0x0212261D: command, channel, width
  // and primary code, then 0x02 in the top byte.
  const uint32_t word = kFwSwitchCmd | uint32_t(c) << 8 |
                        uint32_t(uint8_t(w << 4 | primary_code)) << 16 | 0x02u << 24;
  mailbox_write(word, 0);
  fw_pending_central = c;
  // The firmware will change registers behind the cached copies, so the next register retune has
  // to read them again.
  fast_primed = false;
  return true;
}

bool HalJaguar2::fw_switch_confirm() {
  if (fw_pending_central == 0) return true;
  const uint8_t pending = fw_pending_central;
  // Cleared before the read, so one switch is judged once, even if the read throws. Zero stands
  // for nothing pending.
  fw_pending_central = 0;
  const uint32_t rf18 = rf_read(0, 0x18);
  if ((rf18 & 0xFF) == pending) {
    fast_rf18 = rf18;
    return true;
  }
  logger->warn(
      "Jaguar2: fw channel switch to central {} never landed (RF18=0x{:05x}) — resyncing via the "
      "full path",
      pending, rf18);
  return false;
}

void HalJaguar2::send_h2c_raw(uint32_t word, uint32_t extension) { mailbox_write(word, extension); }

// The channel stays the same on a bandwidth change, so a dummy channel is written first to make
// the synthesizer relock. One RF word serves 20, 10 and 5 MHz alike, because all three keep bits
// 10-11 set. The dummy is 1, or 2 when the radio is already on channel 1.
void HalJaguar2::rf18_retrigger() {
  const int paths = two_paths() ? 2 : 1;
  const uint32_t dummy = (full_rf18 & 0xFFF00) | (central == 1 ? 2 : 1);
  for (int p = 0; p < paths; ++p) rf_write(uint8_t(p), 0x18, dummy);
  for (int p = 0; p < paths; ++p) rf_write(uint8_t(p), 0x18, full_rf18);
}

// Moves only among 20, 10 and 5 MHz (codes 0, 6 and 5) on the RTL8822B. It needs both the state of
// a full channel set and a stored 20 MHz word; false means the caller has to do the full set.
bool HalJaguar2::fast_set_bandwidth(uint8_t w) {
  if (!is_8822b()) return false;
  auto narrowable = [](uint8_t x) { return x == 0 || x == 5 || x == 6; };
  if (!narrowable(width) || !narrowable(w)) return false;
  if (w == width) return true;
  if (!full_valid || !bw20_8ac_valid) return false;

  quarnell::HopProf prof(logger->sink, config.debug.hop_prof != 0, "j2bw", cur_channel);
  if (w == 0) {
    w32(0x08AC, bw20_8ac);
    bb(0x08C4, 0x40000000, 1);
    rf18_retrigger();
  } else {
    // Derived from the 20 MHz word and not from the register, so going from 10 to 5 MHz doesn't
    // inherit bits of the previous narrow setting.
    w32(0x08AC, narrow_8ac(bw20_8ac, w, false));
    bb(0x08C4, 0x40000000, 0);
    bb(0x08C8, 0x80000000, 1);
    narrow_band_regs(is_2g);
    rf18_retrigger();
    rf_set(0, 0xB8, 0x80000, 0);
    rf_set(0, 0xB8, 0x80000, 1);
  }
  width = w;
  prof.mark("bb_reclock");
  logger->info("Jaguar2: fast_bw {} MHz", w == 5 ? 5 : w == 6 ? 10 : 20);
  if (config.debug.dump_canary) DumpCanary();
  return true;
}

void HalJaguar2::DumpCanary() {
  // Read whatever the log level: the reads themselves are part of what a
  // dump costs, and must not change with it.
  uint32_t bb_values[std::size(kBbCanary)];
  for (size_t i = 0; i < std::size(kBbCanary); ++i) bb_values[i] = r32(kBbCanary[i]);
  const uint32_t mac454 = r32(0x0454);
  const int paths = two_paths() ? 2 : 1;
  uint32_t rf_values[2][std::size(kRfCanary)] = {};
  for (int p = 0; p < paths; ++p)
    for (size_t i = 0; i < std::size(kRfCanary); ++i) rf_values[p][i] = rf_read(uint8_t(p), kRfCanary[i]);

  // Logging starts once every read is done, so a slow log sink can't spread the samples over time.
  logger->info("=== QUARNELL_DUMP_CANARY (post channel-set ch={}) ===", cur_channel);
  for (size_t i = 0; i < std::size(kBbCanary); ++i)
    logger->info("BB 0x{:03x} = 0x{:08X}", kBbCanary[i], bb_values[i]);
  logger->info("MAC 0x{:03x} = 0x{:08X}", 0x454, mac454);
  for (int p = 0; p < paths; ++p)
    for (size_t i = 0; i < std::size(kRfCanary); ++i)
      logger->info(p == 0 ? "RF[A] 0x{:02x} = 0x{:05X}" : "RF[B] 0x{:02x} = 0x{:05X}",
                   kRfCanary[i], rf_values[p][i]);
  logger->info("=== END QUARNELL_DUMP_CANARY ===");
}

}  // namespace jaguar2
