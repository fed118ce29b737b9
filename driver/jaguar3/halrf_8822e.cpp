// The RTL8822E calibration object: construction and the register access
// every calibration of the die is built from.

#include "driver/jaguar3/halrf_8822e.h"

#include "driver/clock.h"

#include <bit>
#include <chrono>

namespace jaguar3 {

namespace {

// The coexistence window: command word, write data, read data; bit 29 of
// the command word says the window takes an access.
constexpr uint16_t kBtcCmd = 0x1700;
constexpr uint16_t kBtcWrite = 0x1704;
constexpr uint16_t kBtcRead = 0x1708;
constexpr uint32_t kBtcReady = 1u << 29;
// The low 16 bits of both command words take the register number: reading 0x38 sends 0x800F0038,
// writing it sends 0xC00F0038.
constexpr uint32_t kBtcReadOp = 0x800F0000;
constexpr uint32_t kBtcWriteOp = 0xC00F0000;

// A zero mask answers 0 because countr_zero would give 32, and shifting a 32-bit word by its own
// width is undefined.
uint32_t shift_of(uint32_t mask) { return mask == 0 ? 0 : uint32_t(std::countr_zero(mask)); }

}  // namespace

Halrf8822e::Halrf8822e(RtlAdapter a, std::shared_ptr<Logger> l,
                       const quarnell::DeviceConfig& config)
    : adapter(std::move(a)),
      logger(std::move(l)),
      skip_txgapk_(config.tuning.skip_txgapk),
      txgapk_gaintab_log_(config.debug.gain_tables) {}

std::unique_ptr<Jaguar3Calibration> make_halrf_8822e(RtlAdapter adapter,
                                                     std::shared_ptr<Logger> logger,
                                                     const quarnell::DeviceConfig& config) {
  return std::make_unique<Halrf8822e>(std::move(adapter), std::move(logger), config);
}

// ---------------------------------------------------------------- plain and masked access

uint32_t Halrf8822e::read32(uint16_t addr) { return adapter.transport->read32(addr); }

void Halrf8822e::write32(uint16_t addr, uint32_t value) { adapter.rtw_write<uint32_t>(addr, value); }

uint32_t Halrf8822e::bb_get(uint16_t addr, uint32_t mask) {
  if (mask == 0) return 0;
  return (read32(addr) & mask) >> shift_of(mask);
}

// The last & mask cuts off value bits that do not fit the field, which is what lets set_bits pass
// ~0u for a mask of any width. With mask 0x1FF00 a value of 0xDB is shifted by 8 and lands as
// 0xDB00.
void Halrf8822e::bb_set(uint16_t addr, uint32_t mask, uint32_t value) {
  const uint32_t old = read32(addr);
  write32(addr, (old & ~mask) | ((value << shift_of(mask)) & mask));
}

uint32_t Halrf8822e::rf_read(uint8_t path, uint16_t reg, uint32_t mask) {
  // Registers lie four bytes apart: RF 0x18 of path 1 is 0x4C00 + 0x60 = 0x4C60. The mask is cut
  // to the 20 content bits, so nothing above them is returned.
  return bb_get(uint16_t(RF_WIN[path & 1] + 4 * (reg & 0xFF)), mask & 0xFFFFF);
}

void Halrf8822e::rf_write(uint8_t path, uint16_t reg, uint32_t mask, uint32_t value) {
  mask &= 0xFFFFF;
  const uint16_t window = uint16_t(RF_WIN[path & 1] + 4 * (reg & 0xFF));
  if ((reg & 0xFF) != 0) {
    bb_set(window, mask, value);
    return;
  }
  // RF 0 takes its new content through its own word; the window word only
  // supplies the bits the mask leaves.
  uint32_t content = value & 0xFFFFF;
  // With a partial mask the kept bits come from the window: content 0x12345, mask 0xF0 and value
  // 0x5 give 0x12355.
  if (mask != 0xFFFFF) {
    content = ((read32(window) & ~mask) | ((value << shift_of(mask)) & mask)) & 0xFFFFF;
  }
  write32((path & 1) ? 0x4108 : 0x1808, content);
}

void Halrf8822e::delay_us(uint32_t us) {
  adapter.transport->flush_writes();
  // A pause of 0 still drains the writes; only the sleep is skipped.
  if (us != 0) quarnell::clock().sleep_for(std::chrono::microseconds(us));
}

void Halrf8822e::delay_ms(uint32_t ms) {
  adapter.transport->flush_writes();
  if (ms != 0) quarnell::clock().sleep_for(std::chrono::milliseconds(ms));
}

void Halrf8822e::wdack(uint16_t addr, uint32_t mask, uint32_t value) {
  bb_set(addr, mask, value);
  bb_set(addr, mask, value);
}

bool Halrf8822e::afereg_check(uint16_t addr) { return read32(addr) != 0; }

void Halrf8822e::write_check_afe(uint16_t addr, uint32_t value) {
  const uint16_t check = ((addr >> 8) & 0xFF) == 0x38 ? 0x3800 : 0x3900;
  // When the target is itself a check register, the repair has to carry the caller's value, or it
  // would replace what was just written with the fixed word.
  const uint32_t repair = (addr == 0x3800 || addr == 0x3900) ? value : 0xEE32001F;
  for (int attempt = 0; attempt < 100; ++attempt) {
    write32(0x2DD4, 0);
    write32(addr, value);
    write32(addr, value);
    write32(0x2DD4, 0);
    if (afereg_check(check)) return;
    write32(check, repair);
    write32(check, repair);
  }
}

// ---------------------------------------------------------------- coexistence window

uint32_t Halrf8822e::btc_wait_indirect_ready() {
  if (read32(kBtcCmd) & kBtcReady) return 0;
  for (uint32_t waits = 1; waits < 10; ++waits) {
    delay_us(100);
    if (read32(kBtcCmd) & kBtcReady) return waits;
  }
  // No read follows this last pause, so 10 means that ten looks did not find the window ready,
  // after about 1 ms of waiting.
  delay_us(100);
  return 10;
}

uint32_t Halrf8822e::btc_read_indirect(uint16_t reg) {
  btc_wait_indirect_ready();
  write32(kBtcCmd, kBtcReadOp | reg);
  return read32(kBtcRead);
}

void Halrf8822e::btc_write_indirect(uint16_t reg, uint32_t mask, uint32_t value) {
  if (mask == 0) return;
  uint32_t word = value;
  if (mask != 0xFFFFFFFF) {
    // The value is shifted but not masked: the caller's bits beyond the
    // field land in the register as given.
    word = (btc_read_indirect(reg) & ~mask) | (value << shift_of(mask));
  }
  // The window has to be ready again here, since a masked write has just used it for its own read.
  // The data word goes in before the command word, which names the register and the operation.
  btc_wait_indirect_ready();
  write32(kBtcWrite, word);
  write32(kBtcCmd, kBtcWriteOp | reg);
}

// 0x77 lands as 0x7700; the other bits of the register stay, at the price of a read through the
// window first.
void Halrf8822e::iqk_set_gnt_wl_high() { btc_write_indirect(0x38, 0xFF00, 0x77); }

void Halrf8822e::iqk_set_gnt_wl_gnt_bt(bool wl_high) {
  if (wl_high) {
    iqk_set_gnt_wl_high();
    return;
  }
  // The saved word goes back whole, without a merge. coex_gnt_backup must therefore have been
  // filled before the grant was taken; its initial 0 would clear the register.
  btc_wait_indirect_ready();
  write32(kBtcWrite, coex_gnt_backup);
  write32(kBtcCmd, kBtcWriteOp | 0x38);
}

// ---------------------------------------------------------------- open brackets

void Halrf8822e::restore_pending(uint16_t which) {
  // Each bracket is cleared only once its restore went through: a restore
  // that throws stays for the next call.
  for (uint16_t bit = 1; bit != 0 && bit <= kGapkRf18; bit = uint16_t(bit << 1)) {
    if (!(pending & which & bit)) continue;
    switch (bit) {
      case kDack09b4: bb_set(0x09B4, 0xFFFFFFFF, dack_09b4_saved); break;
      case kTxkWord: write32(txk_word_addr, txk_word_saved); break;
      // bb_set shifts the value up by 30, so gapk_s_bits must hold the two bits right-aligned: a 2
      // comes back as 0x80000000.
      case kGapkSBits: bb_set(gapk_s_addr, 0xC0000000, gapk_s_bits); break;
      case kCoexGrant: iqk_set_gnt_wl_gnt_bt(false); break;
      case kIqkRf: iqk_restore_rf(); break;
      case kIqkMacBb: iqk_write_back_mac_bb(); break;
      case kGapkKip: {
        static constexpr uint16_t kKip[] = {0x1B38, 0x1B20};
        // The rows of gapk_kip follow the order of kKip, so the two must change together.
        txgapk_reload_kip(kKip, gapk_kip, 2);
        break;
      }
      case kGapkWords:
        write32(0x0520, gapk_words[0]);
        write32(0x1E70, gapk_words[1]);
        write32(0x1B00, gapk_words[2]);
        break;
      case kGapkRf18:
        rf_write(gapk_rf18_path, 0x18, 0xFFFFF, gapk_rf18_saved);
        set_bits(gapk_rf18_path ? 0x410C : 0x180C, 0x3);
        break;
      default: break;
    }
    pending = uint16_t(pending & ~bit);
  }
}

}  // namespace jaguar3
