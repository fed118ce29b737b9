#pragma once
// Chip detection and radio creation, and the driver's process-wide stop
// flag.

#include "driver/device_config.h"
#include "driver/logger.h"
#include "driver/radio.h"

#include <libusb-1.0/libusb.h>

#include <atomic>
#include <memory>

namespace quarnell {
class UsbDeviceLock;
}

// Set by the stop signal handler and never cleared; the families' loops and
// threads end when they see it. Lock-free, so a signal handler may set it.
extern std::atomic<bool> g_quarnell_should_stop;
static_assert(std::atomic<bool>::is_always_lock_free);

// Sets the stop flag; nothing else, so it is async-signal-safe.
extern "C" void quarnell_stop_handler(int signal);
// Installs the stop handler for SIGINT and SIGTERM, for hosts that want
// Ctrl-C to end the driver's loops.
void install_quarnell_signal_handlers();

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
