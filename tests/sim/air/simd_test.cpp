// The AVX2 copies of the air's kernels against their portable loops: the
// same banks, byte for byte, and the same clip counts, for every scene and
// for scenes that reach the rarer branches (events inside a bank, clipping
// after the filter, shared and converter noise, cut and inverted signals).
#include "sim/air/air.h"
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

struct Case {
  const char* name;
  std::string scene;  // a file of the shipped scenes, or JSON
  double centre_hz;
  int shift;
  double gain_db;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AirAvx2 : public ::testing::TestWithParam<Case> {};

// Two airs in step, one on each copy: the windows' doubles must match
// exactly (the counts alone would hide a difference in the last bits).
TEST_P(AirAvx2, GivesThePortableLoopsSamplesBitForBit) {
  if (!air_avx2()) GTEST_SKIP() << "no AVX2 on this processor";
  const Case& c = GetParam();
  const Scene scene = c.scene.front() == '{' ? Scene::parse(nlohmann::json::parse(c.scene))
                                             : Scene::load(std::string(SIM_AIR_SCENES_DIR) + "/" + c.scene);
  Air wide(scene), plain(scene);
  AirWindow wide_window, plain_window;
  std::vector<uint8_t> wide_bank(kBankBytes), plain_bank(kBankBytes);
  for (Air* air : {&wide, &plain}) air->begin_run(c.centre_hz, c.shift);
  for (int k = 0; k < kBanks; ++k) {
    allow_air_avx2(true);
    wide.render_window(wide_window);
    allow_air_avx2(false);
    plain.render_window(plain_window);
    for (int p = 0; p < 2; ++p) {
      ASSERT_EQ(0, std::memcmp(wide_window.in[p].data(), plain_window.in[p].data(),
                               kBankSamples * sizeof(std::complex<double>)))
          << "path " << p << ", bank " << k;
    }
    allow_air_avx2(true);
    wide.apply_model(wide_window, c.gain_db, c.gain_db - 3, wide_bank.data());
    allow_air_avx2(false);
    plain.apply_model(plain_window, c.gain_db, c.gain_db - 3, plain_bank.data());
    allow_air_avx2(true);
    ASSERT_EQ(wide_bank, plain_bank) << "bank " << k;
  }
  EXPECT_EQ(wide.clipped(0), plain.clipped(0));
  EXPECT_EQ(wide.clipped(1), plain.clipped(1));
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
                      Case{"BusyClipping", kBusyScene, 5800e6, 1, 10},
                      Case{"BusyCutAt20MHz", kBusyScene, 5795e6, 2, 45},
                      Case{"Odd", kOddScene, 5760e6, 1, 20}, Case{"OddAt10MHz", kOddScene, 5750e6, 3, 20}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sim
