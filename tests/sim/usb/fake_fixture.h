#pragma once
// A bus of the test's own with the clock seam's manual clock installed, an
// opened device, and transfers whose completions are written down.

#include "driver/clock.h"
#include "sim/usb/bus.h"
#include "sim/usb/bus_control.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <memory>
#include <string>
#include <vector>

namespace sim::usb::test {

// An opened (and claimed) device of the bus, closed again at the end.
class Opened {
 public:
  Opened(Bus& bus, int id, bool claim = true) {
    EXPECT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    const nlohmann::json d = bus.device(id);
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t ports[8];
      const int np = libusb_get_port_numbers(list[i], ports, 8);
      std::vector<int> path(ports, ports + std::max(np, 0));
      if (libusb_get_bus_number(list[i]) == d["bus"].get<int>() && path == d["ports"].get<std::vector<int>>()) {
        EXPECT_EQ(libusb_open(list[i], &handle), 0);
      }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    EXPECT_NE(handle, nullptr) << "device " << id << " not listed";
    if (handle != nullptr && claim) {
      EXPECT_EQ(libusb_claim_interface(handle, 0), 0);
    }
  }
  ~Opened() {
    if (handle != nullptr) libusb_close(handle);
    if (ctx != nullptr) libusb_exit(ctx);
  }
  Opened(Opened const&) = delete;
  Opened& operator=(Opened const&) = delete;

  // One pass of event handling with a time-out in milliseconds.
  int events(int ms = 0) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    return libusb_handle_events_timeout_completed(ctx, &tv, nullptr);
  }

  uint32_t read(uint32_t addr, int len) {
    uint8_t b[4] = {};
    EXPECT_EQ(libusb_control_transfer(handle, 0xC0, 5, uint16_t(addr), uint16_t(addr >> 16), b, uint16_t(len), 500), len);
    return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
  }
  int write(uint32_t addr, uint32_t value, int len) {
    uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return libusb_control_transfer(handle, 0x40, 5, uint16_t(addr), uint16_t(addr >> 16), b, uint16_t(len), 500);
  }

  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
};

// Transfers of one kind whose completions are written down in the order
// their callbacks ran.
class Transfers {
 public:
  struct Done {
    int slot = 0;
    int status = 0;
    int actual = 0;
    std::vector<uint8_t> bytes;
  };

  Transfers(libusb_device_handle* h, int count, int length) : handle_(h) {
    for (int i = 0; i < count; ++i) {
      auto s = std::make_unique<Slot>();
      s->owner = this;
      s->index = i;
      s->buffer.assign(size_t(length) + 8, 0);
      s->t = libusb_alloc_transfer(0);
      slots_.push_back(std::move(s));
    }
  }
  ~Transfers() {
    // Whatever is still in flight is handed to the orphan callback, which
    // frees it whenever the bus lets it go (at the latest in libusb_exit).
    for (auto& s : slots_) {
      if (s->t == nullptr) continue;
      if (s->flying) {
        Slot* held = s.release();
        held->t->callback = orphan;
        held->t->user_data = held;
      } else {
        libusb_free_transfer(s->t);
      }
    }
  }

  libusb_transfer* in(int i, uint8_t endpoint = 0x84, unsigned timeout = 0) {
    Slot& s = *slots_[size_t(i)];
    libusb_fill_bulk_transfer(s.t, handle_, endpoint, s.buffer.data(), int(s.buffer.size()) - 8, callback, &s, timeout);
    return s.t;
  }
  libusb_transfer* out(int i, uint8_t endpoint, std::vector<uint8_t> const& bytes, uint8_t flags = 0) {
    Slot& s = *slots_[size_t(i)];
    s.buffer = bytes;
    s.buffer.resize(bytes.size() + 8);
    libusb_fill_bulk_transfer(s.t, handle_, endpoint, s.buffer.data(), int(bytes.size()), callback, &s, 0);
    s.t->flags = flags;
    return s.t;
  }
  // A vendor register read (in) or write of len bytes at addr.
  libusb_transfer* control(int i, bool in, uint32_t addr, uint16_t len, uint32_t value = 0) {
    Slot& s = *slots_[size_t(i)];
    s.buffer.assign(8 + size_t(len), 0);
    libusb_fill_control_setup(s.buffer.data(), in ? 0xC0 : 0x40, 5, uint16_t(addr), uint16_t(addr >> 16), len);
    for (int k = 0; k < len && k < 4; ++k) s.buffer[8 + size_t(k)] = uint8_t(value >> (8 * k));
    libusb_fill_control_transfer(s.t, handle_, s.buffer.data(), callback, &s, 500);
    return s.t;
  }
  int submit(libusb_transfer* t) {
    const int r = libusb_submit_transfer(t);
    if (r == 0) static_cast<Slot*>(t->user_data)->flying = true;
    return r;
  }
  // Fills and submits slots [0, n) as bulk-IN transfers.
  void post_in(int n, uint8_t endpoint = 0x84, unsigned timeout = 0) {
    for (int i = 0; i < n; ++i) EXPECT_EQ(submit(in(i, endpoint, timeout)), 0) << "slot " << i;
  }

  std::vector<Done> done;
  libusb_transfer* transfer(int i) { return slots_[size_t(i)]->t; }
  bool flying(int i) const { return slots_[size_t(i)]->flying; }

 private:
  struct Slot {
    Transfers* owner = nullptr;
    int index = 0;
    bool flying = false;
    libusb_transfer* t = nullptr;
    std::vector<uint8_t> buffer;
  };

  static void LIBUSB_CALL callback(libusb_transfer* t) {
    auto* s = static_cast<Slot*>(t->user_data);
    s->flying = false;
    uint8_t const* data = t->type == LIBUSB_TRANSFER_TYPE_CONTROL ? libusb_control_transfer_get_data(t) : t->buffer;
    s->owner->done.push_back({s->index, t->status, t->actual_length,
                              std::vector<uint8_t>(data, data + std::max(t->actual_length, 0))});
  }
  static void LIBUSB_CALL orphan(libusb_transfer* t) {
    delete static_cast<Slot*>(t->user_data);
    libusb_free_transfer(t);
  }

  libusb_device_handle* handle_;
  std::vector<std::unique_ptr<Slot>> slots_;
};

// A bus on the manual clock; tests add their devices.
class FakeUsb : public ::testing::Test {
 protected:
  quarnell::ManualClock clock_;
  quarnell::ScopedClock installed_{clock_};
  Bus bus_;
};

inline std::vector<uint8_t> bytes_of(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed + i * 7);
  return b;
}

}  // namespace sim::usb::test
