// The simulated receiver in free pacing with a callback that does nothing:
// how fast it hands out banks of a quiet air (adapter model and packing
// only) and, to show its own share, of a source that renders nothing.

#include "bench/realtime.h"
#include "sampler/receiver.h"
#include "sim/air/scene.h"
#include "sim/receiver/control.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace {

constexpr int kBanksPerIteration = 64;
constexpr int64_t kSamplesPerBank = 8192;

class SilentSource final : public sim::BankSource {
 public:
  void begin_run(double, int) override {}
  void set_gain_db(double) override {}
  void render_bank(uint8_t*) override {}
  void skip_banks(uint64_t) override {}
};

void run(benchmark::State& state) {
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  wsdr::RxSettings s;
  s.freq_hz = 5'800'000'000.0;
  s.rate_sel = 1;
  s.gain_db = 15;
  wsdr::Receiver receiver(nullptr);
  receiver.open(0xB812, s, -1, "", -1);
  receiver.start([](const uint8_t*, size_t, const wsdr::BankMeta&) {});
  uint64_t target = control.delivered();
  for (auto _ : state) {
    target += kBanksPerIteration;
    if (!control.wait_delivered(target)) state.SkipWithError("the receiver stopped streaming");
  }
  receiver.close();
  bench::report_samples(state, kBanksPerIteration * kSamplesPerBank);
}

void BM_SimReceiverFreeQuietAir(benchmark::State& state) {
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_scene(sim::Scene::parse(nlohmann::json::object()));
  control.set_pacing(sim::Pacing::free);
  run(state);
  control.reset();
}
BENCHMARK(BM_SimReceiverFreeQuietAir)->UseRealTime();

void BM_SimReceiverFreeSilentSource(benchmark::State& state) {
  sim::ReceiverControl& control = sim::ReceiverControl::instance();
  control.reset();
  control.set_source([] { return std::make_unique<SilentSource>(); });
  control.set_pacing(sim::Pacing::free);
  run(state);
  control.reset();
}
BENCHMARK(BM_SimReceiverFreeSilentSource)->UseRealTime();

}  // namespace
