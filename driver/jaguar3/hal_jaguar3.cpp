/*
 * Assembles the hardware layer's parts for the chosen die and carries out single baseband table
 * entries, which are either register writes or waits, so that a table's pauses take effect at
 * their place in its order.
 */
#include "driver/jaguar3/hal_jaguar3.h"

#include "driver/jaguar3/pause.h"

#include <chrono>

namespace jaguar3 {

HalJaguar3::HalJaguar3(RtlAdapter a, std::shared_ptr<Logger> l, ChipVariant v,
                       const quarnell::DeviceConfig& c)
    : adapter(a),
      config(c),
      logger(l),
      fw(a, l, v),
      mac_init(a, l),
      rfk(make_jaguar3_calibration(v, a, l, c)),
      tables(make_jaguar3_phy_tables(v)),
      variant(v) {}

void write_bb(RtlAdapter& adapter, uint32_t address, uint32_t value) {
  using std::chrono::microseconds;
  using std::chrono::milliseconds;
  // A wait ignores the entry's value.
  switch (address) {
    case 0xF9:
      return pause(adapter, microseconds(1));
    case 0xFA:
      return pause(adapter, microseconds(5));
    case 0xFB:
      return pause(adapter, microseconds(50));
    case 0xFC:
      return pause(adapter, milliseconds(1));
    case 0xFD:
      return pause(adapter, milliseconds(5));
    case 0xFE:
      return pause(adapter, milliseconds(50));
    default:
      // The cast drops upper address bits: 0x11830 would write 0x1830.
      adapter.phy_set_bb_reg(uint16_t(address), 0xFFFFFFFF, value);
  }
}

}  // namespace jaguar3
