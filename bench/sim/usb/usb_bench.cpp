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

namespace {

// Bulk-IN transfers kept posted and called back as the sampler's reader
// keeps them: each completion resubmitted at once, frames fed as they go.
void BM_BulkInCompletion(benchmark::State& state) {
  sim::usb::Bus bus;
  const int id = bus.add(sim::usb::DeviceSpec{});
  libusb_context* ctx = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  libusb_get_device_list(ctx, &list);
  libusb_device_handle* h = nullptr;
  libusb_open(list[0], &h);
  libusb_free_device_list(list, 1);
  const int posted = int(state.range(0));
  std::vector<std::vector<unsigned char>> buffers(size_t(posted), std::vector<unsigned char>(16'384));
  std::vector<libusb_transfer*> transfers;
  int64_t completions = 0;
  auto cb = [](libusb_transfer* t) {
    ++*static_cast<int64_t*>(t->user_data);
    libusb_submit_transfer(t);
  };
  for (int i = 0; i < posted; ++i) {
    libusb_transfer* t = libusb_alloc_transfer(0);
    libusb_fill_bulk_transfer(t, h, 0x84, buffers[size_t(i)].data(), 16'384, cb, &completions, 0);
    libusb_submit_transfer(t);
    transfers.push_back(t);
  }
  bus.feed_numbered(id, -1, int(state.range(1)));
  timeval zero{0, 0};
  for (auto _ : state) {
    const int64_t before = completions;
    while (completions == before) libusb_handle_events_timeout(ctx, &zero);
  }
  state.counters["completions_per_pass"] = double(completions) / double(state.iterations());
  state.SetItemsProcessed(completions);
  for (libusb_transfer* t : transfers) libusb_cancel_transfer(t);
  for (auto* t : transfers) {
    t->callback = [](libusb_transfer*) {};
  }
  libusb_handle_events_timeout(ctx, &zero);
  for (auto* t : transfers) libusb_free_transfer(t);
  libusb_close(h);
  libusb_exit(ctx);
}
BENCHMARK(BM_BulkInCompletion)->Args({8, 16'376})->Args({256, 16'376})->Args({8, 192})->Args({256, 192});

}  // namespace
