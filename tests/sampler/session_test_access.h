#pragma once
// Test-only access to a session: it adopts a libusb context and an opened,
// claimed handle as an open would leave them, with the link's USB 3 flag
// and the chip text, and makes the register access. The session owns them
// from then on. An adopted session has no radio: its retunes are recorded
// and go to the function a test sets. Never part of a program.

#include "sampler/session.h"

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace wsdr {

class SessionTestAccess {
 public:
  static void adopt(Session& s, libusb_context* context, libusb_device_handle* handle, int interface, bool usb3,
                    std::string chip) {
    s.device_.context = context;
    s.device_.handle = handle;
    s.device_.interface = interface;
    s.usb3_ = usb3;
    s.chip_ = std::move(chip);
    s.reg_ = std::make_unique<Reg>(handle, usb3);
  }
  static void on_tune(Session& s, std::function<void(int, int, int)> fn) { s.adopted_tune_ = std::move(fn); }
  static std::vector<std::array<int, 3>> const& tunes(Session const& s) { return s.adopted_tunes_; }
  static IRadio* radio(Session& s) { return s.device_.radio.get(); }
};

}  // namespace wsdr
