#pragma once
// The signal the HDZero watch's benchmark and soak play: a 720p60 test
// transmitter at 30 dB on both antenna paths, 5 MHz above the centre,
// rendered once into banks as the adapter delivers them. Rendering is slower
// than the adapter, so the programs play the banks in a loop.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sim/air/hdz_tx.h"
#include "sim/air/hdz_tx_air.h"

namespace bench {

using Banks = std::vector<std::vector<uint8_t>>;

inline constexpr double kTxShiftHz = 5e6;

inline Banks transmitter_banks(size_t count) {
  sim::hdz_tx::Config config;
  config.keep_frames = 1;
  sim::hdz_tx::Impairments imp;
  imp.snr_db = 30;
  imp.two_antennas = true;
  sim::hdz_tx::Capture capture(config, kTxShiftHz, imp);
  Banks out(count, std::vector<uint8_t>(65'536));
  for (auto& bank : out) capture.render_bank(bank.data());
  return out;
}

}  // namespace bench
