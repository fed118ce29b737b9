// The scene parser on arbitrary text: refusals are exceptions, never crashes.
#include "sim/air/air.h"
#include "sim/air/scene.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto j = nlohmann::json::parse(data, data + size, nullptr, false);
  if (j.is_discarded()) return 0;
  try {
    const sim::Scene scene = sim::Scene::parse(j);
    if (scene.replay.empty()) {
      // A scene that parses must also render.
      sim::Air air(scene);
      air.begin_run(5.8e9, 5);
      uint8_t bank[sim::kBankBytes];
      air.render_bank(bank);
    }
  } catch (const std::invalid_argument&) {
  }
  return 0;
}
