#pragma once
// One opened adapter as the sampler's streams use it: the libusb context
// and the claimed device handle, the register access made on them, the
// USB 3 flag and the chip text. The session owns all of it and gives it
// back in order: register access, the claimed interface, the handle, the
// context.

#include "sampler/reg.h"

#include <memory>
#include <string>

struct Logger;
struct libusb_context;
struct libusb_device_handle;

namespace wsdr {

class SessionTestAccess;

class Session {
 public:
  explicit Session(std::shared_ptr<Logger> log);
  ~Session();
  Session(Session const&) = delete;
  Session& operator=(Session const&) = delete;

  Reg& reg() { return *reg_; }
  libusb_device_handle* handle() const { return handle_; }
  libusb_context* context() const { return context_; }
  bool usb3() const { return usb3_; }
  std::string const& chip() const { return chip_; }

 private:
  friend class SessionTestAccess;

  std::shared_ptr<Logger> log_;
  libusb_context* context_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  int interface_ = -1;  // claimed, released before the handle closes
  std::unique_ptr<Reg> reg_;
  bool usb3_ = false;
  std::string chip_;
};

}  // namespace wsdr
