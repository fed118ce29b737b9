// The retune of the Jaguar3 radio. For now the least form: it keeps the
// channel and touches nothing.

#include "driver/jaguar3/rtl_jaguar3_device.h"

void RtlJaguar3Device::SetMonitorChannel(SelectedChannel sc) { channel = sc; }
