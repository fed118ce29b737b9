#pragma once
// Test-only access to a session: it adopts a libusb context and an opened,
// claimed handle as an open would leave them, with the link's USB 3 flag
// and the chip text, and makes the register access. The session owns them
// from then on. Never part of a program.

#include "sampler/session.h"

#include <memory>
#include <string>
#include <utility>

namespace wsdr {

class SessionTestAccess {
 public:
  static void adopt(Session& s, libusb_context* context, libusb_device_handle* handle, int interface, bool usb3,
                    std::string chip) {
    s.context_ = context;
    s.handle_ = handle;
    s.interface_ = interface;
    s.usb3_ = usb3;
    s.chip_ = std::move(chip);
    s.reg_ = std::make_unique<Reg>(handle, usb3);
  }
};

}  // namespace wsdr
