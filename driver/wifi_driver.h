#pragma once
// Chip detection and radio creation, and the driver's process-wide stop
// flag.

#include "driver/device_config.h"
#include "driver/logger.h"
#include "driver/radio.h"
#include "driver/stop_flag.h"

#include <libusb-1.0/libusb.h>

#include <memory>

namespace quarnell {
class UsbDeviceLock;
}

class WiFiDriver {
 public:
  explicit WiFiDriver(std::shared_ptr<Logger> logger) : logger_(std::move(logger)) {}

  // Identifies the chip on an opened, claimed adapter and builds its
  // family's radio; empty (with one error line) when the adapter is refused.
  // An empty lock asks for the lock to be taken here.
  std::unique_ptr<IRadio> CreateRadio(libusb_device_handle* handle, libusb_context* context,
                                      std::shared_ptr<quarnell::UsbDeviceLock> lock,
                                      const quarnell::DeviceConfig& config);

 private:
  std::shared_ptr<Logger> logger_;
};
