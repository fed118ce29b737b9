#include "driver/jaguar3/halrf_8822c.h"

namespace jaguar3 {

Halrf8822c::Halrf8822c(RtlAdapter a, std::shared_ptr<Logger> l)
    : adapter(std::move(a)), logger(std::move(l)) {}

void Halrf8822c::phy_iq_calibrate(ChannelWidth_t, uint8_t) {}
void Halrf8822c::dac_calibrate() {}
void Halrf8822c::pwr_track() {}
bool Halrf8822c::read_thermal(uint8_t&, uint8_t&) { return false; }
void Halrf8822c::force_wl_antenna() {}
void Halrf8822c::coex_wlan_only_init() {}
void Halrf8822c::coex_run_5g() {}
void Halrf8822c::coex_keepalive() {}

}  // namespace jaguar3
