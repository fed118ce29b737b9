// MAC features of the Jaguar3 radio. For now the least forms: the ACK
// responder and the A-MPDU mode are taken as set.

#include "driver/jaguar3/rtl_jaguar3_device.h"

bool RtlJaguar3Device::SetAckResponder(quarnell::MacAddr) { return true; }
bool RtlJaguar3Device::SetAmpduMode(quarnell::AmpduMode) { return true; }
