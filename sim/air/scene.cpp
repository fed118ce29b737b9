/*
 * Turns a JSON scene into a checked Scene, or throws std::invalid_argument with a message that
 * leads to the offending key. Loading reads the file, parses the JSON and hands it to
 * Scene::parse, which reads the top-level settings first and then passes each section to its own
 * parser. Every layer adds its part of the path to an error on the way out. Times become integer
 * ticks, and both kinds of event list end up in time order. The seed has to be read before the
 * emitters, whose stream keys derive from it.
 */
#include "sim/air/scene.h"

#include "sim/air/emitter.h"
#include "sim/air/params.h"
#include "sim/air/rng.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef SIM_AIR_SCENES_DIR
#error "SIM_AIR_SCENES_DIR must name the folder of the repository's scenes"
#endif

namespace sim {

namespace {

// For faults in a top-level section itself, found outside within_key, so the "scene: " prefix is
// added here.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw std::invalid_argument("scene: " + where + ": " + what);
}

// Runs f, putting "where." before the key of any error it raises.
template <class F>
auto within_key(const std::string& where, F&& f) {
  // Errors gain their path from the inside out. A bare "must be an object" from the third event of
  // the first emitter first becomes "events[2]: must be an object" in parse_emitter, then "scene:
  // emitters[0].events[2]: must be an object" here. Exceptions of other types pass through
  // unchanged.
  try {
    return f();
  } catch (const std::invalid_argument& e) {
    const std::string what = e.what();
    // "key: problem" gets the path before the key; a bare problem is the place's own.
    throw std::invalid_argument("scene: " + where + (what.find(": ") != std::string::npos ? "." : ": ") + what);
  }
}

int64_t tick_of_ms(const std::string& where, const nlohmann::json& value) {
  const double ms = finite_number(where, value);
  // The upper limit also keeps the product below small: 1e9 ms is 8e13 ticks, far inside int64_t.
  if (ms < 0 || ms > 1e9) bad_value(where, "must lie within 0..1e9 ms");
  // One millisecond is 80,000 ticks, so 0.5 ms gives 40,000; fractions of a tick round to the
  // nearest.
  return std::llround(ms * 80'000.0);
}

std::array<double, 2> pair_of(const std::string& key, const nlohmann::json& v) {
  if (!v.is_array() || v.size() != 2) bad_value(key, "must be [I, Q]");
  return {finite_number(key, v[0]), finite_number(key, v[1])};
}

void parse_paths(const nlohmann::json& j, PathsSpec& paths) {
  Params p(j);
  const double lead = p.number("b_lead", 0);
  // Read as a floating-point number and checked for wholeness first, so the cast to int below is
  // exact: 3.0 passes, 3.5 is refused.
  if (lead != std::floor(lead) || lead < -12 || lead > 12) {
    bad_value("b_lead", "must be a whole number within -12..12");
  }
  paths.b_lead = int(lead);
  paths.b_phase_deg = p.number("b_phase_deg", 0);
  paths.b_gain_db = within("b_gain_db", p.number("b_gain_db", 0), -200, 60);
  // Index 0 is path a and index 1 path b, the same numbering that a fade event stores in its path.
  paths.on[0] = p.boolean("a_on", true);
  paths.on[1] = p.boolean("b_on", true);
  p.finish();
}

void parse_adapter(const nlohmann::json& j, AdapterSpec& adapter) {
  Params p(j);
  adapter.tau_us = above_zero("tau_us", p.number("tau_us", 5.6));
  if (p.has("tau_by_gain")) {
    const nlohmann::json& table = p.raw("tau_by_gain");
    // An empty list is refused; leaving the key out is the way to have no table.
    if (!table.is_array() || table.empty()) bad_value("tau_by_gain", "must be a list of [gain_db, tau_us]");
    for (const nlohmann::json& row : table) {
      if (!row.is_array() || row.size() != 2) bad_value("tau_by_gain", "must be a list of [gain_db, tau_us]");
      // Rows are kept in the order of the file; nothing here sorts them by gain or refuses a
      // repeated gain.
      adapter.tau_by_gain.emplace_back(finite_number("tau_by_gain", row[0]),
                                       above_zero("tau_by_gain", finite_number("tau_by_gain", row[1])));
    }
  }
  if (p.has("dc_offset_a")) adapter.dc_offset[0] = pair_of("dc_offset_a", p.raw("dc_offset_a"));
  if (p.has("dc_offset_b")) adapter.dc_offset[1] = pair_of("dc_offset_b", p.raw("dc_offset_b"));
  // One loop checks both pairs, so its error names "dc_offset" whichever of the two keys was out
  // of range. The limits themselves are allowed.
  for (const auto& o : adapter.dc_offset) {
    for (double v : o) {
      if (std::fabs(v) > 4096) bad_value("dc_offset", "must lie within -4096..4096");
    }
  }
  adapter.clip_after_filter = p.boolean("clip_after_filter", false);
  p.finish();
}

AirEvent parse_air_event(const nlohmann::json& j) {
  Params p(j);
  AirEvent e;
  e.tick = tick_of_ms("at_ms", p.raw("at_ms"));
  // Counts the kinds of change present. With several of them e.kind holds whichever was read last,
  // but the check at the end rejects such an event before it can be returned.
  int kinds = 0;
  if (p.has("slip")) {
    ++kinds;
    const std::string slip = p.text("slip", "");
    if (slip == "drop") {
      e.kind = AirEvent::Kind::drop_sample;
    } else if (slip == "repeat") {
      e.kind = AirEvent::Kind::repeat_sample;
    } else {
      bad_value("slip", "must be \"drop\" or \"repeat\"");
    }
  }
  if (p.has("adapter_gain_db")) {
    ++kinds;
    e.kind = AirEvent::Kind::gain_step;
    // db is shared by two kinds with different ranges: -60..60 for a gain step, -200..60 for a
    // fade.
    e.db = within("adapter_gain_db", p.number("adapter_gain_db"), -60, 60);
  }
  if (p.has("fade")) {
    ++kinds;
    e.kind = AirEvent::Kind::fade;
    const std::string path = p.text("fade", "");
    if (path != "a" && path != "b") bad_value("fade", "must be \"a\" or \"b\"");
    e.path = path == "b" ? 1 : 0;
    e.db = within("db", p.number("db"), -200, 60);
  }
  if (kinds != 1) bad_value("at_ms", "an event needs exactly one of \"slip\", \"adapter_gain_db\", \"fade\"");
  p.finish();
  return e;
}

EmitterSpec parse_emitter(const nlohmann::json& j, uint64_t seed, size_t index) {
  if (!j.is_object()) throw std::invalid_argument("must be an object");
  EmitterSpec spec;
  auto type = j.find("type");
  if (type == j.end()) bad_value("type", "missing");
  if (!type->is_string()) bad_value("type", "must be a string");
  spec.type = type->get<std::string>();
  spec.params = j;
  // Removed from the copy so that the emitter is handed only its own parameters; the type is
  // already in spec.type and the events are read from j below.
  spec.params.erase("type");
  spec.params.erase("events");
  // The trial emitter exists only to let the real constructor and set() judge the values. It is
  // dropped on return, and the scene keeps just the spec.
  std::unique_ptr<Emitter> trial;
  try {
    trial = make_emitter(spec.type, spec.params, stream_key(seed, "emitter", index));
  } catch (const std::invalid_argument& e) {
    // Depends on the opening words of make_emitter's message: an error that starts this way is
    // reported under "type", any other goes on as it is.
    if (std::string(e.what()).rfind("unknown emitter type", 0) == 0) bad_value("type", e.what());
    throw;
  }
  // The test must come first, because operator[] on a const JSON object requires the key to exist.
  if (j.contains("events")) {
    const nlohmann::json& events = j["events"];
    if (!events.is_array()) bad_value("events", "must be a list");
    for (size_t k = 0; k < events.size(); ++k) {
      const std::string where = "events[" + std::to_string(k) + "]";
      const nlohmann::json& ev = events[k];
      try {
        if (!ev.is_object()) throw std::invalid_argument("must be an object");
        auto at = ev.find("at_ms");
        if (at == ev.end()) bad_value("at_ms", "missing");
        const int64_t tick = tick_of_ms("at_ms", *at);
        // at_ms itself counts as one key, so a size of 1 means that nothing is changed.
        if (ev.size() < 2) bad_value("at_ms", "an event changes at least one key");
        for (auto it = ev.begin(); it != ev.end(); ++it) {
          if (it.key() == "at_ms") continue;
          trial->set(it.key(), it.value());
          // Reached only if set() accepted the value. An event with several keys becomes several
          // entries with one tick: at_ms 2 with two other keys gives two entries at tick 160,000.
          spec.events.push_back({tick, it.key(), it.value()});
        }
      } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        throw std::invalid_argument(where + (what.find(": ") != std::string::npos ? "." : ": ") + what);
      }
    }
    // Stable, so entries with equal ticks keep the order in which they were added.
    std::stable_sort(spec.events.begin(), spec.events.end(),
                     [](const EmitterEvent& a, const EmitterEvent& b) { return a.tick < b.tick; });
  }
  return spec;
}

}  // namespace

Scene Scene::parse(const nlohmann::json& j) {
  // Has to run before any emitter is parsed, since parse_emitter builds a trial one from its type
  // name.
  register_builtin_emitters();
  if (!j.is_object()) throw std::invalid_argument("scene: must be a JSON object");
  Scene scene;
  Params p(j);
  // This block covers only the plain top-level keys. The sections below stay outside it because
  // within_key and fail already put "scene: " in front, and it would appear twice.
  try {
    if (p.has("seed")) {
      const nlohmann::json& s = p.raw("seed");
      // Accepts unsigned values over the full 64 bits and signed ones that are not negative. A
      // number written as 1.0 is floating point and is refused.
      if (!s.is_number_integer() || (s.is_number_integer() && !s.is_number_unsigned() && s.get<int64_t>() < 0)) {
        bad_value("seed", "must be a whole number 0 or above");
      }
      scene.seed = s.get<uint64_t>();
    }
    scene.noise_db = within("noise_db", p.number("noise_db", scene.noise_db), -1000, 100);
    scene.adc_noise_db = within("adc_noise_db", p.number("adc_noise_db", scene.adc_noise_db), -1000, 100);
    scene.noise_shared = p.boolean("noise_shared", false);
    scene.retune_ms = within("retune_ms", p.number("retune_ms", 5), 0, 10000);
    const std::string top = p.text("top_bits", "counter");
    if (top == "zero") {
      scene.top_bits = TopBits::zero;
    } else if (top == "counter") {
      scene.top_bits = TopBits::counter;
    } else if (top == "random") {
      scene.top_bits = TopBits::random;
    } else {
      bad_value("top_bits", "must be \"zero\", \"counter\" or \"random\"");
    }
    if (p.has("receiver")) {
      scene.receiver = p.raw("receiver");
      if (!scene.receiver.is_object()) bad_value("receiver", "must be an object");
    }
    if (p.has("replay")) {
      scene.replay = p.text("replay", "");
      if (scene.replay.empty()) bad_value("replay", "must name a side file");
      // The key's presence is enough: even an empty emitter list conflicts with a replay.
      if (p.has("emitters")) bad_value("replay", "a replay scene has no emitters");
    }
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("scene: ") + e.what());
  }
  if (p.has("paths")) {
    within_key("paths", [&] { parse_paths(p.raw("paths"), scene.paths); return 0; });
  }
  if (p.has("adapter")) {
    within_key("adapter", [&] { parse_adapter(p.raw("adapter"), scene.adapter); return 0; });
  }
  if (p.has("emitters")) {
    const nlohmann::json& list = p.raw("emitters");
    if (!list.is_array()) fail("emitters", "must be a list");
    for (size_t k = 0; k < list.size(); ++k) {
      scene.emitters.push_back(within_key("emitters[" + std::to_string(k) + "]", [&] {
        // The list position k goes into the emitter's stream key, so reordering the list changes
        // the key an emitter gets.
        return parse_emitter(list[k], scene.seed, k);
      }));
    }
  }
  if (p.has("events")) {
    const nlohmann::json& list = p.raw("events");
    if (!list.is_array()) fail("events", "must be a list");
    for (size_t k = 0; k < list.size(); ++k) {
      scene.events.push_back(within_key("events[" + std::to_string(k) + "]",
                                        [&] { return parse_air_event(list[k]); }));
    }
    // Events at the same tick stay in the order of the file.
    std::stable_sort(scene.events.begin(), scene.events.end(),
                     [](const AirEvent& a, const AirEvent& b) { return a.tick < b.tick; });
  }
  try {
    // Comes after every section has been read, with its errors prefixed as in the first block.
    p.finish();
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument(std::string("scene: ") + e.what());
  }
  return scene;
}

Scene Scene::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::invalid_argument("scene file " + path + ": cannot be read");
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(in);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument("scene file " + path + ": not valid JSON (" + e.what() + ")");
  }
  Scene scene;
  try {
    // Errors now carry both prefixes, as in "scene file x.json: scene: events: must be a list".
    scene = parse(j);
  } catch (const std::invalid_argument& e) {
    throw std::invalid_argument("scene file " + path + ": " + e.what());
  }
  // A replay names its side file relative to the scene file.
  if (!scene.replay.empty() && scene.replay[0] != '/') {
    // With path "scenes/a.json", a replay "b.bin" becomes "scenes/b.bin". A path without a slash
    // leaves the name as written, and so does calling parse directly.
    const size_t slash = path.find_last_of('/');
    if (slash != std::string::npos) scene.replay = path.substr(0, slash + 1) + scene.replay;
  }
  return scene;
}

// The folder is fixed at build time, but the file is read again on each call, so this throws like
// load if it cannot be read.
Scene Scene::default_scene() { return load(std::string(SIM_AIR_SCENES_DIR) + "/default.json"); }

}  // namespace sim
