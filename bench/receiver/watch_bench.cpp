// The analog watch path's cost per 40 MS/s bank on the dsp thread (one bank
// of 8192 samples every 204.8 us): handle_watch whole (antenna A only, with
// its conditioning stages and FM demodulation into the decode queue), the
// same stages without the demodulation, and the demodulation alone.

#include "bench/realtime.h"
#include "bench/receiver/bars_banks.h"
#include "receiver/analog/front_end.h"
#include "receiver/log.h"
#include "receiver/radio.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <optional>
#include <cstdint>
#include <mutex>
#include <vector>

namespace zk {

class RadioTestAccess {
 public:
  static void watching(Radio& r, double hz) {
    std::lock_guard lock(r.state_mutex);
    r.mode = Radio::kWatch;
    r.watch_hz = hz;
    r.freq_hz = hz;
    r.rate_shift = 1;
  }
  static void handle_watch(Radio& r, Radio::Bank const& bank) { r.handle_watch(bank); }
  // handle_watch's stages before the demodulation, for a bank that follows
  // the last one, with the front end already built.
  static void conditioning(Radio& r, Radio::Bank const& bank) {
    const int64_t now = now_ms();
    r.unpack(bank, Radio::Path::A, r.iq_a);
    r.iq_b_ready = false;
    r.take_diversity(bank.meta.fs);
    r.watch_gain(bank, now);
    r.measure_snr(r.iq_a, bank.meta.fs, bank.meta.shift_hz, now);
    r.record_bank(bank);
    r.repair.bank({bank.meta.fs, bank.meta.shift_hz, r.gain.gain_db.load()}, now, r.iq_a, std::nullopt);
    r.combine_antennas(bank, false, now);
  }
  static std::vector<std::complex<float>>& iq_a(Radio& r) { return r.iq_a; }
  static std::shared_ptr<FrontEnd> front_end(Radio& r) { return r.front_end; }
  // The decoder's side of the queue: blocks back into the pool.
  static void drain(Radio& r) {
    DecodeQueue& q = r.decode_queue;
    std::lock_guard lock(q.mutex);
    while (!q.items.empty()) {
      q.pool.give(std::move(q.items.front().samples));
      q.items.pop_front();
    }
  }
};

}  // namespace zk

namespace {

using Access = zk::RadioTestAccess;
constexpr int64_t kBankSamples = 8192;
constexpr double kCentreHz = bench::kBarsCentreHz;
constexpr double kShiftHz = bench::kBarsWatchHz - bench::kBarsCentreHz;

// 64 banks of the bars, as the adapter delivers them.
std::vector<std::vector<uint8_t>> const& bars_banks() {
  static const std::vector<std::vector<uint8_t>> banks = bench::bars_banks(64);
  return banks;
}

zk::Radio::Bank bank_at(uint64_t seq) {
  zk::Radio::Bank bank;
  bank.bytes = bars_banks()[seq % bars_banks().size()];
  bank.meta.seq = seq;
  bank.meta.gen = 1;
  bank.meta.fs = 40e6;
  bank.meta.centre_hz = kCentreHz;
  bank.meta.shift_hz = kShiftHz;
  bank.t = double(seq) * 204.8e-6;
  return bank;
}

// A watching controller without an adapter whose front end is built.
struct Watch {
  zk::Radio radio;
  std::vector<zk::Radio::Bank> banks;
  uint64_t seq = 0;
  Watch() {
    zk::set_log_sink([](zk::LogLevel, char const*) {});
    Access::watching(radio, kCentreHz + kShiftHz);
    for (size_t i = 0; i < bars_banks().size(); ++i) banks.push_back(bank_at(i));
    for (int i = 0; i < 16; ++i) next_whole();
    Access::drain(radio);
  }
  ~Watch() { zk::set_log_sink(nullptr); }
  zk::Radio::Bank& next() {
    zk::Radio::Bank& bank = banks[seq % banks.size()];
    bank.meta.seq = ++seq;
    return bank;
  }
  void next_whole() { Access::handle_watch(radio, next()); }
};

void BM_HandleWatch(benchmark::State& state) {
  Watch w;
  int queued = 0;
  for (auto _ : state) {
    w.next_whole();
    // The decode thread takes the blocks; keep the pool as it is in a run.
    if (++queued == 64) {
      state.PauseTiming();
      Access::drain(w.radio);
      queued = 0;
      state.ResumeTiming();
    }
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_HandleWatch)->Unit(benchmark::kMicrosecond);

void BM_HandleWatchWithoutDemod(benchmark::State& state) {
  Watch w;
  for (auto _ : state) Access::conditioning(w.radio, w.next());
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_HandleWatchWithoutDemod)->Unit(benchmark::kMicrosecond);

void BM_WatchDemodOnly(benchmark::State& state) {
  Watch w;
  Access::conditioning(w.radio, w.next());
  const std::vector<std::complex<float>> iq = Access::iq_a(w.radio);
  const std::shared_ptr<zk::FrontEnd> fe = Access::front_end(w.radio);
  std::vector<float> out;
  for (auto _ : state) {
    fe->demod(iq.data(), iq.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_WatchDemodOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
