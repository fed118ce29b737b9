#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <utility>

RtlJaguar3Device::RtlJaguar3Device(RtlAdapter adapter, std::shared_ptr<Logger> logger,
                                   jaguar3::ChipVariant variant, quarnell::DeviceConfig config)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      variant_(variant),
      config_(std::move(config)) {
  logger_->info("RtlJaguar3Device constructed ({})",
                variant_ == jaguar3::ChipVariant::kRtl8822e ? "8822E/EU" : "8822C/CU");
}

// No bulk-OUT transfer of the radio may be pending once the owner releases
// the interface.
RtlJaguar3Device::~RtlJaguar3Device() { adapter_.transport->quiesce_tx(); }

void RtlJaguar3Device::Init(RxCallback, SelectedChannel) {}
void RtlJaguar3Device::InitWrite(SelectedChannel channel) { channel_ = channel; }
void RtlJaguar3Device::StartRxLoop(RxCallback) {}
void RtlJaguar3Device::SetMonitorChannel(SelectedChannel channel) { channel_ = channel; }
bool RtlJaguar3Device::send_packet(const uint8_t*, size_t) { return false; }
SelectedChannel RtlJaguar3Device::GetSelectedChannel() { return channel_; }
void RtlJaguar3Device::SetCcaMode(bool) {}
bool RtlJaguar3Device::with_ccx(const CcxBody&) { return false; }

int RtlJaguar3Device::ccx_tick_shift_now() {
  switch (channel_.width) {
    case CHANNEL_WIDTH_10:
      return 1;
    case CHANNEL_WIDTH_5:
      return 2;
    default:
      return 0;
  }
}
