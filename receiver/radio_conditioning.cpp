// The controller's conditioning operations on an analog watch bank: the
// antenna mode and the combiner's statistics, the watch SNR measurement and
// the hand-over to the raw-sample recorder.

#include "receiver/radio.h"

#include "receiver/log.h"
#include "receiver/scan/step_signals.h"

#include <algorithm>
#include <cmath>

namespace zk {
namespace {

// Runs the combiner over both antenna paths, measures the watched carrier's SNR in short windows
// separated by rests, and passes samples to the recorder. combine_antennas and record_bank work on
// iq_a, so the bank's path A must be unpacked into it first. take_diversity settles
// antennas_applied, and combine_antennas reads that value rather than the requested mode. The
// results, antenna_status and snr_db, are stored under state_mutex.
constexpr int64_t kAntennaStatsEveryMs = 1000;
constexpr int kSnrBins = 1024;
constexpr double kSnrSeconds = 0.012;
constexpr int64_t kSnrRestMs = 500;

char const* antenna_words(int mode) {
  if (mode == 1) return "A + B combined";
  if (mode == 2) return "the cleaner of A and B";
  return "A only";
}

// trunc(rate x seconds) as a count; NaN and negatives give none.
uint64_t samples_in(double rate_hz, double seconds) {
  const double want = std::trunc(rate_hz * seconds);
  if (!(want > 0)) return 0;
  // 2^64 itself does not fit a uint64_t, and casting a double that large is undefined, so the
  // count saturates first.
  if (want >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<uint64_t>(want);
}

}  // namespace

void Radio::take_diversity(double rate_hz) {
  const int wanted = antenna_mode(antennas.load());
  // An unchanged mode returns here, so the combiner keeps its state and is reset only when the
  // mode changes.
  if (wanted == antennas_applied) return;
  antennas_applied = wanted;
  combiner.reset(rate_hz, wanted == 2);
  logf(kInfo, "radio: video antennas %s", antenna_words(wanted));
}

void Radio::combine_antennas(Bank const& bank, bool gap, int64_t now) {
  if (gap) combiner.cut();
  if (antennas_applied != 0) {
    std::vector<std::complex<float>> const& b = path_b(bank);
    combiner.process(iq_a.data(), b.data(), std::min(iq_a.size(), b.size()));
  }

  if (now < antenna_stats_due_ms) return;
  antenna_stats_due_ms = now + kAntennaStatsEveryMs;

  AntennaStatus next;  // "A only": nothing measured
  next.mode = antennas_applied;
  if (next.mode != 0) next.stats = combiner.take_stats();
  bool lag_news = false;
  {
    std::lock_guard lock(state_mutex);
    Combiner::Stats const& before = antenna_status.stats;
    // The comparison must come before the assignment below, because before refers into
    // antenna_status itself. Leaving "A only" counts as news even if the lag is the same.
    lag_news = next.mode != 0 && (antenna_status.mode == 0 || before.lag != next.stats.lag ||
                                  before.lag_measured != next.stats.lag_measured);
    antenna_status = next;
  }
  if (lag_news) {
    const double rate = bank.meta.fs;
    const double ns = rate > 0 ? next.stats.lag / rate * 1e9 : 0.0;
    logf(kInfo, "radio: antenna B taken as %d samples (%.0f ns) ahead of A, %s", next.stats.lag, ns,
         next.stats.lag_measured ? "measured" : "none until measured");
  }
}

void Radio::measure_snr(std::span<std::complex<float> const> samples, double rate_hz, double shift_hz,
                        int64_t now) {
  if (!snr_psd) {
    if (now - snr_done_ms < kSnrRestMs) return;
    snr_psd = std::make_unique<Psd>(kSnrBins);
    snr_added = 0;
    // At 40 MS/s this asks for 480,000 samples, gathered over as many calls as it takes.
    snr_wanted = samples_in(rate_hz, kSnrSeconds);
  }
  snr_psd->add(samples.data(), samples.size());
  snr_added += samples.size();
  if (snr_added < snr_wanted) return;

  // 10 MS/s gives a window of 4 MHz; from 20 MS/s up it stays at 8 MHz.
  const double window = std::min(0.4 * rate_hz, 8'000'000.0);
  // The outer bins of a 40 MS/s stream lie on the adapter's filter skirts:
  // they would pull the floor down.
  const double limit = rate_hz < 40'000'000.0 ? window : 16'500'000.0;
  float snr = carrier_snr(snr_psd->db(), rate_hz, window, shift_hz, limit);
  if (!std::isfinite(snr)) snr = 0;
  snr_psd.reset();
  snr_done_ms = now;
  std::lock_guard lock(state_mutex);
  snr_db = snr;
}

void Radio::restart_snr() {
  snr_psd.reset();
  snr_done_ms = 0;
}

void Radio::record_bank(Bank const& bank) {
  const Recording::Stream stream{bank.meta.fs, bank.meta.centre_hz, bank.meta.shift_hz, gain.gain_db.load()};
  // Path B goes over as a callable, so path_b runs only if the recorder calls it. The callable
  // holds bank by reference and is valid only while that bank lives.
  recording->bank(stream, iq_a, [this, &bank] { return Recording::Samples(path_b(bank)); });
}

}  // namespace zk
