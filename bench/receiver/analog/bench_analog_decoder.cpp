// Speed of the decoder as a whole: push_block on clean colour bars, the
// worst block (the one that completes a noise acquisition buffer), the line
// hold per held line, and smoothing a whole frame out of one field.
#include "bench/realtime.h"
#include "receiver/analog/deinterlace.h"
#include "receiver/analog/decoder.h"
#include "receiver/analog/front_end.h"
#include "receiver/analog/line_hold.h"
#include "sim/air/air.h"
#include "sim/air/composite.h"
#include "sim/air/scene.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

constexpr double kRate = 20e6;

// Clean 75 % bars of the synthetic air at 20 MS/s, demodulated, in MHz.
std::vector<float> bars(zk::VideoStd const& std, double seconds) {
  const bool pal = &std == &zk::kPal;
  const sim::CompositeTiming& timing =
      sim::composite_timing(pal ? sim::VideoStandard::pal : sim::VideoStandard::ntsc);
  const double blank_mhz = -2.8 + 5.6 * -timing.v_sync / (1 - timing.v_sync);
  const nlohmann::json scene = {
      {"seed", 3},
      {"adapter", {{"tau_us", 1e9}}},
      {"emitters",
       {{{"type", "fm_video"},
         {"mhz", 5801.0 + blank_mhz},
         {"level_db", -12},
         {"standard", pal ? "PAL" : "NTSC"},
         {"content", "bars75"},
         {"deviation_mhz", 5.6},
         {"setup", !pal}}}},
  };
  sim::Air air(sim::Scene::parse(scene));
  air.begin_run(5.8e9, 2);
  zk::DecoderOpts opts;
  opts.channel_filter = false;
  zk::FrontEnd fe(kRate, 1e6, nullptr, opts, 0);
  std::vector<int16_t> counts(2 * sim::kBankSamples);
  std::vector<std::complex<float>> iq(sim::kBankSamples);
  std::vector<float> out, block;
  while (double(out.size()) < seconds * kRate) {
    air.render_counts(counts.data(), nullptr);
    for (size_t i = 0; i < iq.size(); ++i) iq[i] = {float(counts[2 * i]), float(counts[2 * i + 1])};
    fe.demod(iq.data(), iq.size(), block);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

// A fresh decoder each pass over 0.4 s of bars (acquisition included), the
// samples pushed in 4096-sample blocks (one 40 MS/s bank's output).
void BM_DecoderPushBlock(benchmark::State& state, zk::VideoStd const* std, bool comb) {
  static std::vector<float> const ntsc = bars(zk::kNtsc, 0.4), pal = bars(zk::kPal, 0.4);
  std::vector<float> const& x = std == &zk::kPal ? pal : ntsc;
  std::atomic<zk::PictureOpts> picture{
      zk::PictureOpts(zk::kPictureSmooth | (comb ? zk::kPictureComb : 0))};
  uint64_t frames = 0;
  for (auto _ : state) {
    zk::Decoder d(kRate, [&](zk::Frame const&) { ++frames; }, {}, picture);
    for (size_t at = 0; at < x.size(); at += 4096)
      d.push_block(x.data() + at, std::min<size_t>(4096, x.size() - at), 0);
    benchmark::DoNotOptimize(d.stats().lines);
  }
  state.counters["frames"] = double(frames) / double(state.iterations());
  bench::report_samples(state, int64_t(x.size()), kRate);
}
BENCHMARK_CAPTURE(BM_DecoderPushBlock, ntsc_notch, &zk::kNtsc, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoderPushBlock, ntsc_comb, &zk::kNtsc, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoderPushBlock, pal_notch, &zk::kPal, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_DecoderPushBlock, pal_comb, &zk::kPal, true)->Unit(benchmark::kMillisecond);

// The one block that completes a 1.2 M-sample acquisition buffer of noise:
// both signs scored, then both standards folded.
void BM_DecoderWorstBlock(benchmark::State& state) {
  std::mt19937 random(7);
  std::normal_distribution<float> noise(0, 2);
  std::vector<float> x(size_t(kRate * 0.06) + 4096);
  for (float& v : x) v = noise(random);
  std::atomic<zk::PictureOpts> picture{0};
  const size_t before = size_t(kRate * 0.06) - 100;
  for (auto _ : state) {
    state.PauseTiming();
    zk::Decoder d(kRate, nullptr, {}, picture);
    d.push_block(x.data(), before, 0);
    state.ResumeTiming();
    d.push_block(x.data() + before, 4096, 0);
    benchmark::DoNotOptimize(d.stats().searching);
  }
}
BENCHMARK(BM_DecoderWorstBlock)->Unit(benchmark::kMillisecond)->Iterations(10);

// LineHold::line on a held line of noise: one sync-fold update, one
// line-fold update, and every 4th line a pulse search.
void BM_LineHoldHeldLine(benchmark::State& state) {
  const double line = 1280;
  std::mt19937 random(9);
  std::normal_distribution<float> noise(0, 1);
  std::vector<float> ring(zk::SyncSamples::kSize);
  for (float& v : ring) v = noise(random);
  zk::LineHold hold(kRate, 5);
  hold.set_std(line);
  hold.acquired();
  int64_t k = 0;
  for (auto _ : state) {
    zk::LineHold::Line l;
    l.start = 2000 + double(k % 4) * line;
    l.next = l.start + line;
    l.line_index = k++;
    l.lines = uint64_t(k);
    l.line_len = line;
    l.tip = -1;
    l.blank = 0;
    hold.unconfirmed = 0;  // stays held
    benchmark::DoNotOptimize(hold.line({ring.data(), 8000}, l));
  }
  state.counters["held"] = hold.holding ? 1 : 0;
  bench::report_samples(state, int64_t(line), kRate);
}
BENCHMARK(BM_LineHoldHeldLine);

// A whole 720 x 576 frame smoothed out of a 288-row field.
void BM_DeinterlacerSmooth(benchmark::State& state) {
  const int width = 720, rows = 288;
  std::vector<uint32_t> field(size_t(width) * rows), frame(field.size() * 2);
  std::mt19937 random(1);
  for (uint32_t& p : field) p = random();
  zk::Deinterlacer d;
  for (auto _ : state) {
    d.smooth(reinterpret_cast<uint8_t const*>(field.data()), true, width, rows,
             reinterpret_cast<uint8_t*>(frame.data()), 0, 2 * rows);
    benchmark::DoNotOptimize(frame.data());
  }
  state.counters["field_periods"] = benchmark::Counter(
      double(state.iterations()) * 0.02, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeinterlacerSmooth)->Unit(benchmark::kMicrosecond);

}  // namespace
