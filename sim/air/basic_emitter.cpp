/*
 * Holds an emitter's level, frequency and on switch, read once from the scene and changed later by
 * events. Level and frequency pass the same checks on both routes, and a key not known here goes
 * to the derived type, which by default refuses it.
 */
#include "sim/air/basic_emitter.h"

#include <cmath>

namespace sim {

namespace {

double mhz_value(const std::string& key, const nlohmann::json& value) {
  return above_zero(key, finite_number(key, value)) * 1e6;
}

double level_value(const std::string& key, const nlohmann::json& value) {
  return within(key, finite_number(key, value), -300, 100);
}

}  // namespace

void BasicEmitter::take_common(Params& params, bool take_mhz) {
  level_db_ = level_value("level_db", params.raw("level_db"));
  on_ = params.boolean("on", true);
  if (take_mhz) hz_ = mhz_value("mhz", params.raw("mhz"));
}

void BasicEmitter::set(const std::string& key, const nlohmann::json& value) {
  if (key == "level_db") {
    level_db_ = level_value(key, value);
  } else if (key == "mhz") {
    hz_ = mhz_value(key, value);
  } else if (key == "on") {
    on_ = as_bool(key, value);
  } else {
    set_own(key, value);
  }
}

void BasicEmitter::set_own(const std::string& key, const nlohmann::json&) {
  bad_value(key, "not an event of this emitter");
}

bool BasicEmitter::outside(const RenderRequest& request) const {
  // At 40 MS/s an emitter reaching 5 MHz to each side is skipped from 20 + 5 = 25 MHz off centre.
  return !on_ || std::fabs(hz_ - request.centre_hz) >= 0.5 * request.fs() + half_width_hz();
}

}  // namespace sim
