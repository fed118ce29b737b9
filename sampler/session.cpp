/*
 * Opens one USB adapter with libusb, either by wrapping a host's file descriptor or by walking the
 * device list, claims its interface and lets the driver's radio bring the chip up at the first
 * channel. open() works in that order and stores the context and then the handle in device_ once
 * it has them, so that a later exception leaves them to the destructor. The register access is
 * made last and borrows the same handle. tune() then goes to the radio, or to a recorded list when
 * there is none.
 */
#include "sampler/session.h"

#include "driver/device_config.h"
#include "driver/logger.h"
#include "driver/wifi_driver.h"
#include "sampler/receiver.h"
#include "sampler/settings_env.h"
#include "sampler/usb3_switch.h"

#include <libusb-1.0/libusb.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

namespace wsdr {

namespace {

constexpr uint16_t kRealtek = 0x0BDA;
constexpr uint16_t kAliasVendor = 0x2357;
constexpr uint8_t kBulkIn = 0x84;

}  // namespace

bool identity_matches(uint16_t vid, uint16_t pid, uint16_t dev_vid, uint16_t dev_pid) {
  // A vendor other than 0x0BDA is compared as it stands, so a request for 0x2357 does not go
  // through the alias table.
  if (vid != kRealtek) return dev_vid == vid && dev_pid == pid;
  if (pid == 0) return false;
  if (dev_vid == kRealtek) return dev_pid == pid;
  if (dev_vid != kAliasVendor) return false;
  for (UsbAlias const& a : kUsbAliases) {
    if (a.product == dev_pid && a.chip_product == pid) return true;
  }
  return false;
}

SelectedChannel selected_channel(int channel, int width_mhz, int offset) {
  SelectedChannel c;
  c.channel = uint8_t(channel);
  // OpenOpts has offset 1 by default, so it is cleared here at 20 MHz: channel 36, width 20,
  // offset 1 gives primary_offset 0.
  c.primary_offset = width_mhz > 20 ? uint8_t(offset) : 0;
  c.width = width_mhz == 40 ? CHANNEL_WIDTH_40 : width_mhz == 80 ? CHANNEL_WIDTH_80 : CHANNEL_WIDTH_20;
  c.spare = 0;
  return c;
}

Session::Session(std::shared_ptr<Logger> log) : log_(std::move(log)), device_(log_) {
  // The driver writes its lines through the logger; a session made without
  // one keeps the driver quiet rather than failing on its first line.
  if (!device_.logger) {
    auto quiet = std::make_shared<Logger>();
    quiet->level = 5;
    device_.logger = std::move(quiet);
  }
}

Session::~Session() {
  // Reg keeps the raw handle without owning it, so it goes before the device is closed.
  reg_.reset();
  device_.close();
}

void Session::open(OpenOpts const& o) {
  if (o.pid == 0) throw std::invalid_argument("pid required");
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init failed");
  device_.context = ctx;

  libusb_device_handle* handle = nullptr;
  if (o.fd >= 0) {
    const int rc = libusb_wrap_sys_device(ctx, intptr_t(o.fd), &handle);
    if (rc != 0 || handle == nullptr) {
      throw OpenError(OpenError::kLibusb, std::string("libusb_wrap_sys_device: ") + libusb_error_name(rc));
    }
    libusb_device_descriptor d{};
    // The fd may belong to some other USB device, so its ids are checked before the interface is
    // claimed.
    if (libusb_get_device_descriptor(libusb_get_device(handle), &d) != 0 ||
        !identity_matches(o.vid, o.pid, d.idVendor, d.idProduct)) {
      // Closing a wrapped handle leaves the host's descriptor open.
      libusb_close(handle);
      throw OpenError(OpenError::kNotFound, "the fd is not the requested adapter");
    }
  } else {
    libusb_device** list = nullptr;
    // On failure count is negative and list stays null: the loop is skipped and the search ends as
    // not found.
    const ssize_t count = libusb_get_device_list(ctx, &list);
    int rc = LIBUSB_ERROR_NOT_FOUND;
    bool matched = false;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0) continue;
      if (!identity_matches(o.vid, o.pid, d.idVendor, d.idProduct)) continue;
      if (o.bus >= 0 && libusb_get_bus_number(list[i]) != o.bus) continue;
      if (!o.port.empty() && port_path(list[i]) != o.port) continue;
      matched = true;
      rc = libusb_open(list[i], &handle);
      // Gone between the listing and the open: the next one may be there.
      if (rc == LIBUSB_ERROR_NOT_FOUND) continue;
      // Success or any other error ends the search, so a matching adapter that refuses access is
      // reported instead of passed over.
      break;
    }
    // The 1 drops the list's references; an opened handle keeps its own on the device.
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (!matched || rc == LIBUSB_ERROR_NOT_FOUND || (rc == 0 && handle == nullptr)) {
      throw OpenError(OpenError::kNotFound, "adapter not found");
    }
    if (rc == LIBUSB_ERROR_ACCESS) {
      throw OpenError(OpenError::kPermission, "permission denied opening the adapter (udev rule missing?)");
    }
    if (rc != 0) throw OpenError(OpenError::kLibusb, std::string("libusb_open: ") + libusb_error_name(rc));
  }
  device_.handle = handle;

  const int interface = quarnell::find_wifi_interface(handle);
  device_.interface = interface;
  std::shared_ptr<quarnell::UsbDeviceLock> lock;
  const int claimed =
      quarnell::claim_interface_then_reset(handle, interface, device_.logger, o.fd < 0 && o.reset, lock, "");
  // Looked up again because the call above may have reset the device.
  device_.interface = quarnell::find_wifi_interface(handle);
  if (claimed != 0) throw OpenError(OpenError::kClaim, "claim failed (adapter busy?)");
  device_.lock = lock;

  libusb_device* dev = libusb_get_device(handle);
  const int speed = libusb_get_device_speed(dev);
  if (speed != LIBUSB_SPEED_UNKNOWN) {
    usb3_ = speed >= LIBUSB_SPEED_SUPER;
  } else {
    // Bulk packets are 1024 bytes at SuperSpeed and at most 512 below it, which tells the links
    // apart; the USB version in the device descriptor is the last resort.
    const int packet = libusb_get_max_packet_size(dev, kBulkIn);
    if (packet > 0) {
      usb3_ = packet >= 1024;
    } else {
      libusb_device_descriptor d{};
      usb3_ = libusb_get_device_descriptor(dev, &d) == 0 && d.bcdUSB >= 0x0300;
    }
    std::fprintf(stderr, "usb: the kernel does not give the link speed; USB %d from the descriptors (bulk-IN packets %d)\n",
                 usb3_ ? 3 : 2, packet);
  }

  quarnell::DeviceConfig config;
  config.tuning.thermal_tracking = o.thermal;
  if (char const* v = std::getenv("WSDR_FW_TABLE_OFLD")) config.tuning.fw_table_offload = env_int(v);

  WiFiDriver driver(device_.logger);
  device_.radio = driver.CreateRadio(handle, ctx, device_.lock, config);
  if (!device_.radio) throw std::runtime_error("CreateRadio failed");
  AdapterCaps const caps = device_.radio->GetAdapterCaps();
  chip_ = caps.chip != nullptr ? caps.chip : "";
  device_.radio->InitWrite(selected_channel(o.channel, o.width_mhz, o.offset));

  // reg() dereferences this pointer unchecked, so it may be called only once open() has returned.
  reg_ = std::make_unique<Reg>(handle, usb3_);
}

void Session::tune(int channel, int width_mhz, int offset) {
  if (device_.radio) {
    device_.radio->SetMonitorChannel(selected_channel(channel, width_mhz, offset));
  } else {
    adopted_tunes_.push_back({channel, width_mhz, offset});
    if (adopted_tune_) adopted_tune_(channel, width_mhz, offset);
  }
}

}  // namespace wsdr
