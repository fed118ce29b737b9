// The Jaguar3 bring-up and retunes against what they compete with: the
// sampler's open and its 30 ms retune debounce. The chip is the emulated
// RTL8822C or RTL8822E in-process; its pauses and the USB latency run on a
// clock that only counts, so the host time measured is the driver's and the
// emulation's, and the emulated time ("wall_*" counters) is what the same
// work would take on a link with 125 us per control round trip (writes of
// a batch 8 in flight).

#include "driver/clock.h"
#include "driver/jaguar3/phydm_runtime_jaguar3.h"
#include "driver/jaguar3/radio_management_jaguar3.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

namespace {

constexpr uint32_t kLatencyUs = 125;
constexpr uint32_t kInFlight = 8;

// Sleeps move the time on at once; nothing waits.
class CountingClock final : public quarnell::Clock {
 public:
  time_point now() override { return t_; }
  void sleep_for(std::chrono::nanoseconds d) override {
    if (d > std::chrono::nanoseconds::zero()) t_ += d;
  }

 private:
  time_point t_{};
};

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Event records into memory, so a run's "init.timing" records can be read.
struct MemoryEvents {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* file = open_memstream(&buffer, &size);
  ~MemoryEvents() {
    std::fclose(file);
    std::free(buffer);
  }
  std::string take() {
    std::fflush(file);
    std::string text(buffer, size);
    std::rewind(file);
    size = 0;
    return text;
  }
};

struct Rig {
  CountingClock clock;
  quarnell::ScopedClock installed{clock};
  MemoryEvents events;
  std::shared_ptr<Logger> logger;
  std::unique_ptr<sim::chip::Rtl8822c> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  jaguar3::ChipVariant variant;

  explicit Rig(sim::chip::Die die) {
    logger = std::make_shared<Logger>();
    logger->level = 5;
    logger->sink = {events.file, 1 << 20, true};
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = die == sim::chip::Die::c ? 0xC812 : 0xA81A;
    link.speed = 4;
    link.max_packet = 1024;
    chip = std::make_unique<sim::chip::Rtl8822c>(die, sim::chip::Options{}, link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    transport->set_writes_in_flight(kInFlight);
    adapter = std::make_unique<RtlAdapter>(transport, logger, config);
    variant = die == sim::chip::Die::e ? jaguar3::ChipVariant::kRtl8822e : jaguar3::ChipVariant::kRtl8822c;
  }
  uint64_t transfers() const { return transport->ctrl_xfers() + transport->bulk_outs(); }

  template <typename F>
  std::pair<uint64_t, double> emulated(F&& f) {
    transport->set_latency_us(kLatencyUs);
    const uint64_t n0 = transfers();
    const auto t0 = clock.now();
    f();
    transport->set_latency_us(0);
    return {transfers() - n0, seconds(clock.now() - t0)};
  }
};

sim::chip::Die die_of(const benchmark::State& state) {
  return state.range(0) ? sim::chip::Die::e : sim::chip::Die::c;
}

void BM_InitWrite(benchmark::State& state) {
  Rig rig(die_of(state));
  RtlJaguar3Device dev(*rig.adapter, rig.logger, rig.variant, rig.config);
  const SelectedChannel sc{36, 0, CHANNEL_WIDTH_20, 0};
  for (auto _ : state) dev.InitWrite(sc);
  rig.events.take();
  const auto [n, wall] = rig.emulated([&] { dev.InitWrite(sc); });
  state.counters["transfers"] = double(n);
  state.counters["wall_ms_at_125us"] = wall * 1e3;
  // Transfers of each bring-up stage.
  const std::string text = rig.events.take();
  size_t at = 0;
  while (at < text.size()) {
    const size_t eol = text.find('\n', at);
    const auto rec = nlohmann::json::parse(text.substr(at, eol - at));
    at = eol == std::string::npos ? text.size() : eol + 1;
    if (rec.value("ev", "") != "init.timing") continue;
    state.counters["x." + rec["stage"].get<std::string>()] = rec.value("xfers", 0.0);
  }
}
BENCHMARK(BM_InitWrite)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The full channel set on its own (a retune) and inside a write batch (as
// the bring-up runs it).
void BM_SetChannel(benchmark::State& state) {
  const bool e = state.range(0) != 0;
  Rig rig(die_of(state));
  jaguar3::RadioManagementJaguar3 radio(*rig.adapter, rig.logger, rig.variant, rig.config);
  // 8822C 149 / 20 MHz; 8822E 149 / 80 MHz, the spur row at centre 155.
  const ChannelWidth_t width = e ? CHANNEL_WIDTH_80 : CHANNEL_WIDTH_20;
  auto set = [&] { radio.set_channel_bwmode(149, 0, width); };
  set();
  for (auto _ : state) set();
  const auto [n, wall] = rig.emulated(set);
  const auto [nb, wall_batch] = rig.emulated([&] {
    rig.transport->write_batch_begin();
    set();
    rig.transport->write_batch_end();
  });
  state.counters["transfers"] = double(n);
  state.counters["wall_ms_at_125us"] = wall * 1e3;
  state.counters["wall_ms_at_125us_batched"] = wall_batch * 1e3;
  (void)nb;
}
BENCHMARK(BM_SetChannel)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_FastRetuneDirect(benchmark::State& state) {
  Rig rig(die_of(state));
  jaguar3::RadioManagementJaguar3 radio(*rig.adapter, rig.logger, rig.variant, rig.config);
  radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_20);
  radio.fast_retune(40, 0, CHANNEL_WIDTH_20, true);
  bool to36 = true;
  auto hop = [&] {
    radio.fast_retune(to36 ? 36 : 40, 0, CHANNEL_WIDTH_20, true);
    to36 = !to36;
  };
  hop();
  for (auto _ : state) hop();
  const uint64_t writes0 = rig.transport->ctrl_xfers();
  rig.transport->set_tracing(true);
  hop();
  size_t reads = 0;
  for (const auto& a : rig.transport->trace()) reads += a.op == 'r';
  rig.transport->set_tracing(false);
  state.counters["transfers"] = double(rig.transport->ctrl_xfers() - writes0);
  state.counters["reads"] = double(reads);
}
BENCHMARK(BM_FastRetuneDirect)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_PhyTick(benchmark::State& state) {
  Rig rig(die_of(state));
  jaguar3::PhydmRuntimeJaguar3 phydm(*rig.adapter, rig.logger);
  uint32_t fa = 0;
  auto tick = [&] {
    fa = (fa + 1777) % 6000;
    sim::chip::FaCounters c;
    c.r2d04 = fa << 16;
    c.r1a5c = fa / 4;
    rig.chip->set_counters(c);
    phydm.tick(36, true, true);
  };
  tick();
  for (auto _ : state) tick();
  const auto [n, wall] = rig.emulated(tick);
  state.counters["transfers"] = double(n);
  state.counters["wall_ms_at_125us"] = wall * 1e3;
}
BENCHMARK(BM_PhyTick)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
