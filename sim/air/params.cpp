/*
 * Reads a JSON object strictly, turning any missing, mistyped or unknown key into
 * std::invalid_argument with the key's name. The typed readers all fetch through raw(), which
 * records the key as taken, and finish() compares that record with the object. It therefore has to
 * be called after the last read.
 */
#include "sim/air/params.h"

#include <cmath>

namespace sim {

// Only a reference is kept, so the JSON object must outlive this reader.
Params::Params(const nlohmann::json& object) : object_(object) {
  if (!object_.is_object()) throw std::invalid_argument("must be an object");
}

// Asking does not mark a key as taken; a key that is only tested still fails in finish().
bool Params::has(const std::string& key) const { return object_.contains(key); }

const nlohmann::json& Params::raw(const std::string& key) {
  auto it = object_.find(key);
  if (it == object_.end()) bad_value(key, "missing");
  taken_.insert(key);
  return *it;
}

double Params::number(const std::string& key) { return finite_number(key, raw(key)); }

// The fallback covers an absent key only. A key set to null is present and fails as not a number.
double Params::number(const std::string& key, double fallback) {
  return has(key) ? number(key) : fallback;
}

bool Params::boolean(const std::string& key, bool fallback) {
  return has(key) ? as_bool(key, raw(key)) : fallback;
}

std::string Params::text(const std::string& key, const std::string& fallback) {
  if (!has(key)) return fallback;
  const nlohmann::json& v = raw(key);
  if (!v.is_string()) bad_value(key, "must be a string");
  return v.get<std::string>();
}

void Params::finish() const {
  for (auto it = object_.begin(); it != object_.end(); ++it) {
    if (!taken_.count(it.key())) bad_value(it.key(), "unknown key");
  }
}

void bad_value(const std::string& key, const std::string& what) {
  throw std::invalid_argument(key + ": " + what);
}

double finite_number(const std::string& key, const nlohmann::json& value) {
  if (!value.is_number()) bad_value(key, "must be a number");
  const double v = value.get<double>();
  if (!std::isfinite(v)) bad_value(key, "must be finite");
  return v;
}

double above_zero(const std::string& key, double value) {
  // Written as a negated test so that NaN is refused too; within() does the same.
  if (!(value > 0)) bad_value(key, "must be above 0");
  return value;
}

double within(const std::string& key, double value, double lo, double hi) {
  if (!(value >= lo && value <= hi)) {
    bad_value(key, "must lie within " + nlohmann::json(lo).dump() + ".." +
                       nlohmann::json(hi).dump());
  }
  return value;
}

bool as_bool(const std::string& key, const nlohmann::json& value) {
  if (!value.is_boolean()) bad_value(key, "must be true or false");
  return value.get<bool>();
}

}  // namespace sim
