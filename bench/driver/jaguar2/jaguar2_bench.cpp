// The Jaguar2 lower half against what it competes with: a retune against
// the sampler's 30 ms debounce, table loads and the firmware download
// against bring-up time. The chip is the emulated RTL8822B in-process; its
// pauses and the USB latency run on a clock that only counts, so the host
// time measured is the driver's and the emulation's, and the emulated time
// ("wall_*" counters) is what the same work would take on a link with 125 us
// per control transfer.

#include "driver/clock.h"
#include "driver/jaguar2/efuse_map.h"
#include "driver/jaguar2/firmware_8822b.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/jaguar2/halmac_jaguar2_mac_init.h"
#include "driver/jaguar2/phy_table_loader.h"
#include "driver/jaguar2/table_offload.h"
#include "driver/jaguar2/tables_8822b.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/efuse.h"
#include "sim/chip/rtl8822b.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace {

constexpr uint32_t kLatencyUs = 125;  // a USB 2 control round trip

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

struct Rig {
  CountingClock clock;
  quarnell::ScopedClock installed{clock};
  std::shared_ptr<Logger> logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    return l;
  }();
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<jaguar2::HalJaguar2> hal;
  std::unique_ptr<jaguar2::HalmacJaguar2MacInit> mac;
  std::unique_ptr<jaguar2::HalmacJaguar2Fw> fw;

  explicit Rig(sim::chip::Options o = {}) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xB812;
    chip = std::make_unique<sim::chip::Rtl8822b>(std::move(o), link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter = std::make_unique<RtlAdapter>(transport, logger, config);
    hal = std::make_unique<jaguar2::HalJaguar2>(*adapter, logger, jaguar2::ChipVariant::kRtl8822b,
                                                config);
    mac = std::make_unique<jaguar2::HalmacJaguar2MacInit>(*adapter, logger,
                                                          jaguar2::ChipVariant::kRtl8822b);
    fw = std::make_unique<jaguar2::HalmacJaguar2Fw>(*adapter, logger, jaguar2::ChipVariant::kRtl8822b);
    hal->read_chip_version();
  }
  // The firmware running and the queues set, as after MAC init.
  void brought_up() {
    chip->preset_brought_up(36, 20);
    mac->init_mac_cfg(CHANNEL_WIDTH_20);
    fw->rsvd_boundary = mac->rsvd_boundary;
  }
  uint64_t transfers() const { return transport->ctrl_xfers() + transport->bulk_outs(); }

  // Transfers and emulated seconds of one run of f at the link's latency.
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

void BM_SetChannelBw40MHz(benchmark::State& state) {
  Rig rig;
  bool upper = false;
  auto set = [&] {
    upper = !upper;
    rig.hal->set_channel_bw(upper ? 38 : 46, 1, 0, 1);  // centres 40 and 48: no spur there
  };
  set();
  for (auto _ : state) set();
  const auto [n, wall] = rig.emulated(set);
  state.counters["transfers"] = double(n);
  state.counters["wall_ms_at_125us"] = wall * 1e3;
}
BENCHMARK(BM_SetChannelBw40MHz)->Unit(benchmark::kMicrosecond);

void BM_SetChannelBwSpur151(benchmark::State& state) {
  sim::chip::Options o;
  o.faults.chip.psd[{0xFC41, 0}] = 200;
  Rig rig(o);
  bool flip = false;
  // Alternating the primary offset keeps the centre moving (153, 149).
  auto set = [&] { rig.hal->set_channel_bw(151, 1, 0, (flip = !flip) ? 1 : 2); };
  set();
  for (auto _ : state) set();
  flip = true;  // the measured notch case: centre 153
  const auto [n, wall] = rig.emulated(set);
  state.counters["transfers"] = double(n);
  state.counters["wall_ms_at_125us"] = wall * 1e3;
  state.counters["wall_minus_latency_ms"] = (wall - n * kLatencyUs * 1e-6) * 1e3;
}
BENCHMARK(BM_SetChannelBwSpur151)->Unit(benchmark::kMicrosecond);

void BM_FastRetuneKeepCache(benchmark::State& state) {
  Rig rig;
  rig.hal->set_channel_bw(36, 0, 0, 0);
  rig.hal->fast_retune(40, 0, 0, true);
  bool to36 = true;
  auto hop = [&] {
    rig.hal->fast_retune(to36 ? 36 : 40, 0, 0, true);
    to36 = !to36;
  };
  for (auto _ : state) hop();
  const auto [n, wall] = rig.emulated(hop);
  state.counters["transfers"] = double(n);
  state.counters["wall_us_at_125us"] = wall * 1e6;
}
BENCHMARK(BM_FastRetuneKeepCache);

void BM_PhyTableLoaderFiveTables(benchmark::State& state) {
  jaguar2::JaguarPhyContext ctx;
  ctx.cut = 2;
  uint64_t pairs = 0;
  const jaguar2::PhyTableLoader::Writer count = [&](uint32_t, uint32_t) { ++pairs; };
  for (auto _ : state) {
    pairs = 0;
    jaguar2::PhyTableLoader::Load(array_mp_8822b_mac_reg, std::size(array_mp_8822b_mac_reg), ctx, count);
    jaguar2::PhyTableLoader::Load(array_mp_8822b_phy_reg, std::size(array_mp_8822b_phy_reg), ctx, count);
    jaguar2::PhyTableLoader::Load(array_mp_8822b_agc_tab, std::size(array_mp_8822b_agc_tab), ctx, count);
    jaguar2::PhyTableLoader::Load(array_mp_8822b_radioa, std::size(array_mp_8822b_radioa), ctx, count);
    jaguar2::PhyTableLoader::Load(array_mp_8822b_radiob, std::size(array_mp_8822b_radiob), ctx, count);
    benchmark::DoNotOptimize(pairs);
  }
  state.counters["pairs_applied"] = double(pairs);
}
BENCHMARK(BM_PhyTableLoaderFiveTables)->Unit(benchmark::kMicrosecond);

void BM_EfuseMapFromMemory(benchmark::State& state) {
  const auto image = sim::chip::efuse_profile("programmed", 0x0BDA, 0xB812, 1024).physical;
  const jaguar2::EfuseByteReader read = [&](uint16_t a, uint8_t* out) {
    *out = image[a];
    return true;
  };
  uint8_t map[512];
  for (auto _ : state) {
    jaguar2::walk_efuse(read, map, sizeof map);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_EfuseMapFromMemory);

// The compiled-in tables, directly or with the RF tables too through the
// firmware (offload value 3).
void BM_TablesDirect(benchmark::State& state) {
  Rig rig;
  rig.brought_up();
  for (auto _ : state) rig.hal->apply_bb_rf_agc_tables(0, nullptr, false);
  const auto t0 = rig.clock.now();
  rig.hal->apply_bb_rf_agc_tables(0, nullptr, false);
  const double pauses = seconds(rig.clock.now() - t0);
  const auto [n, wall] = rig.emulated([&] { rig.hal->apply_bb_rf_agc_tables(0, nullptr, false); });
  state.counters["transfers"] = double(n);
  state.counters["wall_s_at_125us"] = wall;
  state.counters["own_pauses_s"] = pauses;
}
BENCHMARK(BM_TablesDirect)->Unit(benchmark::kMillisecond);

void BM_TablesOffload3(benchmark::State& state) {
  Rig rig;
  rig.brought_up();
  auto load = [&] {
    quarnell::HalmacCfgParam offload(jaguar2::table_offload_transport(*rig.fw, *rig.mac), rig.logger);
    rig.hal->apply_bb_rf_agc_tables(0, &offload, true);
    if (!offload.ok) throw std::runtime_error("offload failed");
  };
  for (auto _ : state) load();
  const uint64_t bulk0 = rig.transport->bulk_outs();
  const auto [n, wall] = rig.emulated(load);
  state.counters["batches"] = double(rig.transport->bulk_outs() - bulk0) / 2;  // a page and a command each
  state.counters["transfers"] = double(n);
  state.counters["wall_s_at_125us"] = wall;
}
BENCHMARK(BM_TablesOffload3)->Unit(benchmark::kMillisecond);

// The pause after every direct register write, on the machine's clock.
void BM_OneMicrosecondPauseRealClock(benchmark::State& state) {
  for (auto _ : state) quarnell::clock().sleep_for(std::chrono::microseconds(1));
}
BENCHMARK(BM_OneMicrosecondPauseRealClock);

void BM_FirmwareDownload(benchmark::State& state) {
  Rig rig;
  for (auto _ : state) {
    if (!rig.fw->download_firmware(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len))
      state.SkipWithError("download failed");
  }
  const uint64_t pages0 = rig.transport->bulk_outs();
  const auto [n, wall] = rig.emulated(
      [&] { rig.fw->download_firmware(array_mp_8822b_fw_nic, array_mp_8822b_fw_nic_len); });
  state.counters["rsvd_page_bulk_outs"] = double(rig.transport->bulk_outs() - pages0);
  state.counters["transfers"] = double(n);
  state.counters["wall_s_at_125us"] = wall;
}
BENCHMARK(BM_FirmwareDownload)->Unit(benchmark::kMillisecond);

}  // namespace
