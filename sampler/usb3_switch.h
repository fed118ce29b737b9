#pragma once
// Asking an RTL8812BU that came up on a USB 2 link to come back on USB 3.
// wsdr::request_usb3 and wsdr::usb3_switch_name are declared with the rest
// of the sampler's public face; this unit defines them apart from the
// sampler so that the real program and its simulated build both link the
// same switch.

#include "sampler/receiver.h"

#include <string>

struct libusb_device;

namespace wsdr {

// Port numbers from the root down as "1.4.1"; a failed read gives an empty
// path, which matches no asked port.
std::string port_path(libusb_device* dev);

}  // namespace wsdr
