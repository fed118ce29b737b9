// The RTL8822C calibration object: register and RF access, pauses, and the
// coexistence window the IQ calibration and the coexistence steps share.

#include "driver/jaguar3/halrf_8822c.h"

#include "driver/jaguar3/pause.h"

#include <bit>
#include <chrono>

namespace jaguar3 {

namespace {

// The lowest set bit of a mask; a zero mask has none and shifts nothing.
int low_bit(uint32_t mask) { return mask ? std::countr_zero(mask) : 0; }

constexpr uint16_t kRf0Write[2] = {0x1808, 0x4108};
constexpr uint16_t kDirectAccess[2] = {0x001C, 0x00EC};

// The coexistence window: command, write data, read data, and the byte
// whose bit 5 says the last access is done.
constexpr uint16_t kBtcCommand = 0x1700;
constexpr uint16_t kBtcWriteData = 0x1704;
constexpr uint16_t kBtcReadData = 0x1708;
constexpr uint16_t kBtcReady = 0x1703;
constexpr uint32_t kBtcRead = 0x800F0000;
constexpr uint32_t kBtcWrite = 0xC00F0000;

}  // namespace

Halrf8822c::Halrf8822c(RtlAdapter a, std::shared_ptr<Logger> l)
    : adapter(std::move(a)), logger(std::move(l)) {}

uint32_t Halrf8822c::bb_get(uint16_t addr, uint32_t mask) {
  return (r32(addr) & mask) >> low_bit(mask);
}

uint32_t Halrf8822c::rf_read(int path, uint8_t reg, uint32_t mask) {
  const uint32_t m = mask & 0xFFFFF;
  return (r32(uint16_t(RF_WIN[path & 1] + 4u * reg)) & m) >> low_bit(m);
}

void Halrf8822c::rf_write(int path, uint8_t reg, uint32_t mask, uint32_t value) {
  const uint32_t m = mask & 0xFFFFF;
  if (reg != 0) {
    bb(uint16_t(RF_WIN[path & 1] + 4u * reg), m, value);
    return;
  }
  // RF 0 is written whole through its own port; a partial write merges
  // into what the window shows.
  uint32_t word = value;
  if (m != 0xFFFFF) {
    const uint32_t now = r32(RF_WIN[path & 1]);
    word = (now & ~m) | ((value << low_bit(m)) & m);
  }
  w32(kRf0Write[path & 1], word & 0xFFFFF);
}

void Halrf8822c::rf_direct_access(int path, bool on) {
  bb(kDirectAccess[path & 1], 0xC0000000, on ? 2 : 0);
}

void Halrf8822c::delay_us(uint32_t n) {
  if (n != 0) pause(adapter, std::chrono::microseconds(n));
}

void Halrf8822c::delay_ms(uint32_t n) {
  if (n != 0) pause(adapter, std::chrono::milliseconds(n));
}

// ---------------------------------------------------------------- coexistence window

uint32_t Halrf8822c::btc_wait_ready() {
  // The access goes on after about 100 ms whatever the window says: a
  // coexistence block that never answers must not stall the calibration.
  for (uint32_t waits = 0; waits < 10; ++waits) {
    if (r8(kBtcReady) & 0x20) return waits;
    delay_ms(10);
  }
  return 10;
}

uint32_t Halrf8822c::btc_read_indirect(uint16_t addr) {
  btc_wait_ready();
  w32(kBtcCommand, addr | kBtcRead);
  return r32(kBtcReadData);
}

void Halrf8822c::btc_write_indirect(uint16_t addr, uint32_t mask, uint32_t value) {
  if (mask == 0) return;
  if (mask != 0xFFFFFFFF) {
    btc_wait_ready();
    w32(kBtcCommand, addr | kBtcRead);
    value = (r32(kBtcReadData) & ~mask) | (value << low_bit(mask));
  }
  btc_wait_ready();
  w32(kBtcWriteData, value);
  w32(kBtcCommand, addr | kBtcWrite);
}

void Halrf8822c::set_gnt_wl_high() {
  const uint32_t word = btc_read_indirect(0x38);
  btc_write_indirect(0x38, 0xFFFFFFFF, (word & ~0xFF00u) | 0x7700);
}

void Halrf8822c::set_gnt_wl_gnt_bt(bool force) {
  if (force) {
    set_gnt_wl_high();
  } else {
    btc_write_indirect(0x38, 0xFFFFFFFF, btc_saved);
  }
}

}  // namespace jaguar3
