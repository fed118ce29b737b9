// Thirty seconds of the bank stream at 40 MS/s on the emulated chip's
// real-time pacing: the chip captures on its own clock and skips a bank it
// is too late for, so a stream that falls behind shows as skips, drops and
// late stamps. Reports those, the largest lateness, and the share of one
// core the stream's thread used. With the test pattern the chip renders no
// air; live, its rendering (on a thread of its own, and on the stream's
// thread when a window was not rendered ahead) counts too.
#include "bench/realtime.h"
#include "bench/sampler/adapter.h"
#include "sampler/stream8822b.h"

#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdlib>

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void BM_Soak(benchmark::State& state) {
  const double seconds = double(state.range(0));
  int64_t samples = 0;
  for (auto _ : state) {
    wsdr::bench::Adapter adapter({{"model", "rtl8822b"}, {"pacing", "realtime"}});
    adapter.chip->set_scene(sim::Scene::parse(nlohmann::json::parse(
        R"({"seed": 2, "noise_db": -60, "emitters": [{"type": "cw", "mhz": 5181.5, "level_db": -50}]})")));
    wsdr::StreamCfg cfg;
    cfg.ring.rate_sel = 1;
    cfg.ring.sub_mode = 4;
    cfg.ring.bb_8fc = 0x880;
    cfg.ring.clear_808_b28 = true;
    cfg.ring.mac_setup = true;
    cfg.ring.set_198c = true;
    cfg.ring.set_838 = true;
    cfg.ring.igi = 64;
    cfg.ring.bw_mhz = 40;
    cfg.transfers = 256;
    cfg.guard_us = 4;
    // The test pattern leaves the air out: what falls behind then is the
    // stream, not the emulated chip's rendering of the air.
    cfg.test_pattern = state.range(1) == 0;
    uint64_t dropped = 0;
    cfg.on_drop = [&](bool) { ++dropped; };
    wsdr::Stream8822b stream(*adapter.session, cfg);
    wsdr::StreamResult r;
    const auto t0 = std::chrono::steady_clock::now();
    const double cpu0 = thread_cpu_seconds();
    std::string error;
    try {
      stream.run(
          [&](uint8_t const*, wsdr::BankInfo const&) {
            return std::chrono::steady_clock::now() - t0 < std::chrono::duration<double>(seconds);
          },
          nullptr, r);
    } catch (std::exception const& e) {
      error = e.what();
    }
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = thread_cpu_seconds() - cpu0;
    if (!error.empty()) state.SkipWithError(error.c_str());
    state.counters["banks"] = double(r.banks);
    state.counters["drops"] = double(r.drops + r.start_drops);
    state.counters["skipped"] = double(r.skipped);
    state.counters["no_time"] = double(r.no_time);
    state.counters["strays"] = double(r.strays);
    state.counters["max_end_us"] = r.max_end_us;
    state.counters["max_start_us"] = r.max_start_us;
    state.counters["worker_cpu_share"] = cpu / wall;
    state.counters["late_renders"] = double(adapter.chip->stream().late_renders);
    state.counters["pattern_bad"] = double(r.pattern_bad);
    state.SetIterationTime(wall);
    samples = int64_t(r.banks) * 8192;
  }
  bench::report_samples(state, samples);
}
BENCHMARK(BM_Soak)->ArgNames({"seconds", "live"})->Args({30, 0})->Args({30, 1})->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
