// Speed of one HDZero try of a scan against the 40 MS/s stream: a scan
// spends 30 ms of air per channel and should not spend much more on it.
#include <benchmark/benchmark.h>

#include <complex>
#include <cstdint>
#include <vector>

#include "bench/realtime.h"
#include "receiver/scan/hdz_tries.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"
#include "tests/receiver/scan/air.h"

namespace {

using cf = std::complex<float>;
constexpr size_t kTry = 1'200'000;
constexpr double kR1 = 5658e6;

std::vector<cf> const& transmitter() {
  static const std::vector<cf> x = [] {
    sim::hdz_tx::Config config;
    sim::hdz_tx::Impairments imp;
    imp.snr_db = 25;
    sim::hdz_tx::Capture capture(config, 0.0, imp);
    std::vector<cf> v(kTry);
    capture.render(kTry, v.data(), nullptr);
    return v;
  }();
  return x;
}

std::vector<cf> const& noise() {
  static const std::vector<cf> x = zk::test_air::white(kTry, 300, 1);
  return x;
}

// Arg 1: the wide transmitter on R1 (locks); 0: noise (no lock).
void BM_TryHdz(benchmark::State& state) {
  std::vector<cf> const& iq = state.range(0) ? transmitter() : noise();
  const zk::HdzTry t{"R1", kR1, 10.0f};
  for (auto _ : state) {
    auto pilot = zk::try_hdz(t, iq, kR1, 0);
    benchmark::DoNotOptimize(pilot);
  }
  bench::report_samples(state, static_cast<int64_t>(kTry));
}
BENCHMARK(BM_TryHdz)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
