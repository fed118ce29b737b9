// The emulated adapter end to end, through libusb calls only: a scripted
// bring-up with the host's pauses left out (a manual clock takes them), and
// the chip's stream read the way the host reads it, 256 transfers of
// 16,384 bytes kept posted, banks put together from parts and trailers.
#include "bench/realtime.h"
#include "sim/chip/rtl8822b.h"
#include "sim/usb/bus_control.h"
#include "tests/sim/emu/bring_up.h"
#include "tests/sim/emu/reader.h"
#include "tests/sim/emu/stream_host.h"
#include "tests/sim/emu/usb_reg.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>

namespace {

using nlohmann::json;

// An adapter opened and claimed on a bus of its own.
struct Opened {
  explicit Opened(sim::usb::Bus& bus, json block = json{{"model", "rtl8822b"}}) {
    id = bus.add(sim::usb::DeviceSpec{.chip = std::move(block)});
    libusb_init(&ctx);
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    for (ssize_t i = 0; i < n && handle == nullptr; ++i) {
      libusb_device_descriptor d{};
      libusb_get_device_descriptor(list[i], &d);
      if (d.idProduct == 0xB812) libusb_open(list[i], &handle);
    }
    libusb_free_device_list(list, 1);
    libusb_claim_interface(handle, 0);
    chip = bus.chip_as<sim::chip::Rtl8822b>(id);
    reg = std::make_unique<sim::emu::Reg>(handle, true);
  }
  ~Opened() {
    reg.reset();
    libusb_close(handle);
    libusb_exit(ctx);
  }
  int id = 0;
  libusb_context* ctx = nullptr;
  libusb_device_handle* handle = nullptr;
  sim::chip::Rtl8822b* chip = nullptr;
  std::unique_ptr<sim::emu::Reg> reg;
};

void BM_ScriptedBringUp(benchmark::State& state) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  sim::usb::Bus bus;
  uint64_t transfers = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      auto dev = std::make_unique<Opened>(bus);
      sim::emu::BringUp b(*dev->reg);
      state.ResumeTiming();
      b.run();
      state.PauseTiming();
      transfers = dev->reg->transfers();
      const int id = dev->id;
      dev.reset();
      bus.remove(id);
    }
    state.ResumeTiming();
  }
  state.counters["control_transfers"] = double(transfers);
}
BENCHMARK(BM_ScriptedBringUp)->Unit(benchmark::kMillisecond);

// An RF register written the way the bring-up writes them: a 32-bit
// vendor write of 0x0C90.
void BM_RfWriteVia0C90OverLibusb(benchmark::State& state) {
  sim::usb::Bus bus;
  Opened dev(bus);
  uint32_t v = 0x00420000;
  for (auto _ : state) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    benchmark::DoNotOptimize(libusb_control_transfer(dev.handle, 0x40, 5, 0x0C90, 0, b, 4, 500));
    v = (v + 1) & 0x0FFFFFFF;
  }
}
BENCHMARK(BM_RfWriteVia0C90OverLibusb);

constexpr char const* kCwNoise = R"({"noise_db": -60, "emitters": [{"type": "cw", "mhz": 5181, "level_db": -40}]})";
constexpr char const* kFmVideo = R"({"noise_db": -60, "emitters": [{"type": "fm_video", "mhz": 5180,
    "standard": "NTSC", "content": "bars75", "level_db": -30}]})";

// Banks on the consumed clock through the fake libusb.
void stream_over_libusb(benchmark::State& state, bool live, char const* scene) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  sim::usb::Bus bus;
  Opened dev(bus);
  dev.chip->preset_brought_up(36, 20);
  if (scene != nullptr) dev.chip->set_scene(sim::Scene::parse(json::parse(scene)));
  sim::emu::InOrderReader reader(dev.handle, dev.ctx, 256);
  sim::emu::StreamSetup s;
  s.test_pattern = !live;
  s.bw_mhz = 20;
  if (sim::emu::start_stream(*dev.reg, reader, s) == 0) {
    state.SkipWithError("the stream image did not start");
    return;
  }
  sim::emu::Bank bank;
  for (auto _ : state) {
    if (!sim::emu::read_bank(reader, bank)) {
      state.SkipWithError(bank.error.c_str());
      break;
    }
    benchmark::DoNotOptimize(bank.bytes.data());
  }
  bench::report_samples(state, sim::kBankSamples);
}

void BM_StreamTestPatternOverLibusb(benchmark::State& state) { stream_over_libusb(state, false, nullptr); }
BENCHMARK(BM_StreamTestPatternOverLibusb);
void BM_StreamLiveCwNoiseOverLibusb(benchmark::State& state) { stream_over_libusb(state, true, kCwNoise); }
BENCHMARK(BM_StreamLiveCwNoiseOverLibusb);
void BM_StreamLiveFmVideoOverLibusb(benchmark::State& state) { stream_over_libusb(state, true, kFmVideo); }
BENCHMARK(BM_StreamLiveFmVideoOverLibusb);

// Ten seconds of the machine's clock: the chip paced in real time, the air
// rendered ahead on its thread, a prompt reader over libusb.
void BM_StreamRealtimeOverLibusb(benchmark::State& state) {
  for (auto _ : state) {
    sim::usb::Bus bus;
    Opened dev(bus, json{{"model", "rtl8822b"}, {"pacing", "realtime"}});
    dev.chip->preset_brought_up(36, 20);
    dev.chip->set_scene(sim::Scene::parse(json::parse(kCwNoise)));
    sim::emu::InOrderReader reader(dev.handle, dev.ctx, 256);
    sim::emu::StreamSetup s;
    s.bw_mhz = 20;
    if (sim::emu::start_stream(*dev.reg, reader, s) == 0) {
      state.SkipWithError("the stream image did not start");
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(10);
    sim::emu::Bank bank;
    uint64_t banks = 0;
    uint32_t first_due = 0, last_due = 0;
    while (std::chrono::steady_clock::now() < end) {
      if (!sim::emu::read_bank(reader, bank)) {
        state.SkipWithError(bank.error.c_str());
        return;
      }
      if (banks++ == 0) first_due = bank.stamp[1];
      last_due = bank.stamp[1];
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const sim::chip::StreamState st = dev.chip->stream();
    state.counters["x_air"] = double(last_due - first_due) / 5e6 / wall;
    state.counters["banks"] = double(banks);
    state.counters["skipped"] = double(st.skipped);
    state.counters["late_renders"] = double(st.late_renders);
  }
}
BENCHMARK(BM_StreamRealtimeOverLibusb)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
