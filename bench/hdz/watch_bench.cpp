// The HDZero watch's work on the controller's dsp thread (`bank`) and its
// status texts.
//
// `bank` is timed call by call (manual time) while the banks arrive at the
// adapter's pace, 204.8 us apart, so that the pipeline's threads run beside
// the measured thread as they do in a watch and the front end can hold its
// lock. Besides the mean, each run reports the 99th percentile and the
// largest call ("p99_us", "max_us") and the share of calls made while the
// front end was locked ("locked").
//
// `WatchBank` takes the dsp thread's own processor time of each call as the
// call's time: pinned to one core with the pipeline, a call's wall time also
// holds whatever the front end, equalizer, decoder and antenna-B threads ran
// when the call woke them. Its wall time is reported beside ("wall_us", and
// the percentiles above are of wall time).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <random>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/hdz/tx_banks.h"
#include "bench/realtime.h"
#include "hdz/watch.h"
#include "receiver/log.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kBankTime = std::chrono::nanoseconds(204'800);

void quiet(zk::LogLevel, char const*) {}

using bench::Banks;

// About 0.2 s of the transmitter. Played in a loop: the jump at the loop's
// end costs the front end its lock for a moment, which the "locked" share
// shows.
Banks const& transmitter_banks() {
  static const Banks banks = bench::transmitter_banks(1024);
  return banks;
}

// Noise of about 100 counts RMS on both paths: nothing to lock to, so the
// band probe runs.
Banks const& noise_banks() {
  static const Banks banks = [] {
    std::mt19937_64 rng(5);
    std::normal_distribution<double> noise(0.0, 70.0);
    auto count = [&] { return static_cast<uint64_t>(static_cast<int>(std::lround(noise(rng))) & 0xFFF); };
    Banks out(64, std::vector<uint8_t>(65'536));
    for (auto& bank : out) {
      for (size_t k = 0; k < 8192; ++k) {
        const uint64_t w = count() | count() << 12 | count() << 24 | count() << 36;
        std::memcpy(bank.data() + 8 * k, &w, 8);
      }
    }
    return out;
  }();
  return banks;
}

struct Timings {
  std::vector<double> us;
  uint64_t locked = 0;

  void report(benchmark::State& state, bool with_lock = true) {
    if (us.empty()) return;
    std::sort(us.begin(), us.end());
    const size_t at = std::min(us.size() - 1, static_cast<size_t>(0.99 * static_cast<double>(us.size())));
    state.counters["p99_us"] = us[at];
    state.counters["max_us"] = us.back();
    if (with_lock) state.counters["locked"] = static_cast<double>(locked) / static_cast<double>(us.size());
  }
};

// A watch fed from a loop of banks, one bank per call, each stamped one bank
// time after the one before; the call returns the seconds `bank` took.
struct LoopFeed {
  LoopFeed(Banks const& banks, int antennas)
      : banks(banks), watch(setup_of(antennas), settings, [](zk::Frame const&) {}) {}
  static zk::HdzWatch::Setup setup_of(int antennas) {
    zk::HdzWatch::Setup setup;
    setup.shift_hz = bench::kTxShiftHz;
    setup.antennas = antennas;
    return setup;
  }
  double operator()() {
    const double cpu_began = thread_seconds();
    const auto began = Clock::now();
    watch.bank(banks[i], t);
    const auto took = Clock::now() - began;
    cpu = thread_seconds() - cpu_began;
    i = (i + 1) % banks.size();
    t += 204.8e-6;
    return std::chrono::duration<double>(took).count();
  }
  static double thread_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
  }

  Banks const& banks;
  zk::HdzWatch::Settings settings;
  zk::HdzWatch watch;
  size_t i = 0;
  double t = 1.0;
  double cpu = 0;  // the last call's processor time on the calling thread, s
};

// range(0): antenna mode 0, 1 or 2; range(1): 1 for the transmitter (locked
// after a warm-up), 0 for noise (unlocked, probe running).
void BM_WatchBank(benchmark::State& state) {
  zk::set_log_sink(quiet);
  const bool locked = state.range(1) != 0;
  LoopFeed loop(locked ? transmitter_banks() : noise_banks(), static_cast<int>(state.range(0)));
  zk::HdzWatch& watch = loop.watch;
  auto due = Clock::now();
  auto feed = [&] {
    std::this_thread::sleep_until(due);
    due += kBankTime;
    return loop();
  };
  if (locked) {
    for (int k = 0; k < 20'000 && !watch.fe_locked.load(); ++k) feed();
    if (!watch.fe_locked.load()) state.SkipWithError("the front end did not lock");
  }
  Timings timings;
  timings.us.reserve(static_cast<size_t>(state.max_iterations));
  double wall = 0;
  for (auto _ : state) {
    timings.locked += watch.fe_locked.load();
    const double seconds = feed();
    wall += seconds;
    state.SetIterationTime(loop.cpu);
    timings.us.push_back(seconds * 1e6);
  }
  bench::report_samples(state, 8192);
  state.counters["wall_us"] = wall / static_cast<double>(std::max<int64_t>(1, state.iterations())) * 1e6;
  timings.report(state);
  zk::set_log_sink(nullptr);
}
BENCHMARK(BM_WatchBank)
    ->ArgNames({"antennas", "locked"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->UseManualTime()
    ->Iterations(9766)  // 2 s of signal
    ->Unit(benchmark::kMicrosecond);

// The bank that completes a check of the band probe: 16 banks of samples
// are scored at once.
void BM_WatchBankProbeCheck(benchmark::State& state) {
  zk::set_log_sink(quiet);
  LoopFeed loop(noise_banks(), static_cast<int>(state.range(0)));
  zk::HdzWatch& watch = loop.watch;
  auto feed = [&] {
    const double seconds = loop();
    // Paced on the front end's queue: the check alone is measured.
    for (;;) {
      std::lock_guard lock(watch.fe_queue.mutex);
      if (watch.fe_queue.items.size() < 4) break;
    }
    return seconds;
  };
  uint64_t checks = 0;
  Timings timings;
  for (auto _ : state) {
    watch.probe.reset();
    for (int k = 0; k < 15; ++k) feed();
    const double seconds = feed();
    checks += watch.probe.pause > 0;
    state.SetIterationTime(seconds);
    timings.us.push_back(seconds * 1e6);
  }
  timings.report(state, false);
  state.counters["checks"] = static_cast<double>(checks) / static_cast<double>(state.iterations());
  zk::set_log_sink(nullptr);
}
BENCHMARK(BM_WatchBankProbeCheck)
    ->ArgName("antennas")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// What the controller writes for every status request and log tick.
void BM_StatusTexts(benchmark::State& state) {
  zk::HdzWatch::Status s;
  s.antennas = 2;
  s.active = 1;
  s.switches = 3;
  s.fe = {true, 51234.5, 12.25, -27.5, 123456, 7, 2, {28.5, 22.1f}, 1, &hdz::k720p60};
  s.ant_snr_db[0] = 22.1f;
  s.ant_snr_db[1] = 28.5f;
  s.level = 412.5;
  s.level_a = 230.25;
  s.level_b = 412.5;
  s.fps = 59.9f;
  s.frame_age_ms = 12;
  s.load_b = 0.12;
  s.load_fe = 0.41;
  s.load_eq = 0.23;
  s.load_decode = 0.31;
  s.packets = 98765;
  s.aspect = "16:9";
  s.fc = "BTFL";
  s.cols = 53;
  s.rows = 20;
  for (auto _ : state) {
    std::ostringstream out;
    s.json(out);
    benchmark::DoNotOptimize(out.str());
    benchmark::DoNotOptimize(s.log());
  }
}
BENCHMARK(BM_StatusTexts)->Unit(benchmark::kMicrosecond);

}  // namespace
