// CCA and link measurements of the Jaguar3 radio. For now the least forms,
// apart from the tick length, which follows the tuned width.

#include "driver/jaguar3/rtl_jaguar3_device.h"

void RtlJaguar3Device::SetCcaMode(bool) {}
bool RtlJaguar3Device::with_ccx(const CcxBody&) { return false; }

int RtlJaguar3Device::ccx_tick_shift_now() {
  switch (channel.width) {
    case CHANNEL_WIDTH_10:
      return 1;
    case CHANNEL_WIDTH_5:
      return 2;
    default:
      return 0;
  }
}
