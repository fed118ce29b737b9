// Receive side of the Jaguar3 radio. For now the least forms.

#include "driver/jaguar3/rtl_jaguar3_device.h"

void RtlJaguar3Device::StartRxLoop(RxCallback) {}
void RtlJaguar3Device::start_rx_loop(RxCallback, bool) {}
void RtlJaguar3Device::coex_runtime_loop() {}
