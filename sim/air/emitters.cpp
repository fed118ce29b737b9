// The table of emitter types.
#include "sim/air/basic_emitter.h"
#include "sim/air/hdz_tx_air.h"
#include "sim/air/scene.h"

#include <map>
#include <mutex>
#include <stdexcept>

namespace sim {

namespace {

// Function-local statics are built at first use, so registering works even from another file's
// static initialiser, whatever the order.
std::mutex& registry_mutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, EmitterFactory>& registry() {
  static std::map<std::string, EmitterFactory> r;
  return r;
}

}  // namespace

void register_emitter(const std::string& type, EmitterFactory factory) {
  std::lock_guard lock(registry_mutex());
  // A repeated name replaces the earlier factory.
  registry()[type] = std::move(factory);
}

std::unique_ptr<Emitter> make_emitter(const std::string& type, const nlohmann::json& params,
                                      uint64_t seed) {
  // Copied out so that the factory runs unlocked: the mutex is not recursive, and a factory that
  // used the registry would otherwise deadlock.
  EmitterFactory factory;
  {
    std::lock_guard lock(registry_mutex());
    auto it = registry().find(type);
    if (it == registry().end()) throw std::invalid_argument("unknown emitter type \"" + type + "\"");
    factory = it->second;
  }
  return factory(params, seed);
}

std::vector<std::string> emitter_types() {
  std::lock_guard lock(registry_mutex());
  std::vector<std::string> names;
  for (const auto& entry : registry()) names.push_back(entry.first);
  return names;
}

// Repeated calls do nothing, and concurrent callers wait until the first has filled the table.
void register_builtin_emitters() {
  static std::once_flag once;
  std::call_once(once, [] {
    register_cw();
    register_noise_band();
    register_tdd();
    register_wifi();
    register_ofdm_cp();
    register_fm_video();
    hdz_tx::register_hdz_tx();
  });
}

}  // namespace sim
