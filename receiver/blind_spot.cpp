#include "receiver/blind_spot.h"

#include "receiver/log.h"

#include <cmath>

namespace zk {

namespace {
// Off-centre tuning puts the carrier 5 MHz or more from the centre, well
// clear of the filter's notch: nothing to repair there.
constexpr double kRepairShiftHz = 5e6;
constexpr int64_t kNewsEveryMs = 2000;
}  // namespace

void BlindSpotRepair::bank(Stream const& stream, int64_t now_ms, std::span<std::complex<float>> a,
                           std::optional<std::span<std::complex<float>>> b) {
  const bool on = enabled.load(std::memory_order_relaxed) && std::abs(stream.shift_hz) < kRepairShiftHz;
  if (on != active) {
    active = on;
    restorer_a.reset(stream.rate_hz);
    restorer_b.reset(stream.rate_hz);
    seen_then = 0;
    clipped_then = 0;
    logf(kInfo, "radio: adapter's DC filter %s", on ? "undone" : "left as it is");
  }
  // Passed on while inactive too, so the restorers hold the right time
  // constant when the repair comes on.
  if (stream.gain_db != last_gain_db) {
    last_gain_db = stream.gain_db;
    restorer_a.at_gain(stream.gain_db);
    restorer_b.at_gain(stream.gain_db);
    tau_taken_us = restorer_a.tau * 1e6;
  }
  if (!active) return;
  restorer_a.run(a.data(), a.size());
  if (b) restorer_b.run(b->data(), b->size());
  if (now_ms - last_news_ms >= kNewsEveryMs) {
    last_news_ms = now_ms;
    log_news(restorer_a.stats());
  }
}

void BlindSpotRepair::log_news(DcRestore::Stats const& stats) {
  if (std::abs(stats.tau_us - tau_taken_us) > 0.05 * tau_taken_us) {
    logf(kInfo, "radio: adapter's DC filter measured at %.1f us (was taken as %.1f)", stats.tau_us,
         tau_taken_us);
    tau_taken_us = stats.tau_us;
  }
  if (stats.stepping != stepping) {
    stepping = stats.stepping;
    logf(kInfo, "radio: adapter's gain %s",
         stepping ? "is stepping (its own control): its DC filter is left as it is meanwhile"
                  : "keeps still again: its DC filter is undone");
  }
  const uint64_t seen = stats.seen - seen_then;
  const uint64_t clipped = stats.clipped - clipped_then;
  seen_then = stats.seen;
  clipped_then = stats.clipped;
  // Harder to enter than to leave, so a signal near the edge does not make
  // the line flicker.
  const bool strong = too_strong ? clipped * 10 > seen : clipped * 2 > seen;
  if (strong != too_strong) {
    too_strong = strong;
    logf(kInfo, "radio: signal %s for the adapter%s", strong ? "too strong" : "no longer too strong",
         strong ? " (its samples are clipped; made up where they are)" : "");
  }
}

}  // namespace zk
