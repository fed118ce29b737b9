// Speed of the sample conditioning stages on 8,192-sample banks (one 40 MS/s
// bank is 204.8 us of stream).

#include "bench/realtime.h"
#include "receiver/combiner.h"
#include "receiver/dc_restore.h"
#include "receiver/recording.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace zk {

// Lets the benchmarks set the combiner's wait directly, so a chosen phase holds for every pass
// instead of coming round on the combiner's own schedule.
class RadioTestAccess {
 public:
  static void measure_again(Combiner& c) { c.wait_ = 0; }
  // The shift is done in int64_t because 1 << 50 would overflow an int. The value is far too large
  // to run down within one pass.
  static void rest(Combiner& c) { c.wait_ = int64_t{1} << 50; }
};

}  // namespace zk

namespace {

using cf = std::complex<float>;
constexpr int kBank = 8192;
constexpr double kRate = 40e6;

// An FM carrier 2 MHz up through the adapter's DC blocker (tau 6.5 us), with
// a little noise, in counts.
std::vector<cf> carrier_bank(uint32_t seed, double radius = 700, double lead = 0) {
  std::mt19937 gen(seed);
  std::normal_distribution<double> noise(0, 10);
  // For 6.5 us at 40 MS/s the time constant is 260 samples, which puts the pole at about 0.99615.
  const double pole = 1 - 1 / (6.5e-6 * kRate);
  std::complex<double> px, py;
  double phase = 0;
  std::vector<cf> out(kBank);
  for (int k = 0; k < kBank; ++k) {
    // lead shifts only the modulation, by that many samples; the carrier phase still starts from
    // zero. With lead 3 a second bank carries the same frequency swing three samples early, which
    // gives the combiner a lag between its paths.
    const double t = (k + lead) / kRate;
    const double f = 2e6 + 4e6 * std::sin(2 * std::numbers::pi * 15734.0 * t);
    phase += 2 * std::numbers::pi * f / kRate;
    const std::complex<double> x = std::polar(radius, phase);
    // One-pole high-pass: the difference of inputs plus the decayed last output. Both states start
    // at zero, so the first samples hold the blocker's settling as well.
    const std::complex<double> y = x - px + pole * py;
    px = x;
    py = y;
    // Rounding to whole counts gives the values the grain of converter output.
    out[k] = cf(float(std::round(y.real() + noise(gen))), float(std::round(y.imag() + noise(gen))));
  }
  return out;
}

// Builds a restorer whose state already says it has found the carrier's circle, so the first pass
// restores instead of searching. radius must match the one given to carrier_bank. The fields are
// set after reset so that they are what run starts from.
zk::DcRestore locked(float radius) {
  zk::DcRestore d;
  d.reset(kRate);
  d.own.count = 256;
  d.size.count = 16;
  d.size.radius = radius;
  d.size.roughness = 0.02f;
  d.size.round = true;
  d.mix = 1;
  return d;
}

void BM_DcRestoreRestoring(benchmark::State& state) {
  const auto bank = carrier_bank(1);
  zk::DcRestore d = locked(700);
  std::vector<cf> x(kBank);
  for (auto _ : state) {
    // run works in place, so every pass needs the untouched bank again. The copy is inside the
    // timing and part of the result; x already has the right size, so it allocates nothing.
    x = bank;
    d.run(x.data(), x.size());
    benchmark::DoNotOptimize(x.data());
  }
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_DcRestoreRestoring);

void BM_DcRestoreIdle(benchmark::State& state) {
  std::mt19937 gen(2);
  std::normal_distribution<float> g(0, 300);
  std::vector<cf> bank(kBank);
  // Gaussian noise has no constant radius, so there is no circle here for the restorer to lock to.
  for (auto& v : bank) v = cf(std::round(g(gen)), std::round(g(gen)));
  zk::DcRestore d;
  d.reset(kRate);
  for (auto _ : state) {
    d.run(bank.data(), bank.size());  // idle: nothing is written
    benchmark::DoNotOptimize(bank.data());
  }
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_DcRestoreIdle);

void BM_DcRestoreMadeUp(benchmark::State& state) {
  const auto bank = carrier_bank(3, 1100);
  zk::DcRestore d = locked(1100);
  std::vector<cf> x(kBank);
  for (auto _ : state) {
    // Set again before every run, so the clipped case holds whatever the previous run left in
    // these fields. The rails at 1000 lie inside the circle of 1100, so parts of each turn reach
    // beyond them.
    d.clipping.clipped = true;
    d.clipping.rail_i = d.clipping.rail_q = 1000;
    x = bank;
    d.run(x.data(), x.size());
    benchmark::DoNotOptimize(x.data());
  }
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_DcRestoreMadeUp);

// The combiner states to time. Selecting also keeps the wait at rest, and differs from resting
// only in the flag given to reset.
enum class Phase { measuring, resting, selecting };

void combiner_bench(benchmark::State& state, Phase phase) {
  const auto a_bank = carrier_bank(4, 700, 0);
  const auto b_bank = carrier_bank(5, 500, 3);
  zk::Combiner comb(kRate);
  comb.reset(kRate, phase == Phase::selecting);
  std::vector<cf> a(kBank);
  for (auto _ : state) {
    // The wait is set on every pass because process may change it; setting it once would let later
    // passes drift into another phase.
    if (phase == Phase::measuring) {
      zk::RadioTestAccess::measure_again(comb);
    } else {
      zk::RadioTestAccess::rest(comb);
    }
    a = a_bank;
    // The result lands in a, so only path A is copied afresh; path B is passed as const and can be
    // reused.
    comb.process(a.data(), b_bank.data(), kBank);
    benchmark::DoNotOptimize(a.data());
  }
  bench::report_samples(state, kBank);
}

void BM_CombinerMeasuring(benchmark::State& state) { combiner_bench(state, Phase::measuring); }
void BM_CombinerAtRest(benchmark::State& state) { combiner_bench(state, Phase::resting); }
void BM_CombinerSelecting(benchmark::State& state) { combiner_bench(state, Phase::selecting); }
BENCHMARK(BM_CombinerMeasuring);
BENCHMARK(BM_CombinerAtRest);
BENCHMARK(BM_CombinerSelecting);

void BM_RecordingConversion(benchmark::State& state) {
  const auto a = carrier_bank(6);
  const auto b = carrier_bank(7);
  std::vector<uint8_t> out(4 * kBank);
  for (auto _ : state) {
    zk::Recording::to_cs16(a, out.data());
    zk::Recording::to_cs16(b, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_RecordingConversion);

// Buffered writes of both paths to scratch files; depends on the disk, so
// reported only.
void BM_RecordingToFile(benchmark::State& state) {
  const auto a = carrier_bank(6);
  const auto b = carrier_bank(7);
  // The process id keeps two runs at the same time from writing to each other's files.
  const std::string base = "/tmp/bench_conditioning_" + std::to_string(::getpid());
  zk::Recording rec;
  const zk::Recording::Stream stream{kRate, 5800e6, 0, 15};
  for (auto _ : state) {
    // A recording can end while the loop is still running; a new one is then requested under the
    // same base name, so the three removals below cover all of them.
    if (!rec.wanted()) rec.request(1, base);
    rec.bank(stream, a, [&] { return zk::Recording::Samples(b); });
  }
  // Closing comes before the removals, so the recording is finished with its files when they are
  // deleted.
  rec.close();
  std::remove((base + ".cs16").c_str());
  std::remove((base + "_b.cs16").c_str());
  std::remove((base + ".json").c_str());
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_RecordingToFile);

// The conditioning of one two-path bank: repair on A and B, then combining
// (the lag at rest, as for all but 13 ms of every half second).
void BM_ConditioningChain(benchmark::State& state) {
  const auto a_bank = carrier_bank(8, 700, 0);
  const auto b_bank = carrier_bank(9, 500, 3);
  // Each restorer keeps state for its own path, with the radius of that path's carrier.
  zk::DcRestore ra = locked(700), rb = locked(500);
  zk::Combiner comb(kRate);
  std::vector<cf> a(kBank), b(kBank);
  for (auto _ : state) {
    zk::RadioTestAccess::rest(comb);
    a = a_bank;
    b = b_bank;
    ra.run(a.data(), a.size());
    rb.run(b.data(), b.size());
    comb.process(a.data(), b.data(), kBank);
    benchmark::DoNotOptimize(a.data());
  }
  // Both paths cover the same 204.8 us of air, so the pair counts as one bank.
  bench::report_samples(state, kBank);
}
BENCHMARK(BM_ConditioningChain);

}  // namespace
