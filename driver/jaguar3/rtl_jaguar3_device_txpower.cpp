// TX power of the Jaguar3 radio.

#include "driver/jaguar3/rtl_jaguar3_device.h"

// Power indices 0-127 in quarter-dB steps, offsets of +-127 quarter dB; the
// RTL8822E lacks two of the RTL8822C's features.
quarnell::TxPowerCaps RtlJaguar3Device::GetTxPowerCaps() {
  const bool e = variant == jaguar3::ChipVariant::kRtl8822e;
  quarnell::TxPowerCaps caps;
  caps.valid = true;
  caps.max_index = 127;
  caps.qdb_per_step = 1;
  caps.feature_flag = e ? 0 : 1;
  caps.min_offset_qdb = -127;
  caps.max_offset_qdb = 127;
  caps.cap_flags = {true, true, !e};
  return caps;
}

// For now the least form: the references stay as the PHY tables left them.
void RtlJaguar3Device::apply_tx_power_current(bool) {}
