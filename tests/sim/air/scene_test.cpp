/*
 * Checks what Scene accepts and how it refuses the rest. Faulty scenes go as JSON through
 * error_of, which turns the exception into text, and the tests look in it for the path of the
 * offending key. Files go through Scene::load, whose error for broken text must carry the file
 * name. The tests on the default scene and the kept scene files ask has_fm_video first, because an
 * emitter type has to be registered before a scene naming it can be parsed.
 */
#include "sim/air/air.h"
#include "sim/air/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

namespace sim {
namespace {

bool has_fm_video() {
  register_builtin_emitters();
  const auto types = emitter_types();
  return std::find(types.begin(), types.end(), "fm_video") != types.end();
}

// Catches std::invalid_argument alone, so a refusal by an unrelated exception type fails the
// calling test. The text for an accepted scene contains none of the names looked for, so a wrongly
// accepted scene fails the search too.
std::string error_of(const nlohmann::json& j) {
  try {
    Scene::parse(j);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "(accepted)";
}

TEST(Scene, BadScenesAreRefusedNamingTheKey) {
  struct Case {
    const char* json;
    const char* named;  // must appear in the error
  };
  // named is searched as a substring: the key's path from the root, with array indices from 0, and
  // in some rows the reason as well. The fault named must be the one reported even where a row has
  // others: the emitter with only mhz also lacks level_db, yet its missing type has to come up
  // first.
  const Case cases[] = {
      {R"({"colour": 1})", "colour: unknown key"},
      {R"({"seed": -1})", "seed"},
      {R"({"seed": 1.5})", "seed"},
      {R"({"top_bits": "ones"})", "top_bits"},
      {R"({"retune_ms": -1})", "retune_ms"},
      {R"({"paths": {"b_lead": 13}})", "paths.b_lead"},
      {R"({"paths": {"b_lead": -13}})", "paths.b_lead"},
      {R"({"paths": {"b_lead": 2.5}})", "paths.b_lead"},
      {R"({"paths": {"lead": 2}})", "paths.lead: unknown key"},
      {R"({"paths": 3})", "paths"},
      {R"({"adapter": {"tau_us": 0}})", "adapter.tau_us"},
      {R"({"adapter": {"tau_by_gain": [[10]]}})", "adapter.tau_by_gain"},
      {R"({"adapter": {"dc_offset_a": [1]}})", "adapter.dc_offset_a"},
      {R"({"emitters": {}})", "emitters"},
      {R"({"emitters": [{"mhz": 5800}]})", "emitters[0].type: missing"},
      {R"({"emitters": [{"type": "radar", "mhz": 5800}]})", "emitters[0].type: unknown emitter type"},
      {R"({"emitters": [{"type": "cw", "level_db": 0}]})", "emitters[0].mhz: missing"},
      {R"({"emitters": [{"type": "cw", "mhz": 5800}]})", "emitters[0].level_db: missing"},
      {R"({"emitters": [{"type": "cw", "mhz": 5800, "level_db": 0, "width_mhz": 3}]})",
       "emitters[0].width_mhz: unknown key"},
      {R"({"emitters": [{"type": "cw", "mhz": "5800", "level_db": 0}]})", "emitters[0].mhz"},
      {R"({"emitters": [{"type": "cw", "mhz": -5, "level_db": 0}]})", "emitters[0].mhz"},
      {R"({"emitters": [{"type": "noise_band", "mhz": 5800, "level_db": 0, "width_mhz": 0}]})",
       "emitters[0].width_mhz"},
      {R"({"emitters": [{"type": "tdd", "mhz": 5800, "level_db": 0, "frame_ms": 0}]})", "emitters[0].frame_ms"},
      {R"({"emitters": [{"type": "tdd", "mhz": 5800, "level_db": 0, "on_share": 1.2}]})",
       "emitters[0].on_share"},
      {R"({"emitters": [{"type": "tdd", "mhz": 5800, "level_db": 0, "width_mhz": -20}]})",
       "emitters[0].width_mhz"},
      {R"({"emitters": [{"type": "wifi", "level_db": 0}]})", "emitters[0].channel"},
      {R"({"emitters": [{"type": "wifi", "channel": 100, "mhz": 5500, "level_db": 0}]})", "emitters[0].mhz"},
      {R"({"emitters": [{"type": "wifi", "channel": 100, "level_db": 0, "width_mhz": 60}]})",
       "emitters[0].width_mhz"},
      {R"({"emitters": [{"type": "wifi", "channel": 100, "level_db": 0, "duty": 0}]})", "emitters[0].duty"},
      {R"({"emitters": [{"type": "ofdm_cp", "mhz": 5917, "level_db": 0, "band": "medium"}]})",
       "emitters[0].band"},
      {R"({"emitters": [{"type": "ofdm_cp", "mhz": 5917, "level_db": 0, "gap": [5, 1]}]})", "emitters[0].gap"},
      {R"({"emitters": [{"type": "cw", "mhz": 5800, "level_db": 0, "events": [{"at_ms": 1, "colour": 1}]}]})",
       "emitters[0].events[0].colour"},
      {R"({"emitters": [{"type": "cw", "mhz": 5800, "level_db": 0, "events": [{"at_ms": 1, "on": 1}]}]})",
       "emitters[0].events[0].on"},
      {R"({"emitters": [{"type": "cw", "mhz": 5800, "level_db": 0, "events": [{"level_db": 1}]}]})",
       "emitters[0].events[0].at_ms: missing"},
      {R"({"emitters": [{"type": "cw", "mhz": 5800, "level_db": 0, "events": [{"at_ms": -1, "on": true}]}]})",
       "emitters[0].events[0].at_ms"},
      {R"({"events": [{"at_ms": 1, "slip": "drop", "adapter_gain_db": 3}]})", "events[0]"},
      {R"({"events": [{"at_ms": 1, "slip": "twice"}]})", "events[0].slip"},
      {R"({"events": [{"at_ms": 1, "fade": "c", "db": -3}]})", "events[0].fade"},
      {R"({"events": [{"at_ms": 1, "fade": "a"}]})", "events[0].db: missing"},
      {R"({"replay": "x.json", "emitters": []})", "replay"},
      {R"({"receiver": 5})", "receiver"},
  };
  for (const Case& c : cases) {
    // The text is parsed outside error_of, so a typo in a row's JSON ends the test with a parse
    // error instead of passing as a refusal.
    const std::string what = error_of(nlohmann::json::parse(c.json));
    EXPECT_NE(what.find(c.named), std::string::npos) << c.json << " gave: " << what;
  }
}

TEST(Scene, NonFiniteNumbersAreRefused) {
  for (double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    nlohmann::json j = nlohmann::json::parse(R"({"emitters": [{"type": "cw", "mhz": 5800, "level_db": 0}]})");
    // JSON text has no spelling for NaN or infinity, so the value is put into the already parsed
    // object.
    j["emitters"][0]["level_db"] = bad;
    EXPECT_NE(error_of(j).find("emitters[0].level_db"), std::string::npos);
    nlohmann::json k = nlohmann::json::parse("{}");
    k["noise_db"] = bad;
    EXPECT_NE(error_of(k).find("noise_db"), std::string::npos);
  }
}

TEST(Scene, ReceiverBlockIsKeptRaw) {
  const Scene s = Scene::parse(nlohmann::json::parse(R"({"receiver": {"usb3": false, "anything": [1, 2]}})"));
  // The key "anything" has to survive here, while an unknown key at the top level or in an emitter
  // is refused. Parsed values are compared, so spacing does not matter.
  EXPECT_EQ(s.receiver, nlohmann::json::parse(R"({"usb3": false, "anything": [1, 2]})"));
}

TEST(Scene, FileErrorsNameTheFile) {
  const std::string dir = ::testing::TempDir();
  const std::string broken = dir + "/broken_scene.json";
  // The temporary stream closes at the end of this statement, so the cut-off text is written out
  // before load opens the file.
  std::ofstream(broken) << "{\"seed\": 1,";
  try {
    Scene::load(broken);
    FAIL() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find(broken), std::string::npos) << e.what();
  }
  EXPECT_THROW(Scene::load(dir + "/no_such_scene.json"), std::invalid_argument);
}

TEST(Scene, DefaultSceneHoldsTheBand) {
  if (!has_fm_video()) GTEST_SKIP() << "no fm_video emitter in this build yet";
  const Scene s = Scene::default_scene();
  std::vector<std::pair<std::string, double>> seen;
  for (const EmitterSpec& e : s.emitters) {
    // An emitter without mhz, such as the wifi one placed by its channel, is entered as 0.
    seen.emplace_back(e.type, e.params.contains("mhz") ? e.params["mhz"].get<double>() : 0.0);
  }
  const std::vector<std::pair<std::string, double>> expected = {
      {"fm_video", 5800}, {"fm_video", 5658}, {"cw", 5740}, {"ofdm_cp", 5917}, {"tdd", 5470}, {"wifi", 0}};
  // The order counts as well: the next check takes the wifi emitter by its index, 5.
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(s.emitters[5].params["channel"], 100);
  EXPECT_GT(s.noise_db, -1000);
}

TEST(Scene, EveryKeptSceneLoads) {
  for (const auto& entry : std::filesystem::directory_iterator(SIM_AIR_SCENES_DIR)) {
    if (entry.path().extension() != ".json") continue;
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    // Decided from the raw text before loading, because a scene with an unregistered type is
    // refused. The name anywhere in the file is enough to skip it.
    if (!has_fm_video() && text.find("fm_video") != std::string::npos) continue;
    // Builds an Air as well, so a scene that parses but cannot be set up for rendering also fails
    // here.
    EXPECT_NO_THROW(Air air(Scene::load(entry.path().string()))) << entry.path();
  }
}

}  // namespace
}  // namespace sim
