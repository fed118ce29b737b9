#pragma once
// A Jaguar3 chip behind the fake libusb: a bus of its own with one
// chip-backed device, opened and claimed through libusb calls, and a port
// for the test host that makes every register access a vendor control
// transfer and every bulk-OUT a synchronous bulk transfer.

#include "j3_host.h"
#include "sim/usb/bus_control.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace sim::chip::testing {

class LibusbPort final : public Port {
 public:
  explicit LibusbPort(libusb_device_handle* h) : h_(h) {}
  int read(uint32_t addr, uint8_t* data, uint16_t len) override {
    return libusb_control_transfer(h_, 0xC0, 5, uint16_t(addr), uint16_t(addr >> 16), data, len, 500);
  }
  int write(uint32_t addr, uint8_t const* data, uint16_t len) override {
    return libusb_control_transfer(h_, 0x40, 5, uint16_t(addr), uint16_t(addr >> 16), const_cast<uint8_t*>(data), len,
                                   500);
  }
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len) override {
    int moved = 0;
    const int r = libusb_bulk_transfer(h_, endpoint, const_cast<uint8_t*>(data), int(len), &moved, 1000);
    return r == 0 ? moved : r;
  }

 private:
  libusb_device_handle* h_;
};

// A bus with one device of the model, opened through libusb.
class FakeAdapter {
 public:
  explicit FakeAdapter(Die die, nlohmann::json chip = nlohmann::json::object(), int speed = 4) {
    sim::usb::DeviceSpec spec;
    spec.pid = die == Die::c ? 0xC812 : 0xA81A;
    spec.speed = speed;
    chip["model"] = die == Die::c ? "rtl8822c" : "rtl8822e";
    spec.chip = chip;
    id_ = bus_.add(spec);
    if (libusb_init(&ctx_) != 0) throw std::runtime_error("libusb_init");
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx_, &list);
    const nlohmann::json d = bus_.device(id_);
    for (ssize_t i = 0; i < n; ++i) {
      uint8_t ports[8];
      const int np = libusb_get_port_numbers(list[i], ports, 8);
      std::vector<int> path(ports, ports + std::max(np, 0));
      if (libusb_get_bus_number(list[i]) == d["bus"].get<int>() && path == d["ports"].get<std::vector<int>>()) {
        libusb_open(list[i], &handle_);
      }
    }
    if (list != nullptr) libusb_free_device_list(list, 1);
    if (handle_ == nullptr || libusb_claim_interface(handle_, 0) != 0) throw std::runtime_error("open or claim");
    port_ = std::make_unique<LibusbPort>(handle_);
  }
  ~FakeAdapter() {
    if (handle_ != nullptr) libusb_close(handle_);
    if (ctx_ != nullptr) libusb_exit(ctx_);
  }
  FakeAdapter(FakeAdapter const&) = delete;
  FakeAdapter& operator=(FakeAdapter const&) = delete;

  Port& port() { return *port_; }
  Rtl8822c* chip() { return bus_.chip_as<Rtl8822c>(id_); }
  sim::usb::Bus& bus() { return bus_; }

 private:
  sim::usb::Bus bus_;
  int id_ = 0;
  libusb_context* ctx_ = nullptr;
  libusb_device_handle* handle_ = nullptr;
  std::unique_ptr<LibusbPort> port_;
};

}  // namespace sim::chip::testing
