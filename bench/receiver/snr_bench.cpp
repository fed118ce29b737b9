// The watch's carrier SNR measurement on the dsp thread: the cost of a bank
// while a spectrum is being gathered, and averaged over the measurement's
// 500 ms cycle (gathering, then resting).
#include "bench/realtime.h"
#include "receiver/radio.h"

#include <cmath>
#include <complex>
#include <random>
#include <span>
#include <vector>

namespace zk {

class RadioTestAccess {
 public:
  static void measure_snr(Radio& radio, std::span<std::complex<float> const> samples, double rate,
                          double shift, int64_t now_ms) {
    radio.measure_snr(samples, rate, shift, now_ms);
  }
};

}  // namespace zk

namespace {

constexpr double kRate = 40'000'000.0;
constexpr size_t kBank = 8192;

// A carrier 3 MHz above centre in noise, in 12-bit counts.
std::vector<std::complex<float>> carrier_bank() {
  std::vector<std::complex<float>> out(kBank);
  std::mt19937 rng(7);
  std::normal_distribution<float> noise(0.0f, 40.0f);
  for (size_t k = 0; k < kBank; ++k) {
    const double phase = 2 * M_PI * 3e6 * double(k) / kRate;
    out[k] = std::polar(800.0f, float(phase)) + std::complex<float>(noise(rng), noise(rng));
  }
  return out;
}

// Every bank lands in a measurement: the rest between measurements is
// always over when the next one is due.
void BM_MeasureSnrInside(benchmark::State& state) {
  zk::Radio radio;
  const auto bank = carrier_bank();
  int64_t now = 1'000'000;
  for (auto _ : state) {
    zk::RadioTestAccess::measure_snr(radio, bank, kRate, 3e6, now);
    now += 1000;
  }
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_MeasureSnrInside);

// Banks at their real spacing (204.8 us at 40 MS/s): a 12 ms measurement,
// then 500 ms of rest.
void BM_MeasureSnrCycle(benchmark::State& state) {
  zk::Radio radio;
  const auto bank = carrier_bank();
  double now = 1'000'000;
  for (auto _ : state) {
    zk::RadioTestAccess::measure_snr(radio, bank, kRate, 3e6, int64_t(now));
    now += 1000.0 * double(kBank) / kRate;
  }
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_MeasureSnrCycle);

}  // namespace
