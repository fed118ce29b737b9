#pragma once
// A scene of the synthetic air: everything the air hears and how the
// adapter turns it into counts, read from one JSON object.  Scene files are
// outside data: every key is checked and an unknown one is an error, before
// anything is rendered.
//
// The keys (all optional):
//   "seed"          whole number driving every random draw (1)
//   "noise_db"      input noise, scaled by the gain like "level_db" (none)
//   "adc_noise_db"  converter noise, not scaled by the gain (none)
//   "noise_shared"  both paths hear the same noise (false)
//   "retune_ms"     added to the 30 ms gap of every restart (5)
//   "top_bits"      bits 48-63 of the words: "zero", "counter" or "random" ("counter")
//   "paths"         {"b_lead": -12..12 samples, "b_phase_deg", "b_gain_db",
//                    "a_on", "b_on"}
//   "adapter"       {"tau_us" (5.6), "tau_by_gain": [[gain_db, tau_us], ...]
//                    (the entry nearest the gain wins), "dc_offset_a": [I, Q],
//                    "dc_offset_b": [I, Q], "clip_after_filter"}
//   "emitters"      [{"type", "level_db", "on", the type's keys,
//                     "events": [{"at_ms", key: value, ...}]}]
//   "events"        [{"at_ms", "slip": "drop" | "repeat"},
//                    {"at_ms", "adapter_gain_db": step added to the gain},
//                    {"at_ms", "fade": "a" | "b", "db": the path's level from then on}]
//   "receiver"      kept raw for the simulated receiver
//   "replay"        a recording's side file (relative to the scene file) played
//                   instead of emitters

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// What bits 48-63 of each bank word carry.
enum class TopBits { zero, counter, random };

// A change of one emitter's parameter at an air time.
struct EmitterEvent {
  int64_t tick = 0;
  std::string key;
  nlohmann::json value;
};

struct EmitterSpec {
  std::string type;
  nlohmann::json params;  // the emitter's own and common keys, without "type" and "events"
  std::vector<EmitterEvent> events;  // in time order
};

// An air-wide event: a sample slip on both paths, a step of the adapter's
// own gain, or a fade of one path.
struct AirEvent {
  enum class Kind { drop_sample, repeat_sample, gain_step, fade };
  int64_t tick = 0;
  Kind kind = Kind::gain_step;
  int path = 0;    // fade: 0 = A, 1 = B
  double db = 0;   // gain_step: added to the adapter's gain; fade: the path's level from then on
};

struct PathsSpec {
  int b_lead = 0;            // path B hears the air this many samples earlier, -12..12
  double b_phase_deg = 0;
  double b_gain_db = 0;
  std::array<bool, 2> on{true, true};  // a path switched off hears only noise
};

struct AdapterSpec {
  double tau_us = 5.6;  // DC-blocking filter time constant
  // (gain dB, tau us): the entry nearest the gain in force wins over tau_us.
  std::vector<std::pair<double, double>> tau_by_gain;
  std::array<std::array<double, 2>, 2> dc_offset{};  // [path][I, Q] counts after the filter
  bool clip_after_filter = false;
};

struct Scene {
  static Scene parse(const nlohmann::json& scene);  // throws std::invalid_argument naming the key
  static Scene load(const std::string& path);       // parse errors name the file too
  static Scene default_scene();

  uint64_t seed = 1;
  double noise_db = -1000;      // input noise, scaled by the gain; -1000 and below: none
  double adc_noise_db = -1000;  // converter noise, not scaled by the gain
  bool noise_shared = false;    // both paths hear the same input noise
  double retune_ms = 5;         // added to the 30 ms gap of every restart
  PathsSpec paths;
  AdapterSpec adapter;
  TopBits top_bits = TopBits::counter;
  std::vector<EmitterSpec> emitters;
  std::vector<AirEvent> events;  // in time order
  std::string replay;            // side file of a recording to play instead of emitters
  nlohmann::json receiver = nlohmann::json::object();  // kept raw for the simulated receiver
};

// Registers the built-in emitter types once; every scene reader calls it.
void register_builtin_emitters();

}  // namespace sim
