#include "driver/jaguar2/rtl_jaguar2_device.h"

#include <utility>

RtlJaguar2Device::RtlJaguar2Device(RtlAdapter adapter, std::shared_ptr<Logger> logger,
                                   jaguar2::ChipVariant variant, quarnell::DeviceConfig config)
    : adapter_(std::move(adapter)),
      logger_(std::move(logger)),
      variant_(variant),
      config_(std::move(config)) {}

// No bulk-OUT transfer of the radio may be pending once the owner releases
// the interface.
RtlJaguar2Device::~RtlJaguar2Device() { adapter_.transport->quiesce_tx(); }

void RtlJaguar2Device::Init(RxCallback, SelectedChannel) {}
void RtlJaguar2Device::InitWrite(SelectedChannel channel) { channel_ = channel; }
void RtlJaguar2Device::StartRxLoop(RxCallback) {}
void RtlJaguar2Device::SetMonitorChannel(SelectedChannel channel) { channel_ = channel; }
bool RtlJaguar2Device::send_packet(const uint8_t*, size_t) { return false; }
SelectedChannel RtlJaguar2Device::GetSelectedChannel() { return channel_; }
void RtlJaguar2Device::SetCcaMode(bool) {}
bool RtlJaguar2Device::with_ccx(const CcxBody&) { return false; }

int RtlJaguar2Device::ccx_tick_shift_now() {
  switch (channel_.width) {
    case CHANNEL_WIDTH_10:
      return 1;
    case CHANNEL_WIDTH_5:
      return 2;
    default:
      return 0;
  }
}
