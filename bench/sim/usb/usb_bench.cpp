// The fake bus's own cost: a register read through libusb_control_transfer
// (the driver's and the sampler's every access) and a device-list call (the
// adapter search every 300 ms), on devices with the chip behind them.
#include "sim/usb/bus_control.h"

#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

namespace {

void BM_ControlRead4(benchmark::State& state) {
  sim::usb::Bus bus;
  bus.add(sim::usb::DeviceSpec{});
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = nullptr;
  libusb_open(list[0], &h);
  libusb_free_device_list(list, 1);
  uint8_t value[4];
  for (auto _ : state) {
    const int r = libusb_control_transfer(h, 0xC0, 5, 0x0100, 0, value, 4, 500);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(value);
  }
  libusb_close(h);
  libusb_exit(ctx);
}
BENCHMARK(BM_ControlRead4);

void BM_DeviceList4(benchmark::State& state) {
  sim::usb::Bus bus;
  for (int i = 0; i < 4; ++i) bus.add(sim::usb::DeviceSpec{});
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  for (auto _ : state) {
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    benchmark::DoNotOptimize(n);
    libusb_free_device_list(list, 1);
  }
  libusb_exit(ctx);
}
BENCHMARK(BM_DeviceList4);

}  // namespace
