// The RTL8822B synthesizer's LC calibration (LCK): the VCO's capacitor bank
// is retuned for the current channel with the receive paths parked, then
// the paths are woken again. Runs once in bring-up, right after the first
// channel set; a lock that never comes only shows in its log line.
#include "driver/jaguar2/hal_jaguar2.h"

#include "driver/clock.h"

#include <chrono>

namespace jaguar2 {

namespace {
using namespace std::chrono_literals;
}

void HalJaguar2::do_lck() {
  if (!is_8822b()) {
    do_lck_8821c();
    return;
  }
  if (!lck_prepared) {
    lck_prepared = true;
    // A synthesizer not already in its LCK mode gets the calibration's VCO
    // band select first.
    if (((rf_read(0, 0xC9) >> 5) & 7) != 1) {
      rf_write(0, 0xCA, rf_read(0, 0xCA) & ~0x80000u);
      rf_write(0, 0xB2, (rf_read(0, 0xB2) & 0x83FFF) | 0x18000);
    }
  }
  const uint32_t c00 = r32(0x0C00);
  const uint32_t e00 = r32(0x0E00);
  w32(0x0C00, 4);
  w32(0x0E00, 4);
  const uint8_t paths = two_paths() ? 2 : 1;
  for (uint8_t p = 0; p < paths; ++p) rf_write(p, 0x00, 0x10000);
  const uint32_t rf18 = rf_read(0, 0x18);

  rf_write(0, 0xC4, 0x01402);
  rf_write(0, 0x18, rf18 | 0x8000);
  quarnell::clock().sleep_for(100ms);
  bool locked = (rf_read(0, 0x18) & 0x8000) == 0;
  for (int more = 0; more < 4 && !locked; ++more) {
    quarnell::clock().sleep_for(10ms);
    locked = (rf_read(0, 0x18) & 0x8000) == 0;
  }
  if (!locked) quarnell::clock().sleep_for(10ms);

  rf_write(0, 0x18, rf18);
  rf_write(0, 0xC4, 0x81402);
  w32(0x0C00, c00);
  w32(0x0E00, e00);
  for (uint8_t p = 0; p < paths; ++p) rf_write(p, 0x00, 0x3FFFF);
  logger->info("Jaguar2: LCK {} (RF_A 0x18={:05x} 0x00={:05x})",
               locked ? "LOCKED" : "TIMEOUT (LO not locked!)", rf_read(0, 0x18), rf_read(0, 0x00));
}

}  // namespace jaguar2
