#pragma once
// The Jaguar2 radio (RTL8822B, the RTL8812BU adapter).
//
// For now the least radio: it keeps what it is given, stores the channel it
// is tuned to and quiesces the transport when it goes; bring-up, receive and
// transmit come with the family's own code.

#include "driver/device_config.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/logger.h"
#include "driver/radio.h"
#include "driver/rtl_adapter.h"

#include <cstdint>
#include <memory>

class RtlJaguar2Device : public IRtlRadio {
 public:
  RtlJaguar2Device(RtlAdapter adapter, std::shared_ptr<Logger> logger,
                   jaguar2::ChipVariant variant, quarnell::DeviceConfig config);
  ~RtlJaguar2Device() override;

  void Init(RxCallback on_packet, SelectedChannel channel) override;
  void InitWrite(SelectedChannel channel) override;
  void StartRxLoop(RxCallback on_packet) override;
  void SetMonitorChannel(SelectedChannel channel) override;
  bool send_packet(const uint8_t* frame, size_t length) override;
  SelectedChannel GetSelectedChannel() override;
  void SetCcaMode(bool on) override;
  bool with_ccx(const CcxBody& body) override;
  int ccx_tick_shift_now() override;

  const RtlAdapter& adapter() const { return adapter_; }
  jaguar2::ChipVariant variant() const { return variant_; }
  const quarnell::DeviceConfig& config() const { return config_; }

 private:
  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  jaguar2::ChipVariant variant_;
  quarnell::DeviceConfig config_;
  SelectedChannel channel_;
};
