#pragma once
// Asking an RTL8812BU that came up on a USB 2 link to come back on USB 3.
// wsdr::request_usb3 and wsdr::usb3_switch_name are declared with the rest
// of the sampler's public face; this unit defines them apart from the
// sampler so that the real program and its simulated build both link the
// same switch.

#include "sampler/receiver.h"
