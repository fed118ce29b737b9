// The transport's bulk paths on the instant fake bus: the receive ring in
// each mode against the 40 MS/s bank stream (320 MB/s), and asynchronous
// sends of 1,500-byte frames.

#include "bench/realtime.h"
#include "driver/libusb_transport.h"
#include "sim/usb/bus_control.h"

#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <memory>
#include <vector>

namespace {

constexpr int kBuf = 16384;
constexpr int kBuffersPerRun = 2000;

struct Rig {
  sim::usb::Bus bus;
  int id = 0;
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::unique_ptr<quarnell::UsbTransport> transport;

  Rig(quarnell::RxMode mode, int spares) {
    logger->level = 5;
    logger->sink.enabled = false;
    sim::usb::DeviceSpec spec;
    spec.chip = nullptr;  // bulk IN carries what is fed
    id = bus.add(spec);
    libusb_init(&ctx);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    if (n > 0) libusb_open(list[0], &handle);
    if (list) libusb_free_device_list(list, 1);
    transport = std::make_unique<quarnell::UsbTransport>(handle, logger, ctx, nullptr, true, mode,
                                                         spares, 0, quarnell::PoolExhaust::kPark,
                                                         false);
  }
  ~Rig() {
    transport.reset();
    if (handle) libusb_close(handle);
    if (ctx) libusb_exit(ctx);
  }
};

// One loop run of kBuffersPerRun buffers with an empty callback (arguments:
// the mode and its spare buffers). Wall time: the spsc-fat ring's callback
// runs on a thread of its own.
void BM_RxLoop(benchmark::State& state) {
  const auto mode = static_cast<quarnell::RxMode>(state.range(0));
  Rig rig(mode, int(state.range(1)));
  // Data never runs out, so the loop sees its stop at the next completion
  // rather than at the end of an idle wait.
  rig.bus.feed_numbered(rig.id, -1, kBuf);
  for (auto _ : state) {
    std::atomic<int> n{0};
    rig.transport->rx_loop(
        kBuf, 8, [&](const uint8_t* d, int) { benchmark::DoNotOptimize(d[0]); ++n; },
        [&] { return n.load(std::memory_order_relaxed) >= kBuffersPerRun; });
  }
  // 8 bytes of bank stream are one sample.
  bench::report_samples(state, int64_t(kBuffersPerRun) * kBuf / 8);
}
BENCHMARK(BM_RxLoop)
    ->Args({int(quarnell::RxMode::kAsync), 0})
    ->Args({int(quarnell::RxMode::kReorderPool), 4})
    ->Args({int(quarnell::RxMode::kSpscFat), 4})
    ->Args({int(quarnell::RxMode::kSync), 0})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

void BM_TxAsync1500(benchmark::State& state) {
  Rig rig(quarnell::RxMode::kAsync, 0);
  const std::vector<uint8_t> frame(1500, 0x5A);
  for (auto _ : state) {
    if (!rig.transport->tx_async(0x05, frame.data(), frame.size(), 0)) {
      state.SkipWithError("send refused");
      break;
    }
  }
  rig.transport->quiesce_tx();
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_TxAsync1500);

}  // namespace
