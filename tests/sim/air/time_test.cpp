// Air time, events and determinism.
#include "air_testing.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace sim {
namespace {

using testing::render;
using testing::scene_of;

TEST(AirTime, AdvancesByBanksAndRestartGaps) {
  struct Step {
    const char* what;
    int shift;
    int banks;
    int skipped;
    // Absolute air time in ticks of 1/80 us, where a sample at shift s takes 2^s ticks.
    int64_t ticks_after;
  };
  Air air(scene_of(R"({"retune_ms": 5})"));
  std::vector<uint8_t> bytes(kBankBytes);
  const Step steps[] = {
      {"first run: no gap", 1, 2, 0, 2 * 8192 * 2},
      {"restart: 35 ms", 2, 1, 3, 2 * 8192 * 2 + 35 * 80000 + 4 * 8192 * 4},
      {"another at 80 MS/s", 0, 1, 0, 2 * 8192 * 2 + 70 * 80000 + 4 * 8192 * 4 + 8192},
  };
  // One Air runs through the steps in order, so each total builds on the last: 2 x 8192 x 2 is
  // 32768, then 35 ms of 80000 ticks and four banks at four ticks a sample bring it to 2963840.
  // Skipped banks advance time just as rendered ones do.
  for (const Step& s : steps) {
    air.begin_run(5800e6, s.shift);
    for (int k = 0; k < s.banks; ++k) air.render_bank(bytes.data());
    air.skip_banks(uint64_t(s.skipped));
    EXPECT_EQ(air.now_ticks(), s.ticks_after) << s.what;
  }
}

TEST(AirTime, RateShiftOutsideZeroToFiveIsRefused) {
  Air air(scene_of("{}"));
  EXPECT_THROW(air.begin_run(5800e6, 6), std::invalid_argument);
  EXPECT_THROW(air.begin_run(5800e6, -1), std::invalid_argument);
}

// A tone through a transparent adapter: every sample is the air's own.
constexpr const char* kToneScene = R"({
  "adapter": {"tau_us": 1e9},
  "emitters": [{"type": "cw", "mhz": 5801, "level_db": -30, "events": [%s]}],
  "events": [%s]})";

std::vector<std::complex<double>> tone(const std::string& emitter_events, const std::string& air_events,
                                       bool path_b = false) {
  char text[1024];
  std::snprintf(text, sizeof text, kToneScene, emitter_events.c_str(), air_events.c_str());
  const auto w = render(scene_of(text), 5800e6, 1, 0, 2);
  return path_b ? w.b : w.a;
}

// 0.1 ms is sample 4000 at 40 MS/s.
constexpr size_t kAt = 4000;

TEST(Events, EmitterChangesLandOnTheirSample) {
  const auto x = tone(R"({"at_ms": 0.1, "level_db": -20}, {"at_ms": 0.2, "on": false})", "");
  // -30 dB of 2048 is an amplitude of 64.8 and -20 dB is 204.8. Samples on both sides of each
  // event are checked, so a change one sample early or late fails.
  EXPECT_NEAR(std::abs(x[kAt - 1]), 64.8, 1.5);
  EXPECT_NEAR(std::abs(x[kAt]), 204.8, 1.5);
  EXPECT_NEAR(std::abs(x[2 * kAt - 1]), 204.8, 1.5);
  // The scene asks for no noise, so an emitter that is off must leave exact zeros.
  EXPECT_EQ(std::abs(x[2 * kAt]), 0);
}

TEST(Events, SampleSlipsShiftTheStreamByOne) {
  const auto plain = tone("", "");
  const auto dropped = tone("", R"({"at_ms": 0.1, "slip": "drop"})");
  const auto repeated = tone("", R"({"at_ms": 0.1, "slip": "repeat"})");
  for (size_t k : {size_t{0}, kAt - 1}) {
    EXPECT_EQ(dropped[k], plain[k]);
    EXPECT_EQ(repeated[k], plain[k]);
  }
  // From the event on, a drop runs one sample ahead and a repeat one behind, so repeated[4000] is
  // plain[3999] again. 8191 and 8192 straddle the bank boundary, which must not undo the shift.
  for (size_t k : {kAt, kAt + 1, size_t{8191}, size_t{8192}, size_t{12000}}) {
    EXPECT_EQ(dropped[k], plain[k + 1]) << k;
    EXPECT_EQ(repeated[k], plain[k - 1]) << k;
  }
}

TEST(Events, AdapterGainStepAndPathFade) {
  const auto stepped = tone("", R"({"at_ms": 0.1, "adapter_gain_db": 6.0206})");
  EXPECT_NEAR(std::abs(stepped[kAt - 1]), 64.8, 1.5);
  EXPECT_NEAR(std::abs(stepped[kAt]), 129.6, 1.5);
  const auto faded_b = tone("", R"({"at_ms": 0.1, "fade": "b", "db": -20})", true);
  EXPECT_NEAR(std::abs(faded_b[kAt - 1]), 64.8, 1.5);
  EXPECT_NEAR(std::abs(faded_b[kAt]), 6.48, 1.5);
  // The same fade seen from path A, which must keep its level.
  const auto a = tone("", R"({"at_ms": 0.1, "fade": "b", "db": -20})");
  EXPECT_NEAR(std::abs(a[kAt]), 64.8, 1.5);
}

TEST(Events, AnEventDuringDroppedBanksHoldsAfterThem) {
  char text[1024];
  std::snprintf(text, sizeof text, kToneScene, R"({"at_ms": 0.3, "level_db": -20})", "");
  Air air(scene_of(text));
  air.begin_run(5800e6, 1);
  // Two banks are 16384 samples, past the event at 0.3 ms, so the first sample rendered must
  // already have the new level.
  air.skip_banks(2);  // 0.41 ms
  const auto w = render(air, 1);
  EXPECT_NEAR(std::abs(w.a[0]), 204.8, 1.5);
}

uint64_t hash_banks(const Scene& scene, int banks) {
  Air air(scene);
  air.begin_run(5800e6, 1);
  air.set_gain_db(15.2);
  std::vector<uint8_t> bytes(kBankBytes);
  uint64_t h = 0xCBF29CE484222325ull;
  for (int b = 0; b < banks; ++b) {
    air.render_bank(bytes.data());
    // Xor then multiply, modulo 2^64, makes the hash depend on the order of the bytes as well as
    // their values.
    for (uint8_t v : bytes) h = (h ^ v) * 0x100000001B3ull;
  }
  return h;
}

// The default scene; while no "fm_video" type is registered, the same
// scene without its two video transmitters.
nlohmann::json default_scene_json() {
  std::ifstream in(std::string(SIM_AIR_SCENES_DIR) + "/default.json");
  nlohmann::json j = nlohmann::json::parse(in);
  // The built-in types are registered before the list is read, or fm_video could look absent.
  register_builtin_emitters();
  const auto types = emitter_types();
  if (std::find(types.begin(), types.end(), "fm_video") == types.end()) {
    auto& list = j["emitters"];
    // Going from the back keeps the indices still to be visited valid after an erase.
    for (size_t k = list.size(); k-- > 0;) {
      if (list[k]["type"] == "fm_video") list.erase(k);
    }
  }
  return j;
}

TEST(Determinism, SameSceneSameBytesAnotherSeedOthers) {
  nlohmann::json j = default_scene_json();
  const Scene scene = Scene::parse(j);
  const uint64_t first = hash_banks(scene, 1000);
  EXPECT_EQ(hash_banks(scene, 1000), first);
  // The scene above was parsed before this change and keeps the first seed.
  j["seed"] = 2;
  EXPECT_NE(hash_banks(Scene::parse(j), 3), hash_banks(scene, 3));
}

}  // namespace
}  // namespace sim
