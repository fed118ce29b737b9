// The Jaguar3 HAL's lower half against its targets: the table walk and
// the efuse walk in memory, the RTL8822E efuse cache and the firmware
// download on the emulated chip (in-process, and at a real adapter's
// control round trip on the fake bus), the MAC initialisation's transfers
// and the capability record.

#include "driver/clock.h"
#include "driver/jaguar3/efuse_walk.h"
#include "driver/jaguar3/hal_jaguar3.h"
#include "driver/jaguar3/phy_table_loader.h"
#include "driver/jaguar3/phy_tables.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/libusb_transport.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/efuse.h"
#include "sim/chip/rtl8822c.h"
#include "sim/usb/bus_control.h"

#include <benchmark/benchmark.h>
#include <libusb-1.0/libusb.h>

#include <memory>
#include <vector>

namespace {

using sim::chip::Die;

std::shared_ptr<Logger> quiet() {
  auto l = std::make_shared<Logger>();
  l->level = 5;
  return l;
}

// An emulated die on the in-process transport, the clock manual.
struct InProcess {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};
  std::unique_ptr<sim::chip::Rtl8822c> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  std::shared_ptr<Logger> logger = quiet();
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  explicit InProcess(Die d, sim::chip::Options o = {}) {
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = d == Die::c ? 0xC812 : 0xA81A;
    chip = std::make_unique<sim::chip::Rtl8822c>(d, std::move(o), link);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter = std::make_unique<RtlAdapter>(transport, logger, config);
  }
  jaguar3::ChipVariant variant(Die d) const {
    return d == Die::e ? jaguar3::ChipVariant::kRtl8822e : jaguar3::ChipVariant::kRtl8822c;
  }
};

// The largest table, a writer that only counts.
void BM_LoadRadiob(benchmark::State& state) {
  const auto [words, count] = jaguar3::Phy8822cTables().radiob();
  const jaguar3::Jaguar3PhyContext ctx{3, 0x15};
  size_t n = 0;
  for (auto _ : state) {
    n = 0;
    jaguar3::PhyTableLoaderJaguar3::Load(words, count, ctx, [&](uint32_t, uint32_t) { ++n; });
    benchmark::DoNotOptimize(n);
  }
  state.counters["words"] = double(count);
  state.counters["writes"] = double(n);
}
BENCHMARK(BM_LoadRadiob)->Unit(benchmark::kMicrosecond);

// The RTL8822C walk over 1,024 bytes held in memory, every one of them
// part of a block: one-byte headers with all four words, blocks 0-15 in
// turn, to the end of the efuse.
void BM_LogicalMap8822cInMemory(benchmark::State& state) {
  std::vector<uint8_t> phys;
  for (uint8_t block = 0; phys.size() + 9 <= 1024; block = uint8_t((block + 1) & 0x0F)) {
    phys.push_back(uint8_t(block << 4));
    for (int i = 0; i < 8; ++i) phys.push_back(uint8_t(phys.size() * 7));
  }
  phys.resize(1024, 0x00);  // a last header whose words run off the end
  size_t reads = 0;
  const jaguar3::EfuseByteReader reader = [&](uint16_t p, uint8_t& out) {
    ++reads;
    out = phys[p];
    return true;
  };
  std::vector<uint8_t> map(512);
  for (auto _ : state) {
    reads = 0;
    jaguar3::decode_efuse_8822c(reader, map.data(), map.size());
    benchmark::DoNotOptimize(map.data());
  }
  state.counters["reads"] = double(reads);
}
BENCHMARK(BM_LogicalMap8822cInMemory)->Unit(benchmark::kMicrosecond);

// The RTL8822E cache on the emulated chip: host time, and the control
// transfers per physical byte read.
void BM_Cache8822e(benchmark::State& state) {
  InProcess p(Die::e);
  uint64_t transfers = 0, bytes = 0;
  for (auto _ : state) {
    jaguar3::HalJaguar3 hal(*p.adapter, p.logger, jaguar3::ChipVariant::kRtl8822e, p.config);
    p.transport->set_tracing(true);
    const uint64_t x0 = p.transport->ctrl_xfers();
    hal.cache_efuse_8822e();
    transfers = p.transport->ctrl_xfers() - x0;
    bytes = 0;
    for (const auto& a : p.transport->trace()) {
      // A byte read begins with the write that names its position.
      bytes += a.op == 'w' && a.addr == 0x0030;
    }
    p.transport->set_tracing(false);
  }
  state.counters["transfers"] = double(transfers);
  state.counters["bytes"] = double(bytes);
  state.counters["per_byte"] = bytes ? double(transfers) / double(bytes) : 0;
}
BENCHMARK(BM_Cache8822e)->Unit(benchmark::kMillisecond);

// The stand-in RTL8822C image with no latency.
void BM_Download(benchmark::State& state) {
  InProcess p(Die::c);
  uint64_t pages = 0;
  for (auto _ : state) {
    p.chip->power_on();
    jaguar3::HalmacJaguar3Fw fw(*p.adapter, p.logger, jaguar3::ChipVariant::kRtl8822c);
    const uint64_t b0 = p.transport->bulk_outs();
    if (!fw.download_default_firmware()) state.SkipWithError("download failed");
    pages = p.transport->bulk_outs() - b0;
  }
  state.counters["page_writes"] = double(pages);
}
BENCHMARK(BM_Download)->Unit(benchmark::kMillisecond);

// The same on the fake bus at a real adapter's 125 us control round trip,
// writes pipelined inside a write batch (as the bring-up runs it), on the
// machine's clock.
void BM_DownloadAt125us(benchmark::State& state) {
  sim::usb::Bus bus;
  sim::usb::DeviceSpec spec;
  spec.pid = 0xC812;
  spec.chip = {{"model", "rtl8822c"}};
  const int id = bus.add(spec);
  auto knobs = bus.knobs(id);
  knobs.control_latency_us = 125;
  bus.set_knobs(id, knobs);
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  libusb_init(&ctx);
  libusb_device** list = nullptr;
  const ssize_t n = libusb_get_device_list(ctx, &list);
  if (n > 0) libusb_open(list[0], &handle);
  if (list) libusb_free_device_list(list, 1);
  if (!handle || libusb_claim_interface(handle, 0) != 0) {
    state.SkipWithError("no adapter");
    return;
  }
  auto logger = quiet();
  {
    auto t = std::make_shared<quarnell::UsbTransport>(handle, logger, ctx, nullptr, true,
                                                      quarnell::RxMode::kAsync, 0, 0,
                                                      quarnell::PoolExhaust::kPark, false);
    RtlAdapter adapter(t, logger, quarnell::DeviceConfig{});
    for (auto _ : state) {
      jaguar3::HalmacJaguar3Fw fw(adapter, logger, jaguar3::ChipVariant::kRtl8822c);
      t->write_batch_begin();
      const bool ok = fw.download_default_firmware();
      if (!t->write_batch_end() || !ok) state.SkipWithError("download failed");
    }
  }
  libusb_release_interface(handle, 0);
  libusb_close(handle);
  libusb_exit(ctx);
}
BENCHMARK(BM_DownloadAt125us)->Unit(benchmark::kMillisecond)->Iterations(3);

// Control transfers of the MAC initialisation and the USB set-up.
void BM_MacInitTransfers(benchmark::State& state) {
  InProcess p(Die::e);
  uint64_t transfers = 0;
  for (auto _ : state) {
    jaguar3::HalmacJaguar3MacInit mac(*p.adapter, p.logger);
    const uint64_t x0 = p.transport->ctrl_xfers();
    if (!mac.init_mac_cfg(CHANNEL_WIDTH_20)) state.SkipWithError("init_mac_cfg failed");
    mac.init_usb_cfg();
    transfers = p.transport->ctrl_xfers() - x0;
  }
  state.counters["transfers"] = double(transfers);
}
BENCHMARK(BM_MacInitTransfers)->Unit(benchmark::kMicrosecond);

void BM_GetAdapterCaps(benchmark::State& state) {
  InProcess p(Die::e);
  RtlJaguar3Device dev(*p.adapter, p.logger, jaguar3::ChipVariant::kRtl8822e, p.config);
  const uint64_t x0 = p.transport->ctrl_xfers();
  for (auto _ : state) {
    AdapterCaps caps = dev.GetAdapterCaps();
    benchmark::DoNotOptimize(caps);
  }
  state.counters["transfers"] = double(p.transport->ctrl_xfers() - x0);
}
BENCHMARK(BM_GetAdapterCaps);

}  // namespace
