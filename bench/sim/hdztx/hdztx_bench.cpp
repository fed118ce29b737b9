// The HDZero test transmitter's speed: OFDM-rate symbols alone, and one or
// two antennas with every impairment on, to bank words.
#include "bench/realtime.h"
#include "sim/air/hdz_tx_air.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

namespace {

using namespace sim::hdz_tx;

void BM_HdzTxSymbols(benchmark::State& state) {
  Config config;
  config.mode = 0;
  config.content = Config::Content::random;
  Transmitter tx(config);
  std::vector<std::complex<double>> s(kSymbol);
  for (auto _ : state) {
    tx.next_symbol(s.data());
    benchmark::DoNotOptimize(s.data());
  }
  // Items are OFDM-rate samples against the 27 MS/s stream.
  bench::report_samples(state, kSymbol, 27e6);
}
BENCHMARK(BM_HdzTxSymbols);

void BM_HdzTxBanks(benchmark::State& state) {
  Config config;
  config.mode = 0;
  config.content = Config::Content::random;
  Impairments imp;
  imp.snr_db = 20;
  imp.carrier_hz = 9000;
  imp.clock_ppm = 30;
  imp.multipath = {{0, 1.0}, {5, {0.2, -0.1}}};
  imp.dc_tau_us = 5.6;
  imp.dc = {3, -2};
  imp.two_antennas = state.range(0) == 2;
  imp.b_multipath = {{0, 1.0}, {3, {0.1, 0.3}}};
  imp.b_fade_db = 6;
  imp.b_fade_hz = 2;
  Capture cap(config, 2.5e6, imp);
  std::vector<uint8_t> bank(65536);
  for (auto _ : state) {
    cap.render_bank(bank.data());
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, 8192);
}
BENCHMARK(BM_HdzTxBanks)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

}  // namespace
