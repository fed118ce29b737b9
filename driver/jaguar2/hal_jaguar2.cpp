/*
 * Sets up the shared state of the hardware layer and forwards pauses to the clock seam and
 * gain-control steps to the DIG code.
 */
#include "driver/jaguar2/hal_jaguar2.h"

#include "driver/clock.h"

#include <chrono>
#include <utility>

namespace jaguar2 {

HalJaguar2::HalJaguar2(RtlAdapter a, std::shared_ptr<Logger> log, ChipVariant v,
                       quarnell::DeviceConfig c)
    : adapter(std::move(a)),
      logger(std::move(log)),
      config(std::move(c)),
      variant(v),
      tables(make_jaguar2_phy_tables(v)),
      efuse_dump(config.debug.efuse_option != 0) {
  // 0xFF is the value this code takes for an unprogrammed efuse byte.
  efuse_map.fill(0xFF);
}

void HalJaguar2::pause_us(uint32_t us) {
  quarnell::clock().sleep_for(std::chrono::microseconds(us));
}

void HalJaguar2::dig_step() { jaguar2::dig_step(adapter, dig); }

}  // namespace jaguar2
