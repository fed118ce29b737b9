#include "driver/jaguar3/halrf_8822e.h"

namespace jaguar3 {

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

void Halrf8822e::set_pwr_track_ctx(uint8_t thermal_a, uint8_t thermal_b, uint8_t channel) {
  thermal_base = {thermal_a, thermal_b};
  pwr_track_channel = channel;
  // A new context starts the rings and the meters afresh; the samples,
  // the last swing and the re-lock baselines stay.
  thermal_armed = false;
  thermal_index = {};
  thermal_count = {};
}

void Halrf8822e::phy_iq_calibrate(ChannelWidth_t, uint8_t) {}
void Halrf8822e::dac_calibrate() {}
void Halrf8822e::pwr_track() {}
bool Halrf8822e::read_thermal(uint8_t&, uint8_t&) { return false; }
void Halrf8822e::force_wl_antenna() {}
void Halrf8822e::coex_wlan_only_init() {}
void Halrf8822e::coex_run_5g() {}
void Halrf8822e::coex_keepalive() {}

}  // namespace jaguar3
