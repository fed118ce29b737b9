// Speed of the HDZero receiver behind the front end: equalizer and framer,
// picture decoder and data link, against their real-time rates.

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "bench/realtime.h"
#include "hdz/datalink.h"
#include "hdz/frontend.h"
#include "hdz/picture.h"
#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"

namespace {

// Measures three later stages of the receiver separately, each on input prepared before its timed
// loop. The equalizer replays records that a real front end made from a simulated capture, the
// picture decoder gets random four-bit values, and the data link gets Gaussian soft values.
// Results are set against real time, where a ratio above 1 means faster than the signal arrives.
// The symbol rate here, about 25,568 a second, is the base for the equalizer and data link
// figures.
constexpr double kSymbolsPerSecond = 27e6 / 1056.0;

// Records of 0.1 s of a "720p60" downlink at 30 dB, as the front-end
// thread hands them on.
std::vector<hdz::EqIn> recorded(int antennas) {
  sim::hdz_tx::Config config;
  config.content = sim::hdz_tx::Config::Content::random;
  sim::hdz_tx::Impairments imp;
  imp.snr_db = 30;
  imp.two_antennas = antennas == 2;
  sim::hdz_tx::Capture capture(config, 5e6, imp);
  // 0.1 s at 40 million samples a second, giving 2,700,000 resampled samples or about 2,556
  // symbols.
  const size_t n = 4'000'000;
  std::vector<int16_t> a(2 * n), b(2 * n);
  capture.render_int16(n, a.data(), antennas == 2 ? b.data() : nullptr);
  if (antennas == 2) {
    hdz::AntennaPrep prep;
    prep.process(b.data(), n);
  }
  hdz::Resampler ra(5e6, hdz::Band::wide), rb(5e6, hdz::Band::wide);
  std::vector<std::complex<float>> xa(n * 27 / 40 + 2), xb(n * 27 / 40 + 2);
  size_t got = 0;
  for (size_t k = 0; k < n; k += hdz::Resampler::kBlock) {
    const size_t m = std::min<size_t>(hdz::Resampler::kBlock, n - k);
    const size_t g = ra.process(a.data() + 2 * k, m, xa.data() + got);
    // The second path is written at the first path's offset and its own count is ignored. This
    // relies on two identically built resamplers returning equal counts for equal input.
    if (antennas == 2) rb.process(b.data() + 2 * k, m, xb.data() + got);
    got += g;
  }
  hdz::FrontEnd fe(5e6, 8, antennas, hdz::Band::wide);
  std::vector<hdz::EqIn> out;
  fe.push_sync(xa.data(), got, out, antennas == 2 ? xb.data() : nullptr);
  return out;
}

// Arg: antennas.  Items: symbols; real time is 25,568 symbols a second.
void BM_Equalize(benchmark::State& state) {
  const int antennas = static_cast<int>(state.range(0));
  // Indexed directly by antenna count, hence three slots for 1 and 2. The library may call this
  // function several times while choosing an iteration count, and the static cache spares
  // rendering the capture again.
  static std::vector<hdz::EqIn> records[3];
  if (records[antennas].empty()) records[antennas] = recorded(antennas);
  auto const& recs = records[antennas];
  hdz::FrontEnd fe(5e6, 8, antennas, hdz::Band::wide);
  hdz::FrontEnd::Callback cb = [](uint8_t const*, size_t, hdz::Mode const&, int, int) {};
  hdz::EqIn lock{};
  lock.kind = hdz::EqIn::kLock;
  int64_t symbols = 0;
  for (auto _ : state) {
    // Each replay jumps from the last record back to the first, so a lock record is sent ahead of
    // it. It is not counted as a symbol.
    fe.equalize_in(lock, cb);
    for (auto const& r : recs) fe.equalize_in(r, cb);
    symbols += static_cast<int64_t>(recs.size());
  }
  state.SetItemsProcessed(symbols);
  // Symbols over the symbol rate is seconds of signal, and kIsRate divides that by measured time:
  // 51,136 symbols in one second gives about 2.
  state.counters["x_realtime"] =
      benchmark::Counter(static_cast<double>(symbols) / kSymbolsPerSecond, benchmark::Counter::kIsRate);
  state.counters["frames"] = static_cast<double>(fe.frames_done.load());
}
BENCHMARK(BM_Equalize)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// Arg: mode index.  Items: frames; real time is the mode's frame rate.
void BM_DecodeFrame(benchmark::State& state) {
  hdz::Mode const& m = *hdz::kModes[state.range(0)];
  // Parallel to hdz::kModes, so the order must match; DenseRange(0, 5) covers the six entries.
  static const double kRates[6] = {60, 90, 30, 60, 90, 60};
  std::mt19937 rng(3);
  std::vector<uint8_t> frame(static_cast<size_t>(hdz::frame_bytes(m)));
  for (auto& v : frame) v = static_cast<uint8_t>(rng() & 15);
  std::vector<uint8_t> out(static_cast<size_t>(m.width) * static_cast<size_t>(m.block_rows) * 8 * 4);
  hdz::Profile p{};
  for (auto _ : state) {
    hdz::decode_frame(m, frame.data(), frame.size(), out.data(), &p);
    benchmark::DoNotOptimize(out.data());
  }
  const double frames = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
  state.counters["x_realtime"] = benchmark::Counter(frames / kRates[state.range(0)], benchmark::Counter::kIsRate);
  // The profile is shared by the whole run and divided by the total frame count, which relies on
  // decode_frame adding to its times.
  state.counters["us_per_block_row"] =
      (p.block_seconds + p.color_seconds) * 1e6 / (frames * m.block_rows);
  state.SetLabel(m.name);
}
BENCHMARK(BM_DecodeFrame)->DenseRange(0, 5)->Unit(benchmark::kMillisecond);

// Items: trellis steps; real time is three steps a symbol.
void BM_DataLinkCell(benchmark::State& state) {
  std::mt19937 rng(5);
  std::normal_distribution<float> g(0.0f, 1.0f);
  std::vector<float> soft(4096);
  for (auto& v : soft) v = g(rng);
  hdz::DataLink link;
  for (auto _ : state) {
    // Values go in as pairs, so 4096 of them make 2048 steps per iteration, against about 76,705
    // steps a second.
    for (size_t k = 0; k < soft.size(); k += 2) link.cell(soft[k], soft[k + 1]);
  }
  bench::report_samples(state, static_cast<int64_t>(soft.size() / 2), 3 * kSymbolsPerSecond);
}
BENCHMARK(BM_DataLinkCell);

}  // namespace
