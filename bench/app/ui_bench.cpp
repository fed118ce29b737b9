// The window's work against the UI thread's 16.7 ms display frame and the
// picture rate: the frame sink's copy, the two JSON parses, and a headless
// frame of every tab (new frame to render data, no GPU).

#include "app/app.h"
#include "app/ui_loop.h"
#include "tests/app/ui_fixture_texts.h"
#include "tests/app/ui_harness.h"
#include "tests/app/ui_private_home.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <vector>

namespace {

// Real time here is the picture rate (pictures per second) or the display
// frame (60 a second): "x_rate" and "x_frame" say how many times over the
// work fits in it on one core.
benchmark::Counter times_over(benchmark::State const& state, double per_second) {
  return benchmark::Counter(double(state.iterations()) / per_second, benchmark::Counter::kIsRate);
}

void frame_sink_bench(benchmark::State& state, int width, int height, int rows_per_call, double pictures_per_s) {
  Picture pic;
  const std::vector<uint32_t> frame(size_t(width) * size_t(height), 0x80402010u);
  int row = 0;
  for (auto _ : state) {
    const int to = std::min(row + rows_per_call, height);
    tovarin::store_frame(pic, zk::Frame{frame.data(), width, height, row, to}, 1.0);
    row = to >= height ? 0 : to;
    benchmark::DoNotOptimize(pic.rgba.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * rows_per_call);
  state.SetBytesProcessed(int64_t(state.iterations()) * rows_per_call * width * 4);
  if (rows_per_call == height) state.counters["x_rate"] = times_over(state, pictures_per_s);
}

// Items are rows; one call per picture (or per row for the low-latency path).
void BM_FrameSinkPal(benchmark::State& state) { frame_sink_bench(state, 720, 576, 576, 50); }
void BM_FrameSinkFullHd(benchmark::State& state) { frame_sink_bench(state, 1920, 1080, 1080, 30); }
void BM_FrameSinkOneRow(benchmark::State& state) { frame_sink_bench(state, 720, 576, 1, 50); }
BENCHMARK(BM_FrameSinkPal);
BENCHMARK(BM_FrameSinkFullHd);
BENCHMARK(BM_FrameSinkOneRow);

void BM_ParseStatus20Pilots(benchmark::State& state) {
  const std::string text = tovarin::test::status_text(20);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["x_frame"] = times_over(state, 60);
}
BENCHMARK(BM_ParseStatus20Pilots);

void BM_ParseSpectrum641Bins(benchmark::State& state) {
  const std::string text = tovarin::test::spectrum_text(20, 6);
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(text));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
  state.counters["x_frame"] = times_over(state, 60);
}
BENCHMARK(BM_ParseSpectrum641Bins);

// Tabs 0-3, and 4: the Spectrum tab with an empty plot instead of a full one.
void BM_HeadlessFrame(benchmark::State& state) {
  // The settings a click may save land in a folder of the benchmark's own.
  tovarin::test::private_data_home("tovarin-bench-ui");
  const int tab = int(state.range(0));
  tovarin::test::UiHarness ui;
  App app;
  app.radio = std::make_unique<zk::Radio>();
  app.state.store(kAdapterRunning);
  app.settings.channel_mhz = 5800;
  app.status = nlohmann::json::parse(tovarin::test::status_text(20));
  app.spectrum = tab == 4 ? nlohmann::json::object() : nlohmann::json::parse(tovarin::test::spectrum_text(20, 6));
  app.tab = tab == 4 ? 1 : tab;
  app.select_tab = app.tab;
  const tovarin::PictureTexture texture{};
  const double now = tovarin::steady_seconds();
  ui.mouse(-1000, -1000);
  auto draw = [&] { tovarin::draw_window(app, texture, now); };
  ui.frame(draw);
  ui.frame(draw);
  for (auto _ : state) {
    ui.frame(draw);
    benchmark::DoNotOptimize(ui.draw_data());
  }
  state.counters["x_frame"] = times_over(state, 60);
}
BENCHMARK(BM_HeadlessFrame)->ArgName("tab")->DenseRange(0, 4);

}  // namespace
