// Register writes through the USB transport and the fake bus: one at a
// time, and pipelined inside a write batch.

#include "driver/libusb_transport.h"
#include "driver/rtl_adapter.h"
#include "sim/usb/bus_control.h"

#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <memory>

namespace {

// Times 32-bit register writes through the adapter with the bus latency set to zero or 125 us. Rig
// puts one simulated device on the bus, opens it through libusb, and stacks a transport and an
// adapter on the handle. The device must be on the bus before the device list is read, or there is
// nothing to open. Writes go through the adapter, while batches are opened and closed on the
// transport beneath it, so both pointers must refer to the same transport.
struct Rig {
  sim::usb::Bus bus;
  int id = 0;
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::unique_ptr<RtlAdapter> adapter;
  quarnell::UsbTransport* transport = nullptr;

  explicit Rig(uint32_t latency_us) {
    logger->level = 5;
    id = bus.add(sim::usb::DeviceSpec{});
    auto knobs = bus.knobs(id);
    knobs.control_latency_us = latency_us;
    bus.set_knobs(id, knobs);
    libusb_init(&ctx);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n > 0) libusb_open(list[0], &handle);
    // The 1 also drops the list's references; an opened handle holds its own reference to the
    // device.
    if (list) libusb_free_device_list(list, 1);
    auto t = std::make_shared<quarnell::UsbTransport>(handle, logger, ctx, nullptr, true,
                                                      quarnell::RxMode::kAsync, 0, 0,
                                                      quarnell::PoolExhaust::kPark, false);
    transport = t.get();
    adapter = std::make_unique<RtlAdapter>(t, logger, quarnell::DeviceConfig{});
  }
  ~Rig() {
    // Teardown runs in reverse: the adapter goes while the handle it was built on is still open,
    // and the context goes last.
    adapter.reset();
    if (handle) libusb_close(handle);
    if (ctx) libusb_exit(ctx);
  }
};

void BM_SyncWrite32(benchmark::State& state) {
  Rig rig(0);
  uint32_t v = 0;
  for (auto _ : state) benchmark::DoNotOptimize(rig.adapter->rtw_write<uint32_t>(0x0100, ++v));
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_SyncWrite32);

void BM_BatchedWrite32(benchmark::State& state) {
  Rig rig(0);
  uint32_t v = 0;
  for (auto _ : state) {
    rig.transport->write_batch_begin();
    for (int i = 0; i < 1000; ++i) rig.adapter->rtw_write<uint32_t>(0x0100, ++v);
    // Closing the batch is inside the timed loop, so its cost counts, and a false return marks the
    // run as failed.
    if (!rig.transport->write_batch_end()) state.SkipWithError("batch failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 1000);
}
BENCHMARK(BM_BatchedWrite32);

// 1,000 writes at a real adapter's round trip of about 125 us.
void BM_ThousandWritesAt125us(benchmark::State& state) {
  Rig rig(125);
  const bool batched = state.range(0) != 0;
  uint32_t v = 0;
  for (auto _ : state) {
    if (batched) rig.transport->write_batch_begin();
    for (int i = 0; i < 1000; ++i) rig.adapter->rtw_write<uint32_t>(0x0100, ++v);
    if (batched && !rig.transport->write_batch_end()) state.SkipWithError("batch failed");
  }
  state.SetLabel(batched ? "batched" : "synchronous");
}
// At 125 us each, 1,000 separate round trips take 125 ms, so five iterations keep the synchronous
// case under a second.
BENCHMARK(BM_ThousandWritesAt125us)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
