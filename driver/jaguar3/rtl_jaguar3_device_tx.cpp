// Transmit side of the Jaguar3 radio.

#include "driver/jaguar3/rtl_jaguar3_device.h"

// Two streams, STBC, up to 80 MHz.
TxCaps RtlJaguar3Device::GetTxCaps() { return TxCaps{1, 2, 1, 1, 1, 80}; }

bool RtlJaguar3Device::send_packet(const uint8_t*, size_t) { return false; }
