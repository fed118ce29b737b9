// The fixed register programs the bring-up runs after the PHY tables: PA
// bias, PHY parameters, calibration start values, beamforming, the monitor
// receive set-up, the TX and RX path enables, and the RTL8822E's DPK
// bypass, RFE pins and channel finishing; and the sounding RF mode.

#include "driver/jaguar3/hal_jaguar3.h"

namespace jaguar3 {

namespace {

// Lowers a 7-bit gain field by two steps without borrowing from the bits
// above it: an IGI below 2 stops at 0.
uint32_t igi_two_lower(uint32_t v, int shift) {
  const uint32_t field = (v >> shift) & 0x7F;
  const uint32_t lowered = field >= 2 ? field - 2 : 0;
  return (v & ~(0x7Fu << shift)) | lowered << shift;
}

}  // namespace

void HalJaguar3::config_pa_bias_8822e() {
  if (!is_8822e()) return;
  efuse_pwr_cut_8822e(true);
  uint8_t bias[4];
  // The order gives 2.4 GHz path A, 2.4 GHz path B, 5 GHz path A and 5 GHz path B, and the
  // register writes below rely on it.
  const uint16_t at[4] = {0x5C6, 0x5C5, 0x5C8, 0x5C7};
  for (int i = 0; i < 4; ++i) {
    uint8_t v = 0xFF;
    // The first byte stays whole so that 0xFF can still be recognised as unprogrammed; the others
    // are cut to their low nibble at once. A time-out on the first byte therefore skips the whole
    // program, while one on a later byte yields 0xF for that field alone.
    if (!efuse_byte_8822e(at[i], v)) v = i == 0 ? 0xFF : 0x0F;
    bias[i] = i == 0 ? v : uint8_t(v & 0x0F);
  }
  efuse_pwr_cut_8822e(false);
  if (bias[0] == 0xFF) {
    logger->info("Jaguar3(8822e): PA bias not programmed in efuse (no-op)");
    return;
  }
  bias[0] &= 0x0F;
  // Each path has one register, with the 2.4 GHz bias in bits 12-15 and the 5 GHz bias in bits
  // 16-19.
  bb(0x3D80, 0xF000, bias[0]);
  bb(0x4D80, 0xF000, bias[1]);
  bb(0x3D80, 0xF0000, bias[2]);
  bb(0x4D80, 0xF0000, bias[3]);
  logger->info("Jaguar3(8822e): PA bias applied (2G A=0x{:x} B=0x{:x}; 5G A=0x{:x} B=0x{:x})",
               bias[0], bias[1], bias[2], bias[3]);
}

void HalJaguar3::config_phydm_parameter_init() {
  bb(0x180C, 0x3, 3);
  bb(0x180C, 0x10000000, 1);
  bb(0x410C, 0x3, 3);
  bb(0x410C, 0x10000000, 1);
  bb(0x1C3C, 0x3, 3);
  // A baseband reset pulse.
  const uint32_t v = adapter.transport->read32(0x0000);
  // Bit 16 is raised first so that the clear is a real falling edge whatever its state was, and it
  // ends set.
  adapter.rtw_write<uint32_t>(0x0000, v | 0x10000);
  adapter.rtw_write<uint32_t>(0x0000, v & ~0x10000u);
  adapter.rtw_write<uint32_t>(0x0000, v | 0x10000);
}

void HalJaguar3::init_rfk() {
  bb(0x1CD0, 1u << 28, 1);
  bb(0x1CD0, 1u << 29, 1);
  bb(0x1CD0, 1u << 30, 1);
  bb(0x1CD0, 1u << 31, 0);
  const auto [words, count] = tables->cal_init();
  // The table alternates address and value. The bound drops an unpaired last word: five words make
  // two writes.
  for (uint32_t i = 0; i + 1 < count; i += 2) write_bb(adapter, words[i], words[i + 1]);
  logger->info("Jaguar3: cal_init ({} pairs) applied", count / 2);
}

void HalJaguar3::bf_init() {
  auto* t = adapter.transport.get();
  // Clears bits 0-5, 7 and 12-16, then sets the field in bits 12-16 to 0x1A; the other bits
  // survive.
  adapter.rtw_write<uint32_t>(0x14C0, (t->read32(0x14C0) & 0xFFFE0F40) | 0x0001A000);
  adapter.rtw_write<uint8_t>(0x167C, 0x70);
  adapter.rtw_write<uint16_t>(0x1680, 0);
  adapter.rtw_write<uint8_t>(0x042F, uint8_t(t->read8(0x042F) | 0x40));
  adapter.rtw_write<uint8_t>(0x045F, 0x10);
  // The top two bits are kept and the lower six become 4.
  adapter.rtw_write<uint8_t>(0x06DF, uint8_t((t->read8(0x06DF) & 0xC0) | 0x04));
  logger->info("Jaguar3: bf_init (NDPA/MU TX setup) applied");
}

// Plain writes without a read, so it can be repeated at any time to restore the maps from the
// configuration.
void HalJaguar3::write_rx_filter_maps() {
  adapter.rtw_write<uint16_t>(0x06A0, 0xFFFF);
  adapter.rtw_write<uint16_t>(0x06A2, config.rx.filter_map1_off ? 0x0000 : 0xFFFF);
  adapter.rtw_write<uint16_t>(0x06A4, 0xFFFF);
}

void HalJaguar3::monitor_rx_cfg() {
  adapter.rtw_write<uint16_t>(0x0100, 0x06FF);
  // Accepting errored frames adds bits 8 and 9; own_addr_only then clears bit 0, turning
  // 0xF410400F into 0xF410400E.
  uint32_t rcr = config.rx.accept_errored ? 0xF410430F : 0xF410400F;
  if (config.rx.own_addr_only) rcr &= ~1u;
  adapter.rtw_write<uint32_t>(0x0608, rcr);
  adapter.rtw_write<uint8_t>(0x060F, 0x04);
  write_rx_filter_maps();
  logger->info("Jaguar3: monitor RX config applied (RCR=0x{:08x}, RXFLTMAP1=0x{:04x})", rcr,
               config.rx.filter_map1_off ? 0x0000 : 0xFFFF);
}

void HalJaguar3::enable_tx_path() {
  bb(0x1C3C, 0x3, 3);
  // Values are given right-aligned to their mask: 0x22 here lands in the register as 0x22000000.
  bb(0x1C80, 0x3F000000, 0x22);
  bb(0x1C90, 0x8000, 0);
  bb(0x1CD0, 0x70000000, 7);
  logger->info("Jaguar3: TX path enabled (OFDM/CCK block + AGC/path bits)");
}

void HalJaguar3::enable_rx_path() {
  static constexpr struct {
    uint16_t reg;
    uint32_t mask;
    uint32_t value;
  } kRows[] = {
      {0x4100, 0xFFFFF, 0x33312},  {0x1A04, 0x0F000000, 1}, {0x1A2C, 0x20, 0},
      {0x1A2C, 0x60000, 1},        {0x1A2C, 0x600000, 1},   {0x0CC0, 0x7FF, 0x400},
      {0x0CC0, 0x400000, 0},       {0x0CC8, 0x7FF, 0x400},  {0x0CC8, 0x400000, 0},
      {0x1D30, 0x300, 1},          {0x1D30, 0x600000, 1},   {0x0C44, 0x20000, 1},
      {0x0C54, 0x100000, 1},       {0x0C38, 0x1000000, 1},  {0x0824, 0xF0000, 3},
      {0x0824, 0xF000000, 3},
  };
  // Registers listed more than once have a different field in each row.
  for (const auto& row : kRows) bb(row.reg, row.mask, row.value);
  auto* t = adapter.transport.get();
  adapter.rtw_write<uint32_t>(0x0000, t->read32(0x0000) | 0x10000);
  adapter.rtw_write<uint32_t>(0x0000, t->read32(0x0000) & ~0x10000u);
  adapter.rtw_write<uint32_t>(0x0000, t->read32(0x0000) | 0x10000);
  // Both path IGIs two steps lower and back, field by field: a plain
  // subtraction would borrow across the fields when an IGI is below 2.
  const uint32_t v = t->read32(0x1D70);
  // With 0x2001 in the register, the inner call gives 0x2000 and the outer one 0x1E00; the write
  // after it puts 0x2001 back.
  adapter.rtw_write<uint32_t>(0x1D70, igi_two_lower(igi_two_lower(v, 0), 8));
  adapter.rtw_write<uint32_t>(0x1D70, v);
  logger->info("Jaguar3: RX path enabled (rf-mode + cck/ofdm rx-path + IGI toggle)");
}

void HalJaguar3::dpk_force_bypass_8822e() {
  if (!is_8822e()) return;
  // Bits 1-2 of 0x1B00 hold 2 during the four writes that follow and return to 0 after them, so
  // keep those writes inside this pair.
  bb(0x1B00, 0x6, 2);
  bb(0x1B08, 0xC000, 3);
  bb(0x1B04, 0xFF, 0x5B);
  bb(0x1B60, 0xC000, 3);
  bb(0x1B5C, 0xFF, 0x5B);
  bb(0x1B00, 0x6, 0);
  logger->info("Jaguar3(8822e): DPK force-bypass applied (rfe {})", phy_ctx.rfe);
}

void HalJaguar3::config_rfe(uint8_t channel) {
  const uint8_t type = phy_ctx.rfe;
  if (!is_8822e() || type < 21 || type > 24) return;
  const bool band_2g = channel < 15;
  // Types 21 and 22 take path 0 on 2.4 GHz, types 23 and 24 on 5 GHz. Type 21 on channel 6 gets
  // path 0 and on channel 36 path 3; type 23 gets the opposite. Other types leave the pins alone.
  const bool path0 = ((type == 21 || type == 22) && band_2g) || ((type == 23 || type == 24) && !band_2g);
  adapter.phy_set_bb_reg(0x1840, 0xFFFFFFFF, path0 ? 0x7000 : 0x2000);
  adapter.phy_set_bb_reg(0x1844, 0xFFFFFFFF, path0 ? 0x7007 : 0x3000);
  adapter.phy_set_bb_reg(0x4140, 0xFFFFFFFF, path0 ? 0x70700000 : 0x00200000);
  adapter.phy_set_bb_reg(0x4144, 0xFFFFFFFF, path0 ? 0x70 : 0x30);
  logger->info("Jaguar3(8822e): RFE pins set (rfe={} ch={} path={})", type, channel,
               path0 ? 0 : 3);
}

void HalJaguar3::config_channel_8822e(uint8_t channel) {
  if (!is_8822e()) return;
  const bool band_2g = channel < 15;
  // These two fields are written for 5 GHz only, so a move to 2.4 GHz leaves them as they were.
  if (!band_2g) {
    bb(0x0818, 0x07C00000, 12);
    bb(0x081C, 0x1FC000, 4);
  }
  static constexpr struct {
    uint16_t reg;
    uint32_t mask;
    uint32_t at_2g;
    uint32_t at_5g;
  } kRows[] = {
      {0x0820, 0xFF, 0x31, 0x32},       {0x1E2C, 0xFFFF, 0x400, 0x400}, {0x1A04, 0xF0000000, 12, 12},
      {0x0A74, 0x80000000, 1, 1},       {0x0808, 0x70, 3, 3},           {0x0A74, 0x3FF, 21, 63},
      {0x0A74, 0xFFC00, 19, 63},        {0x080C, 0xF, 5, 8},            {0x081C, 0xFF, 0xFF, 0x55},
      {0x081C, 0x0F000000, 0, 7},       {0x08A0, 0xF0000000, 11, 0},
  };
  // Both columns are written in full on each call, so a band change overwrites what the other band
  // left in these fields.
  for (const auto& row : kRows) bb(row.reg, row.mask, band_2g ? row.at_2g : row.at_5g);
  logger->info("Jaguar3(8822e): channel TX finalize (ch={} {}G tx-scaling+shaping)", channel,
               band_2g ? 2 : 5);
}

void HalJaguar3::txbf_rfmode_sounder() {
  // Bit 8 of 0x1C90 is cleared around the RF window writes and set again after them, as when the
  // RF tables are loaded; bit 29 of 0x1830 and 0x4130 follows in the same way.
  bb(0x1C90, 0x100, 0);
  // The window holds RF register n at base + 4 * n, so 0x3FBC is path A's register 0xEF and
  // 0x3CCC, 0x3CF8 and 0x3CFC are 0x33, 0x3E and 0x3F. Bit 19 of 0xEF is set before a path's
  // writes to them and cleared afterwards.
  bb(0x3FBC, 0x80000, 1);
  bb(0x3CCC, 0xF, 3);
  if (is_8822e()) {
    bb(0x3CF8, 0xF, 4);
    bb(0x3CFC, 0xFFFFF, 0xC1AFF);
    bb(0x3FBC, 0x80000, 0);
    bb(0x4FBC, 0x80000, 1);
    bb(0x4CCC, 0xF, 3);
    bb(0x4CF8, 0xF, 1);
    bb(0x4CFC, 0xFFFFF, 0x306BF);
  } else {
    // The RTL8822C writes two bits of 0x3E instead of four, and on path B it stores values for
    // 0x33 = 3 and then 1 without touching 0x3E.
    bb(0x3CF8, 0x3, 2);
    bb(0x3CFC, 0xFFFFF, 0x65AFF);
    bb(0x3FBC, 0x80000, 0);
    bb(0x4FBC, 0x80000, 1);
    bb(0x4CCC, 0xF, 3);
    bb(0x4CFC, 0xFFFFF, 0x996BF);
    bb(0x4CCC, 0xF, 1);
    bb(0x4CFC, 0xFFFFF, 0x99230);
  }
  // Closes path B for both branches.
  bb(0x4FBC, 0x80000, 0);
  bb(0x1C90, 0x100, 1);
  bb(0x1830, 0x20000000, 1);
  bb(0x4130, 0x20000000, 1);
  bb(0x1E24, 0x800, 1);
  bb(0x1E24, 0x30000000, 2);
  bb(0x1E24, 0x40000000, 1);
  // On an RTL8822E these replace the 0x31 or 0x32 and the 0x400 set by config_channel_8822e, and
  // running that again puts the channel values back.
  bb(0x0820, 0xFF, 0x33);
  bb(0x1E2C, 0xFFFF, 0x404);
  bb(0x0820, 0xFFFF0000, 0x33);
  bb(0x1E30, 0xFFFF, 0x404);
  logger->info("Jaguar3: txbf rf-mode (beamformer sounding RF/BB) applied");
}

}  // namespace jaguar3
