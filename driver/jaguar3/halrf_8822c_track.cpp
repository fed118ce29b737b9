// RTL8822C power tracking with the synthesizer re-lock, the thermal
// read-out, and the coexistence steps that give the WLAN side the shared
// antenna.
//
// The thermal meter of a path is RF 0x42: a rise of bit 19 starts a
// reading, bits 1-6 hold it, and 0 means the meter gave none. The first
// reading of a path is its baseline for the object's life (the RTL8822C's
// efuse thermal value is not used).

#include "driver/jaguar3/halrf_8822c.h"

#include <algorithm>
#include <cstdlib>

namespace jaguar3 {

namespace {

constexpr int A = 0;
constexpr int B = 1;

// TX power steps for a reading against its baseline, as the 7-bit field
// of the swing register takes them.
uint32_t swing_field(int reading, int base, std::array<int8_t, 32> const& warmer,
                     std::array<int8_t, 32> const& cooler) {
  const size_t d = size_t(std::min(std::abs(reading - base), 29));
  const int step = reading > base ? warmer[d] : -cooler[d];
  return uint32_t(step) & 0x7F;
}

}  // namespace

void Halrf8822c::pwr_track() {
  for (int path : {A, B}) {
    rf_write(path, 0x42, 1u << 19, 1);
    rf_write(path, 0x42, 1u << 19, 0);
    rf_write(path, 0x42, 1u << 19, 1);
  }
  delay_us(15);
  const int a = int(rf_read(A, 0x42, 0x7E));
  const int b = int(rf_read(B, 0x42, 0x7E));

  // A 0 is no reading: it sets no baseline, no LCK reference and no swing,
  // where a baseline of 0 would raise the path's power for good.
  if (a != 0) {
    if (thermal_base_a < 0) thermal_base_a = a;
    if (lck_thermal < 0) lck_thermal = a;
    if (std::abs(a - lck_thermal) > 7) {
      do_lck();
      lck_thermal = a;
    }
    bb(0x18A0, 0x7F, swing_field(a, thermal_base_a, p5a, n5a));
  }
  if (b != 0) {
    if (thermal_base_b < 0) thermal_base_b = b;
    bb(0x41A0, 0x7F, swing_field(b, thermal_base_b, p5b, n5b));
  }
}

void Halrf8822c::do_lck() {
  rf_write(A, 0xBB, 0xFFFFF, 0x80010);
  rf_write(A, 0xB0, 0xFFFFF, 0x1F0FA);
  delay_us(1);
  rf_write(A, 0xCA, 0xFFFFF, 0x80000);
  rf_write(A, 0xC9, 0xFFFFF, 0x80001);
  // The lock is waited for about 100 ms at most, silently: the re-lock
  // finishes either way.
  for (int polls = 0; polls < 100; ++polls) {
    if (rf_read(A, 0xCA, 1u << 12) == 0) break;
    delay_ms(1);
  }
  rf_write(A, 0xB0, 0xFFFFF, 0x1F0F8);
  rf_write(B, 0xBB, 0xFFFFF, 0x80010);
  rf_write(A, 0xCC, 0xFFFFF, 0x0F000);
  rf_write(A, 0xCC, 0xFFFFF, 0x4F000);
  delay_us(1);
  rf_write(A, 0xCC, 0xFFFFF, 0x0F000);
  logger->info("Jaguar3: LCK (synth re-lock) done");
}

bool Halrf8822c::read_thermal(uint8_t& thermal, uint8_t& base) {
  rf_write(A, 0x42, 1u << 19, 1);
  rf_write(A, 0x42, 1u << 19, 0);
  rf_write(A, 0x42, 1u << 19, 1);
  delay_us(15);
  thermal = uint8_t(rf_read(A, 0x42, 0x7E));
  if (thermal == 0) return false;
  if (thermal_base_a < 0) thermal_base_a = thermal;
  base = uint8_t(thermal_base_a);
  return true;
}

// ---------------------------------------------------------------- coexistence

void Halrf8822c::coex_wlan_only_init() {
  w8(0x0550, uint8_t(r8(0x0550) | 0x08));
  w8(0x0790, uint8_t((r8(0x0790) & 0xC0) | 0x05));
  w8(0x0778, 0x01);
  w32(0x0040, r32(0x0040) | 0x00000220);
  w8(0x04C6, uint8_t(r8(0x04C6) | 0x10));
  w8(0x04C6, uint8_t(r8(0x04C6) & 0xDF));
  w16(0x0762, uint16_t(r16(0x0762) | 0x1000));
  w8(0x04FC, uint8_t(r8(0x04FC) & 0xFC));

  btc_write_indirect(0x38, 0xFFFFFFFF, btc_read_indirect(0x38) & ~0x80u);
  btc_write_indirect(0xA0, 0xFFFFFFFF, btc_read_indirect(0xA0) | 0xFFFF);
  btc_write_indirect(0xA4, 0xFFFFFFFF, btc_read_indirect(0xA4) | 0xFFFF);

  rf_write(B, 0x01, 0xFFFFF, 0x42000);
  w8(0x1C32, uint8_t(r8(0x1C32) | 0x40));
  w8(0x1C39, uint8_t(r8(0x1C39) & 0xEF));
  w8(0x1C3B, uint8_t(r8(0x1C3B) | 0x10));
  w8(0x4160, uint8_t(r8(0x4160) | 0x08));
  w8(0x1860, uint8_t(r8(0x1860) & 0xF7));
  w8(0x1CA7, uint8_t(r8(0x1CA7) | 0x08));

  force_wl_antenna();
  logger->info("Jaguar3: coex WiFi-only init applied (antenna locked to WL)");
}

void Halrf8822c::force_wl_antenna() {
  w16(0x00AA, 0x8003);
  set_gnt_wl_high();
  w8(0x0073, uint8_t(r8(0x0073) | 0x04));
}

void Halrf8822c::coex_keepalive() {
  btc_write_indirect(0x38, 0xFFFFFFFF, btc_read_indirect(0x38) & ~0x80u);
  btc_write_indirect(0xA0, 0xFFFFFFFF, btc_read_indirect(0xA0) | 0xFFFF);
  btc_write_indirect(0xA4, 0xFFFFFFFF, btc_read_indirect(0xA4) | 0xFFFF);
  force_wl_antenna();
}

void Halrf8822c::coex_run_5g() {
  btc_write_indirect(0x38, 0xFFFFFFFF, btc_read_indirect(0x38) & ~0xC000u);
  btc_write_indirect(0x38, 0xFFFFFFFF, btc_read_indirect(0x38) & ~0x0C00u);
  btc_write_indirect(0x38, 0xFFFFFFFF, btc_read_indirect(0x38) | 0x3000);
  btc_write_indirect(0x38, 0xFFFFFFFF, btc_read_indirect(0x38) | 0x0300);
  w8(0x0073, uint8_t(r8(0x0073) | 0x04));
  w32(0x06C0, 0xFFFFFFFF);
  w32(0x06C4, 0xFFFFFFFF);
  w32(0x06C8, 0xF0FFFFFF);
  w16(0x00AA, 0x8003);
}

}  // namespace jaguar3
