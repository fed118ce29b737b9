#pragma once
// An adapter on the fake bus for tests of the transport and the session: a
// bus of the test's own, the manual clock, a log in memory and an opened
// handle.

#include "driver/clock.h"
#include "driver/libusb_transport.h"
#include "sim/usb/bus_control.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>
#include <libusb-1.0/libusb.h>

#include <memory>
#include <string>
#include <vector>

namespace testing_driver {

class UsbRig {
 public:
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  sim::usb::Bus bus;
  LogCapture log;
  int id = 0;
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;

  UsbRig() = default;
  explicit UsbRig(const sim::usb::DeviceSpec& spec) { add(spec); }
  ~UsbRig() { close(); }
  UsbRig(const UsbRig&) = delete;
  UsbRig& operator=(const UsbRig&) = delete;

  // A device whose registers live in the bus file: any chip id, any 0x000A.
  static sim::usb::DeviceSpec plain(uint16_t vid, uint16_t pid, uint8_t chip_id,
                                    uint8_t boot = 0x20) {
    sim::usb::DeviceSpec s;
    s.vid = vid;
    s.pid = pid;
    s.chip = nullptr;
    s.extra["regs"] = {{"0x00fc", chip_id}, {"0x000a", boot}};
    return s;
  }

  int add(const sim::usb::DeviceSpec& spec) {
    id = bus.add(spec);
    return id;
  }

  // Opens the device (the first one on the bus unless told), without a claim.
  bool open() {
    if (!ctx && libusb_init(&ctx) != 0) return false;
    const nlohmann::json d = bus.device(id);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && !handle; ++i) {
      uint8_t ports[8];
      const int np = libusb_get_port_numbers(list[i], ports, 8);
      std::vector<int> path(ports, ports + (np > 0 ? np : 0));
      if (libusb_get_bus_number(list[i]) == d["bus"].get<int>() &&
          path == d["ports"].get<std::vector<int>>()) {
        EXPECT_EQ(libusb_open(list[i], &handle), 0);
      }
    }
    if (list) libusb_free_device_list(list, 1);
    return handle != nullptr;
  }

  void close() {
    if (handle) libusb_close(handle);
    handle = nullptr;
    if (ctx) libusb_exit(ctx);
    ctx = nullptr;
  }

  std::unique_ptr<quarnell::UsbTransport> transport() {
    return std::make_unique<quarnell::UsbTransport>(handle, log.logger, ctx, nullptr, true,
                                                    quarnell::RxMode::kAsync, 0, 0,
                                                    quarnell::PoolExhaust::kPark, false);
  }

  void fail(sim::usb::Op op, int64_t addr, uint64_t from, int64_t count, int error,
            int bytes = -1) {
    sim::usb::Fault f;
    f.op = op;
    f.addr = addr;
    f.from = from;
    f.count = count;
    f.error = error;
    f.bytes = bytes;
    bus.add_fault(id, f);
  }

  // Vendor control transfers of the call log (synchronous and submitted).
  std::vector<sim::usb::Call> controls() {
    std::vector<sim::usb::Call> out;
    for (auto& c : bus.calls())
      if (c.name == "libusb_control_transfer" ||
          (c.name == "libusb_submit_transfer" && c.type == LIBUSB_TRANSFER_TYPE_CONTROL))
        out.push_back(c);
    return out;
  }
  std::vector<std::string> call_names() {
    std::vector<std::string> out;
    for (auto& c : bus.calls()) out.push_back(c.name);
    return out;
  }
};

}  // namespace testing_driver
