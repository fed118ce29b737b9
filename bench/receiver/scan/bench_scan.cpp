// Speed of the scan and sweep analysis against the 40 MS/s stream.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <complex>
#include <cstdint>
#include <vector>

#include "bench/realtime.h"
#include "receiver/scan/band_picture.h"
#include "receiver/scan/fft.h"
#include "receiver/scan/psd.h"
#include "receiver/scan/scan_plan.h"
#include "receiver/scan/step_grid.h"
#include "receiver/scan/sweep.h"
#include "receiver/scan/video_check.h"
#include "sim/air/air.h"
#include "sim/air/composite.h"
#include "sim/air/scene.h"
#include "tests/receiver/scan/air.h"

#ifdef ZK_BENCH_FFTW
#include <fftw3.h>
#endif

namespace {

using cf = std::complex<float>;
constexpr double kRate = 40e6;
constexpr size_t kStep = 480000;

// A busy step around 5650 MHz: a DJI-like TDD block, Wi-Fi bursts and noise.
std::vector<cf> const& busy_step() {
  // Built on the first call and then shared, so each benchmark fetches it before its timed loop
  // and the synthesis stays out of the figures.
  static const std::vector<cf> x = [] {
    auto v = zk::test_air::white(kStep, 30, 1);
    auto dji = zk::test_air::block(kStep, kRate, -14e6, 6e6, 300, 2);
    zk::test_air::gate(dji, kRate, 2.5e-3, 0.6);
    zk::test_air::mix_into(v, dji);
    zk::test_air::mix_into(v, zk::test_air::wifi_bursts(kStep, kRate, 10e6, 200, 3));
    return v;
  }();
  return x;
}

// One fixed noise frame is transformed over and over, with the window and buffers made before the
// loop. At n = 1024 an iteration is credited with 512 samples, 12.8 us of stream, and has to
// finish within that to keep up.
void BM_FftWindowed(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  zk::Fft fft(n);
  const auto w = zk::hann(n);
  const auto in = zk::test_air::white(static_cast<size_t>(n), 100, 4);
  std::vector<cf> out(static_cast<size_t>(n));
  for (auto _ : state) {
    fft.run(in.data(), w.data(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  // A Welch frame of n samples advances the stream by n/2.
  bench::report_samples(state, n / 2);
}
BENCHMARK(BM_FftWindowed)->Arg(256)->Arg(1024);

#ifdef ZK_BENCH_FFTW
void BM_FftwReference(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto* in = fftwf_alloc_complex(static_cast<size_t>(n));
  auto* out = fftwf_alloc_complex(static_cast<size_t>(n));
  // FFTW_MEASURE runs trial transforms that overwrite in and out, so the plan comes first and the
  // samples are written to in afterwards.
  fftwf_plan plan = fftwf_plan_dft_1d(n, in, out, FFTW_FORWARD, FFTW_MEASURE);
  const auto w = zk::hann(n);
  const auto x = zk::test_air::white(static_cast<size_t>(n), 100, 4);
  for (auto _ : state) {
    // Windowing is inside the timed loop because BM_FftWindowed also hands its window to run; both
    // figures then cover window plus transform.
    for (int i = 0; i < n; ++i) {
      in[i][0] = x[static_cast<size_t>(i)].real() * w[static_cast<size_t>(i)];
      in[i][1] = x[static_cast<size_t>(i)].imag() * w[static_cast<size_t>(i)];
    }
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  bench::report_samples(state, n / 2);
}
BENCHMARK(BM_FftwReference)->Arg(256)->Arg(1024);
#endif

void BM_PsdAdd(benchmark::State& state) {
  zk::Psd psd(1024);
  const auto& x = busy_step();
  for (auto _ : state) {
    // Without the reset, frames would go on accumulating from one iteration to the next. Its own
    // cost is part of the figure.
    psd.reset();
    psd.add(x.data(), x.size());
    benchmark::DoNotOptimize(psd.frames());
  }
  bench::report_samples(state, static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_PsdAdd)->Unit(benchmark::kMillisecond);

void BM_StepGridBuild(benchmark::State& state) {
  zk::StepGrid grid;
  const auto& x = busy_step();
  for (auto _ : state) {
    grid.build(x.data(), x.size(), kRate, 16.5e6);
    benchmark::DoNotOptimize(grid.noise);
  }
  bench::report_samples(state, static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_StepGridBuild)->Unit(benchmark::kMillisecond);

void BM_StepAnalysersStep(benchmark::State& state) {
  zk::StepAnalysers a;
  const auto& x = busy_step();
  for (auto _ : state) {
    // Drops what the last iteration left here, so that each one analyses the step as if none had
    // come before it.
    a.digital.previous.clear();
    auto f = a.step(x, kRate, 5650e6, 16.5e6);
    benchmark::DoNotOptimize(f.levels.data());
  }
  bench::report_samples(state, static_cast<int64_t>(x.size()));
}
BENCHMARK(BM_StepAnalysersStep)->Unit(benchmark::kMillisecond);

void BM_StepsTake(benchmark::State& state) {
  const auto bank = zk::test_air::white(8192, 500, 5);
  zk::Steps steps;
  steps.start({5652e6}, 3600000);
  uint64_t seq = 0;
  // 40 banks are 327680 samples, far short of the 3600000 asked for, so the capture cannot
  // complete here and the result of take is ignored.
  for (; seq < 40; ++seq) steps.take(bank, seq, 1, 5650e6);
  for (auto _ : state) {
    // take returns true once the capture is complete, after at least 440 banks (3600000 / 8192 =
    // 439.5). The new start and its first 40 banks then run with the clock stopped. seq keeps
    // counting across the restart, so the bank numbers have no gap.
    if (steps.take(bank, seq++, 1, 5650e6)) {
      state.PauseTiming();
      steps.start({5652e6}, 3600000);
      for (int i = 0; i < 40; ++i, ++seq) steps.take(bank, seq, 1, 5650e6);
      state.ResumeTiming();
    }
  }
  bench::report_samples(state, 8192);
}
BENCHMARK(BM_StepsTake);

void BM_StepsIq(benchmark::State& state) {
  const auto bank = zk::test_air::white(8192, 500, 6);
  zk::Steps steps;
  steps.start({5652e6}, 3600000);
  // iq is asked for only after take has reported a complete capture, and the feeding stays
  // untimed. Each iteration then stands for 3600000 samples, 90 ms of stream.
  for (uint64_t seq = 0; !steps.take(bank, seq, 1, 5650e6); ++seq) {
  }
  for (auto _ : state) {
    auto iq = steps.iq();
    benchmark::DoNotOptimize(iq.data());
  }
  bench::report_samples(state, 3600000);
}
BENCHMARK(BM_StepsIq)->Unit(benchmark::kMillisecond);

// A band picture after a whole pass over 5300-6000 MHz of busy steps.
struct BusyPicture {
  zk::BandPicture picture;
  zk::StepFindings findings;
  BusyPicture() {
    zk::StepAnalysers a;
    picture.sweep_started(5300e6, 6000e6, 1000);
    int64_t t = 1000;
    for (double c : zk::Sweep::plan(5300e6, 6000e6, 0)) {
      // The same samples are analysed at each planned centre, so only c changes between steps.
      // Unlike in BM_StepAnalysersStep, digital.previous is not cleared, and what one step leaves
      // there is present for the next.
      findings = a.step(busy_step(), kRate, c, 16.5e6);
      picture.add(findings, t += 20);
    }
  }
};

void BM_BandPictureAdd(benchmark::State& state) {
  BusyPicture busy;
  int64_t t = 100000;
  for (auto _ : state) busy.picture.add(busy.findings, t += 20);
  bench::report_samples(state, static_cast<int64_t>(kStep));
}
BENCHMARK(BM_BandPictureAdd)->Unit(benchmark::kMicrosecond);

void BM_BandPictureJson(benchmark::State& state) {
  BusyPicture busy;
  for (auto _ : state) {
    auto text = busy.picture.json(5300e6, 6000e6, 5650e6, 33e6, 3);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_BandPictureJson)->Unit(benchmark::kMicrosecond);

// A long capture of a scan step: 3.6M samples at 40 MS/s around 5800 MHz,
// with an NTSC transmitter whose mean frequency lies 4 MHz above the centre
// (the emitter is placed by its blanking level), or the receiver's noise alone.
std::vector<cf> video_step(bool with_video) {
  const auto& ntsc = sim::composite_timing(sim::VideoStandard::ntsc);
  // Sync tip to white spans 5.6 MHz, from -2.8 to +2.8 around the mean, and blanking (level 0)
  // lies -v_sync / (1 - v_sync) of the way up. With a v_sync of -0.4 that is 0.4 / 1.4 = 0.286,
  // giving -2.8 + 1.6 = -1.2 MHz and an emitter at 5802.8 MHz.
  const double blank_mhz = -2.8 + 5.6 * -ntsc.v_sync / (1 - ntsc.v_sync);
  nlohmann::json emitters = nlohmann::json::array();
  if (with_video)
    emitters.push_back(nlohmann::json{{"type", "fm_video"},
                                      {"mhz", 5804.0 + blank_mhz},
                                      {"level_db", -12},
                                      {"standard", "NTSC"},
                                      {"content", "bars75"},
                                      {"deviation_mhz", 5.6}});
  sim::Air air(sim::Scene::parse({{"seed", 7}, {"noise_db", -35}, {"emitters", emitters}}));
  air.begin_run(5800e6, 1);
  std::vector<int16_t> counts(2 * sim::kBankSamples);
  std::vector<cf> iq;
  while (iq.size() < 3600000) {
    air.render_counts(counts.data(), nullptr);
    for (size_t i = 0; i < sim::kBankSamples; ++i)
      iq.emplace_back(static_cast<float>(counts[2 * i]), static_cast<float>(counts[2 * i + 1]));
  }
  // The air comes in whole banks, so the loop can overshoot; the cut leaves exactly 90 ms.
  iq.resize(3600000);
  return iq;
}

// Arg 1: the NTSC scene; 0: noise.
void BM_CheckVideo(benchmark::State& state) {
  const auto iq = video_step(state.range(0) != 0);
  zk::VideoCheck r;
  for (auto _ : state) {
    // 4e6 is the NTSC scene's mean frequency relative to the centre, 5804 - 5800 MHz; the noise
    // scene is checked at the same offset.
    r = zk::check_video(iq.data(), iq.size(), kRate, 4e6);
    benchmark::DoNotOptimize(r.lock);
  }
  // Puts the last iteration's verdict beside the time, so a scene judged wrongly shows up in the
  // results.
  state.SetLabel(r.video ? "video " + r.std : "no video");
  bench::report_samples(state, static_cast<int64_t>(iq.size()));
}
BENCHMARK(BM_CheckVideo)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
