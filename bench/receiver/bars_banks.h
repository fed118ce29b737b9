#pragma once
// The signal the analog watch's benchmark and soak play: PAL bars FM at
// 30 dB for a watch of 5,800 MHz, as the adapter delivers it at 40 MS/s with
// offset tuning (the centre 5 MHz below). Rendering is slower than the
// stream, so the programs render a number of banks once and play them in a
// loop.

#include <cstddef>
#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/air/air.h"
#include "sim/air/scene.h"

namespace bench {

inline constexpr size_t kBarsBankBytes = 65'536;
inline constexpr double kBarsWatchHz = 5.8e9;
inline constexpr double kBarsCentreHz = 5.795e9;

// count banks of a run at the given hardware centre and rate shift (80 MS/s
// shifted right by it).
inline std::vector<std::vector<uint8_t>> bars_banks(size_t count, double centre_hz = kBarsCentreHz,
                                                    int rate_shift = 1) {
  nlohmann::json scene = {
      {"seed", 11},
      {"noise_db", -39},  // 30 dB below the carrier in 20 MHz (the noise spans 40)
      {"adapter", {{"tau_us", 5.6}, {"dc_offset_a", {37, -23}}}},
      {"emitters",
       {{{"type", "fm_video"},
         {"mhz", kBarsWatchHz * 1e-6 - 1.12},
         {"level_db", -12},
         {"standard", "PAL"},
         {"content", "bars75"},
         {"deviation_mhz", 5.6}}}},
  };
  sim::Air air(sim::Scene::parse(scene));
  air.begin_run(centre_hz, rate_shift);
  std::vector<std::vector<uint8_t>> banks(count, std::vector<uint8_t>(kBarsBankBytes));
  for (auto& bank : banks) air.render_bank(bank.data());
  return banks;
}

}  // namespace bench
