#include "driver/jaguar2/lck_8822b.h"

#include "driver/clock.h"

#include <chrono>
#include <cstdint>

namespace jaguar2 {

namespace {

using namespace std::chrono_literals;

uint32_t rf_read(RtlAdapter& a, int path, uint32_t reg) {
  return a.transport->read32(uint16_t(0x2800 + 0x400 * path + 4 * reg)) & 0xFFFFF;
}

// An RF write through the path's LSSI port; the serial write needs its
// microsecond before the next access.
void rf_write(RtlAdapter& a, int path, uint32_t reg, uint32_t value) {
  a.rtw_write<uint32_t>(path == 0 ? 0x0C90 : 0x0E90, (reg << 20) | (value & 0xFFFFF));
  quarnell::clock().sleep_for(1us);
}

}  // namespace

void do_lck_8822b(RtlAdapter& a, Logger& logger, bool two_paths, bool& prepared) {
  if (!prepared) {
    prepared = true;
    // A synthesizer not already in its LCK mode gets the VCO band select of
    // the calibration first.
    if (((rf_read(a, 0, 0xC9) >> 5) & 7) != 1) {
      rf_write(a, 0, 0xCA, rf_read(a, 0, 0xCA) & ~0x80000u);
      rf_write(a, 0, 0xB2, (rf_read(a, 0, 0xB2) & 0x83FFF) | 0x18000);
    }
  }
  const uint32_t c00 = a.transport->read32(0x0C00);
  const uint32_t e00 = a.transport->read32(0x0E00);
  a.rtw_write<uint32_t>(0x0C00, 4);
  a.rtw_write<uint32_t>(0x0E00, 4);
  const int paths = two_paths ? 2 : 1;
  for (int p = 0; p < paths; ++p) rf_write(a, p, 0x00, 0x10000);
  const uint32_t rf18 = rf_read(a, 0, 0x18);

  rf_write(a, 0, 0xC4, 0x01402);
  rf_write(a, 0, 0x18, rf18 | 0x8000);
  quarnell::clock().sleep_for(100ms);
  bool locked = (rf_read(a, 0, 0x18) & 0x8000) == 0;
  for (int more = 0; more < 4 && !locked; ++more) {
    quarnell::clock().sleep_for(10ms);
    locked = (rf_read(a, 0, 0x18) & 0x8000) == 0;
  }
  if (!locked) quarnell::clock().sleep_for(10ms);

  rf_write(a, 0, 0x18, rf18);
  rf_write(a, 0, 0xC4, 0x81402);
  a.rtw_write<uint32_t>(0x0C00, c00);
  a.rtw_write<uint32_t>(0x0E00, e00);
  for (int p = 0; p < paths; ++p) rf_write(a, p, 0x00, 0x3FFFF);
  logger.info("Jaguar2: LCK {} (RF_A 0x18={:05x} 0x00={:05x})",
              locked ? "LOCKED" : "TIMEOUT (LO not locked!)", rf_read(a, 0, 0x18),
              rf_read(a, 0, 0x00));
}

}  // namespace jaguar2
