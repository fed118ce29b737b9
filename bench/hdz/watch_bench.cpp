// The HDZero watch's work on the controller's dsp thread (`bank`) and its
// status texts.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <sstream>
#include <vector>

#include "bench/realtime.h"
#include "hdz/watch.h"
#include "receiver/log.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"

namespace {

void quiet(zk::LogLevel, char const*) {}

// Banks of a 720p60 transmitter at 30 dB; the pipeline's threads run beside
// the measured thread as they do in a watch.
void BM_WatchBank(benchmark::State& state) {
  zk::set_log_sink(quiet);
  sim::hdz_tx::Config config;
  sim::hdz_tx::Impairments imp;
  imp.snr_db = 30;
  sim::hdz_tx::Capture capture(config, 5e6, imp);
  std::vector<std::vector<uint8_t>> banks(256, std::vector<uint8_t>(65'536));
  for (auto& bank : banks) capture.render_bank(bank.data());

  zk::HdzWatch::Settings settings;
  zk::HdzWatch::Setup setup;
  setup.shift_hz = 5e6;
  setup.antennas = static_cast<int>(state.range(0));
  zk::HdzWatch watch(setup, settings, [](zk::Frame const&) {});
  size_t i = 0;
  double t = 1.0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(watch.bank(banks[i], t));
    i = (i + 1) % banks.size();
    t += 204.8e-6;
  }
  bench::report_samples(state, 8192);
  zk::set_log_sink(nullptr);
}
BENCHMARK(BM_WatchBank)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_StatusTexts(benchmark::State& state) {
  zk::HdzWatch::Status s;
  s.fe.locked = true;
  s.fps = 60;
  s.aspect = "16:9";
  s.fc = "BTFL";
  for (auto _ : state) {
    std::ostringstream out;
    s.json(out);
    benchmark::DoNotOptimize(out.str());
    benchmark::DoNotOptimize(s.log());
  }
}
BENCHMARK(BM_StatusTexts);

}  // namespace
