// Speed of the HDZero receiver's per-sample blocks against real time.

#include <benchmark/benchmark.h>

#include <complex>
#include <random>
#include <vector>

#include "bench/realtime.h"
#include "hdz/blocks.h"
#include "hdz/fft.h"
#include "hdz/frontend.h"
#include "tests/hdz/ofdm_signal.h"

#ifdef ZK_HAVE_FFTW
#include <fftw3.h>
#endif

namespace {

// Two antennas in the wide band: 2 x 27e6 / 1056 transforms a second.
constexpr double kTransformsPerSecond = 2.0 * 27e6 / 1056.0;

// A fixed seed gives the same values on each run, so timings compare like with like.
std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g;
  std::vector<float> v(n);
  for (auto& x : v) x = g(rng);
  return v;
}

// Returns n interleaved I/Q pairs, 2 * n values in total. With a deviation of 3000, the int16
// limit of 32,767 lies almost 11 deviations out, so the cast has ample room.
std::vector<int16_t> noise_iq(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> g(0.0f, 3000.0f);
  std::vector<int16_t> v(2 * n);
  for (auto& x : v) x = static_cast<int16_t>(g(rng));
  return v;
}

// The copies refill the input buffers on each pass and are part of the measured time.
void BM_Fft1024Split(benchmark::State& state) {
  const auto re = noise(1024, 1), im = noise(1024, 2);
  std::vector<float> ri(1024), ii(1024), ro(1024), io(1024);
  for (auto _ : state) {
    std::copy(re.begin(), re.end(), ri.begin());
    std::copy(im.begin(), im.end(), ii.begin());
    hdz::fft1024(ri.data(), ii.data(), ro.data(), io.data());
    benchmark::DoNotOptimize(ro.data());
  }
  // One iteration is one transform. The target is about 51,136 a second, or roughly 19.6 us each.
  bench::report_samples(state, 1, kTransformsPerSecond);
}
BENCHMARK(BM_Fft1024Split);

void BM_Fft1024InPlace(benchmark::State& state) {
  const auto re = noise(1024, 1), im = noise(1024, 2);
  std::vector<std::complex<float>> x(1024);
  for (auto _ : state) {
    // The transform overwrites x, so without this refill the next pass would work on the previous
    // spectrum instead of the noise.
    for (size_t i = 0; i < 1024; ++i) x[i] = {re[i], im[i]};
    hdz::fft1024(x.data());
    benchmark::DoNotOptimize(x.data());
  }
  bench::report_samples(state, 1, kTransformsPerSecond);
}
BENCHMARK(BM_Fft1024InPlace);

#ifdef ZK_HAVE_FFTW
void BM_FftwPeer(benchmark::State& state) {
  fftwf_complex* in = fftwf_alloc_complex(1024);
  fftwf_complex* out = fftwf_alloc_complex(1024);
  // FFTW_MEASURE tries out transforms on these arrays and overwrites them, so the plan is made
  // before any input is written. It is made once, outside the timed loop.
  fftwf_plan plan = fftwf_plan_dft_1d(1024, in, out, FFTW_FORWARD, FFTW_MEASURE);
  const auto re = noise(1024, 1), im = noise(1024, 2);
  for (auto _ : state) {
    // Filling the input on each pass keeps the work comparable with the two benchmarks above,
    // which also load theirs inside the loop.
    for (size_t i = 0; i < 1024; ++i) {
      in[i][0] = re[i];
      in[i][1] = im[i];
    }
    fftwf_execute(plan);
    benchmark::DoNotOptimize(out);
  }
  fftwf_destroy_plan(plan);
  fftwf_free(in);
  fftwf_free(out);
  bench::report_samples(state, 1, kTransformsPerSecond);
}
BENCHMARK(BM_FftwPeer);
#endif

// Args: band (0 wide, 1 narrow), DC removal.
void BM_Resampler(benchmark::State& state) {
  const auto band = static_cast<hdz::Band>(state.range(0));
  // One resampler serves the whole run, so its state carries over from block to block, and its
  // construction is not timed.
  hdz::Resampler r(2.5e6, band);
  r.remove_dc = state.range(1) != 0;
  const auto iq = noise_iq(8192, 3);
  // The output has 27 samples for each 40 of input. Integer division gives 8192 * 27 / 40 = 5529,
  // and the 2 extra entries leave room for the dropped fraction.
  std::vector<std::complex<float>> out(8192 * 27 / 40 + 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(r.process(iq.data(), 8192, out.data()));
  }
  bench::report_samples(state, 8192);
}
BENCHMARK(BM_Resampler)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1});

void BM_AntennaSelect(benchmark::State& state) {
  hdz::AntennaSelect sel;
  // Worked in place over and over: the values drift, the work does not.
  auto a = noise_iq(8192, 4), b = noise_iq(8192, 5);
  for (auto _ : state) {
    sel.process(a.data(), b.data(), 8192, false, 0.0f);
    benchmark::DoNotOptimize(a.data());
  }
  bench::report_samples(state, 8192);
}
BENCHMARK(BM_AntennaSelect);

void BM_PrefixScoreInt16(benchmark::State& state) {
  const auto iq = noise_iq(hdz::BandProbe::kProbe, 6);
  for (auto _ : state) {
    // The lambda turns I/Q pair i, at 2 * i and 2 * i + 1, into floats on demand, so the
    // conversion is part of the measured time.
    benchmark::DoNotOptimize(hdz::prefix_score(hdz::BandProbe::kProbe, hdz::Band::wide, [&](size_t i) {
      return std::complex<float>(iq[2 * i], iq[2 * i + 1]);
    }));
  }
  bench::report_samples(state, static_cast<int64_t>(hdz::BandProbe::kProbe));
}
BENCHMARK(BM_PrefixScoreInt16);

// Arg: 0 baseline copy, 1 avx2 copy (where the processor has it).
void BM_PrefixScoreWords(benchmark::State& state) {
  // Seed, length and band match BM_PrefixScoreInt16, so the two can be compared directly.
  const auto iq = noise_iq(hdz::BandProbe::kProbe, 6);
  const hdz::Isa isa = state.range(0) ? hdz::fast_isa() : hdz::Isa::baseline;
  for (auto _ : state) {
    benchmark::DoNotOptimize(hdz::prefix_score_words(iq.data(), hdz::BandProbe::kProbe, hdz::Band::wide, isa));
  }
  bench::report_samples(state, static_cast<int64_t>(hdz::BandProbe::kProbe));
}
BENCHMARK(BM_PrefixScoreWords)->Arg(0)->Arg(1);

void BM_PrefixScoreComplex(benchmark::State& state) {
  const auto iq = noise_iq(hdz::BandProbe::kProbe, 6);
  std::vector<std::complex<float>> x(hdz::BandProbe::kProbe);
  // Conversion and scaling happen before the timed loop, unlike in the int16 variant. This run
  // also scores the narrow band, so the difference between the two is not the conversion alone.
  for (size_t i = 0; i < x.size(); ++i) x[i] = {iq[2 * i] / 16.0f, iq[2 * i + 1] / 16.0f};
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        hdz::prefix_score(x.size(), hdz::Band::narrow, [&](size_t i) { return x[i]; }));
  }
  bench::report_samples(state, static_cast<int64_t>(hdz::BandProbe::kProbe));
}
BENCHMARK(BM_PrefixScoreComplex);

// Args: band, antennas.  A locked stream: 64 symbols that repeat exactly.
void BM_PushSyncLocked(benchmark::State& state) {
  const auto band = static_cast<hdz::Band>(state.range(0));
  const int antennas = static_cast<int>(state.range(1));
  hdz::test::OfdmSpec spec;
  spec.band = band;
  spec.distinct = 64;
  auto block = hdz::test::ofdm_stream(spec, 64);
  hdz::test::add_noise(block, 0.87e-3, 7);
  hdz::FrontEnd fe(0.0, 8, antennas, band);
  std::vector<hdz::EqIn> out;
  // Room for more than the 64 symbols of one pass. clear() keeps the capacity, so later passes
  // need not allocate again.
  out.reserve(80);
  auto push = [&] {
    // Feeds the block in chunks of 1742, the last one shorter. A block of 64 * 1056 = 67,584
    // samples, for instance, takes 38 full chunks and one of 1388.
    for (size_t at = 0; at < block.size(); at += 1742) {
      const size_t n = std::min<size_t>(1742, block.size() - at);
      // With two antennas, both paths read the same samples, noise included.
      fe.push_sync(block.data() + at, n, out, antennas == 2 ? block.data() + at : nullptr);
    }
    out.clear();
  };
  // Untimed passes let the front end find its lock first. If it has none after five, the error set
  // below keeps the timed loop from running.
  for (int i = 0; i < 5; ++i) push();
  if (!fe.locked) state.SkipWithError("no lock");
  for (auto _ : state) push();
  // The target is the chosen band's own sample rate, since the block is already at that rate.
  bench::report_samples(state, static_cast<int64_t>(block.size()), hdz::rate_msps(band) * 1e6);
}
BENCHMARK(BM_PushSyncLocked)->Args({0, 1})->Args({0, 2})->Args({1, 1})->Args({1, 2})->Unit(benchmark::kMillisecond);

// Args: 0 noise, 1 a wide-band signal.  One scan capture: 1,200,000 samples.
void BM_PushCapture(benchmark::State& state) {
  std::vector<int16_t> iq;
  if (state.range(0) == 0) {
    iq = noise_iq(1'200'000, 8);
  } else {
    hdz::test::OfdmSpec spec;
    spec.distinct = 64;
    // 1,200,000 input samples become 810,000 at 27/40, which is 767 whole symbols of 1056. The 2
    // extra bring it to 769 symbols, or 812,064 samples, enough to cover the capture.
    auto x = hdz::test::ofdm_stream(spec, 1'200'000 * 27 / 40 / 1056 + 2);
    hdz::test::add_noise(x, 0.87e-3, 9);
    iq = hdz::test::to_capture(x, hdz::Band::wide, 2.0e6, 0.0, 5000.0);
    // Trims the surplus so that both cases push exactly 1,200,000 pairs.
    iq.resize(2 * 1'200'000);
  }
  for (auto _ : state) {
    // A new front end for each pass makes each capture start from the same initial state; its
    // construction is timed too. The 2.0e6 matches the shift given to to_capture.
    hdz::FrontEnd fe(2.0e6, 8, 1, hdz::Band::wide);
    fe.push(iq.data(), iq.size() / 2, {});
    benchmark::DoNotOptimize(fe.written);
  }
  bench::report_samples(state, static_cast<int64_t>(iq.size() / 2));
}
BENCHMARK(BM_PushCapture)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
