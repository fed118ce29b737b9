// The AVX2 and AVX-512 copies of the air's kernels against their portable
// loops: the same banks, byte for byte, and the same clip counts, for every
// scene and for scenes that reach the rarer branches (events inside a bank,
// clipping after the filter, shared and converter noise, cut and inverted
// signals); the resampler's sums on their own over the shapes of request
// their copies treat apart; and the HDZero capture's impairments.
#include "sim/air/air.h"
#include "sim/air/hdz_tx_air.h"
#include "sim/air/resampler.h"
#include "sim/air/simd.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <complex>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace sim {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kBanks = 24;
#else
constexpr int kBanks = 300;
#endif

// Scenes beyond the shipped ones: every stage's less common branch.
const char* const kBusyScene = R"({
  "seed": 5, "noise_db": -50, "adc_noise_db": -70, "noise_shared": true,
  "paths": {"b_lead": 3, "b_phase_deg": 20, "b_gain_db": -2},
  "adapter": {"clip_after_filter": true, "dc_offset_a": [3, -2], "dc_offset_b": [-1, 4],
              "tau_by_gain": [[10, 4], [40, 7]]},
  "emitters": [
    {"type": "fm_video", "mhz": 5800, "standard": "NTSC", "content": "test_card",
     "overlays": ["counter", "field_marker"], "level_db": -5,
     "events": [{"at_ms": 2, "mhz": 5802}, {"at_ms": 4, "content": "ramp"}]},
    {"type": "fm_video", "mhz": 5790, "standard": "PAL", "content": "bars100", "level_db": -20,
     "polarity": -1, "multiburst_mhz": 2, "multiburst_line": 30, "multiburst_lines": 20}
  ],
  "events": [{"at_ms": 1, "slip": "drop"}, {"at_ms": 1.5, "slip": "repeat"},
             {"at_ms": 2.5, "adapter_gain_db": 6}, {"at_ms": 3, "fade": "b", "db": -10}]
})";

const char* const kOddScene = R"({
  "seed": 9, "noise_db": -40, "paths": {"b_lead": -5},
  "emitters": [
    {"type": "fm_video", "mhz": 5760, "standard": "PAL", "content": "diagonal", "level_db": 0,
     "interlaced": false, "subcarrier_offset_hz": 25},
    {"type": "fm_video", "mhz": 5740, "standard": "NTSC", "content": "split", "level_db": -10,
     "setup": true, "colour": false}
  ]
})";

// Transmitters off their exact clock: the resampler's sums without the
// repeating rows.
const char* const kClockErrorScene = R"({
  "noise_db": -62,
  "emitters": [
    {"type": "hdz_tx", "mhz": 5658, "mode": "720p60", "level_db": -40, "ppm": 25, "carrier_hz": 1234},
    {"type": "ofdm_cp", "mhz": 5665, "level_db": -50, "ppm": 17}
  ]
})";

struct Case {
  const char* name;
  std::string scene;  // a file of the shipped scenes, or JSON
  double centre_hz;
  int shift;
  double gain_db;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Which copies the kernels may take; avx512 lets the processor choose any.
enum class Copy { portable, avx2, avx512 };

void allow(Copy copy) {
  allow_air_avx2(copy != Copy::portable);
  allow_air_avx512(copy == Copy::avx512);
}

class AirAvx2 : public ::testing::TestWithParam<Case> {};

// Two airs in step, one on the wide copies (all of them, then the AVX2
// ones alone) and one on the portable loops: the windows' doubles must
// match exactly (the counts alone would hide a difference in the last
// bits).
TEST_P(AirAvx2, GivesThePortableLoopsSamplesBitForBit) {
  if (!air_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const bool has_avx512 = air_avx512();
  const Case& c = GetParam();
  const Scene scene = c.scene.front() == '{' ? Scene::parse(nlohmann::json::parse(c.scene))
                                             : Scene::load(std::string(SIM_AIR_SCENES_DIR) + "/" + c.scene);
  for (Copy copy : {Copy::avx512, Copy::avx2}) {
    if (copy == Copy::avx512 && !has_avx512) continue;
    SCOPED_TRACE(copy == Copy::avx512 ? "AVX-512" : "AVX2");
    Air wide(scene), plain(scene);
    AirWindow wide_window, plain_window;
    std::vector<uint8_t> wide_bank(kBankBytes), plain_bank(kBankBytes);
    for (Air* air : {&wide, &plain}) air->begin_run(c.centre_hz, c.shift);
    for (int k = 0; k < kBanks; ++k) {
      allow(copy);
      wide.render_window(wide_window);
      allow(Copy::portable);
      plain.render_window(plain_window);
      for (int p = 0; p < 2; ++p) {
        ASSERT_EQ(0, std::memcmp(wide_window.in[p].data(), plain_window.in[p].data(),
                                 kBankSamples * sizeof(std::complex<double>)))
            << "path " << p << ", bank " << k;
      }
      allow(copy);
      wide.apply_model(wide_window, c.gain_db, c.gain_db - 3, wide_bank.data());
      allow(Copy::portable);
      plain.apply_model(plain_window, c.gain_db, c.gain_db - 3, plain_bank.data());
      allow(Copy::avx512);
      ASSERT_EQ(wide_bank, plain_bank) << "bank " << k;
    }
    EXPECT_EQ(wide.clipped(0), plain.clipped(0));
    EXPECT_EQ(wide.clipped(1), plain.clipped(1));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Scenes, AirAvx2,
    ::testing::Values(Case{"AnalogWatch", "analog_watch.json", 5658e6, 1, 15.2},
                      Case{"AnalogWatchAt20MHz", "analog_watch.json", 5660e6, 2, 30},
                      Case{"Default", "default.json", 5800e6, 1, 15.2},
                      Case{"DefaultCutAt20MHz", "default.json", 5799e6, 2, 15.2},
                      Case{"DefaultAt10MHzHighGain", "default.json", 5740e6, 3, 40},
                      Case{"DefaultAt80MHz", "default.json", 5800e6, 0, 15.2},
                      Case{"DemoF4", "demo.json", 5800e6, 1, 20}, Case{"DemoR1", "demo.json", 5658e6, 1, 20},
                      Case{"Digital", "digital.json", 5800e6, 1, 20},
                      Case{"HdzeroAt20MHz", "hdzero.json", 5658e6, 2, 20},
                      Case{"ClockError", kClockErrorScene, 5660e6, 1, 20},
                      Case{"ClockErrorAt80MHz", kClockErrorScene, 5660e6, 0, 20},
                      Case{"BusyClipping", kBusyScene, 5800e6, 1, 10},
                      Case{"BusyCutAt20MHz", kBusyScene, 5795e6, 2, 45},
                      Case{"Odd", kOddScene, 5760e6, 1, 20}, Case{"OddAt10MHz", kOddScene, 5750e6, 3, 20}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// The resampler alone, each copy on a resampler of its own, over requests
// one after another: exact clocks whose rows repeat (kept interleaved),
// clock errors, one shared row, windows too far apart for one load, taps
// that are no multiple of four, silent stretches (outputs skipped) and
// lengths that leave one to three outputs over.
struct ResamplerCase {
  const char* name;
  double rate_hz;
  double ppm;
  int shift;
  double df_hz;
  bool gaps;  // silent stretches in the input
};

void PrintTo(const ResamplerCase& c, std::ostream* os) { *os << c.name; }

// A noise-like input that depends on the sample number alone.
struct Input {
  bool gaps;
  void operator()(int64_t n0, size_t count, std::complex<double>* out) const {
    for (size_t k = 0; k < count; ++k) {
      const int64_t n = n0 + int64_t(k);
      if (gaps && ((n % 3000) + 3000) % 3000 < 700) {
        out[k] = {};
        continue;
      }
      uint64_t z = uint64_t(n) * 0x9E3779B97F4A7C15ull;
      z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
      z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
      z ^= z >> 31;
      out[k] = {double(z >> 40) / double(1 << 23) - 1, double(z & 0xFFFFFF) / double(1 << 23) - 1};
    }
  }
};

std::vector<std::complex<double>> resampled(const ResamplerCase& c, Copy copy) {
  allow(copy);
  Resampler r(c.rate_hz, c.ppm);
  RenderRequest request;
  request.rate_shift = c.shift;
  request.tick0 = 1'000'003;
  std::vector<std::complex<double>> all;
  for (size_t n : {size_t{8192}, size_t{1001}, size_t{7}, size_t{8192}}) {
    request.n = n;
    std::vector<std::complex<double>> out(n, {7, 7});
    EXPECT_TRUE(r.baseband(request, c.df_hz, Input{c.gaps}, out.data()));
    all.insert(all.end(), out.begin(), out.end());
    request.tick0 += int64_t(n) << c.shift;
  }
  allow(Copy::avx512);
  return all;
}

class ResamplerCopies : public ::testing::TestWithParam<ResamplerCase> {};

TEST_P(ResamplerCopies, GiveThePortableSumsBitForBit) {
  const ResamplerCase& c = GetParam();
  const auto plain = resampled(c, Copy::portable);
  if (!air_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const auto avx2 = resampled(c, Copy::avx2);
  ASSERT_EQ(0, std::memcmp(plain.data(), avx2.data(), plain.size() * sizeof(plain[0]))) << "AVX2";
  if (!air_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  const auto avx512 = resampled(c, Copy::avx512);
  ASSERT_EQ(0, std::memcmp(plain.data(), avx512.data(), plain.size() * sizeof(plain[0]))) << "AVX-512";
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ResamplerCopies,
    ::testing::Values(ResamplerCase{"RepeatingRows", 27e6, 0, 1, 1e6, false},
                      ResamplerCase{"RepeatingRowsAt80MHz", 27e6, 0, 0, -2e6, false},
                      ResamplerCase{"ClockError", 27e6, -29.9991, 1, 1e6, false},
                      ResamplerCase{"OneRow", 40e6, 0, 2, 1e6, false},
                      ResamplerCase{"FarApart", 55e6, 0, 3, 0, false},
                      ResamplerCase{"FarApartClockError", 55e6, 12.5, 3, 0, false},
                      ResamplerCase{"TapsPastFours", 30e6, 0, 2, 0.5e6, false},
                      ResamplerCase{"TapsPastFoursClockError", 30e6, 20, 2, 0.5e6, false},
                      ResamplerCase{"Gaps", 27e6, 0, 1, 1e6, true},
                      ResamplerCase{"GapsClockError", 17e6, 17, 1, -1e6, true}),
    [](const ::testing::TestParamInfo<ResamplerCase>& info) { return std::string(info.param.name); });

// The HDZero capture, one and two antennas, with and without the blocker
// (which takes the noise in with it where it can), through a timing jump:
// bank words and float runs with the copies as with the portable loops.
struct CaptureCase {
  const char* name;
  bool two_antennas;
  double dc_tau_us;
  double clock_ppm;
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

std::vector<uint8_t> captured(const CaptureCase& c, Copy copy) {
  allow(copy);
  hdz_tx::Config config;
  config.content = hdz_tx::Config::Content::random;
  hdz_tx::Impairments imp;
  imp.snr_db = 15;
  imp.carrier_hz = -7000;
  imp.clock_ppm = c.clock_ppm;
  imp.multipath = {{0, 1.0}, {4, {0.3, 0.1}}};
  imp.dc_tau_us = c.dc_tau_us;
  imp.dc = {2, -1};
  imp.two_antennas = c.two_antennas;
  imp.b_multipath = {{0, 1.0}, {2, {-0.2, 0.2}}};
  imp.b_fade_db = 4;
  imp.b_fade_hz = 3;
  imp.jumps = {{9000, 40}, {20000, -25}};
  hdz_tx::Capture cap(config, 1.5e6, imp);
  std::vector<uint8_t> all;
  std::vector<uint8_t> bank(kBankBytes);
  std::vector<std::complex<float>> a(3001), b(3001);
  for (int k = 0; k < 4; ++k) {
    cap.render_bank(bank.data());
    all.insert(all.end(), bank.begin(), bank.end());
    cap.render(a.size(), a.data(), c.two_antennas ? b.data() : nullptr);
    for (const auto* v : {&a, &b}) {
      const auto* bytes = reinterpret_cast<const uint8_t*>(v->data());
      all.insert(all.end(), bytes, bytes + v->size() * sizeof((*v)[0]));
    }
  }
  allow(Copy::avx512);
  return all;
}

class CaptureCopies : public ::testing::TestWithParam<CaptureCase> {};

TEST_P(CaptureCopies, GiveThePortableSamplesBitForBit) {
  const auto plain = captured(GetParam(), Copy::portable);
  if (!air_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  EXPECT_EQ(plain, captured(GetParam(), Copy::avx2)) << "AVX2";
  if (!air_avx512()) GTEST_SKIP() << "no AVX-512 on this processor";
  EXPECT_EQ(plain, captured(GetParam(), Copy::avx512)) << "AVX-512";
}

INSTANTIATE_TEST_SUITE_P(Impairments, CaptureCopies,
                         ::testing::Values(CaptureCase{"TwoAntennas", true, 5.6, 30},
                                           CaptureCase{"OneAntenna", false, 5.6, 0},
                                           CaptureCase{"TwoAntennasNoBlocker", true, 0, -12}),
                         [](const ::testing::TestParamInfo<CaptureCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace sim
