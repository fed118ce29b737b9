// Speed of the OSD painter: a full 53 x 20 grid over a 1280 x 720 picture,
// against the 60 pictures a second the decode thread paints.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench/realtime.h"
#include "hdz/osd_painter.h"

namespace {

constexpr double kPicturesPerSecond = 60.0;

// Glyphs of our own: each a diagonal hatch on the sheet's grey background,
// so that about half of every cell is painted, as with real lettering.
std::vector<uint32_t> hatched_sheet() {
  std::vector<uint32_t> sheet(384 * 1152);
  for (int y = 0; y < 1152; ++y) {
    for (int x = 0; x < 384; ++x) {
      const uint32_t colour = 0xFF000000u | static_cast<uint32_t>(x * 97 + y * 13) % 0xFFFFFFu;
      sheet[static_cast<size_t>(y) * 384 + x] = (x + y) % 4 < 2 ? colour : 0xFF7F7F7Fu;
    }
  }
  return sheet;
}

void BM_OsdPainterDraw(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
  zk::OsdPainter painter;
  const auto sheet = hatched_sheet();
  painter.set_font(sheet.data(), 384, 1152);
  hdz::Osd osd{};
  osd.cols = 53;
  osd.rows = 20;
  for (int i = 0; i < 20; ++i) {
    for (int j = 0; j < 53; ++j) osd.glyph[i][j] = static_cast<uint16_t>(1 + (i * 53 + j) % 511);
  }
  std::vector<uint8_t> picture(static_cast<size_t>(width) * height * 4);
  for (auto _ : state) {
    painter.draw(osd, picture.data(), width, height, 0, height);
    benchmark::DoNotOptimize(picture.data());
    benchmark::ClobberMemory();
  }
  // Items are pictures; the ratio is against 60 a second.
  bench::report_samples(state, 1, kPicturesPerSecond);
}
BENCHMARK(BM_OsdPainterDraw)->Args({1280, 720})->Args({1920, 1080})->Args({960, 720})->Unit(benchmark::kMicrosecond);

}  // namespace
