/*
 * Moves an RTL8812BU between its USB 2 and USB 3 links by register writes, the adapter being found
 * by bus and port path or taken from a descriptor the host already opened. request_usb3 and
 * request_usb2 share request_mode, request_usb3_fd wraps the descriptor instead, and both ways end
 * in switch_mode, each on a libusb context made for that one call. Text reaches message only
 * together with the result failed. The result requested means the writes were issued: nothing here
 * waits for the adapter to come back.
 */
#include "sampler/usb3_switch.h"

#include "driver/clock.h"
#include "sampler/reg.h"

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <exception>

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
constexpr uint32_t kToUsb3 = 0x00080000u;
constexpr uint32_t kToUsb2 = 0x00040000u;

// An alias entry counts only when its chip_product is 0xB812 too, since the table may name other
// chips.
bool is_8812bu(libusb_device_descriptor const& d) {
  if (d.idVendor == kRealtek && d.idProduct == kRtl8812bu) return true;
  for (UsbAlias const& a : kUsbAliases) {
    if (d.idVendor == a.vendor && d.idProduct == a.product && a.chip_product == kRtl8812bu) return true;
  }
  return false;
}

// A null message is allowed; the text is then dropped and the result alone tells of the failure.
void fail(std::string* message, std::string const& text) {
  if (message != nullptr) *message = text;
}

// The chip's own switch sequence, on interface 0, which it claims and
// releases.
Usb3Switch switch_mode(libusb_device_handle* handle, bool to_usb3, std::string* message, bool force) {
  // A kernel driver bound to the interface would make the claim fail; libusb now detaches it at
  // the claim and reattaches it at the release.
  libusb_set_auto_detach_kernel_driver(handle, 1);
  const int claimed = libusb_claim_interface(handle, 0);
  if (claimed != 0) {
    fail(message, std::string("claim: ") + libusb_error_name(claimed));
    return Usb3Switch::failed;
  }
  Usb3Switch result = Usb3Switch::failed;
  try {
    Reg reg(handle, false);
    const bool in_usb3 = reg.rd(0x00FF, 1) == 0x20;
    // The 0 is never examined: equal modes take the first branch below.
    const uint32_t f = in_usb3 == to_usb3 ? 0 : reg.rd(0x00C4, 4);
    if (in_usb3 == to_usb3) {
      result = Usb3Switch::not_needed;
    } else if ((f & 0x001C0000u) == 0) {
      result = Usb3Switch::unsupported;
    } else if (to_usb3 && (f & 0x000C0000u) == kToUsb3 && !force) {
      // The USB 3 request is already set: on a USB 2 link an earlier one
      // did not take.
      result = Usb3Switch::already_tried;
    } else {
      if (to_usb3) reg.wr(0x10C3, reg.rd(0x10C3, 1) & 0xFEu, 1);
      // The mask clears bits 16, 18 and 19, so the additions cannot carry: towards USB 3,
      // 0x00140000 becomes 0x00100000, then 0x00190000.
      reg.wr(0x00C4, (f & 0xFFF2FFFFu) + 0x00010000u + (to_usb3 ? kToUsb3 : kToUsb2), 4);
      reg.wr(0x00C5, 0x04, 1);
      reg.wr(0x0004, reg.rd(0x0004, 2) | 0x0200u, 2);
      quarnell::clock().sleep_for(std::chrono::milliseconds(1));
      // The write to 0x00C5 changed a byte inside this four-byte register, so it is read again;
      // reusing f would put the old byte back.
      const uint32_t d = reg.rd(0x00C4, 4);
      try {
        reg.wr(0x00C4, d | 0x00020000u, 4);
      } catch (std::exception const&) {
        // The chip drops off the bus at this very write; an error here is
        // the switch happening, not failing.
      }
      // Reached whether or not the last write threw; an error in any earlier access goes to the
      // outer handler and gives failed.
      result = Usb3Switch::requested;
    }
  } catch (std::exception const& e) {
    fail(message, e.what());
    result = Usb3Switch::failed;
  }
  libusb_release_interface(handle, 0);
  return result;
}

Usb3Switch request_mode(uint16_t chip_pid, int bus, std::string const& port, bool to_usb3, std::string* message,
                        bool force) {
  if (chip_pid != kRtl8812bu) return Usb3Switch::unsupported;
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    fail(message, "libusb_init failed");
    return Usb3Switch::failed;
  }
  Usb3Switch result = Usb3Switch::failed;
  try {
    libusb_device** list = nullptr;
    // An error gives a negative count, which skips the loop and ends as "adapter not found".
    const ssize_t count = libusb_get_device_list(ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < count; ++i) {
      libusb_device_descriptor desc{};
      if (libusb_get_device_descriptor(list[i], &desc) != 0 || !is_8812bu(desc)) continue;
      // Identical adapters share their ids, so bus and port path together pick the one meant.
      if (libusb_get_bus_number(list[i]) != bus || port_path(list[i]) != port) continue;
      found = list[i];
      break;
    }
    if (found == nullptr) {
      fail(message, "adapter not found");
    } else if ((libusb_get_device_speed(found) >= LIBUSB_SPEED_SUPER) == to_usb3) {
      // Decided from the link speed without opening the device; an unknown speed ranks below SUPER
      // and so counts as USB 2.
      result = Usb3Switch::not_needed;
    } else {
      libusb_device_handle* handle = nullptr;
      const int rc = libusb_open(found, &handle);
      if (rc != 0) {
        fail(message, std::string("open: ") + libusb_error_name(rc));
      } else {
        result = switch_mode(handle, to_usb3, message, force);
        libusb_close(handle);
      }
    }
    // Also drops the list's device references, so found must not be used after this.
    if (list != nullptr) libusb_free_device_list(list, 1);
  } catch (std::exception const& e) {
    fail(message, e.what());
    result = Usb3Switch::failed;
  }
  libusb_exit(ctx);
  return result;
}

}  // namespace

Usb3Switch request_usb3(uint16_t chip_pid, int bus, std::string const& port, std::string* message, bool force) {
  return request_mode(chip_pid, bus, port, true, message, force);
}

Usb3Switch request_usb2(uint16_t chip_pid, int bus, std::string const& port, std::string* message) {
  // Force would change nothing here, as switch_mode consults it only towards USB 3.
  return request_mode(chip_pid, bus, port, false, message, false);
}

Usb3Switch request_usb3_fd(int fd, std::string* message) {
  libusb_context* ctx = nullptr;
  if (libusb_init(&ctx) != 0) {
    fail(message, "libusb_init failed");
    return Usb3Switch::failed;
  }
  libusb_device_handle* handle = nullptr;
  const int rc = libusb_wrap_sys_device(ctx, intptr_t(fd), &handle);
  if (rc != 0 || handle == nullptr) {
    fail(message, std::string("wrap: ") + libusb_error_name(rc));
    libusb_exit(ctx);
    return Usb3Switch::failed;
  }
  Usb3Switch result = Usb3Switch::failed;
  libusb_device* dev = libusb_get_device(handle);
  libusb_device_descriptor desc{};
  // No chip id is passed in on this path, so the device's own descriptor decides.
  if (libusb_get_device_descriptor(dev, &desc) != 0 || !is_8812bu(desc)) {
    result = Usb3Switch::unsupported;
  } else if (libusb_get_device_speed(dev) >= LIBUSB_SPEED_SUPER) {
    result = Usb3Switch::not_needed;
  } else {
    result = switch_mode(handle, true, message, false);
  }
  // Closing a wrapped handle leaves the host's descriptor open.
  libusb_close(handle);
  libusb_exit(ctx);
  return result;
}

std::string port_path(libusb_device* dev) {
  // USB nests at most seven ports deep, so eight entries hold any path.
  uint8_t ports[8];
  const int n = libusb_get_port_numbers(dev, ports, 8);
  std::string path;
  for (int i = 0; i < n; ++i) {
    if (i > 0) path += '.';
    path += std::to_string(ports[i]);
  }
  return path;
}

}  // namespace wsdr
