// The synthetic air against the 40 MS/s stream: the parts the simulated
// receiver runs for every bank.
#include "bench/realtime.h"
#include "sim/air/adapter.h"
#include "sim/air/air.h"
#include "sim/air/cs16.h"
#include "sim/air/pack.h"
#include "sim/air/renderer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kN = sim::kBankSamples;

void BM_PackBank(benchmark::State& state) {
  std::vector<int16_t> a(2 * kN), b(2 * kN);
  std::mt19937 rng(1);
  for (auto& v : a) v = int16_t(int(rng() % 4096) - 2048);
  for (auto& v : b) v = int16_t(int(rng() % 4096) - 2048);
  std::vector<uint8_t> out(sim::kBankBytes);
  uint64_t counter = 0;
  for (auto _ : state) {
    sim::pack_bank(a.data(), b.data(), out.data(), sim::TopBits::counter, counter);
    counter += kN;
    benchmark::DoNotOptimize(out.data());
  }
  bench::report_samples(state, kN);
}
BENCHMARK(BM_PackBank);

void BM_AdapterModelTwoPaths(benchmark::State& state) {
  std::vector<std::complex<double>> in(kN);
  std::mt19937 rng(2);
  std::normal_distribution<double> g(0, 700);
  for (auto& z : in) z = {g(rng), g(rng)};
  sim::AdapterModel a, b;
  for (auto* m : {&a, &b}) {
    m->set_filter(5.6e-6, 40e6);
    m->set_offset(2, -3);
  }
  std::vector<int16_t> out(2 * kN);
  for (auto _ : state) {
    a.process(in.data(), kN, 1.3, out.data());
    b.process(in.data(), kN, 1.3, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  bench::report_samples(state, kN);
}
BENCHMARK(BM_AdapterModelTwoPaths);

// One emitter alone into a 40 MS/s window, bank after bank.
void emitter_bench(benchmark::State& state, const char* json) {
  sim::register_builtin_emitters();
  const nlohmann::json params = nlohmann::json::parse(json);
  auto emitter = sim::make_emitter(params["type"], [&] {
    nlohmann::json p = params;
    p.erase("type");
    return p;
  }(), 1);
  sim::RenderRequest request;
  request.rate_shift = 1;
  request.centre_hz = 5800e6;
  request.n = kN;
  std::vector<std::complex<double>> out(kN);
  for (auto _ : state) {
    std::fill(out.begin(), out.end(), std::complex<double>{});
    emitter->render(request, out.data());
    request.tick0 += int64_t(kN) << request.rate_shift;
    benchmark::DoNotOptimize(out.data());
  }
  bench::report_samples(state, kN);
}

void BM_OfdmCpCachedLoop(benchmark::State& state) {
  emitter_bench(state, R"({"type": "ofdm_cp", "mhz": 5805, "level_db": -30})");
}
BENCHMARK(BM_OfdmCpCachedLoop);

void BM_Wifi(benchmark::State& state) {
  emitter_bench(state, R"({"type": "wifi", "mhz": 5795, "level_db": -30})");
}
BENCHMARK(BM_Wifi);

void BM_Tdd(benchmark::State& state) {
  emitter_bench(state, R"({"type": "tdd", "mhz": 5802, "level_db": -30})");
}
BENCHMARK(BM_Tdd);

void BM_NoiseBand(benchmark::State& state) {
  emitter_bench(state, R"({"type": "noise_band", "mhz": 5802, "width_mhz": 20, "level_db": -30})");
}
BENCHMARK(BM_NoiseBand);

void BM_Cs16ReaderToBanks(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "bench_sim_air_cs16";
  std::filesystem::create_directories(dir);
  const int banks = 64;
  {
    sim::Cs16Writer writer(dir + "/r", {40e6, 5800e6, 0, 10});
    std::vector<int16_t> a(2 * kN), b(2 * kN);
    std::mt19937 rng(3);
    for (int k = 0; k < banks; ++k) {
      for (auto& v : a) v = int16_t(int(rng() % 4096) - 2048);
      for (auto& v : b) v = int16_t(int(rng() % 4096) - 2048);
      writer.write(a.data(), b.data(), kN);
    }
    writer.finish();
  }
  sim::Cs16Reader reader(dir + "/r.json");
  std::vector<uint8_t> bank(sim::kBankBytes);
  for (auto _ : state) {
    if (!reader.read_bank(bank.data())) {
      reader.seek(0);
      reader.read_bank(bank.data());
    }
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, kN);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Cs16ReaderToBanks);

// One "fm_video", input noise, two paths, the adapter model and packing: the
// bound on real-time pacing of an analog watch.
void BM_AnalogWatchScene(benchmark::State& state) {
  sim::Air air(sim::Scene::load(std::string(SIM_AIR_SCENES_DIR) + "/analog_watch.json"));
  air.begin_run(5658e6, 1);
  air.set_gain_db(15.2);
  std::vector<uint8_t> bank(sim::kBankBytes);
  for (auto _ : state) {
    air.render_bank(bank.data());
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, kN);
}
BENCHMARK(BM_AnalogWatchScene);

void BM_DefaultScene(benchmark::State& state) {
  sim::Air air(sim::Scene::default_scene());
  air.begin_run(5800e6, 1);
  air.set_gain_db(15.2);
  std::vector<uint8_t> bank(sim::kBankBytes);
  for (auto _ : state) {
    air.render_bank(bank.data());
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, kN);
}
BENCHMARK(BM_DefaultScene);

// Whole scenes through the renderer, bank words out, the receive chain on
// the asking thread: Arg(0) renders on that thread alone, Arg(n) on n
// workers.  Wall-clock time (the workers run beside the timed thread); pin
// the program to n + 1 cores.
void renderer_bench(benchmark::State& state, const sim::Scene& scene, double centre_hz) {
  sim::Renderer renderer(scene, int(state.range(0)));
  renderer.begin_run(centre_hz, 1);
  renderer.set_gain_db(15.2);
  std::vector<uint8_t> bank(sim::kBankBytes);
  for (auto _ : state) {
    renderer.render_bank(bank.data());
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, kN);
}

sim::Scene scene_file(const char* name) {
  return sim::Scene::load(std::string(SIM_AIR_SCENES_DIR) + "/" + name);
}

void BM_RenderAnalogWatchScene(benchmark::State& state) {
  renderer_bench(state, scene_file("analog_watch.json"), 5658e6);
}
void BM_RenderDefaultScene(benchmark::State& state) {
  renderer_bench(state, sim::Scene::default_scene(), 5800e6);
}
// One Wi-Fi network and noise, watched on its channel.
void BM_RenderWifi(benchmark::State& state) {
  renderer_bench(state, sim::Scene::parse(nlohmann::json::parse(R"({"noise_db": -60,
      "emitters": [{"type": "wifi", "channel": 149, "level_db": -35}]})")), 5745e6);
}
// One HDZero transmitter at R1 and noise, watched on its channel.
void BM_RenderHdzTx(benchmark::State& state) {
  renderer_bench(state, sim::Scene::parse(nlohmann::json::parse(R"({"noise_db": -62,
      "emitters": [{"type": "hdz_tx", "mhz": 5658, "mode": "720p60", "level_db": -40}]})")), 5658e6);
}
// The demo scene watched at F4 (its PAL transmitter; the others are in the
// window's band or near it).
void BM_RenderDemoScene(benchmark::State& state) {
  renderer_bench(state, scene_file("demo.json"), 5800e6);
}
void BM_RenderDemoSceneR1(benchmark::State& state) {
  renderer_bench(state, scene_file("demo.json"), 5658e6);
}
// What one worker of the renderer does: the HDZero scene's windows, each
// range(0) banks after the one before (1: in a row), on a copy of the air
// placed anew before each window that does not follow on.  Per window.
void BM_HdzTxWindowsApart(benchmark::State& state) {
  const sim::Scene scene = sim::Scene::parse(nlohmann::json::parse(R"({"noise_db": -62,
      "emitters": [{"type": "hdz_tx", "mhz": 5658, "mode": "720p60", "level_db": -40}]})"));
  sim::Air air(scene);
  const int64_t apart = state.range(0);
  const int64_t bank_ticks = int64_t(kN) * 2;
  int64_t tick = 0;
  air.begin_run_at(tick, 5658e6, 1);
  sim::AirWindow window;
  for (auto _ : state) {
    if (air.now_ticks() != tick) air.place(tick, 5658e6, 1);
    air.render_window(window);
    benchmark::DoNotOptimize(window.in[0].data());
    tick += apart * bank_ticks;
  }
  bench::report_samples(state, kN);
}
BENCHMARK(BM_HdzTxWindowsApart)->Arg(1)->Arg(4)->Arg(8);

BENCHMARK(BM_RenderAnalogWatchScene)->Arg(0)->Arg(4)->UseRealTime();
BENCHMARK(BM_RenderDefaultScene)->Arg(0)->Arg(4)->UseRealTime();
BENCHMARK(BM_RenderWifi)->Arg(0)->Arg(4)->UseRealTime();
BENCHMARK(BM_RenderHdzTx)->Arg(0)->Arg(4)->UseRealTime();
BENCHMARK(BM_RenderDemoScene)->Arg(0)->Arg(4)->UseRealTime();
BENCHMARK(BM_RenderDemoSceneR1)->Arg(0)->Arg(4)->UseRealTime();

}  // namespace
