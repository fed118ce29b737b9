// "fm_video" into a 40 MS/s window: composite, FM and mixing, bank by bank.
#include "bench/realtime.h"
#include "sim/air/fm_video.h"

#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

namespace {

constexpr size_t kBank = 8192;

void fm_video_window(benchmark::State& state, const char* standard, int shift = 1,
                     double centre_hz = 5795e6) {
  sim::FmVideo e({{"mhz", 5800},
                  {"level_db", -20},
                  {"standard", standard},
                  {"content", "bars75"},
                  {"overlays", {"counter"}}});
  std::vector<std::complex<double>> out(kBank);
  sim::RenderRequest r;
  r.rate_shift = shift;
  r.centre_hz = centre_hz;
  r.n = kBank;
  for (auto _ : state) {
    e.render(r, out.data());
    benchmark::DoNotOptimize(out.data());
    r.tick0 += int64_t(kBank) << shift;
  }
  bench::report_samples(state, kBank, 80e6 / double(1 << shift));
}

void BM_FmVideoNtsc(benchmark::State& state) { fm_video_window(state, "NTSC"); }
void BM_FmVideoPal(benchmark::State& state) { fm_video_window(state, "PAL"); }
BENCHMARK(BM_FmVideoNtsc);
BENCHMARK(BM_FmVideoPal);

// 20 MS/s with the carrier 1 MHz above the centre: the window cuts the
// signal, which then comes through the resampler (ratio against 20 MS/s).
void BM_FmVideoPalCut20(benchmark::State& state) { fm_video_window(state, "PAL", 2, 5799e6); }
BENCHMARK(BM_FmVideoPalCut20);

// A window that comes back after the emitter was out of it for a while: the
// phase is carried over the lines in between.  Items are the skipped samples.
void BM_FmVideoSkip(benchmark::State& state) {
  sim::FmVideo e({{"mhz", 5800}, {"level_db", -20}, {"standard", "PAL"}, {"content", "bars75"}});
  std::vector<std::complex<double>> out(16);
  sim::RenderRequest r;
  r.rate_shift = 1;
  r.centre_hz = 5795e6;
  r.n = out.size();
  const int64_t gap = 80'000'000 / 100;  // 10 ms
  for (auto _ : state) {
    e.render(r, out.data());
    r.tick0 += gap;
  }
  bench::report_samples(state, gap / 2);
}
BENCHMARK(BM_FmVideoSkip);

}  // namespace
