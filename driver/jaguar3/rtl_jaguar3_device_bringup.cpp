// The bring-up of the Jaguar3 radio. For now the least forms: they keep the
// channel and touch nothing.

#include "driver/jaguar3/rtl_jaguar3_device.h"

void RtlJaguar3Device::Init(RxCallback, SelectedChannel sc) { channel = sc; }
void RtlJaguar3Device::InitWrite(SelectedChannel sc) { channel = sc; }
