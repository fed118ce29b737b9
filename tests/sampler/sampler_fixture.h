#pragma once
// A sampler session on an emulated RTL8812BU behind the fake bus, time on
// the clock seam's manual clock, and the control transfers it made.

#include "driver/clock.h"
#include "sim/chip/rtl8822b.h"
#include "sim/usb/bus_control.h"
#include "tests/sampler/session_test_access.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace wsdr::test {

// One vendor control transfer as the bus saw it.
struct Ctl {
  bool write = false;
  uint16_t addr = 0;
  uint16_t len = 0;
  uint32_t value = 0;  // the first four bytes, little-endian
  int result = 0;
};

inline std::string text(Ctl const& c) {
  char b[48];
  std::snprintf(b, sizeof b, "%c %04x/%u=%x", c.write ? 'w' : 'r', c.addr, c.len, c.value);
  return b;
}

class SamplerTest : public ::testing::Test {
 protected:
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
  sim::usb::Bus bus;
  int id = 0;
  sim::chip::Rtl8822b* chip = nullptr;
  std::unique_ptr<Session> session;

  // Puts an adapter on the bus and opens a session on it; the chip as a
  // bring-up leaves it unless `brought_up` is false.
  void open(int speed = 4, nlohmann::json chip_block = nlohmann::json{{"model", "rtl8822b"}},
            bool brought_up = true) {
    sim::usb::DeviceSpec spec;
    spec.speed = speed;
    spec.chip = std::move(chip_block);
    id = bus.add(spec);
    libusb_context* ctx = nullptr;
    ASSERT_EQ(libusb_init(&ctx), 0);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    const nlohmann::json d = bus.device(id);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t ports[8];
      const int np = libusb_get_port_numbers(list[i], ports, 8);
      std::vector<int> path(ports, ports + std::max(np, 0));
      if (libusb_get_bus_number(list[i]) == d["bus"].get<int>() && path == d["ports"].get<std::vector<int>>()) {
        ASSERT_EQ(libusb_open(list[i], &handle), 0);
      }
    }
    libusb_free_device_list(list, 1);
    ASSERT_NE(handle, nullptr);
    ASSERT_EQ(libusb_claim_interface(handle, 0), 0);
    session = std::make_unique<Session>(nullptr);
    SessionTestAccess::adopt(*session, ctx, handle, 0, speed >= 4, "RTL8822B");
    chip = bus.chip_as<sim::chip::Rtl8822b>(id);
    ASSERT_NE(chip, nullptr);
    if (brought_up) chip->preset_brought_up(36, 20);
  }

  void TearDown() override { session.reset(); }

  Reg& reg() { return session->reg(); }

  void log() {
    bus.log_calls();
    bus.clear_calls();
  }
  // The vendor control transfers since log(), checking the form every one
  // of the sampler's has: request 5, index 0, 1000 ms.
  std::vector<Ctl> controls() {
    std::vector<Ctl> out;
    for (sim::usb::Call const& c : bus.calls()) {
      if (c.name != "libusb_control_transfer") continue;
      EXPECT_EQ(c.request, 5);
      EXPECT_EQ(c.index, 0);
      EXPECT_EQ(c.timeout_ms, 1000);
      EXPECT_TRUE(c.request_type == 0xC0 || c.request_type == 0x40) << int(c.request_type);
      Ctl x;
      x.write = c.request_type == 0x40;
      x.addr = c.value;
      x.len = c.length;
      for (size_t i = 0; i < 4 && i < c.data.size(); ++i) x.value |= uint32_t(c.data[i]) << (8 * i);
      x.result = c.result;
      out.push_back(x);
    }
    return out;
  }
  std::vector<std::string> control_texts() {
    std::vector<std::string> out;
    for (Ctl const& c : controls()) out.push_back(text(c));
    return out;
  }

  // Runs body on a thread of its own, moving the clock on by 1 ms whenever
  // that thread sleeps on it, as the Receiver's worker runs under a pump.
  // True when body ended within a generous real-time bound; when it did
  // not, unstick() is called (it should take away whatever keeps body
  // busy) and the clock is moved on until body ends, so that a fault fails
  // the test instead of hanging it.
  bool ends_on_worker(std::function<void()> const& body, std::function<void()> const& unstick) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      body();
      done.store(true);
    });
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done.load() && std::chrono::steady_clock::now() < limit) {
      if (clock.sleepers() > 0) {
        clock.advance(std::chrono::milliseconds(1));
      } else {
        std::this_thread::yield();
      }
    }
    const bool ended = done.load();
    if (!ended) unstick();
    while (!done.load()) {
      clock.advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
    }
    worker.join();
    return ended;
  }
};

}  // namespace wsdr::test
