/*
 * Chooses the Jaguar3 calibration by chip variant: kRtl8822e goes to its own factory function
 * together with the device config, and any other variant gets a Halrf8822c, which is built without
 * the config.
 */
#include "driver/jaguar3/calibration.h"

#include "driver/jaguar3/halrf_8822c.h"

namespace jaguar3 {

std::unique_ptr<Jaguar3Calibration> make_jaguar3_calibration(ChipVariant variant,
                                                             RtlAdapter adapter,
                                                             std::shared_ptr<Logger> logger,
                                                             const quarnell::DeviceConfig& config) {
  if (variant == ChipVariant::kRtl8822e) {
    return make_halrf_8822e(std::move(adapter), std::move(logger), config);
  }
  return std::make_unique<Halrf8822c>(std::move(adapter), std::move(logger));
}

}  // namespace jaguar3
