#include "sampler/usb3_switch.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <thread>

namespace wsdr {

const char* usb3_switch_name(Usb3Switch result) {
  switch (result) {
    case Usb3Switch::not_needed: return "not_needed";
    case Usb3Switch::unsupported: return "unsupported";
    case Usb3Switch::already_tried: return "already_tried";
    case Usb3Switch::requested: return "requested";
    case Usb3Switch::failed: return "failed";
  }
  return "?";
}

namespace {

constexpr uint16_t kRealtek = 0x0BDA;
constexpr uint16_t kRtl8812bu = 0xB812;

// The chip's vendor register request on endpoint 0: request 5, the register
// address as the value, little-endian data.
class Registers {
 public:
  explicit Registers(libusb_device_handle* handle) : handle_(handle) {}

  uint32_t rd(uint16_t addr, int len) {
    unsigned char buffer[4] = {0, 0, 0, 0};
    const int r = libusb_control_transfer(handle_, 0xC0, 5, addr, 0, buffer, uint16_t(len), 1000);
    if (r != len) throw UsbError("read " + hex32(addr) + " failed: " + libusb_error_name(r));
    return uint32_t(buffer[0]) | uint32_t(buffer[1]) << 8 | uint32_t(buffer[2]) << 16 | uint32_t(buffer[3]) << 24;
  }

  void wr(uint16_t addr, uint32_t value, int len) {
    unsigned char buffer[4];
    for (int i = 0; i < 4; ++i) buffer[i] = uint8_t(value >> (8 * i));
    const int r = libusb_control_transfer(handle_, 0x40, 5, addr, 0, buffer, uint16_t(len), 1000);
    if (r != len) throw UsbError("write " + hex32(addr) + " failed: " + libusb_error_name(r));
  }

 private:
  libusb_device_handle* handle_;
};

bool is_8812bu(libusb_device_descriptor const& d) {
  if (d.idVendor == kRealtek && d.idProduct == kRtl8812bu) return true;
  for (UsbAlias const& a : kUsbAliases) {
    if (d.idVendor == a.vendor && d.idProduct == a.product && a.chip_product == kRtl8812bu) return true;
  }
  return false;
}

std::string port_path(libusb_device* dev) {
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, 8);
  std::string path;
  for (int i = 0; i < n; ++i) {
    if (i > 0) path += '.';
    path += std::to_string(ports[i]);
  }
  return path;
}

void fail(std::string* message, std::string const& text) {
  if (message != nullptr) *message = text;
}

// The chip's own switch sequence, on a claimed interface.
Usb3Switch switch_mode(libusb_device_handle* handle, std::string* message, bool force) {
  Registers reg(handle);
  try {
    if (reg.rd(0x00FF, 1) == 0x20) return Usb3Switch::not_needed;  // already in USB 3 mode
    const uint32_t f = reg.rd(0x00C4, 4);
    if ((f & 0x001C0000u) == 0) return Usb3Switch::unsupported;
    // Bit 19 set with bit 18 clear: a USB 3 request is already pending,
    // which on a USB 2 link means an earlier one did not take.
    if ((f & 0x000C0000u) == 0x00080000u && !force) return Usb3Switch::already_tried;
    reg.wr(0x10C3, reg.rd(0x10C3, 1) & 0xFEu, 1);
    reg.wr(0x00C4, (f & 0xFFF2FFFFu) + 0x00010000u + 0x00080000u, 4);
    reg.wr(0x00C5, 0x04, 1);
    reg.wr(0x0004, reg.rd(0x0004, 2) | 0x0200u, 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const uint32_t d = reg.rd(0x00C4, 4);
    try {
      reg.wr(0x00C4, d | 0x00020000u, 4);
    } catch (UsbError const&) {
      // The chip drops off the bus at this very write; an error here is
      // the switch happening, not failing.
    }
    return Usb3Switch::requested;
  } catch (std::exception const& e) {
    fail(message, e.what());
    return Usb3Switch::failed;
  }
}

}  // namespace

Usb3Switch request_usb3(uint16_t chip_pid, int bus, std::string const& port, std::string* message, bool force) {
  if (chip_pid != kRtl8812bu) return Usb3Switch::unsupported;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    fail(message, "libusb_init failed");
    return Usb3Switch::failed;
  }
  libusb_device** list = nullptr;
  const ssize_t count = libusb_get_device_list(ctx, &list);
  libusb_device* found = nullptr;
  for (ssize_t i = 0; i < count; ++i) {
    libusb_device_descriptor desc{};
    if (libusb_get_device_descriptor(list[i], &desc) != 0 || !is_8812bu(desc)) continue;
    if (libusb_get_bus_number(list[i]) != bus || port_path(list[i]) != port) continue;
    found = list[i];
    break;
  }

  Usb3Switch result = Usb3Switch::failed;
  if (found == nullptr) {
    fail(message, "adapter not found");
  } else if (libusb_get_device_speed(found) >= LIBUSB_SPEED_SUPER) {
    result = Usb3Switch::not_needed;
  } else {
    libusb_device_handle* handle = nullptr;
    const int rc = libusb_open(found, &handle);
    if (rc != 0) {
      fail(message, std::string("open: ") + libusb_error_name(rc));
    } else {
      libusb_set_auto_detach_kernel_driver(handle, 1);
      const int claimed = libusb_claim_interface(handle, 0);
      if (claimed != 0) {
        fail(message, std::string("claim: ") + libusb_error_name(claimed));
      } else {
        result = switch_mode(handle, message, force);
        libusb_release_interface(handle, 0);
      }
      libusb_close(handle);
    }
  }
  if (list != nullptr) libusb_free_device_list(list, 1);
  libusb_exit(ctx);
  return result;
}

}  // namespace wsdr
