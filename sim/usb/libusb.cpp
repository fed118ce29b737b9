// The libusb calls that the adapter search and the USB 3 switch make,
// answered from the fake bus (bus.h) instead of the system's USB. Linked in
// place of libusb-1.0; compiled against its header so the signatures stay
// the library's own.

#include "sim/usb/bus.h"

#include <libusb-1.0/libusb.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

struct libusb_context {
  int unused = 0;
};

struct libusb_device {
  std::atomic<int> refs{1};
  int id = 0;
  nlohmann::json entry;  // the device as the list call saw it
};

struct libusb_device_handle {
  libusb_device* dev = nullptr;
};

namespace {

using nlohmann::json;
using sim::usb::bus_path;

// The device entry with this id that is on the bus now, or null.
json* present(json& state, int id) {
  for (json& d : state["devices"]) {
    if (d.value("id", 0) != id) continue;
    if (d.value("away_until", 0.0) > sim::usb::now_s()) return nullptr;
    return &d;
  }
  return nullptr;
}

// A knob that makes a call fail: the libusb error code stored under key, 0
// when none.
int knob(json const& d, char const* key) {
  const auto it = d.find(key);
  return it != d.end() && it->is_number_integer() ? it->get<int>() : 0;
}

void count(json& d, char const* key) { d[key] = d.value(key, 0) + 1; }

// The fail entry for this register access, or 0.
int failing(json const& d, bool write, uint16_t addr) {
  const auto it = d.find("fail");
  if (it == d.end() || !it->is_array()) return 0;
  for (json const& f : *it) {
    if (f.value("dir", "") == (write ? "write" : "read") && f.value("addr", -1) == addr) {
      return f.value("error", int(LIBUSB_ERROR_IO));
    }
  }
  return 0;
}

// The chip leaves the bus at the write that sets the switch's trigger bit
// and comes back after back_after_s, in the mode its behaviour says.
bool switch_write(json& d, uint16_t addr, int len, uint32_t value) {
  if (addr != 0x00C4 || len != 4 || (value & 0x00020000u) == 0) return false;
  const std::string behaviour = d.value("switch", "takes");
  if (behaviour == "hangs") return true;
  d["away_until"] = sim::usb::now_s() + d.value("back_after_s", 1.5);
  // A fresh enumeration: the trigger is spent, the rest of the register
  // (the mode request among it) stays.
  sim::usb::set_reg(d, 0x00C4, value & ~0x00020000u, 4);
  if (behaviour == "takes") {
    d["speed"] = int(LIBUSB_SPEED_SUPER);
    sim::usb::set_reg(d, 0x00FF, 0x20, 1);
  } else {
    d["speed"] = int(LIBUSB_SPEED_HIGH);  // never takes: USB 2 again, request bit kept
  }
  return true;
}

}  // namespace

int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  const json state = sim::usb::read_bus(bus_path());
  if (const int error = knob(state, "init_error")) return error;
  if (ctx != nullptr) *ctx = new libusb_context;
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_exit(libusb_context* ctx) { delete ctx; }

ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context*, libusb_device*** list) {
  const json state = sim::usb::read_bus(bus_path());
  std::vector<libusb_device*> found;
  int index = 0;
  for (json const& d : state["devices"]) {
    ++index;
    if (d.value("away_until", 0.0) > sim::usb::now_s()) continue;
    auto* dev = new libusb_device;
    dev->id = d.value("id", index);
    dev->entry = d;
    found.push_back(dev);
  }
  auto** out = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
  if (out == nullptr) {
    for (auto* dev : found) delete dev;
    return LIBUSB_ERROR_NO_MEM;
  }
  for (size_t i = 0; i < found.size(); ++i) out[i] = found[i];
  *list = out;
  return ssize_t(found.size());
}

libusb_device* LIBUSB_CALL libusb_ref_device(libusb_device* dev) {
  dev->refs.fetch_add(1);
  return dev;
}

void LIBUSB_CALL libusb_unref_device(libusb_device* dev) {
  if (dev != nullptr && dev->refs.fetch_sub(1) == 1) delete dev;
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref_devices) {
  if (list == nullptr) return;
  if (unref_devices != 0) {
    for (libusb_device** p = list; *p != nullptr; ++p) libusb_unref_device(*p);
  }
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  if (const int error = knob(dev->entry, "descriptor_error")) return error;
  std::memset(desc, 0, sizeof *desc);
  const int speed = dev->entry.value("speed", 0);
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = speed >= LIBUSB_SPEED_SUPER ? 0x0300 : 0x0210;
  desc->bMaxPacketSize0 = speed >= LIBUSB_SPEED_SUPER ? 9 : 64;
  desc->idVendor = dev->entry.value("vid", uint16_t{0});
  desc->idProduct = dev->entry.value("pid", uint16_t{0});
  desc->bNumConfigurations = 1;
  return LIBUSB_SUCCESS;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) { return dev->entry.value("bus", uint8_t{0}); }

int LIBUSB_CALL libusb_get_port_numbers(libusb_device* dev, uint8_t* port_numbers, int port_numbers_len) {
  if (const int error = knob(dev->entry, "ports_error")) return error;
  const json ports = dev->entry.value("ports", json::array());
  if (port_numbers_len <= 0 || int(ports.size()) > port_numbers_len) return LIBUSB_ERROR_OVERFLOW;
  int n = 0;
  for (json const& p : ports) port_numbers[n++] = p.get<uint8_t>();
  return n;
}

int LIBUSB_CALL libusb_get_device_speed(libusb_device* dev) { return dev->entry.value("speed", 0); }

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  int result = LIBUSB_SUCCESS;
  sim::usb::update_bus(bus_path(), [&](json& state) {
    json* d = present(state, dev->id);
    if (d == nullptr) {
      result = LIBUSB_ERROR_NO_DEVICE;
      return;
    }
    count(*d, "opens");
    result = knob(*d, "open_error");
  });
  if (result != LIBUSB_SUCCESS) return result;
  *handle = new libusb_device_handle{libusb_ref_device(dev)};
  return LIBUSB_SUCCESS;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  if (handle == nullptr) return;
  sim::usb::update_bus(bus_path(), [&](json& state) {
    for (json& d : state["devices"]) {
      if (d.value("id", 0) == handle->dev->id) count(d, "closes");
    }
  });
  libusb_unref_device(handle->dev);
  delete handle;
}

libusb_device* LIBUSB_CALL libusb_get_device(libusb_device_handle* handle) { return handle->dev; }

int LIBUSB_CALL libusb_set_auto_detach_kernel_driver(libusb_device_handle*, int) { return LIBUSB_SUCCESS; }

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int) {
  int result = LIBUSB_SUCCESS;
  sim::usb::update_bus(bus_path(), [&](json& state) {
    json* d = present(state, handle->dev->id);
    if (d == nullptr) {
      result = LIBUSB_ERROR_NO_DEVICE;
      return;
    }
    result = knob(*d, "claim_error");
    if (result == LIBUSB_SUCCESS) count(*d, "claims");
  });
  return result;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int) {
  sim::usb::update_bus(bus_path(), [&](json& state) {
    for (json& d : state["devices"]) {
      if (d.value("id", 0) == handle->dev->id) count(d, "releases");
    }
  });
  return LIBUSB_SUCCESS;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t request,
                                        uint16_t value, uint16_t, unsigned char* data, uint16_t length,
                                        unsigned int) {
  const bool write = (request_type & LIBUSB_ENDPOINT_IN) == 0;
  int result = length;
  bool hang = false;
  sim::usb::update_bus(bus_path(), [&](json& state) {
    // Only the vendor register request of the Realtek chips is known.
    const int len = length;
    uint32_t shown = 0;
    json* d = present(state, handle->dev->id);
    if (d == nullptr) {
      result = LIBUSB_ERROR_NO_DEVICE;
    } else if ((request_type & 0x60) != LIBUSB_REQUEST_TYPE_VENDOR || request != 5 || len == 0) {
      result = LIBUSB_ERROR_PIPE;
    } else if (const int error = failing(*d, write, value)) {
      result = error;
    }
    if (write) {
      for (int i = 0; i < len && i < 4; ++i) shown |= uint32_t(data[i]) << (8 * i);
    }
    if (result == len) {
      if (write) {
        for (int i = 0; i < len; ++i) sim::usb::set_reg(*d, uint16_t(value + i), data[i], 1);
        if (switch_write(*d, value, len, shown)) {
          hang = d->value("switch", "takes") == "hangs";
          // The device is gone before the host hears back.
          if (!hang) result = LIBUSB_ERROR_NO_DEVICE;
        }
      } else {
        for (int i = 0; i < len; ++i) data[i] = uint8_t(sim::usb::reg(*d, uint16_t(value + i), 1));
        for (int i = 0; i < len && i < 4; ++i) shown |= uint32_t(data[i]) << (8 * i);
      }
    }
    state["transfers"].push_back({{"device", handle->dev->id},
                                  {"dir", write ? "write" : "read"},
                                  {"addr", value},
                                  {"len", len},
                                  {"value", shown},
                                  {"result", result}});
  });
  // A switch that hangs never answers; only killing the process ends it.
  while (hang) ::pause();
  return result;
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO: return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM: return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS: return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE: return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND: return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY: return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_TIMEOUT: return "LIBUSB_ERROR_TIMEOUT";
    case LIBUSB_ERROR_OVERFLOW: return "LIBUSB_ERROR_OVERFLOW";
    case LIBUSB_ERROR_PIPE: return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_INTERRUPTED: return "LIBUSB_ERROR_INTERRUPTED";
    case LIBUSB_ERROR_NO_MEM: return "LIBUSB_ERROR_NO_MEM";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "LIBUSB_ERROR_NOT_SUPPORTED";
    case LIBUSB_ERROR_OTHER: return "LIBUSB_ERROR_OTHER";
    case LIBUSB_TRANSFER_ERROR: return "LIBUSB_TRANSFER_ERROR";
    case LIBUSB_TRANSFER_TIMED_OUT: return "LIBUSB_TRANSFER_TIMED_OUT";
    case LIBUSB_TRANSFER_CANCELLED: return "LIBUSB_TRANSFER_CANCELLED";
    case LIBUSB_TRANSFER_STALL: return "LIBUSB_TRANSFER_STALL";
    case LIBUSB_TRANSFER_NO_DEVICE: return "LIBUSB_TRANSFER_NO_DEVICE";
    case LIBUSB_TRANSFER_OVERFLOW: return "LIBUSB_TRANSFER_OVERFLOW";
    case 0: return "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED";
    default: return "**UNKNOWN**";
  }
}
