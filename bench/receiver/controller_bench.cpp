// The controller's per-bank costs, against the 40 MS/s stream (one bank of
// 8192 samples every 204.8 us).

#include "bench/realtime.h"
#include "receiver/log.h"
#include "receiver/radio.h"
#include "sim/receiver/control.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace zk {

class RadioTestAccess {
 public:
  static void on_bank(Radio& r, uint8_t const* bytes, size_t length, wsdr::BankMeta const& meta) {
    r.on_bank(bytes, length, meta);
  }
  // What the dsp thread does with a bank in idle mode: take it, compare the
  // generation, give the buffer back.
  static bool take_and_give_back(Radio& r) {
    Radio::Bank bank;
    {
      std::lock_guard lock(r.bank_mutex);
      if (r.banks.empty()) return false;
      bank = std::move(r.banks.front());
      r.banks.pop_front();
    }
    uint64_t generation;
    {
      std::lock_guard lock(r.state_mutex);
      generation = r.generation;
    }
    benchmark::DoNotOptimize(generation == r.handled_generation);
    r.give_back(std::move(bank.bytes));
    return true;
  }
  static void begin_test(Radio& r) { r.begin_test(); }
  static void handle_test(Radio& r, Radio::Bank const& bank) { r.handle_test(bank); }
  static void fill_watch(Radio& r, size_t pilots) {
    std::lock_guard lock(r.state_mutex);
    r.mode = Radio::kWatch;
    r.watch_hz = 5.8e9;
    r.freq_hz = 5.8e9;
    r.pilots.list.clear();
    for (size_t i = 0; i < pilots; ++i) {
      Pilot p;
      p.mhz = 5650 + 10.0 * double(i);
      p.kind = i % 3 ? Kind::analog : Kind::hdzero;
      p.name = "R";
      p.name += static_cast<char>('1' + i % 8);
      p.std = i % 3 ? "PAL" : "HDZero";
      p.snr = 20;
      p.t_ms = now_ms();
      r.pilots.list.push_back(p);
    }
  }
};

}  // namespace zk

namespace {

using Access = zk::RadioTestAccess;
constexpr size_t kBankBytes = 65'536;
constexpr int64_t kBankSamples = 8192;

class QuietSource final : public sim::BankSource {
 public:
  void begin_run(double, int) override {}
  void set_gain_db(double) override {}
  void render_bank(uint8_t* out) override { std::memset(out, 0, kBankBytes); }
  void skip_banks(uint64_t) override {}
};

// An open controller whose receiver delivers nothing on its own.
std::unique_ptr<zk::Radio> open_quiet_radio() {
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_pacing(sim::Pacing::stepped);
  control.set_source([] { return std::make_unique<QuietSource>(); });
  auto radio = std::make_unique<zk::Radio>();
  radio->open(-1);
  return radio;
}

wsdr::BankMeta meta_at(uint64_t seq) {
  wsdr::BankMeta m;
  m.seq = seq;
  m.gen = 1;
  m.fs = 40e6;
  m.centre_hz = 5.769e9;
  return m;
}

void BM_OnBankSteady(benchmark::State& state) {
  zk::Radio radio;
  const std::vector<uint8_t> bytes(kBankBytes, 0x5A);
  uint64_t seq = 0;
  for (int i = 0; i < 8; ++i) Access::on_bank(radio, bytes.data(), bytes.size(), meta_at(seq++));
  for (auto _ : state) {
    Access::on_bank(radio, bytes.data(), bytes.size(), meta_at(seq++));
    state.PauseTiming();
    Access::take_and_give_back(radio);  // the consumer returns the buffer
    state.ResumeTiming();
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_OnBankSteady);

void BM_DspIdleTakeAndGiveBack(benchmark::State& state) {
  zk::Radio radio;
  const std::vector<uint8_t> bytes(kBankBytes, 0x5A);
  uint64_t seq = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Access::on_bank(radio, bytes.data(), bytes.size(), meta_at(seq++));
    state.ResumeTiming();
    Access::take_and_give_back(radio);
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_DspIdleTakeAndGiveBack);

void BM_HandleTest(benchmark::State& state) {
  auto radio = open_quiet_radio();
  radio->stream_test(1, 1e6);
  Access::begin_test(*radio);
  zk::Radio::Bank bank;
  bank.bytes.assign(kBankBytes, 0);
  uint64_t seq = 0;
  for (auto _ : state) {
    bank.meta = meta_at(seq++);
    Access::handle_test(*radio, bank);
  }
  bench::report_samples(state, kBankSamples);
  radio->close();
}
BENCHMARK(BM_HandleTest);

void BM_GainWatch(benchmark::State& state) {
  zk::GainControl gain;
  std::vector<std::complex<float>> iq(kBankSamples);
  for (int64_t k = 0; k < kBankSamples; ++k) iq[size_t(k)] = std::polar(900.0f, 0.37f * float(k));
  int64_t t = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(gain.watch(iq.data(), iq.size(), t));
    t += 1;  // a window closes every 50 banks, as in the stream
  }
  bench::report_samples(state, kBankSamples);
}
BENCHMARK(BM_GainWatch);

// Not a sample benchmark: the time of one status text while the dsp thread
// would be waiting for the state lock.
void BM_StatusJsonAnalogWatch(benchmark::State& state) {
  auto radio = open_quiet_radio();
  Access::fill_watch(*radio, 20);
  for (auto _ : state) benchmark::DoNotOptimize(radio->status_json());
  radio->close();
}
BENCHMARK(BM_StatusJsonAnalogWatch)->Unit(benchmark::kMicrosecond);

// The simulated receiver streaming into an open controller in idle mode:
// how many banks a second the intake takes (argument 0: as fast as it can;
// 1: at real time, where nothing may be dropped).
void BM_IntakeRun(benchmark::State& state) {
  const bool real_time = state.range(0) == 1;
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_pacing(real_time ? sim::Pacing::real_time : sim::Pacing::free);
  control.set_source([] { return std::make_unique<QuietSource>(); });
  zk::Radio radio;
  uint64_t banks = 0;
  double seconds = 0;
  uint64_t dropped = 0;
  for (auto _ : state) {
    radio.open(-1);
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string status = radio.status_json();
    radio.close();
    banks = std::stoull(status.substr(status.find("\"banks\":") + 8));
    dropped = std::stoull(status.substr(status.find("\"dropped\":") + 10));
  }
  state.counters["banks_per_s"] = double(banks) / seconds;
  state.counters["x_realtime"] = double(banks) / seconds / 4883.0;
  state.counters["dropped"] = double(dropped);
}
BENCHMARK(BM_IntakeRun)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
