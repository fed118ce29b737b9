// Test signals and diagnostics of the Jaguar3 radio.

#include "driver/jaguar3/rtl_jaguar3_device.h"

SelectedChannel RtlJaguar3Device::GetSelectedChannel() { return channel; }

// For now the least form: nothing starts a tone, so there is none to end.
void RtlJaguar3Device::StopCwTone() {}
