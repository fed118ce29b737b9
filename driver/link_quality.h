#pragma once
// Link quality and receive-path activity records.

#include "driver/channel_busy.h"

#include <array>
#include <cstdint>
#include <mutex>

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

// Per-path sums of one window, fed by a family's receive parser for every
// frame with a PHY status and read (and restarted) by snapshot.
class RxPathActivityAccumulator {
 public:
  // Adds one frame: per path, the raw RSSI (0-110 scale) when not 0, then
  // its SNR when not 0 and its EVM when the low 7 bits are not 0 (both in
  // half dB). The frame counts when any path had an RSSI.
  void feed(const uint8_t rssi_raw[4], const int8_t snr_hdb[4], const int8_t evm_hdb[4]);

  // Averages of the window and the paths whose RSSI is within window_db of
  // the strongest; the window then starts again (the path count stays).
  RxPathActivity snapshot(int window_db);

  // Guards everything below. A parser that feeds its own way holds it.
  std::mutex mutex;
  uint32_t frames = 0;
  uint8_t paths = 2;
  std::array<uint64_t, 4> rssi_sum{};
  std::array<uint32_t, 4> rssi_count{};
  std::array<int64_t, 4> snr_sum{};
  std::array<uint32_t, 4> snr_count{};
  std::array<int64_t, 4> evm_sum{};
  std::array<uint32_t, 4> evm_count{};
};

// Limits of the link-health verdict; RSSI on the raw 0-110 scale, EVM and
// SNR in half dB.
struct LinkHealthThresholds {
  int32_t strong_rssi = 66;
  int32_t usable_rssi = 38;
  int32_t poor_evm = -47;
  int32_t good_evm = -49;
  int32_t poor_snr = 16;
  int32_t good_snr = 30;
  int32_t false_alarms = 300;
  int32_t igi_floor = 28;
  int32_t igi_ceiling = 127;
};

struct LinkHealthInput {
  int frames = 0;
  int rssi_raw = 0;
  int snr_hdb = 0;
  int evm_hdb = 0;
  bool evm_present = false;
  bool false_alarms_present = false;
  uint32_t false_alarms = 0;
  uint32_t cca = 0;  // carried along; the verdict does not use it
  bool igi_present = false;
  int igi = 0;
  int igi_floor = 0;
  int igi_ceiling = 0;
};

}  // namespace quarnell

// The dominant problem of a link, with what causes it and what to do.
struct LinkHealth {
  int verdict = 0;  // 0 NO_SIGNAL 1 SATURATED 2 INTERFERENCE 3 WEAK 4 MARGINAL 5 HEALTHY
  const char* verdict_name = "NO_SIGNAL";
  const char* cause = "";
  const char* advice = "";
  int rssi_dbm = 0;
  double snr_db = 0.0;
  double evm_db = 0.0;  // 0 when absent
  bool igi_at_floor = false;
  bool igi_at_ceiling = false;
};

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

namespace quarnell {

LinkHealth classify_link_health(const LinkHealthInput& input, const LinkHealthThresholds& t);

// A family's window averages and an energy reading turned into the quality
// record with its verdict.
RxQuality build_rx_quality(const RxQualitySnapshot& snapshot, const RxEnergy& energy,
                           const LinkHealthThresholds& t);

}  // namespace quarnell
