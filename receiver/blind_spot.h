#pragma once
// Blind-spot repair: near the tuned centre the adapter's DC-blocking filter
// cuts into the FM carrier; this undoes it on the analog watch path, one
// restorer per antenna path, and says in the log what it finds.

#include "receiver/dc_restore.h"

#include <atomic>
#include <complex>
#include <cstdint>
#include <optional>
#include <span>

namespace zk {

class BlindSpotRepair {
 public:
  struct Stream {
    double rate_hz = 0;
    double shift_hz = 0;  // wanted frequency minus hardware centre
    double gain_db = 0;   // the controller's current gain
  };

  // a: path A of the bank, repaired in place; b: path B likewise, absent in
  // the "A only" antenna mode.
  void bank(Stream const& stream, int64_t now_ms, std::span<std::complex<float>> a,
            std::optional<std::span<std::complex<float>>> b);
  void log_news(DcRestore::Stats const& stats);

  // The user's option, stored by the user interface; relaxed order suffices.
  std::atomic<bool> enabled{true};

  DcRestore restorer_a;
  DcRestore restorer_b;
  bool active = false;
  double last_gain_db = -1;
  int64_t last_news_ms = 0;
  double tau_taken_us = 5.6;
  uint64_t seen_then = 0;
  uint64_t clipped_then = 0;
  bool too_strong = false;
  bool stepping = false;
};

}  // namespace zk
