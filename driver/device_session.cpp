/*
 * Takes a USB adapter for exclusive use, resets it and gives it back in order. A claim first locks
 * a file named after the adapter's USB port, then detaches the kernel driver, selects the
 * configuration, claims the interface, resets the device and claims again.
 * claim_interface_reset_reopen adds the case where the reset makes the device come back as a new
 * one: it waits for the same port and ids, then claims without another reset. The lock reaches the
 * caller only on success, so a failed claim releases it.
 */
#include "driver/device_session.h"

#include "driver/clock.h"
#include "driver/kestrel.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace quarnell {

// ---------------------------------------------------------------- lock file

UsbDeviceLock::~UsbDeviceLock() {
  // The file stays on disk. If it were removed, two processes could each hold a lock on a
  // different file of the same name.
  if (fd >= 0) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    fd = -1;
  }
}

// The key follows the port path, not the device address, so it survives a re-enumeration: bus 1,
// ports 2 and 4 give "1-2.4". Without port numbers it falls back to the address, as in "1-a5".
std::string UsbDeviceLock::key_for(libusb_device* device) {
  if (!device) return "unknown";
  const std::string bus = std::to_string(unsigned{libusb_get_bus_number(device)});
  uint8_t ports[8] = {};
  const int n = libusb_get_port_numbers(device, ports, 8);
  if (n <= 0) return bus + "-a" + std::to_string(unsigned{libusb_get_device_address(device)});
  std::string key = bus + "-";
  for (int i = 0; i < n && i < 8; ++i) {
    if (i) key += ".";
    key += std::to_string(unsigned{ports[i]});
  }
  return key;
}

// Trailing slashes are dropped, so "/run/lock//" and "/run/lock" name the same lock file. A folder
// of "/" becomes empty and the path starts at the root.
std::string UsbDeviceLock::path_for(const std::string& dir, const std::string& key) {
  std::string base = dir.empty() ? std::string("/tmp") : dir;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/quarnell-usb-" + key + ".lock";
}

// Returns 0 when the lock is held, 1 when someone else holds it and 2 when the file cannot be
// used. An object that already holds a lock returns 0 without looking at the device.
int UsbDeviceLock::try_acquire(libusb_device* device, std::string* error, const std::string& dir) {
  if (fd >= 0) return 0;
  key = key_for(device);
  path = path_for(dir, key);

  // A NUL inside the folder text would cut the path short and lock (and
  // truncate) some other file.
  const int f = path.find('\0') == std::string::npos
                    ? ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666)
                    : -1;
  if (f < 0) {
    if (error) *error = "cannot open lock file " + path;
    return 2;
  }
  // The name is predictable, so anyone could have planted it: a hard link
  // to another file, a device or a file of another user would be truncated
  // and written below.
  struct stat st {};
  // The checks look at the opened descriptor, not the path, so they apply to the very file that is
  // locked and written. A lock file owned by another user therefore ends as 2, not 1.
  if (::fstat(f, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      st.st_uid != ::geteuid()) {
    ::close(f);
    if (error) *error = "cannot open lock file " + path + " (not a private regular file)";
    return 2;
  }
  // The lock belongs to this one open of the file, so a second UsbDeviceLock for the same port is
  // refused even within one process.
  if (::flock(f, LOCK_EX | LOCK_NB) != 0) {
    ::close(f);
    if (error) *error = "adapter " + key + " is already in use by another quarnell process";
    return 1;
  }
  fd = f;
  // Emptied only once the lock is held, so a process that loses the race does not wipe the
  // holder's process id. If this fails, the lock still counts.
  if (::ftruncate(fd, 0) != 0) return 0;
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The lock holds; the process id is only a courtesy to whoever looks.
  }
  return 0;
}

// ------------------------------------------------------- interface search

int find_wifi_interface(libusb_device_handle* handle) {
  // A return of 0 means either interface 0 or that no match was found; callers cannot tell the two
  // apart.
  if (!handle) return 0;
  libusb_device* dev = libusb_get_device(handle);
  libusb_device_descriptor dd{};
  if (!dev || libusb_get_device_descriptor(dev, &dd) != 0) return 0;
  // Looks through every configuration, not just the active one, for a vendor-specific interface
  // whose first alternate setting has bulk endpoints in both directions.
  for (int c = 0; c < dd.bNumConfigurations; ++c) {
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_config_descriptor(dev, uint8_t(c), &cfg) != 0 || !cfg) continue;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
      const libusb_interface& itf = cfg->interface[i];
      if (itf.num_altsetting < 1 || !itf.altsetting) continue;
      const libusb_interface_descriptor& alt = itf.altsetting[0];
      if (alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC) continue;
      bool in = false, out = false;
      for (int e = 0; e < alt.bNumEndpoints && alt.endpoint; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        if ((ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_BULK) continue;
        if (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) {
          in = true;
        } else {
          out = true;
        }
      }
      if (in && out) {
        // Copied out first, because alt points into the descriptor freed on the next line.
        const int number = alt.bInterfaceNumber;
        libusb_free_config_descriptor(cfg);
        return number;
      }
    }
    libusb_free_config_descriptor(cfg);
  }
  return 0;
}

// ------------------------------------------------------- claim and reset

int claim_interface_then_reset(libusb_device_handle* handle, int interface,
                               const std::shared_ptr<Logger>& logger, bool reset,
                               std::shared_ptr<UsbDeviceLock>& lock_out,
                               const std::string& lock_dir) {
  if (!handle) return LIBUSB_ERROR_NO_DEVICE;
  libusb_device* dev = libusb_get_device(handle);

  auto lock = std::make_shared<UsbDeviceLock>();
  std::string why;
  switch (lock->try_acquire(dev, &why, lock_dir)) {
    case 1:
      logger->error("USB adapter in use — refusing to open ({})", why);
      return LIBUSB_ERROR_BUSY;
    case 2:
      logger->warn(
          "USB adapter lock unavailable ({}) — leaning on the kernel interface claim for "
          "exclusivity",
          why);
      // Going on without a lock leaves lock_out null on success, so a caller must not take a lock
      // for granted.
      lock.reset();
      break;
    default:
      logger->info("USB adapter {} locked for exclusive access", lock->key);
      break;
  }

  // A bound kernel driver would make the claim below fail as busy. The detach result is not
  // checked, since that claim shows whether it worked.
  if (libusb_kernel_driver_active(handle, interface) == 1) {
    libusb_detach_kernel_driver(handle, interface);
  }
  int config = 0;
  // Set only when it differs, because selecting the current configuration again makes libusb do a
  // light device reset. It has to come before the claim, as it fails while interfaces are claimed.
  if (libusb_get_configuration(handle, &config) != 0 || config != 1) {
    libusb_set_configuration(handle, 1);
  }

  int rc = libusb_claim_interface(handle, interface);
  if (rc == LIBUSB_ERROR_BUSY) {
    logger->error(
        "USB interface {} is BUSY — another process is already using this adapter; refusing to "
        "open",
        interface);
    return rc;
  }
  if (rc != 0) {
    logger->error("libusb_claim_interface({}) failed: {} ({})", interface, libusb_error_name(rc),
                  rc);
    return rc;
  }

  if (reset) {
    libusb_device_descriptor dd{};
    // If the descriptor cannot be read, the device counts as not Kestrel and is reset.
    const bool kestrel = dev && libusb_get_device_descriptor(dev, &dd) == 0 &&
                         kestrel::variant_for_usb_id(dd.idVendor, dd.idProduct).has_value();
    if (kestrel) {
      logger->info(
          "Kestrel adapter: skipping USB reset (power-on owns state cleanup; a reset drops "
          "running firmware into ROM/ZeroCD)");
    } else {
      // Only this result means the handle is dead and the caller must close it. Other reset errors
      // fall through to the second claim, which decides the outcome.
      if (libusb_reset_device(handle) == LIBUSB_ERROR_NOT_FOUND) {
        logger->error("libusb_reset_device: device re-enumerated, handle is stale — close and reopen");
        return LIBUSB_ERROR_NOT_FOUND;
      }
      // Claiming an interface the handle still holds does no harm in libusb.
      rc = libusb_claim_interface(handle, interface);
      if (rc != 0) {
        logger->error("re-claim of interface {} after reset failed: {} ({})", interface,
                      libusb_error_name(rc), rc);
        return rc;
      }
    }
  }
  lock_out = std::move(lock);
  return 0;
}

int claim_interface_reset_reopen(libusb_context* context, libusb_device_handle*& handle,
                                 const std::shared_ptr<Logger>& logger, bool reset,
                                 std::shared_ptr<UsbDeviceLock>& lock_out,
                                 const std::string& lock_dir, unsigned timeout_ms) {
  if (!handle) return LIBUSB_ERROR_NO_DEVICE;
  // Port path and ids are noted before the reset, since the old handle may be useless afterwards.
  libusb_device* dev = libusb_get_device(handle);
  const uint8_t bus = dev ? libusb_get_bus_number(dev) : 0;
  uint8_t ports[8] = {};
  const int nports = dev ? libusb_get_port_numbers(dev, ports, 8) : 0;
  libusb_device_descriptor dd{};
  if (!dev || libusb_get_device_descriptor(dev, &dd) != 0) dd = {};
  const uint16_t vid = dd.idVendor, pid = dd.idProduct;

  const int rc = claim_interface_then_reset(handle, find_wifi_interface(handle), logger, reset,
                                            lock_out, lock_dir);
  // Any other result, success included, goes straight back with the caller's handle unchanged.
  if (!(rc == LIBUSB_ERROR_NOT_FOUND && reset)) return rc;

  libusb_close(handle);
  // The caller's own pointer is cleared, so after a time-out it holds null and there is nothing
  // left to close.
  handle = nullptr;
  logger->warn("USB reset re-enumerated the device — waiting for it to return on bus {} (up to {} ms)",
               bus, timeout_ms);

  const auto start = clock().now();
  const auto limit = std::chrono::milliseconds(timeout_ms);
  // With 1000 ms, scans start at about 0, 250, 500 and 750 ms. A time-out of 0 scans nothing and
  // fails at once.
  while (timeout_ms > 0 && clock().now() - start < limit) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(context, &list);
    for (ssize_t i = 0; i < n && !handle; ++i) {
      libusb_device* d = list[i];
      // Bus, port path and ids must match; the address is not compared because re-enumeration
      // changes it.
      if (libusb_get_bus_number(d) != bus) continue;
      uint8_t p[8] = {};
      const int np = libusb_get_port_numbers(d, p, 8);
      if (np != nports) continue;
      bool same = true;
      for (int k = 0; k < np && k < 8; ++k) same &= p[k] == ports[k];
      if (!same) continue;
      libusb_device_descriptor d2{};
      if (libusb_get_device_descriptor(d, &d2) != 0 || d2.idVendor != vid || d2.idProduct != pid)
        continue;
      libusb_device_handle* h = nullptr;
      // A device that is back but cannot be opened yet leaves handle null and is tried again in
      // the next round.
      if (libusb_open(d, &h) == 0) handle = h;
    }
    // Dropping the list's references does not affect the opened device, as its handle keeps one of
    // its own.
    if (list) libusb_free_device_list(list, 1);
    if (handle) break;
    clock().sleep_for(std::chrono::milliseconds(250));
  }
  if (!handle) {
    logger->error("device did not re-enumerate as {:04x}:{:04x} within {} ms", vid, pid, timeout_ms);
    return LIBUSB_ERROR_NOT_FOUND;
  }
  logger->info("re-opened {:04x}:{:04x} after reset re-enumeration", vid, pid);
  // The first attempt gave up its lock when it failed, so this takes it anew and can find the
  // adapter busy. Passing false for the reset keeps the device from re-enumerating again.
  return claim_interface_then_reset(handle, find_wifi_interface(handle), logger, false, lock_out,
                                    lock_dir);
}

// ---------------------------------------------------------------- session

void DeviceSession::close() {
  // The order matters: the radio goes while the handle is still open, the handle closes before its
  // context ends, and the lock goes last so no other process gets in early. Cleared pointers make
  // a second call harmless, as when the destructor follows an explicit close.
  radio.reset();
  if (handle) {
    // A failed release, as after unplugging, is only logged, because the handle must be closed
    // either way.
    const int rc = libusb_release_interface(handle, interface);
    if (rc != 0 && logger) logger->info("libusb_release_interface rc={} (device already gone?)", rc);
    libusb_close(handle);
    handle = nullptr;
  }
  if (context) {
    libusb_exit(context);
    context = nullptr;
  }
  lock.reset();
}

DeviceSession::~DeviceSession() { close(); }

}  // namespace quarnell
