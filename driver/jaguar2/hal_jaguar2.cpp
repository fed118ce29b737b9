#include "driver/jaguar2/hal_jaguar2.h"

#include "driver/clock.h"

#include <chrono>
#include <stdexcept>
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
  efuse_map.fill(0xFF);
}

void HalJaguar2::pause_us(uint32_t us) {
  quarnell::clock().sleep_for(std::chrono::microseconds(us));
}

// The RTL8821C's own channel set and coexistence grant come with the rest
// of its receive and transmit code; until then asking for them is a
// programming error, not a chip failure.
void HalJaguar2::set_channel_bw_8821c(uint8_t, uint8_t, uint8_t, uint8_t) {
  throw std::logic_error("Jaguar2: set_channel_bw_8821c is not available");
}

void HalJaguar2::coex_wlan_only_8821c(bool) {
  throw std::logic_error("Jaguar2: coex_wlan_only_8821c is not available");
}

void HalJaguar2::do_lck_8821c() { throw std::logic_error("Jaguar2: do_lck_8821c is not available"); }

void HalJaguar2::bf_init_8821c() { throw std::logic_error("Jaguar2: bf_init_8821c is not available"); }

}  // namespace jaguar2
