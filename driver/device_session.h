#pragma once
// Opening an adapter before chip detection: the per-adapter lock file, the
// Wi-Fi interface search, the claim with its optional reset, and the record
// of one opened adapter with the one teardown order every owner follows.

#include "driver/logger.h"
#include "driver/radio.h"

#include <libusb-1.0/libusb.h>

#include <memory>
#include <string>

namespace quarnell {

// Keeps a second driver process away from the same adapter: an exclusive
// flock on a file named after the adapter's place on the bus. Shared by the
// device session and the transport; the lock lasts until the last reference
// goes.
class UsbDeviceLock {
 public:
  UsbDeviceLock() = default;
  ~UsbDeviceLock();
  UsbDeviceLock(const UsbDeviceLock&) = delete;
  UsbDeviceLock& operator=(const UsbDeviceLock&) = delete;

  // 0 locked (or already held), 1 held by another process, 2 lock file
  // unavailable; on 1 and 2 the reason goes to *error when given. device
  // may be null (key "unknown"); an empty dir means /tmp.
  int try_acquire(libusb_device* device, std::string* error, const std::string& dir);
  bool held() const { return fd >= 0; }

  // The adapter's place on the bus: "20-1.2", "20-a5" or "unknown".
  static std::string key_for(libusb_device* device);
  static std::string path_for(const std::string& dir, const std::string& key);

  std::string key;
  int fd = -1;
  std::string path;
};

// The first vendor-class interface with a bulk IN and a bulk OUT endpoint on
// its first alternate setting; 0 when there is none.
int find_wifi_interface(libusb_device_handle* handle);

// Locks, detaches the kernel driver, claims, and resets when asked (never
// a Kestrel adapter). 0, or a libusb error: -4 no handle, -5 the reset
// re-enumerated the device, -6 busy, or what the claim answered. lock_out
// is written only on success.
int claim_interface_then_reset(libusb_device_handle* handle, int interface,
                               const std::shared_ptr<Logger>& logger, bool reset,
                               std::shared_ptr<UsbDeviceLock>& lock_out,
                               const std::string& lock_dir);

// As above, but when the reset re-enumerates the device it waits up to
// timeout_ms for it to come back at the same place, reopens it into
// handle and claims it again without a reset.
int claim_interface_reset_reopen(libusb_context* context, libusb_device_handle*& handle,
                                 const std::shared_ptr<Logger>& logger, bool reset,
                                 std::shared_ptr<UsbDeviceLock>& lock_out,
                                 const std::string& lock_dir, unsigned timeout_ms);

// One opened adapter. close() tears down in the only safe order: the radio
// (which quiesces its transfers and releases the transport), the interface,
// the handle, the library context, and last the lock.
class DeviceSession {
 public:
  explicit DeviceSession(std::shared_ptr<Logger> log) : logger(std::move(log)) {}
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  void close();

  std::shared_ptr<Logger> logger;
  std::unique_ptr<IRadio> radio;
  std::shared_ptr<UsbDeviceLock> lock;
  libusb_device_handle* handle = nullptr;
  libusb_context* context = nullptr;
  int interface = 0;
};

}  // namespace quarnell
