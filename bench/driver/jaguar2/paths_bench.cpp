// The Jaguar2 radio's own loops against their links: the receive path's
// data callback against a USB 3 bulk link, the TX block and an aggregated
// run against a frame time, a DIG step in control transfers, and the
// RTL8821C channel set against its synthesizer's 1 ms per RF write.

#include "driver/clock.h"
#include "driver/jaguar2/dig.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/rx_path.h"
#include "driver/jaguar2/tx_path.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/jaguar2/radiotap_frames.h"
#include "tests/driver/jaguar2/rx_frames.h"
#include "tests/driver/mem_transport.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace {

// Lines off; event records built and written where they cost what a file
// costs, but show nowhere.
std::shared_ptr<Logger> quiet_logger() {
  static FILE* const null_file = std::fopen("/dev/null", "w");
  auto l = std::make_shared<Logger>();
  l->level = 5;
  l->sink.file = null_file;
  return l;
}

// ---------------------------------------------------------------- receive

// Frames of one size behind their descriptors until the transfer is full.
std::vector<uint8_t> rx_transfer(size_t transfer_bytes, size_t frame_bytes, bool phy) {
  j2fix::Phy p;
  p.power = {60, 58, 0, 0};
  p.snr = {40, 38, 0, 0};
  p.evm = {-20, -18, 0, 0};
  p.cfo = 3;
  p.sub = 0x10;
  std::vector<uint8_t> t;
  for (;;) {
    j2fix::RxFrame f = j2fix::ofdm(p, 12, frame_bytes);
    if (!phy) {
      f.drvinfo.clear();
      f.phy_bit = false;
    }
    std::vector<uint8_t> next = t;
    j2fix::append(next, f);
    if (next.size() > transfer_bytes) break;
    t = std::move(next);
  }
  return t;
}

struct RxBench {
  std::shared_ptr<Logger> logger = quiet_logger();
  std::shared_ptr<test::MemTransport> transport = std::make_shared<test::MemTransport>();
  RtlAdapter adapter{transport, logger, quarnell::DeviceConfig{}};
  jaguar2::XtalCap xtal;
  jaguar2::RxPath rx{adapter, logger, 2, xtal, [](const quarnell::TxReport&) {}};
  RxBench() {
    rx.set_callback([](const Packet& p) { benchmark::DoNotOptimize(p.length); });
  }
};

void run_rx(benchmark::State& state, const std::vector<uint8_t>& transfer) {
  RxBench b;
  for (auto _ : state) {
    b.rx.on_transfer(transfer.data(), int(transfer.size()));
    // A reader now and then keeps the sums in their usual range.
    if (b.rx.descriptors() % 100000 < 20) benchmark::DoNotOptimize(b.rx.take_quality());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(transfer.size()));
  state.counters["frames_per_transfer"] = double(b.rx.descriptors()) / double(state.iterations());
}

// About ten frames with PHY status in a 16 KiB transfer, statistics on.
void BM_RxCallbackTenFramesWithPhyStatus(benchmark::State& state) {
  run_rx(state, rx_transfer(16384, 1560, true));
}
BENCHMARK(BM_RxCallbackTenFramesWithPhyStatus);

// One 1,500-byte frame per descriptor, no PHY status.
void BM_RxCallbackPlainFrames(benchmark::State& state) { run_rx(state, rx_transfer(16384, 1500, false)); }
BENCHMARK(BM_RxCallbackPlainFrames);

// ---------------------------------------------------------------- transmit

struct TxBench {
  std::shared_ptr<Logger> logger = quiet_logger();
  std::shared_ptr<test::MemTransport> transport = std::make_shared<test::MemTransport>();
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  SelectedChannel channel{36, 0, CHANNEL_WIDTH_80, 1};
  std::unique_ptr<jaguar2::TxPath> tx;

  TxBench() {
    config.tx.report = 4;
    config.tx.agg_max = 8;
    transport->info.speed = 3;  // high speed: 512-byte packets
    adapter = std::make_unique<RtlAdapter>(transport, logger, config);
    jaguar2::TxHooks hooks;
    hooks.channel = [this] { return channel; };
    hooks.fast_retune = [this](uint8_t ch) { channel.channel = ch; };
    hooks.tx_mode = [] { return std::optional<quarnell::TxMode>{}; };
    hooks.ampdu_mode = [] { return quarnell::AmpduMode{}; };
    hooks.packet_power_step = [] { return uint8_t(0); };
    hooks.stbc_capable = [] { return true; };
    tx = std::make_unique<jaguar2::TxPath>(*adapter, logger, config, jaguar2::ChipVariant::kRtl8822b, hooks);
  }
};

// Rate, channel (the tuned one), dBm power, MCS and VHT fields.
std::vector<uint8_t> full_frame(size_t dot11_bytes) {
  return j2fix::Radiotap()
      .rate(12)
      .channel(5180)
      .dbm_tx_power(-5)
      .mcs(0x37, 0x15, 7)
      .vht(0x0045, 0x04, 4, 0x92, 1)
      .frame(j2fix::dot11(dot11_bytes));
}

void BM_BuildTxBlock(benchmark::State& state) {
  TxBench b;
  const std::vector<uint8_t> frame = full_frame(size_t(state.range(0)));
  std::vector<uint8_t> block(48 + 8 + frame.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.tx->build_tx_block(frame.data(), frame.size(), block.data(), 0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildTxBlock)->Arg(100)->Arg(1500);

// A three-frame run planned and built into one block; the transport takes
// it at once (no USB transfer).
void BM_SendPacketsThreeFrameRun(benchmark::State& state) {
  TxBench b;
  const std::vector<uint8_t> f1 = full_frame(400), f2 = full_frame(600), f3 = full_frame(800);
  const TxPacketView views[3] = {{f1.data(), f1.size()}, {f2.data(), f2.size()}, {f3.data(), f3.size()}};
  for (auto _ : state) benchmark::DoNotOptimize(b.tx->send_packets(views, 3));
  state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_SendPacketsThreeFrameRun);

// ---------------------------------------------------------------- gain control and the RTL8821C

class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }

 private:
  time_point t_{};
};

std::unique_ptr<sim::chip::Rtl8822b> make_chip(const sim::chip::Profile& profile, uint16_t pid) {
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = pid;
  return std::make_unique<sim::chip::Rtl8822b>(sim::chip::Options{}, link, profile);
}

// Control transfers of one DIG step: state.range(0) false alarms a period
// (400 keeps the IGI, 800 raises it until it stops at the top).
void BM_DigStep(benchmark::State& state) {
  CountingClock clock;
  quarnell::ScopedClock installed(clock);
  auto chip = make_chip(sim::chip::kRtl8822b, 0xB812);
  chip->preset_brought_up(36, 20);
  sim::chip::DigKnobs k;
  k.script = {{uint16_t(state.range(0)), 0, 0, 0}};
  chip->set_dig(k);
  auto transport = std::make_shared<sim::chip::ChipTransport>(*chip);
  RtlAdapter adapter(transport, quiet_logger(), quarnell::DeviceConfig{});
  jaguar2::DigStats stats;
  uint64_t steps = 0;
  for (auto _ : state) {
    // Each step from the IGI the chip came up with, so every step moves it.
    if (state.range(0) > 500) transport->write8(0x0C50, 0x40);
    const uint64_t before = transport->ctrl_xfers();
    jaguar2::dig_step(adapter, stats);
    ++steps;
    state.counters["transfers"] = double(transport->ctrl_xfers() - before);
  }
  state.counters["steps"] = double(steps);
}
BENCHMARK(BM_DigStep)->Arg(400)->Arg(800);

// The RTL8821C's channel set on the real clock at zero link latency: its
// wall time over the RF writes it made, each with its 1 ms settle.
void BM_SetChannelBw8821cRealClock(benchmark::State& state) {
  auto chip = make_chip(sim::chip::kRtl8821c, 0xC811);
  auto transport = std::make_shared<sim::chip::ChipTransport>(*chip);
  transport->set_tracing(true);
  quarnell::DeviceConfig config;
  RtlAdapter adapter(transport, quiet_logger(), config);
  jaguar2::HalJaguar2 hal(adapter, quiet_logger(), jaguar2::ChipVariant::kRtl8821c, config);
  uint64_t rf_writes = 0;
  std::chrono::steady_clock::duration wall{};
  bool low = true;
  for (auto _ : state) {
    transport->clear_trace();
    const auto t0 = std::chrono::steady_clock::now();
    hal.set_channel_bw_8821c(low ? 36 : 149, CHANNEL_WIDTH_80, 0, 1);
    wall += std::chrono::steady_clock::now() - t0;
    low = !low;
    for (const auto& a : transport->trace()) rf_writes += a.op == 'w' && a.addr == 0x0C90;
  }
  state.counters["rf_writes_per_set"] = double(rf_writes) / double(state.iterations());
  state.counters["ms_per_rf_write"] =
      std::chrono::duration<double, std::milli>(wall).count() / double(std::max<uint64_t>(rf_writes, 1));
}
BENCHMARK(BM_SetChannelBw8821cRealClock)->Unit(benchmark::kMillisecond)->Iterations(20);

// The settle pause alone on the real clock: what of the time per RF write
// is the machine's wake-up after the 1 ms.
void BM_OneMillisecondPauseRealClock(benchmark::State& state) {
  for (auto _ : state) quarnell::clock().sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_OneMillisecondPauseRealClock)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

