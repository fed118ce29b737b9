// The emulated RTL8822B against what its users need of it: register writes
// fast enough that a bring-up is not the adapter's cost, and the sample
// stream faster than the air it stands for (40 MS/s, a bank every 204.8 us).
#include "bench/realtime.h"
#include "sim/chip/rtl8822b.h"
#include "tests/sim/chip/drive.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

namespace {

using namespace sim::chip;

std::unique_ptr<Rtl8822b> make_chip(Options o = {}) {
  Link link;
  link.vid = 0x0BDA;
  link.pid = 0xB812;
  return std::make_unique<Rtl8822b>(std::move(o), link);
}

void BM_RfWriteVia0C90(benchmark::State& state) {
  auto chip = make_chip();
  uint32_t v = 0x00420000;
  for (auto _ : state) {
    uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    benchmark::DoNotOptimize(chip->control_write(0x0C90, b, 4, 500));
    v = (v + 1) & 0x0FFFFFFF;
  }
}
BENCHMARK(BM_RfWriteVia0C90);

// The chip's share of a 4-byte register read through the fake libusb.
void BM_RegisterRead4Bytes(benchmark::State& state) {
  auto chip = make_chip();
  uint8_t b[4];
  for (auto _ : state) benchmark::DoNotOptimize(chip->control_read(0x0C50, b, 4, 500));
}
BENCHMARK(BM_RegisterRead4Bytes);

std::unique_ptr<Rtl8822b> streaming(bool live, char const* scene, Options o = {}) {
  auto chip = make_chip(std::move(o));
  if (scene) chip->set_scene(sim::Scene::parse(nlohmann::json::parse(scene)));
  testing::start_test_stream(*chip, live);
  return chip;
}

// Banks put together the way a reader does: four parts into place, the
// trailer's head at the front.
void stream_bench(benchmark::State& state, bool live, char const* scene) {
  auto chip = streaming(live, scene);
  std::vector<uint8_t> bank(65536);
  std::vector<std::vector<uint8_t>> frames;
  for (auto _ : state) {
    frames.clear();
    chip->pull_in(5, frames);
    if (frames.size() != 5) {
      state.SkipWithError("the chip sent no whole bank");
      break;
    }
    for (int p = 0; p < 4; ++p) std::memcpy(bank.data() + 128 + p * 16352, frames[size_t(p)].data() + 24, 16352);
    std::memcpy(bank.data(), frames[4].data() + 24, 128);
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, sim::kBankSamples);
}

void BM_StreamTestPatternConsumed(benchmark::State& state) { stream_bench(state, false, nullptr); }
BENCHMARK(BM_StreamTestPatternConsumed);

constexpr char const* kCwNoise = R"({"noise_db": -60, "emitters": [{"type": "cw", "mhz": 5181, "level_db": -40}]})";

void BM_StreamLiveConsumedCwNoise(benchmark::State& state) { stream_bench(state, true, kCwNoise); }
BENCHMARK(BM_StreamLiveConsumedCwNoise);

void BM_StreamLiveConsumedFmVideoNoise(benchmark::State& state) {
  stream_bench(state, true,
               R"({"noise_db": -60, "emitters": [{"type": "fm_video", "mhz": 5180, "standard": "NTSC",
                   "content": "bars75", "level_db": -30}]})");
}
BENCHMARK(BM_StreamLiveConsumedFmVideoNoise);

// Ten seconds on the machine's clock: a prompt reader keeps transfers
// posted and waits for the chip's next frame; the air is rendered ahead on
// the chip's thread.
void BM_StreamRealtimeRenderAhead(benchmark::State& state) {
  for (auto _ : state) {
    Options o;
    o.pacing.mode = Pacing::realtime;
    auto chip = streaming(true, kCwNoise, o);

    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(10);
    std::vector<std::vector<uint8_t>> frames;
    uint64_t trailers = 0;
    uint32_t last_seq = 0;
    while (std::chrono::steady_clock::now() < end) {
      frames.clear();
      chip->pull_in(256, frames);
      for (auto const& f : frames) {
        if (f.size() == 192) {
          std::memcpy(&last_seq, f.data() + 152, 4);
          ++trailers;
        }
      }
      if (frames.empty()) {
        if (auto due = chip->next_in_due()) quarnell::clock().sleep_until(*due);
      }
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const StreamState st = chip->stream();
    state.counters["x_air"] = double(last_seq + 1) * 204.8e-6 / wall;
    state.counters["banks"] = double(trailers);
    state.counters["skipped"] = double(st.skipped);
    state.counters["late_renders"] = double(st.late_renders);
  }
}
BENCHMARK(BM_StreamRealtimeRenderAhead)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
