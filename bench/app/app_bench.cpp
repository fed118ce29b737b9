// The application's helpers against the UI thread's frame: a slider drag
// saves the settings every frame (16.7 ms), and start-up loads the settings
// and the font sheet once.

#include "app/bmp.h"
#include "app/log_file.h"
#include "app/settings.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

namespace {

// A settings folder of its own for the whole run.
std::string const& bench_folder() {
  static const std::string folder = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "tovarin-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    ::setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(std::getenv("XDG_DATA_HOME"), ignored);
    });
    return pattern;
  }();
  return folder;
}

void BM_SettingsSave(benchmark::State& state) {
  bench_folder();
  tovarin::Settings s;
  for (auto _ : state) {
    s.scale = s.scale == 1.0f ? 0.8f : 1.0f;
    s.save();
  }
}
BENCHMARK(BM_SettingsSave);

void BM_SettingsLoad(benchmark::State& state) {
  bench_folder();
  tovarin::Settings written;
  written.channel_mhz = 5800;
  written.save();
  for (auto _ : state) {
    tovarin::Settings s;
    s.load();
    benchmark::DoNotOptimize(s.channel_mhz);
  }
}
BENCHMARK(BM_SettingsLoad);

void BM_LogSink(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard lock(g_log_m);
    if (g_log == nullptr) g_log = std::fopen((bench_folder() + "/bench.log").c_str(), "a");
  }
  for (auto _ : state) log_sink(zk::kInfo, "radio: a line of about the usual length, 5800 MHz, 40 MS/s");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogSink)->Threads(1)->Threads(8)->UseRealTime();

void BM_LoadFontSheet(benchmark::State& state) {
  std::vector<uint32_t> pixels;
  int w = 0, h = 0;
  for (auto _ : state) {
    if (!tovarin::load_bmp_argb(TOVARIN_FONT_SHEET, pixels, w, h)) state.SkipWithError("no font sheet");
    benchmark::DoNotOptimize(pixels.data());
  }
}
BENCHMARK(BM_LoadFontSheet)->Unit(benchmark::kMillisecond);

}  // namespace
