// Speed of the analog decoder's per-sample and per-line stages.
#include "bench/realtime.h"
#include "receiver/analog/front_end.h"
#include "receiver/analog/line_drawer.h"
#include "receiver/analog/line_separator.h"
#include "receiver/analog/picture_filters.h"
#include "receiver/analog/pulses.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

namespace {

// One turn in radians, as a double, so phase sums and frequency conversions keep double precision
// until the final cast to float.
constexpr double kTwoPi = 2 * std::numbers::pi;

// FM video-like I/Q: a carrier swinging with a 15.7 kHz sawtooth, in counts.
std::vector<std::complex<float>> fm_iq(double rate, double shift, size_t n) {
  // The sequence is not periodic in n. A benchmark that plays the same block again has a phase
  // step at the seam, once per 8192 samples.
  std::vector<std::complex<float>> x(n);
  double phase = 0;
  for (size_t i = 0; i < n; ++i) {
    const double saw = std::fmod(double(i) * 15734.0 / rate, 1.0);
    // The instantaneous frequency runs from shift - 2.8 MHz to shift + 2.8 MHz over each sawtooth
    // period. With shift 5 MHz that is 2.2 to 7.8 MHz, and each sample adds its share of a turn to
    // the running phase.
    phase += kTwoPi * (shift + (saw * 5.6 - 2.8) * 1e6) / rate;
    x[i] = std::complex<float>(std::polar(1000.0, std::fmod(phase, kTwoPi)));
  }
  return x;
}

// Video in MHz: sync pulses one line apart with a ramp and the subcarrier.
std::vector<float> video(size_t n, double rate = 20e6, double line = 1271.1) {
  std::vector<float> x(n);
  for (size_t i = 0; i < n; ++i) {
    // t is the position within the line. The line length is fractional, so sync edges fall at a
    // different sub-sample offset from line to line, as in a real stream.
    const double t = std::fmod(double(i), line);
    // The first 94 samples, 4.7 us at 20 MS/s, sit at the sync tip of -2.8. After that the ramp
    // climbs from about -0.98 to 1.8. The subcarrier takes its phase from i, not t, so it runs on
    // unbroken across lines.
    x[i] = t < 94 ? -2.8f
                  : float(-1.2 + 3.0 * t / line +
                          0.3 * std::cos(kTwoPi * zk::kNtsc.fsc_hz * double(i) / rate));
  }
  return x;
}

void BM_FrontEndDemod(benchmark::State& state, double rate, bool filter) {
  zk::DecoderOpts opts;
  opts.channel_filter = filter;
  zk::FrontEnd fe(rate, 5e6, nullptr, opts, 0);
  // The filter object is touched only in the runs that asked for it through the options. The shape
  // goes in before the first demod call, so every timed pass filters alike.
  if (filter) fe.filter->shape.store(zk::ChannelFilter::pack({10, 0}));
  const auto iq = fm_iq(rate, 5e6, 8192);
  std::vector<float> out;
  for (auto _ : state) {
    fe.demod(iq.data(), iq.size(), out);
    benchmark::DoNotOptimize(out.data());
  }
  // The input rate is passed on because it differs between captures: 8192 samples are 204.8 us of
  // stream at 40 MS/s but 409.6 us at 20 MS/s.
  bench::report_samples(state, 8192, rate);
}
BENCHMARK_CAPTURE(BM_FrontEndDemod, in40_filter_off, 40e6, false);
BENCHMARK_CAPTURE(BM_FrontEndDemod, in40_filter_10mhz, 40e6, true);
BENCHMARK_CAPTURE(BM_FrontEndDemod, in20_filter_off, 20e6, false);

// The peer: a per-sample std::polar mixer and a std::arg discriminator.
void BM_PolarArgPeer(benchmark::State& state) {
  const double rate = 40e6;
  const auto iq = fm_iq(rate, 5e6, 8192);
  std::vector<float> out(iq.size());
  double t = 0;
  for (auto _ : state) {
    // Each pass starts from a fixed previous sample, so out[0] holds the phase of the first mixed
    // sample instead of a step.
    std::complex<float> prev = 1;
    for (size_t i = 0; i < iq.size(); ++i) {
      const std::complex<float> s = iq[i] * std::polar(1.0f, float(-kTwoPi * 5e6 * t / rate));
      // The angle between neighbouring samples becomes MHz: a quarter turn per sample at 40 MS/s
      // is 10 MHz, and the range ends at plus or minus 20 MHz.
      out[i] = std::arg(s * std::conj(prev)) * float(rate / kTwoPi / 1e6);
      prev = s;
      // Wrapping after one second of samples leaves the mixer phase unbroken, because 5 MHz
      // completes a whole number of turns in that time.
      t = std::fmod(t + 1, rate);
    }
    benchmark::DoNotOptimize(out.data());
  }
  bench::report_samples(state, 8192, rate);
}
BENCHMARK(BM_PolarArgPeer);

void BM_PictureFilters(benchmark::State& state, bool comb) {
  zk::PictureFilters pf(20e6, true);
  pf.set_std(zk::kNtsc);
  zk::SampleRings rings;
  const std::vector<float> x = video(512 * 64);
  std::vector<float> sync(512);
  for (auto _ : state) {
    // The 32,768 samples divide into exactly 64 blocks of 512, so no call reads past the end of x.
    // The rings are kept from pass to pass.
    for (size_t at = 0; at < x.size(); at += 512) pf.run(rings, x.data() + at, 512, sync.data(), comb);
    benchmark::DoNotOptimize(sync.data());
  }
  bench::report_samples(state, int64_t(x.size()), 20e6);
}
BENCHMARK_CAPTURE(BM_PictureFilters, comb_off, false);
BENCHMARK_CAPTURE(BM_PictureFilters, comb_on, true);

// One NTSC line at 20 MS/s is 1271 samples.
constexpr int64_t kLineSamples = 1271;

void BM_CombLine(benchmark::State& state) {
  zk::FilterColour fc(20e6);
  zk::LineSeparator sep(20e6, 720, fc);
  sep.set_std(zk::kNtsc);
  zk::SampleRings rings;
  const std::vector<float> x = video(16384);
  std::copy(x.begin(), x.end(), rings.composite.begin());
  // The copy above fills the ring without moving its write position, so that is set by hand, past
  // the end of the last line drawn (about 12,711).
  rings.now = 16000;
  std::vector<uint32_t> row(720);
  zk::LineColour colour;
  colour.on = true;
  colour.level = 0.15f;
  int64_t r = 0;
  for (auto _ : state) {
    // Starts cycle over eight lines, from 2542.2 to 11,439.9. The first lies two whole lines into
    // the buffer, so there is earlier video before every line drawn.
    sep.take(rings, 2542.2 + double(r % 8) * 1271.1, {0, r, 1}, 1, {-2.8f, -1.2f});
    sep.refer(colour);
    sep.draw(row.data());
    benchmark::DoNotOptimize(row.data());
    ++r;
  }
  bench::report_samples(state, kLineSamples, 20e6);
}
BENCHMARK(BM_CombLine);

void BM_NotchLine(benchmark::State& state) {
  zk::FilterColour fc(20e6);
  zk::LineDrawer drawer(720, 20e6, fc);
  drawer.set_std(zk::kNtsc);
  zk::SampleRings rings;
  zk::PictureFilters pf(20e6, true);
  pf.set_std(zk::kNtsc);
  const std::vector<float> x = video(16384);
  std::vector<float> sync(512);
  // The filters fill the rings once, outside the timing, so the loop below measures only the
  // drawing.
  for (size_t at = 0; at < x.size(); at += 512) pf.run(rings, x.data() + at, 512, sync.data(), false);
  rings.now = 16000;
  std::vector<uint32_t> row(720);
  zk::LineInfo info;
  info.colour.on = true;
  info.colour.level = 0.15f;
  // The two levels are the sync tip and the base of the ramp that video() writes. The last value
  // is 0.21 us expressed in samples, 4.2 at 20 MS/s.
  const zk::DrawParams params{1, -2.8f, -1.2f, 0.21e-6 * 20e6};
  int64_t r = 0;
  for (auto _ : state) {
    info.start = 2542.2 + double(r % 8) * 1271.1;
    drawer.draw(row.data(), rings, info, params);
    benchmark::DoNotOptimize(row.data());
    ++r;
  }
  bench::report_samples(state, kLineSamples, 20e6);
}
BENCHMARK(BM_NotchLine);

void BM_ScorePulses(benchmark::State& state) {
  const std::vector<float> buf = video(1'200'000);
  for (auto _ : state) {
    for (float sign : {1.0f, -1.0f}) benchmark::DoNotOptimize(zk::score_pulses(buf, buf.size(), 20e6, sign));
  }
  // Both signs go through the whole buffer, so each pass counts its 1.2 million samples twice.
  bench::report_samples(state, 2 * int64_t(buf.size()), 20e6);
}
BENCHMARK(BM_ScorePulses)->Unit(benchmark::kMillisecond);

void BM_AcquireByFold(benchmark::State& state) {
  std::vector<float> buf = video(1'200'000);
  // Noise deep enough that only the fold finds the lines.
  uint32_t seed = 1;
  for (float& v : buf) {
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits of the seed fit a float exactly, so the noise is uniform from -3 up to just
    // under 3, against a sync step of about 1.8. The fixed seed gives every run the same buffer.
    v += 6.0f * (float(seed >> 8) / float(1 << 24) - 0.5f);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(zk::acquire_by_fold(buf, buf.size(), 20e6, 1, 0, &zk::kNtsc, std::nullopt));
  bench::report_samples(state, int64_t(buf.size()), 20e6);
}
BENCHMARK(BM_AcquireByFold)->Unit(benchmark::kMillisecond);

}  // namespace
