// What the digital emitters look like to the recognisers.
#include "air_testing.h"
#include "sim/air/resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>

namespace sim {
namespace {

using testing::db;
using testing::render;
using testing::Samples;
using testing::scene_of;
using testing::spectrum;

// Mean power of consecutive blocks of `len` samples.
std::vector<double> block_power(const Samples& x, size_t len) {
  std::vector<double> p;
  for (size_t at = 0; at + len <= x.size(); at += len) {
    double s = 0;
    for (size_t k = at; k < at + len; ++k) s += std::norm(x[k]);
    p.push_back(s / double(len));
  }
  return p;
}

// The render spans about 3.3 frames at an unknown phase, and the frame length and on share are
// both measured from the rising edges found in the block powers.
TEST(Tdd, FrameOf2500UsWithTheOnShare) {
  const Scene scene = scene_of(R"({"emitters": [
      {"type": "tdd", "mhz": 5800, "level_db": -20, "on_share": 0.6}]})");
  const auto w = render(scene, 5800e6, 1, 0, 40);  // 8.2 ms
  const auto p = block_power(w.a, 400);             // 10 us blocks
  const double on = *std::max_element(p.begin(), p.end());
  std::vector<size_t> rises;
  size_t on_blocks = 0;
  for (size_t k = 0; k < p.size(); ++k) {
    const bool is_on = p[k] > on * 0.1;  // on and off lie 20 dB apart
    on_blocks += is_on;
    if (k > 0 && is_on && p[k - 1] <= on * 0.1) rises.push_back(k);
  }
  // Two rises are the least that give a spacing and a whole frame. A rise needs a quiet block
  // before it, so an on period cut by the start is not counted.
  ASSERT_GE(rises.size(), 2u);
  for (size_t r = 1; r < rises.size(); ++r) EXPECT_NEAR(double(rises[r] - rises[r - 1]), 250, 1);
  // Whole frames only, for the share.
  size_t whole_on = 0;
  // Counting from one rise to another keeps the cut frames at both ends out of the share; 0.6 of a
  // frame is 150 of its 250 blocks.
  for (size_t k = rises.front(); k < rises.back(); ++k) whole_on += p[k] > on * 0.1;
  EXPECT_NEAR(double(whole_on) / double(rises.back() - rises.front()), 0.6, 0.01);
  (void)on_blocks;
}

TEST(Wifi, BurstsFillBlocksAndKeepTheDuty) {
  const Scene scene = scene_of(R"({"emitters": [
      {"type": "wifi", "mhz": 5800, "level_db": -20, "duty": 0.5}]})");
  const auto w = render(scene, 5800e6, 2, 0, 610);  // 0.25 s at 20 MS/s
  const auto sub = block_power(w.a, 80);             // 4 us
  // Levels are relative to an amplitude of 2048, so -20 dB is a power of about 41943 and the
  // threshold about 4194.
  const double threshold = 2048 * 2048 * 1e-2 * 0.1;  // 10 dB under the burst level
  size_t clear_blocks = 0, blocks = 0, busy = 0;
  for (size_t at = 0; at + 25 <= sub.size(); at += 25, ++blocks) {  // 0.1 ms
    int n = 0;
    for (size_t k = at; k < at + 25; ++k) n += sub[k] > threshold;
    const double share = n / 25.0;
    // Of 25 sub-blocks, up to 2 or at least 23 busy ones count as clear; 3 give 0.12 and do not.
    clear_blocks += share <= 0.1 || share >= 0.9;
  }
  for (double s : sub) busy += s > threshold;
  EXPECT_GT(double(clear_blocks) / double(blocks), 0.85);
  EXPECT_NEAR(double(busy) / double(sub.size()), 0.5, 0.1);
}

struct OfdmCase {
  const char* band;
  double native_rate;
  double width_hz;
};

TEST(OfdmCp, OccupiedWidth) {
  for (const OfdmCase& c : {OfdmCase{"wide", 27e6, 23.44e6}, OfdmCase{"narrow", 17e6, 14.76e6}}) {
    // About 15 dB over the floor in each bin, as a downlink heard across the field.
    const std::string text = std::string(R"({"noise_db": -60, "emitters": [
        {"type": "ofdm_cp", "mhz": 5800, "level_db": -45, "band": ")") + c.band + R"("}]})";
    const auto w = render(scene_of(text.c_str()), 5800e6, 1, 0, 6);
    const size_t n = 4096;
    const auto p = spectrum(w.a, n);
    const double bin = 40e6 / n;
    std::vector<double> outer;
    for (size_t k = 0; k < n; ++k) {
      const double f = std::fabs((double(k) - double(n / 2)) * bin);
      // From 14 to 16 MHz lies beyond the wide signal's half width of 11.72 MHz and inside the
      // window's 20 MHz edge, where noise alone is expected.
      if (f > 14e6 && f < 16e6) outer.push_back(p[k]);
    }
    // The median serves as the floor since a few strong bins barely move it.
    std::nth_element(outer.begin(), outer.begin() + outer.size() / 2, outer.end());
    const double floor = outer[outer.size() / 2];
    size_t lo = n, hi = 0;
    for (size_t k = 0; k < n; ++k) {
      if (p[k] > floor * 3.98) lo = std::min(lo, k), hi = std::max(hi, k);  // +6 dB
    }
    // Both end bins count, hence the + 1. A bin is 9765.625 Hz, so 23.44 MHz is about 2400 bins
    // and the tolerance about 15.
    EXPECT_NEAR(double(hi - lo + 1) * bin, c.width_hz, 0.15e6) << c.band;
  }
}

// Largest normalised correlation of x with itself `lag` samples later, over
// any stretch of `len` samples.
double best_match(const Samples& x, size_t lag, size_t len) {
  double best = 0;
  for (size_t d = 0; d + lag + len <= x.size(); ++d) {
    std::complex<double> c{};
    double e1 = 0, e2 = 0;
    for (size_t k = d; k < d + len; ++k) {
      c += x[k] * std::conj(x[k + lag]);
      e1 += std::norm(x[k]);
      e2 += std::norm(x[k + lag]);
    }
    // Dividing by the root of both energies bounds the result by 1 whatever the level; the tiny
    // term keeps silent stretches from giving 0/0.
    best = std::max(best, std::abs(c) / std::sqrt(e1 * e2 + 1e-30));
  }
  return best;
}

TEST(OfdmCp, CyclicPrefixRepeatsTheSymbolEnd1024NativeSamplesLater) {
  for (const OfdmCase& c : {OfdmCase{"wide", 27e6, 0}, OfdmCase{"narrow", 17e6, 0}}) {
    const std::string text = std::string(R"({"emitters": [
        {"type": "ofdm_cp", "mhz": 5800, "level_db": -20, "band": ")") + c.band + R"("}]})";
    const auto w = render(scene_of(text.c_str()), 5800e6, 1, 0, 1);
    // The lag in window samples is 1517.04 for wide (1024 x 40/27) and about 2409.4 for narrow
    // (1024 x 40/17), rounded at the call.
    const double lag = 1024 * 40e6 / c.native_rate;
    // 32 native samples truncate to 47 or 75 window samples; taking 4 off leaves stretches of 43
    // and 71, which can lie clear of the edges of the repeat.
    const size_t prefix = size_t(32 * 40e6 / c.native_rate) - 4;
    const Samples x(w.a.begin(), w.a.begin() + 4000);
    EXPECT_GT(best_match(x, size_t(std::lround(lag)), prefix), 0.95) << c.band;
    // A signal that resembled itself at every lag would pass the check above, so wrong lags have
    // to score lower.
    for (double other : {lag - 40, lag + 40, lag / 2}) {
      EXPECT_LT(best_match(x, size_t(std::lround(other)), prefix), 0.9) << c.band << " " << other;
    }
  }
}

// A tone of the emitter's own clock through the resampler alone.
struct Tone {
  double cycles_per_sample;
  void operator()(int64_t n0, size_t count, std::complex<double>* out) const {
    for (size_t k = 0; k < count; ++k) {
      // The phase comes from the absolute sample number, so blocks requested separately join
      // without a jump.
      out[k] = std::polar(1.0, 2 * std::numbers::pi * cycles_per_sample * double(n0 + int64_t(k)));
    }
  }
};

TEST(Resampler, FlatToFortyFivePercentImagesSixtyDbDown) {
  const double rate = 27e6;
  for (double f : {0.0, 0.2, -0.3, 0.45, -0.45}) {
    Resampler r(rate, 0);
    RenderRequest request;
    request.tick0 = 123456;
    request.rate_shift = 0;  // 80 MS/s: the window's band reaches far past the emitter's
    request.centre_hz = 0;
    request.n = 16384;
    Samples out(request.n);
    r.render(request, 0, 1.0, Tone{f}, out.data());
    double power = 0;
    for (size_t k = 200; k < out.size() - 200; ++k) power += std::norm(out[k]);
    EXPECT_NEAR(db(power / double(out.size() - 400)), 0, 0.1) << f;

    const size_t n = 8192;
    const auto p = spectrum(out, n);
    const double bin = 80e6 / n;
    auto around = [&](double hz) {
      const long centre = long(std::lround(hz / bin)) + long(n / 2);
      double s = 0;
      for (long k = centre - 4; k <= centre + 4; ++k) s += p[size_t((k + long(n)) % long(n))];
      return s;
    };
    const double tone = around(f * rate);
    for (double image : {f * rate - rate, f * rate + rate}) {
      // The window reaches 40 MHz to each side. At f = 0.45 the tone is at 12.15 MHz and its
      // images at -14.85 and 39.15 MHz, so both are measured.
      if (std::fabs(image) >= 40e6) continue;
      EXPECT_LT(db(around(image)), db(tone) - 60) << f << " image at " << image;
    }
  }
}

TEST(Resampler, ClockErrorStretchesTheSignal) {
  // 100 ppm fast: a tone at 0.2 R sits 100 ppm higher in the window.
  const double rate = 17e6;
  Resampler r(rate, 100);
  RenderRequest request;
  request.rate_shift = 1;
  request.n = 65536;
  Samples out(request.n);
  r.render(request, 0, 1.0, Tone{0.2}, out.data());
  std::complex<double> turn{};
  // The angle of the summed products is the mean turn per sample, unambiguous within 20 MHz either
  // way at 40 MS/s.
  for (size_t k = 1000; k + 1 < out.size() - 1000; ++k) turn += out[k + 1] * std::conj(out[k]);
  const double hz = std::arg(turn) / (2 * std::numbers::pi) * 40e6;
  // 0.2 x 17 MHz is 3.4 MHz, and 100 ppm of that is 340 Hz, far more than the 5 Hz allowed.
  EXPECT_NEAR(hz, 0.2 * rate * (1 + 100e-6), 5.0);
}

}  // namespace
}  // namespace sim
