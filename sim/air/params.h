#pragma once
// Reading an emitter's scene object: every key the emitter knows is taken
// once, numbers must be finite, and whatever is left over is an error naming
// the key.

#include <nlohmann/json.hpp>

#include <set>
#include <stdexcept>
#include <string>

namespace sim {

class Params {
 public:
  explicit Params(const nlohmann::json& object);

  bool has(const std::string& key) const;
  double number(const std::string& key);                  // required
  double number(const std::string& key, double fallback);
  bool boolean(const std::string& key, bool fallback);
  std::string text(const std::string& key, const std::string& fallback);
  const nlohmann::json& raw(const std::string& key);       // required, any type

  // Throws for the first key that was never taken.
  void finish() const;

 private:
  const nlohmann::json& object_;
  std::set<std::string> taken_;
};

// Value checks shared by the emitters; each throws std::invalid_argument
// "<key>: <what is wrong>".
[[noreturn]] void bad_value(const std::string& key, const std::string& what);
double finite_number(const std::string& key, const nlohmann::json& value);
double above_zero(const std::string& key, double value);
double within(const std::string& key, double value, double lo, double hi);
bool as_bool(const std::string& key, const nlohmann::json& value);

}  // namespace sim
