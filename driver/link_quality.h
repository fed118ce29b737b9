#pragma once
// Link quality and receive-path activity records.

#include "driver/channel_busy.h"

#include <array>
#include <cstdint>

// Which receive paths carried the frames of a window.
struct RxPathActivity {
  bool any_frames = false;
  int frames = 0;
  uint8_t paths = 0;
  uint8_t active_paths = 0;
  uint8_t active_mask = 0;
  std::array<int, 4> rssi_dbm{};
  std::array<bool, 4> rssi_valid{};
  std::array<double, 4> snr_db{};
  std::array<bool, 4> snr_valid{};
  std::array<double, 4> evm_db{};
  std::array<bool, 4> evm_valid{};
};

namespace quarnell {

// A family's receive window sums turned into averages (half-dB units and the
// raw 0-110 RSSI scale).
struct RxQualitySnapshot {
  int frames = 0;
  int rssi_avg_raw = 0;
  int rssi_max_raw = 0;
  int snr_avg_hdb = 0;
  int snr_min_hdb = 0;
  bool snr_valid = false;
  int evm_avg_hdb = 0;
  bool evm_valid = false;
  double noise_dbm = 0.0;
  bool noise_valid = false;
};

}  // namespace quarnell

// What the receive path saw since the previous reading, and the verdict on it.
struct RxQuality {
  bool any_frames = false;
  int frames = 0;
  int rssi_avg_dbm = 0;
  int rssi_max_dbm = 0;
  double snr_avg_db = 0.0;
  double snr_min_db = 0.0;
  bool snr_valid = false;
  double evm_db = 0.0;
  bool evm_valid = false;
  double noise_dbm = 0.0;
  bool noise_valid = false;
  int8_t reg_noise_floor_dbm = 0;
  bool reg_noise_floor_valid = false;
  bool counters_valid = false;
  uint32_t false_alarms = 0;
  uint32_t ofdm_cca = 0;
  bool igi_valid = false;
  int igi = 0;
  ChannelBusy channel_busy;
  int verdict = 0;
  const char* verdict_name = "NO_SIGNAL";
  const char* cause = "";
  const char* advice = "";
  bool igi_at_floor = false;
  bool igi_at_ceiling = false;
};
