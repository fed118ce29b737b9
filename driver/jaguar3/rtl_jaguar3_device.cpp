#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <utility>

namespace {

// The width code of the capability record, by family code (the rule the
// Jaguar2 radio shares).
uint8_t width_code_for_family(uint8_t family) {
  switch (family) {
    case 0:
      return 0;
    case 1:
    case 6:
      return 28;
    case 4:
      return 14;
    default:
      return 31;
  }
}

constexpr uint8_t kFamilyJaguar3 = 3;

}  // namespace

RtlJaguar3Device::RtlJaguar3Device(RtlAdapter a, std::shared_ptr<Logger> l,
                                   jaguar3::ChipVariant v, quarnell::DeviceConfig c)
    : adapter(a),
      config(std::move(c)),
      logger(l),
      variant(v),
      hal(a, l, v, config),
      radio_mgmt(a, l, v, config),
      phydm(a, l) {
  radio_mgmt.h2c_sender = [this](uint32_t word0, uint32_t word1) {
    hal.send_h2c_raw(word0, word1);
  };
  logger->info("RtlJaguar3Device constructed ({})",
               variant == jaguar3::ChipVariant::kRtl8822e ? "8822E/EU" : "8822C/CU");
}

// Every step is on its own: one that throws (the adapter may be gone) must
// neither skip the others nor leave the destructor, which would end the
// program. No power-off: destruction leaves the chip as it is.
RtlJaguar3Device::~RtlJaguar3Device() {
  try {
    adapter.transport->quiesce_tx();
  } catch (...) {
  }
  try {
    StopCwTone();
  } catch (...) {
  }
  runtime_stop = true;
  try {
    if (runtime_thread.joinable()) runtime_thread.join();
  } catch (...) {
  }
  // A thread that could not be joined must not stay joinable into its
  // destructor.
  if (runtime_thread.joinable()) runtime_thread.detach();
  try {
    std::lock_guard lock(device_mutex);
    if (station.armed()) station.clear(adapter, logger, "Jaguar3");
  } catch (...) {
  }
}

AdapterCaps RtlJaguar3Device::GetAdapterCaps() {
  const bool e = variant == jaguar3::ChipVariant::kRtl8822e;
  AdapterCaps caps;
  caps.valid = 1;
  caps.chip = e ? "RTL8822E" : "RTL8822C";
  caps.product = e ? "RTL8812EU/RTL8822EU" : "RTL8812CU/RTL8822CU";
  caps.chip_id = e ? 0x17 : 0x13;
  caps.family_code = kFamilyJaguar3;
  caps.chip_tag = e ? "C8822E" : "C8822C";
  caps.bus = adapter.transport->is_usb() ? "usb" : "pcie";
  caps.tx_streams = 2;
  caps.rx_streams = 2;
  caps.tx_caps = GetTxCaps();
  caps.power_caps = GetTxPowerCaps();
  caps.width_mask = width_code_for_family(caps.family_code);
  caps.ranges = {{{true, 2412, 2484}, {true, 5080, 6165}, {true, 2412, 2484}, {true, 5180, 5825}}};
  const uint8_t c_only = e ? 0 : 1;
  const uint8_t ac_queues = adapter.usb.bulk_out.size() >= 3 ? 1 : 0;
  caps.flags_a = {1, 1, 1, c_only, 1, 1, c_only, 1, 1, ac_queues, 1};
  const int step = config.tuning.tx_power_step_index > 0 ? config.tuning.tx_power_step_index : 4;
  caps.packet_power_offset.supported = 1;
  caps.packet_power_offset.step_count = 0;
  caps.packet_power_offset.qdb_per_step = uint8_t(step);
  caps.packet_power_offset.min_qdb = int16_t(-64 * step);
  caps.packet_power_offset.max_qdb = int16_t(63 * step);
  caps.flags_b = {1, 1};
  caps.xtal.max = 127;
  caps.xtal.default_value = 32;
  caps.xtal.supported = true;
  caps.flags_c = {0, 1, 1, 1, 1, 1, 1, 1, 1, 1};
  return caps;
}
