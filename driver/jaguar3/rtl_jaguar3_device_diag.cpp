// Test signals and diagnostics of the Jaguar3 radio.

#include "driver/jaguar3/rtl_jaguar3_device.h"

SelectedChannel RtlJaguar3Device::GetSelectedChannel() { return channel; }

// For now the least forms: no tone is started, so there is none to end,
// and the crystal keeps its trim.
void RtlJaguar3Device::StartCwTone(uint8_t) {}
void RtlJaguar3Device::StopCwTone() {}
int RtlJaguar3Device::SetXtalCap(int) { return -1; }
