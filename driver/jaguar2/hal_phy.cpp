// Baseband and RF register access, the PHY tables, TRX mode, RFE and
// beamforming defaults, the WLAN-only coexistence grant and receive enable.

#include "driver/clock.h"
#include "driver/jaguar2/hal_jaguar2.h"

#include <bit>

namespace jaguar2 {

namespace {

constexpr uint16_t kRfWrite[2] = {0x0C90, 0x0E90};
constexpr uint32_t kRfPause = 50000;  // us, for RF table registers 0xFE and 0xFFE

// Baseband table pseudo-addresses: a pause instead of a register.
int bb_pause_us(uint32_t address) {
  // A result of -1 means a real register, so callers test for us >= 0. The six codes here are
  // consumed as pauses and do not reach a register.
  switch (address) {
    case 0xF9: return 1;
    case 0xFA: return 5;
    case 0xFB: return 50;
    case 0xFC: return 1000;
    case 0xFD: return 5000;
    case 0xFE: return 50000;
    default: return -1;
  }
}

bool rf_pause_reg(uint32_t reg) { return reg == 0xFE || reg == 0xFFE; }

}  // namespace

void HalJaguar2::bb_write(uint32_t address, uint32_t value) {
  if (const int us = bb_pause_us(address); us >= 0) {
    pause_us(uint32_t(us));
    return;
  }
  adapter.phy_set_bb_reg(uint16_t(address), 0xFFFFFFFF, value);
  pause_us(1);
}

void HalJaguar2::rf_write(uint8_t path, uint32_t reg, uint32_t value) {
  if (rf_pause_reg(reg)) {
    pause_us(kRfPause);
    return;
  }
  // Register number and data travel in one word: register 0x33 with data 0x00001 on path A puts
  // 0x03300001 into 0x0C90. Masking the path keeps the index inside kRfWrite, and masking the data
  // keeps it out of the register-number bits.
  adapter.phy_set_bb_reg(kRfWrite[path & 1], 0xFFFFFFFF, (reg & 0xFF) << 20 | (value & 0xFFFFF));
  pause_us(1);
}

uint32_t HalJaguar2::rf_read(uint8_t path, uint32_t reg) {
  // Path B, register 0x18 gives 0x2800 + 0x400 + 0x60 = 0x2C60. The 0x3FF mask keeps the offset
  // inside the path's own window.
  return r32(uint16_t(0x2800 + 0x400 * (path & 1) + ((4 * reg) & 0x3FF))) & 0xFFFFF;
}

void HalJaguar2::rf_set(uint8_t path, uint32_t reg, uint32_t mask, uint32_t value) {
  // An empty mask selects no bits, and countr_zero would return 32 for it, a shift count that is
  // undefined for a 32-bit value.
  if (mask == 0) return;
  uint32_t v = value;
  // A full 20-bit mask needs no old contents, so the read is skipped. Otherwise the other bits are
  // read and kept: mask 0x00020 with value 1 shifts by 5 and changes only bit 5.
  if (mask != 0xFFFFF) {
    // Callers pass values that fit the mask; the value is not cut to it.
    v = (rf_read(path, reg) & ~mask & 0xFFFFF) | (value << std::countr_zero(mask));
  }
  rf_write(path, reg, v);
}

void HalJaguar2::apply_bb_rf_agc_tables(uint8_t rfe, quarnell::HalmacCfgParam* offload,
                                        bool rf_offload) {
  JaguarPhyContext ctx;
  ctx.cut = version.cut;
  // The RTL8821C matches its table conditions against bits 3-7 of the RFE byte, so 0x28 selects
  // type 5; the RTL8822B uses the whole byte.
  ctx.rfe_type = is_8822b() ? rfe : uint8_t((rfe >> 3) & 0x1F);

  bb(0x0808, 0x30000000, 0);  // CCK and OFDM blocks off while loading
  const auto phy_reg = tables->phy_reg();
  const auto agc_tab = tables->agc_tab();
  logger->info("Jaguar2: applying BB phy_reg ({} words) + agc_tab ({} words){}",
               uint64_t(phy_reg.size()), uint64_t(agc_tab.size()),
               offload ? " [fw-offload]" : "");
  const PhyTableLoader::Writer bb_writer = [&](uint32_t address, uint32_t value) {
    // Checked for every entry, not once per table: if ok turns false midway, the remaining entries
    // take the direct bb_write path below.
    if (offload != nullptr && offload->ok) {
      if (const int us = bb_pause_us(address); us >= 0) {
        // The firmware must have replayed what came before the pause.
        offload->flush();
        pause_us(uint32_t(us));
      } else {
        offload->bb_write(uint16_t(address), value);
      }
      return;
    }
    bb_write(address, value);
  };
  PhyTableLoader::Load(phy_reg.data(), phy_reg.size(), ctx, bb_writer);
  PhyTableLoader::Load(agc_tab.data(), agc_tab.size(), ctx, bb_writer);
  // Sends what is still queued, so that the baseband tables are in place before the first RF
  // entry, which may be written directly when rf_offload is false.
  if (offload != nullptr) offload->flush();

  const auto radioa = tables->radioa();
  const auto radiob = tables->radiob();
  const bool rf_batched = offload != nullptr && rf_offload;
  logger->info("Jaguar2: applying RF radioa ({} words) + radiob ({} words){}",
               uint64_t(radioa.size()), uint64_t(radiob.size()), rf_batched ? " [fw-offload]" : "");
  auto rf_writer = [&](uint8_t path) {
    return [&, path](uint32_t reg, uint32_t value) {
      if (rf_batched && offload->ok) {
        if (rf_pause_reg(reg)) {
          offload->flush();
          pause_us(kRfPause);
        } else {
          offload->rf_write(path, uint8_t(reg & 0xFF), value);
        }
        return;
      }
      rf_write(path, reg, value);
    };
  };
  PhyTableLoader::Load(radioa.data(), radioa.size(), ctx, rf_writer(0));
  if (!radiob.empty()) PhyTableLoader::Load(radiob.data(), radiob.size(), ctx, rf_writer(1));
  // The last queued RF entries must go out before the CCK and OFDM blocks are switched back on
  // below.
  if (offload != nullptr) offload->flush();

  bb(0x0808, 0x30000000, 3);
  if (!is_8822b()) {
    // Read only after the flushes above; earlier, batched table writes could still be queued and
    // the saved words would be the old ones.
    saved_a24 = r32(0x0A24);
    saved_a28 = r32(0x0A28);
    saved_aac = r32(0x0AAC);
    cck_saved = true;
  }
  logger->info("Jaguar2: BB/AGC/RF tables applied (rfe_type=0x{:02x})", rfe);
}

void HalJaguar2::config_trx_mode() {
  if (!is_8822b()) return;
  const bool two = two_paths();
  bb(0x0C08, 0x0000FFFF, 0x3231);
  if (two) bb(0x0E08, 0x0000FFFF, 0x3231);
  bb(0x093C, 0x000C0000, 3);
  bb(0x080C, 0x30000000, 1);
  bb(0x080C, 0x40000000, 1);
  // Each nibble is a path mask, bit 0 for path A and bit 1 for path B, so 0x33 enables both paths
  // and 0x11 path A alone. 0x0808 below takes the same form.
  bb(0x080C, 0x000000FF, two ? 0x33 : 0x11);
  bb(0x0A04, 0xF0000000, 8);
  bb(0x093C, 0xFFF00000, 1);
  if (two) {
    // Both branches fill bits 4-15 completely: two paths give 0x0430 there, one path gives 0x0010.
    bb(0x0940, 0x0000FFF0, 0x43);
  } else {
    bb(0x0940, 0x000000F0, 1);
    bb(0x0940, 0x0000FF00, 0);
  }
  w32(0x19A8, 0xD90A0000);
  bb(0x0A2C, 0x00400000, 0);
  bb(0x0A2C, 0x00040000, 0);
  bb(0x0A04, 0x0F000000, 0);
  bb(0x0808, 0x000000FF, two ? 0x33 : 0x11);
  bb(0x1904, 0x00010000, two ? 1 : 0);
  bb(0x0800, 0x10000000, two ? 1 : 0);
  bb(0x0850, 0x00800000, two ? 1 : 0);
  // The RF mode table takes a moment to accept its write-enable; give up
  // quietly after 100 tries, as the writes below redo it anyway.
  for (int i = 0; i < 100; ++i) {
    rf_write(0, 0xEF, 0x80000);
    rf_write(0, 0x33, 0x00001);
    pause_us(2);
    if (rf_read(0, 0x33) == 0x00001) break;
  }
  rf_write(0, 0xEF, 0x80000);
  rf_write(0, 0x33, 0x00001);
  rf_write(0, 0x3E, 0x00034);
  rf_write(0, 0x3F, 0x4080C);
  // Closes the write-enable opened through 0xEF, once row 1 has received its 0x3E and 0x3F words.
  rf_write(0, 0xEF, 0x00000);
  logger->info("Jaguar2: trx_mode configured (path=0x{:x})", two ? 3 : 1);
}

void HalJaguar2::rfe_init() {
  bb(0x0064, 0x30000000, 3);
  bb(0x004C, 0x06000000, 0);
  bb(0x0040, 0x00000004, 1);
  // With the next write this leaves 0x30 in bits 0-5 and 3 in bits 10-11, the 0xC30 of the log
  // line. Bits 8-9 are left alone here; coex_wlan_only sets them.
  bb(0x1990, 0x0000003F, 0x30);
  bb(0x1990, 0x00000C00, 3);
  bb(0x0974, 0x0000003F, 0x3F);
  bb(0x0974, 0x00000C00, 3);
  logger->info("Jaguar2: RFE init (chip-top mux, 0x1990=0xc30)");
}

void HalJaguar2::bf_init() {
  bf_init_regs();
  logger->info("Jaguar2: BF init (0x1c94=0xafffafff)");
}

void HalJaguar2::bf_init_regs() {
  // Clears bits 0-5, 7 and 12-16, then puts 0x1A into bits 12-16; the other bits keep their value.
  w32(0x14C0, (r32(0x14C0) & ~0x0001F0BFu) | 0x0001A000u);
  adapter.rtw_write<uint8_t>(0x167C, 0x70);
  adapter.rtw_write<uint16_t>(0x1680, 0);
  adapter.rtw_write<uint8_t>(0x042F, uint8_t(adapter.transport->read8(0x042F) | 0x40));
  adapter.rtw_write<uint8_t>(0x045F, 0x10);
  adapter.rtw_write<uint8_t>(0x06DF, uint8_t((adapter.transport->read8(0x06DF) & 0xC0) | 0x04));
  w32(0x1C94, 0xAFFFAFFF);
}

void HalJaguar2::coex_wlan_only(bool is_5g) {
  if (!is_8822b()) {
    coex_wlan_only_8821c(is_5g);
    return;
  }
  bb(0x004C, 0x01800000, 2);
  bb(0x0CB4, 0x000000FF, 0x77);
  bb(0x0974, 0x00000300, 3);
  bb(0x1990, 0x00000300, 0);
  bb(0x0CBC, 0x00080000, 0);
  bb(0x0070, 0xFF000000, 0x0E);
  w32(0x1704, 0x00007700);  // LTE-coex register 0x38 = 0x7700
  // The data word has to be in 0x1704 first, because this write names register 0x38 in its low
  // bits and starts the indirect access.
  w32(0x1700, 0xC00F0038);
  coex_switch_antenna(is_5g);
  logger->info("Jaguar2: coex WL-only antenna grant applied (is_5g={})", is_5g);
}

void HalJaguar2::enable_rx() {
  adapter.rtw_write<uint16_t>(0x0100, 0x06FF);
  uint32_t rcr = 0xF000002F;
  if (!is_8822b()) {
    rcr = 0xE000002F;
    // On this chip bit 28 of the receive configuration follows the phy_status option, turning
    // 0xE000002F into 0xF000002F; the RTL8822B has it set from the start.
    if (config.rx.phy_status) {
      adapter.rtw_write<uint8_t>(0x060F, 0x04);
      adapter.rtw_write<uint8_t>(0x0115, uint8_t(adapter.transport->read8(0x0115) | 0x0F));
      rcr = 0xF000002F;
    }
  }
  if (config.rx.accept_errored) rcr |= 0x300;
  // Of the bits that can be set by now, the mask drops only bit 0: 0xF000002F becomes 0xF000002E.
  // It keeps 0x300, so accept_errored still holds when both options are on.
  if (config.rx.own_addr_only) rcr &= 0xF000032E;
  w32(0x0608, rcr);
  if (config.rx.filter_map1_off) adapter.rtw_write<uint16_t>(0x06A2, 0);
  // A configured gain is cut to the 7-bit field; without one, both paths start at 0x40.
  const uint8_t igi = config.rx.initial_igi ? uint8_t(*config.rx.initial_igi & 0x7F) : 0x40;
  bb(0x0C50, 0x0000007F, igi);
  bb(0x0E50, 0x0000007F, igi);
  logger->info("Jaguar2: RX enabled (CR=0x06ff, RCR=0x{:08x}, IGI=0x{:02x})", rcr, igi);
}

void HalJaguar2::read_thermal(uint8_t& thermal, uint8_t& baseline) {
  // 0x2908 is the read address of RF register 0x42 on path A (0x2800 + 4 * 0x42), and the reading
  // sits in its bits 10-15.
  thermal = uint8_t((r32(0x2908) >> 10) & 0x3F);
  baseline = efuse_logical_byte(0x0BA);
}

void HalJaguar2::rfe_ifem(uint8_t channel) {
  const bool g24 = channel < 15;
  // The two bases are the register pages of path A and path B, so 0xB4 becomes 0x0CB4 and then
  // 0x0EB4. Both are written whatever the path count.
  for (uint16_t base : {uint16_t(0x0C00), uint16_t(0x0E00)}) {
    bb(uint16_t(base + 0xB0), 0x00FFFFFF, g24 ? 0x745774 : 0x477547);
    bb(uint16_t(base + 0xB4), 0x0000FF00, g24 ? 0x57 : 0x75);
    bb(uint16_t(base + 0xBC), 0x00000C3F, 0);  // bits 0-5 and 10-11
    bb(uint16_t(base + 0xA0), 0x0000FFFF, g24 ? 0xA501 : 0xA5A5);
  }
}

void HalJaguar2::igi_toggle() {
  // The gain ends where it began, for example 0x40, 0x3E, 0x40; the point is the change itself.
  // Only path A is read, so path B leaves with path A's value.
  const uint32_t g = r32(0x0C50) & 0x7F;
  bb(0x0C50, 0x0000007F, g - 2);
  bb(0x0C50, 0x0000007F, g);
  bb(0x0E50, 0x0000007F, g - 2);
  bb(0x0E50, 0x0000007F, g);
}

// Switches the same two bits that apply_bb_rf_agc_tables clears while it loads: false stops the
// CCK and OFDM blocks, true starts them.
void HalJaguar2::phydm_pre_post_setting(bool on) { bb(0x0808, 0x30000000, on ? 3 : 0); }

}  // namespace jaguar2
