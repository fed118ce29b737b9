// Where emitters land in a window, how loud, and how the two paths hear them.
#include "air_testing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace sim {
namespace {

using testing::db;
using testing::render;
using testing::rms;
using testing::scene_of;
using testing::spectrum;

// A filter slow enough to pass every sample: what the emitters put there.
constexpr const char* kTransparent = R"("adapter": {"tau_us": 1e9})";

// extra is bare key and value text, without braces or an outer comma; it goes between the adapter
// block and the emitters.
std::string scene_text(const std::string& emitters, const std::string& extra = "") {
  return std::string("{") + kTransparent + (extra.empty() ? "" : ", " + extra) +
         ", \"emitters\": [" + emitters + "]}";
}

TEST(Placement, CwPeaksAtItsOffset) {
  for (int shift : {1, 2}) {
    const Scene scene = scene_of(scene_text(R"({"type": "cw", "mhz": 5801.25, "level_db": -30})").c_str());
    const auto w = render(scene, 5800e6, shift, 0, 2);
    const size_t n = 4096;
    const auto p = spectrum(w.a, n);
    const size_t peak = size_t(std::max_element(p.begin(), p.end()) - p.begin());
    const double fs = 80e6 / (1 << shift);
    // Bin n / 2 is the tuned centre. At 40 MHz a bin is 9765.625 Hz wide, so 1.25 MHz lies 128
    // bins above it; at shift 2 the rate halves and the distance becomes 256 bins.
    EXPECT_NEAR((double(peak) - double(n / 2)) * fs / double(n), 1.25e6, fs / double(n)) << shift;
  }
}

TEST(Placement, LevelsFollowLevelAndGain) {
  struct Case {
    const char* what;
    std::string scene;
    double gain_db;
    double expected_rms;
  };
  // Full scale is 2048, and level and gain add in dB: -30 + 6 = -24 dB gives an rms of about 129.
  // The converter noise stays at -40 dB, about 20.5, although the gain is 12 dB.
  const Case cases[] = {
      {"cw", scene_text(R"({"type": "cw", "mhz": 5802, "level_db": -30})"), 6,
       2048 * std::pow(10, -24 / 20.0)},
      {"noise band", scene_text(R"({"type": "noise_band", "mhz": 5805, "width_mhz": 6, "level_db": -25})"), 10,
       2048 * std::pow(10, -15 / 20.0)},
      {"input noise", scene_text("", R"("noise_db": -40)"), 12, 2048 * std::pow(10, -28 / 20.0)},
      {"converter noise ignores the gain", scene_text("", R"("adc_noise_db": -40)"), 12,
       2048 * std::pow(10, -40 / 20.0)},
  };
  for (const Case& c : cases) {
    const auto w = render(scene_of(c.scene.c_str()), 5800e6, 1, c.gain_db, 4);
    EXPECT_NEAR(db(rms(w.a) * rms(w.a)), db(c.expected_rms * c.expected_rms), 0.15) << c.what;
  }
}

TEST(Placement, FlatInsideTheBandNothingBeyondHalfTheRate) {
  // Flat within 0.5 dB to 0.4125 fs; a tone beyond 0.5 fs leaves the samples
  // exactly as without it.
  const double fs = 40e6;
  for (double offset : {-16.5e6, -9e6, 0.3e6, 12e6, 16.5e6}) {
    const std::string cw = R"({"type": "cw", "mhz": )" + std::to_string((5800e6 + offset) / 1e6) +
                           R"(, "level_db": -30})";
    const auto w = render(scene_of(scene_text(cw).c_str()), 5800e6, 1, 0, 2);
    EXPECT_NEAR(db(rms(w.a) * rms(w.a)), db(2048 * 2048 * 1e-3), 0.5) << offset / fs;
  }
  const auto quiet = render(scene_of(scene_text("", R"("noise_db": -50)").c_str()), 5800e6, 1, 0, 2);
  for (double mhz : {5830.0, 5780.0, 5820.01}) {
    const std::string cw = R"({"type": "cw", "mhz": )" + std::to_string(mhz) + R"(, "level_db": -10})";
    const auto w = render(scene_of(scene_text(cw, R"("noise_db": -50)").c_str()), 5800e6, 1, 0, 2);
    // Exact equality also needs the noise to stay the same when an emitter is added. A folded 5830
    // MHz tone would turn up at -10 MHz, 40 dB above this noise.
    EXPECT_EQ(w.a, quiet.a) << mhz;
  }
}

TEST(Placement, OfdmPartlyOutsideAliasesNothing) {
  // Tone 0 at +20 MHz: the upper half of the downlink lies beyond the
  // window; had it folded, it would show from -20 to -8 MHz.
  const Scene scene = scene_of(scene_text(R"({"type": "ofdm_cp", "mhz": 5820, "level_db": -20})").c_str());
  const auto w = render(scene, 5800e6, 1, 0, 4);
  const size_t n = 2048;
  const auto p = spectrum(w.a, n);
  const double bin = 40e6 / n;
  auto mean_db = [&](double lo, double hi) {
    double s = 0;
    int count = 0;
    for (size_t k = 0; k < n; ++k) {
      const double f = (double(k) - double(n / 2)) * bin;
      if (f >= lo && f <= hi) s += p[k], ++count;
    }
    return db(s / count);
  };
  const double inside = mean_db(9.5e6, 15e6);
  EXPECT_LT(mean_db(-19e6, -9e6), inside - 40);
}

TEST(Placement, WindowsABAGiveTheSamplesOfAOnly) {
  const Scene scene = scene_of(R"({
    "noise_db": -50,
    "emitters": [
      {"type": "cw", "mhz": 5801.3, "level_db": -30},
      {"type": "noise_band", "mhz": 5795, "width_mhz": 4, "level_db": -30},
      {"type": "tdd", "mhz": 5810, "level_db": -30},
      {"type": "wifi", "mhz": 5790, "level_db": -30},
      {"type": "ofdm_cp", "mhz": 5805, "level_db": -30, "band": "narrow"}
    ]})");
  // Both variants begin three runs and let two banks pass at shift 2, so the air clock stands at
  // the same moment when the last run starts. They differ in where the middle run is tuned and
  // whether it is rendered or skipped. Only the banks of the last run are returned.
  auto run = [&](bool visit_b) {
    Air air(scene);
    std::vector<uint8_t> bytes(kBankBytes), last;
    air.set_gain_db(10);
    air.begin_run(5800e6, 1);
    for (int k = 0; k < 2; ++k) air.render_bank(bytes.data());
    air.begin_run(visit_b ? 5830e6 : 5800e6, 2);
    if (visit_b) {
      for (int k = 0; k < 2; ++k) air.render_bank(bytes.data());
    } else {
      air.skip_banks(2);
    }
    air.begin_run(5800e6, 1);
    for (int k = 0; k < 2; ++k) {
      air.render_bank(bytes.data());
      last.insert(last.end(), bytes.begin(), bytes.end());
    }
    return last;
  };
  EXPECT_EQ(run(true), run(false));
}

TEST(Paths, BHearsTheAirEarlierTurnedAndScaled) {
  for (int lead : {-11, -3, 0, 3, 6, 11}) {
    const std::string paths = R"("paths": {"b_lead": )" + std::to_string(lead) +
                              R"(, "b_phase_deg": 37, "b_gain_db": -4})";
    // Wide noise resembles itself only near lag 0, which gives one sharp peak; a tone would
    // correlate about equally well at each lag.
    const Scene scene = scene_of(
        scene_text(R"({"type": "noise_band", "mhz": 5800, "width_mhz": 30, "level_db": -20})", paths).c_str());
    const auto w = render(scene, 5800e6, 1, 0, 1);
    // corr(k) = sum B[n] conj(A[n + k]); it peaks where B[n] = A[n + lead].
    std::complex<double> best{};
    int best_k = 99;
    for (int k = -12; k <= 12; ++k) {
      std::complex<double> c{};
      // n runs from 100 to 7999, so n + k stays inside the bank for each lag tried, negative ones
      // included.
      for (size_t n = 100; n < 8000; ++n) c += w.b[n] * std::conj(w.a[n + k]);
      if (std::abs(c) > std::abs(best)) best = c, best_k = k;
    }
    EXPECT_EQ(best_k, lead);
    EXPECT_NEAR(std::arg(best) * 180 / std::numbers::pi, 37, 0.5) << lead;
    // B is the shifted A times a gain and a turn, so best is about pa times that factor: its angle
    // is the phase, and its squared size over pa squared is the gain squared, -4 dB. pa is summed
    // over the shifted span so that both sums cover the same samples of A.
    double pa = 0;
    for (size_t n = 100; n < 8000; ++n) pa += std::norm(w.a[n + best_k]);
    EXPECT_NEAR(db(std::norm(best) / (pa * pa)), -4, 0.1) << lead;
  }
}

TEST(Paths, SwitchedOffPathHearsOnlyNoise) {
  const Scene scene = scene_of(
      scene_text(R"({"type": "cw", "mhz": 5802, "level_db": -20})", R"("noise_db": -60, "paths": {"b_on": false})")
          .c_str());
  const auto w = render(scene, 5800e6, 1, 0, 1);
  // -20 dB of 2048 is 204.8. Path B keeps the -60 dB noise, an rms of about 2, so it must neither
  // hear the tone nor fall silent.
  EXPECT_NEAR(rms(w.a), 204.8, 2);
  EXPECT_LT(rms(w.b), 3);
  EXPECT_GT(rms(w.b), 1);
}

}  // namespace
}  // namespace sim

namespace sim {
namespace {

TEST(AdapterInTheAir, TauByGainOffsetAndClippedCounts) {
  // A tone at the centre is DC to the adapter: its filter lets it die away
  // with the time constant for the gain in force, leaving the offset.
  const Scene scene = testing::scene_of(R"({
    "adapter": {"tau_us": 5.6, "tau_by_gain": [[0, 3.0], [20, 10.0]], "dc_offset_a": [5, -3]},
    "emitters": [{"type": "cw", "mhz": 5800, "level_db": -20}]})");
  const auto w = testing::render(scene, 5800e6, 1, 18, 1);  // 18 dB: the 10 us entry
  const double first = std::abs(w.a[0] - std::complex<double>(5, -3));
  // Level and gain add up to -2 dB, about 1627, and the first sample has not decayed yet.
  EXPECT_NEAR(first, 2048 * std::pow(10, -2 / 20.0), 1.0);
  // The time constant is 400 samples at 40 MHz, so the pole is 0.9975 and after 400 samples about
  // 0.367 of the tone is left, some 598.
  const double pole = 1 - 1 / (10e-6 * 40e6);
  EXPECT_NEAR(std::abs(w.a[400] - std::complex<double>(5, -3)), first * std::pow(pole, 400), 1.5);
  // After 8000 samples, 20 time constants, the tone is down to a few millionths of a step and
  // rounds away, so the equality can be exact.
  EXPECT_EQ(w.a[8000], std::complex<double>(5, -3));
  EXPECT_NEAR(std::abs(w.b[400]), first * std::pow(pole, 400), 1.5);

  Air loud(testing::scene_of(R"({"paths": {"b_on": false},
    "emitters": [{"type": "cw", "mhz": 5802, "level_db": 10}]})"));
  loud.begin_run(5800e6, 1);
  testing::render(loud, 2);
  // At +10 dB the amplitude is near 6476, so at least one part of each sample lies beyond the
  // rail. The count is per sample, not per part, which makes 2 * kBankSamples for two banks.
  EXPECT_EQ(loud.clipped(0), 2u * kBankSamples);
  EXPECT_EQ(loud.clipped(1), 0u);
}

}  // namespace
}  // namespace sim
