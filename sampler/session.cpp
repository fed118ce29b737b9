#include "sampler/session.h"

#include <libusb-1.0/libusb.h>

#include <utility>

namespace wsdr {

Session::Session(std::shared_ptr<Logger> log) : log_(std::move(log)) {}

Session::~Session() {
  reg_.reset();
  if (handle_ != nullptr) {
    if (interface_ >= 0) libusb_release_interface(handle_, interface_);
    libusb_close(handle_);
  }
  if (context_ != nullptr) libusb_exit(context_);
}

}  // namespace wsdr
