/*
 * Builds a fake USB bus with one emulated chip, opens the device on it through the ordinary libusb
 * calls and hands context and handle to a Session. The chip is then preset to its brought-up state
 * directly, so no bring-up has to run first. A failure to initialise, open or claim throws from
 * the constructor.
 */
#pragma once
// A session on an emulated RTL8812BU behind the fake bus, brought up as a
// bring-up leaves it, for the sampler's benchmarks.

#include "sim/chip/rtl8822b.h"
#include "sim/usb/bus_control.h"
#include "tests/sampler/session_test_access.h"

#include <libusb-1.0/libusb.h>

#include <memory>
#include <stdexcept>

namespace wsdr::bench {

struct Adapter {
  explicit Adapter(nlohmann::json chip_block = nlohmann::json{{"model", "rtl8822b"}}) {
    sim::usb::DeviceSpec spec;
    spec.chip = std::move(chip_block);
    id = bus.add(spec);
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) throw std::runtime_error("libusb_init");
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* handle = nullptr;
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) libusb_open(list[i], &handle);
    libusb_free_device_list(list, 1);
    if (handle == nullptr || libusb_claim_interface(handle, 0) != 0) throw std::runtime_error("open");
    session = std::make_unique<Session>(nullptr);
    SessionTestAccess::adopt(*session, ctx, handle, 0, true, "RTL8822B");
    chip = bus.chip_as<sim::chip::Rtl8822b>(id);
    chip->preset_brought_up(36, 20);
  }
  // The session goes first, while the bus behind its handle still exists.
  ~Adapter() { session.reset(); }

  sim::usb::Bus bus;
  int id = 0;
  sim::chip::Rtl8822b* chip = nullptr;
  std::unique_ptr<Session> session;
};

}  // namespace wsdr::bench
