#pragma once
// The RF calibration behind which both Jaguar3 dies sit. The HAL owns one
// object, chosen by die when it is built, and reaches IQ and DAC
// calibration, power tracking and the coexistence steps only through this
// interface.
//
// Calling contract: callers serialise all calls (the bring-up runs them
// on its own thread without the device mutex; the runtime thread and the
// thermal query hold it). No operation reports an error: a register read
// that fails for good throws out of the operation, and every operation may
// be called again from its start after that.

#include "driver/device_config.h"
#include "driver/jaguar3/chip_variant.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>

namespace jaguar3 {

class Jaguar3Calibration {
 public:
  virtual ~Jaguar3Calibration() = default;
  virtual void phy_iq_calibrate(ChannelWidth_t width, uint8_t channel) = 0;
  virtual void dac_calibrate() = 0;
  virtual void pwr_track() = 0;
  // The efuse thermal baselines of paths A and B and the bring-up channel.
  // Stores only; touches no register.
  virtual void set_pwr_track_ctx(uint8_t /*thermal_a*/, uint8_t /*thermal_b*/,
                                 uint8_t /*channel*/) {}
  // True when the reading is usable; an output not written keeps the
  // caller's preset.
  virtual bool read_thermal(uint8_t& thermal, uint8_t& base) = 0;
  virtual void force_wl_antenna() = 0;
  virtual void coex_wlan_only_init() = 0;
  virtual void coex_run_5g() = 0;
  virtual void coex_keepalive() = 0;
};

// The RTL8822E's object for variant 1, the RTL8822C's for any other value
// (which is not given the configuration).
std::unique_ptr<Jaguar3Calibration> make_jaguar3_calibration(ChipVariant variant,
                                                             RtlAdapter adapter,
                                                             std::shared_ptr<Logger> logger,
                                                             const quarnell::DeviceConfig& config);
std::unique_ptr<Jaguar3Calibration> make_halrf_8822e(RtlAdapter adapter,
                                                     std::shared_ptr<Logger> logger,
                                                     const quarnell::DeviceConfig& config);

}  // namespace jaguar3
