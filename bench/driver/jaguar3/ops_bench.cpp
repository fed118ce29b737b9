// The Jaguar3 radio's frame paths against the sample stream they would
// share a machine with (320 MB/s): the receive completion over 16 KiB
// aggregates, the TX block builder, the planning and building of a
// three-frame batch into a transport that takes everything, and the
// register traffic of the measurement operations.

#include "driver/clock.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"
#include "sim/chip/rx_aggregate.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/radiotap_frames.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Sleeps move the time on at once; nothing waits.
class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    // A zero or negative duration leaves the time alone, so now() never runs backwards.
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }

 private:
  time_point t_{};
};

// The chip's transport, except that bulk-OUT goes nowhere and is taken
// whole.
class NullOut final : public quarnell::ITransport {
 public:
  explicit NullOut(std::shared_ptr<sim::chip::ChipTransport> t) : t_(std::move(t)) {}
  bool is_usb() const override { return true; }
  uint8_t read8(uint16_t a) override { return t_->read8(a); }
  uint16_t read16(uint16_t a) override { return t_->read16(a); }
  uint32_t read32(uint16_t a) override { return t_->read32(a); }
  bool write8(uint16_t a, uint8_t v) override { return t_->write8(a, v); }
  bool write16(uint16_t a, uint16_t v) override { return t_->write16(a, v); }
  bool write32(uint16_t a, uint32_t v) override { return t_->write32(a, v); }
  bool write_bytes(uint16_t a, const uint8_t* d, size_t n) override { return t_->write_bytes(a, d, n); }
  bool write32_wide(uint32_t a, uint32_t v) override { return t_->write32_wide(a, v); }
  uint32_t read32_wide(uint32_t a) override { return t_->read32_wide(a); }
  void write_batch_begin() override { t_->write_batch_begin(); }
  bool write_batch_end() override { return t_->write_batch_end(); }
  void flush_writes() override { t_->flush_writes(); }
  uint64_t ctrl_xfers() const override { return t_->ctrl_xfers(); }
  // Accepted without reaching the emulated chip, so a timed send costs the driver's own work and
  // no emulation.
  bool tx_async(uint8_t, const uint8_t*, size_t, uint32_t) override { return true; }
  // Still passed on to the chip, unlike tx_async and tx_sync_data, so what the driver sends this
  // way keeps its effect on the emulation.
  int tx_sync(uint8_t e, const uint8_t* d, size_t n, int ms) override { return t_->tx_sync(e, d, n, ms); }
  void set_tx_sync_zlp(bool) override {}
  // Returns the full length, which the caller sees as a complete transfer.
  int tx_sync_data(uint8_t, const uint8_t*, size_t n, int) override { return int(n); }
  // Returns at once and calls neither callback; the receive benchmarks hand their buffers to
  // on_rx_completion themselves.
  void rx_loop(int, int, RxData, RxStop) override {}
  int rx_raw(uint8_t*, int, int) override { return -7; }
  void set_rx_max_wait_us(uint32_t) override {}
  int clear_halt(uint8_t) override { return 0; }
  void quiesce_tx() override {}
  UsbInfo usb_info() const override { return t_->usb_info(); }
  TxStats tx_stats() const override { return {}; }

 private:
  std::shared_ptr<sim::chip::ChipTransport> t_;
};

// An initialised RTL8822C device on the emulated chip. Member order matters, since destruction
// runs in reverse: the device goes before the adapter it was built on, the transport before the
// chip it refers to, and the installed clock outlives them all.
struct Rig {
  CountingClock clock;
  quarnell::ScopedClock installed{clock};
  std::shared_ptr<Logger> logger = std::make_shared<Logger>();
  std::unique_ptr<sim::chip::Rtl8822c> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<RtlJaguar3Device> dev;

  explicit Rig(bool cfo = false) {
    logger->level = 5;
    logger->sink.enabled = false;
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xC812;
    link.speed = 4;
    link.max_packet = 1024;
    chip = std::make_unique<sim::chip::Rtl8822c>(sim::chip::Die::c, sim::chip::Options{}, link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    // The adapter sees the chip through NullOut, while the rig keeps the inner transport. NullOut
    // forwards register accesses, so the inner transport's ctrl_xfers() still counts them.
    adapter = std::make_unique<RtlAdapter>(std::make_shared<NullOut>(transport), logger, config);
    config.cfo.track = cfo;
    config.rx.enable_with_tx = true;
    dev = std::make_unique<RtlJaguar3Device>(*adapter, logger, jaguar3::ChipVariant::kRtl8822c, config);
    // Bring-up happens here, ahead of the timed loops and of the transfer counts taken as a
    // baseline.
    dev->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  }
};

// A 16 KiB aggregate of frames of n bytes with page-1 PHY status.
std::vector<uint8_t> aggregate(size_t n) {
  sim::chip::RxAggregateJ3 a;
  sim::chip::RxFrameJ3 f;
  f.frame.assign(n, 0x5A);
  f.rate = 0x12;
  f.phy.page = 1;
  f.phy.power = {60, 58, 0, 0};
  f.phy.snr = {40, 38, 0, 0};
  f.phy.evm = {-30, -28, 0, 0};
  f.phy.cfo_a = 3;
  // Space one frame takes: 24 + 32 bytes plus the frame, rounded up to a multiple of 8. A
  // 1500-byte frame gives 1556, hence 1560, and ten fit in 16384; a 60-byte frame gives 116, hence
  // 120. Testing the size before adding keeps the aggregate within the limit.
  const size_t per = (24 + 32 + n + 7) / 8 * 8;
  while (a.bytes().size() + per <= 16384) a.add(f);
  return a.bytes();
}

void rx_completion(benchmark::State& state, size_t frame_bytes) {
  Rig rig(true);
  // The handler ignores its packets, so the time is the device's and not a consumer's.
  RtlJaguar3DeviceTestAccess::begin_rx(*rig.dev, [](const Packet&) {});
  const auto bytes = aggregate(frame_bytes);
  // Repeats the stride computed in aggregate(); the two must change together or the items figure
  // is wrong.
  const size_t frames = bytes.size() / ((24 + 32 + frame_bytes + 7) / 8 * 8);
  for (int i = 0; i < 16; ++i) rig.dev->on_rx_completion(bytes.data(), int(bytes.size()));  // past the log lines
  for (auto _ : state) rig.dev->on_rx_completion(bytes.data(), int(bytes.size()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(frames));
}
void BM_RxCompletion1500(benchmark::State& state) { rx_completion(state, 1500); }
void BM_RxCompletion60(benchmark::State& state) { rx_completion(state, 60); }
BENCHMARK(BM_RxCompletion1500);
BENCHMARK(BM_RxCompletion60);

// Carries rate, MCS and VHT fields in one radiotap header, so the builder has several rate
// descriptions to work through for each frame.
std::vector<uint8_t> rich_frame() {
  return rtfix::Radiotap()
      .rate(12)
      .channel(5180)
      .dbm_tx_power(5)
      .mcs(0x02, 0x01, 7)
      .vht(0x44, 0x04, 1, 0x72, 1)
      .frame(rtfix::dot11(1400, 0x08));
}

void BM_BuildTxBlock(benchmark::State& state) {
  Rig rig;
  const auto f = rich_frame();
  // Room for the whole input, radiotap header included, and 64 bytes more.
  std::vector<uint8_t> out(f.size() + 64);
  const quarnell::AmpduMode mode{};
  // One untimed call first, so that any first-call work stays out of the loop.
  rig.dev->build_tx_block(f.data(), f.size(), out.data(), 0, mode);
  for (auto _ : state) benchmark::DoNotOptimize(rig.dev->build_tx_block(f.data(), f.size(), out.data(), 0, mode));
}
BENCHMARK(BM_BuildTxBlock);

void BM_SendPackets3(benchmark::State& state) {
  Rig rig;
  // The limit is set after Rig has built its device, so a second device is made with the changed
  // config. The first is destroyed beforehand, so two never share the adapter, and the new one
  // needs its own InitWrite.
  rig.dev.reset();
  rig.config.tx.agg_max = 8;
  rig.dev = std::make_unique<RtlJaguar3Device>(*rig.adapter, rig.logger, jaguar3::ChipVariant::kRtl8822c, rig.config);
  rig.dev->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  std::vector<std::vector<uint8_t>> frames;
  for (size_t n : {400, 500, 600}) frames.push_back(rtfix::Radiotap().rate(12).frame(rtfix::dot11(n, 0x08)));
  std::vector<TxPacketView> views;
  // The views point into the vectors in frames, which must stay alive and unchanged while they are
  // in use.
  for (const auto& f : frames) views.push_back({f.data(), f.size()});
  for (auto _ : state) benchmark::DoNotOptimize(rig.dev->send_packets(views.data(), views.size()));
}
BENCHMARK(BM_SendPackets3);

// Control transfers per call (the link's cost), with the host time.
void BM_GetRxEnergy(benchmark::State& state) {
  Rig rig;
  uint64_t calls = 0;
  // Taken after bring-up, so the counter holds only the transfers of the calls, averaged over
  // them.
  const uint64_t before = rig.transport->ctrl_xfers();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.dev->GetRxEnergy(false));
    ++calls;
  }
  state.counters["transfers"] = double(rig.transport->ctrl_xfers() - before) / double(calls);
}
BENCHMARK(BM_GetRxEnergy);

void BM_ArmNhmBusy(benchmark::State& state) {
  Rig rig;
  // The first arming is left out of both the timing and the transfer count, which then show the
  // cost of arming again.
  rig.dev->ArmNhmBusy(1000);
  uint64_t calls = 0;
  const uint64_t before = rig.transport->ctrl_xfers();
  rig.transport->set_tracing(true);
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.dev->ArmNhmBusy(1000));
    ++calls;
    // Tracing is on, so the trace is emptied on each pass; otherwise it would grow with the
    // iteration count. The clearing is part of the timed loop.
    rig.transport->clear_trace();
  }
  state.counters["transfers"] = double(rig.transport->ctrl_xfers() - before) / double(calls);
}
BENCHMARK(BM_ArmNhmBusy);

}  // namespace

