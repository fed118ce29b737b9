// The HDZero watch: the controller tunes the channel at 40 MS/s and hands
// every fitting bank to an HdzWatch pipeline, which does the receiving on
// its own threads. The dsp thread decides when a pipeline is built, rebuilt
// and ended, and steers the gain from the pipeline's level readings.

#include "receiver/radio.h"

#include "receiver/log.h"

#include <algorithm>
#include <cmath>

namespace zk {
namespace {

constexpr double kTuningSlackHz = 1000;
constexpr double kFullRateHz = 40'000'000.0;
constexpr int kFullRateShift = 1;
// A scan's HDZero pilot this close to the watched frequency tells the band.
constexpr double kPilotNearHz = 4'000'000.0;
constexpr double kStartGainDb = 12;

char const* antenna_words(int mode) {
  if (mode == 1) return "two antennas, combined";
  if (mode == 2) return "two antennas, the better one at a time";
  return "one antenna";
}

uint64_t queue_drops(HdzWatch const& watch) {
  return watch.fe_queue.dropped.load() + watch.eq_queue.dropped.load() + watch.decode_queue.dropped.load();
}

}  // namespace

void Radio::begin_watch_hdz(double hz) {
  int band_now = 0;
  double max_db = 0;
  {
    std::lock_guard lock(state_mutex);
    for (Pilot const& p : pilots.list) {
      if (p.kind == Kind::hdzero && std::fabs(p.mhz * 1e6 - hz) < kPilotNearHz) hdz_band = p.band == 1 ? 1 : 0;
    }
    band_now = hdz_band;
    max_db = max_gain_db;
  }
  logf(kInfo, "radio: watch %.3f MHz, HDZero%s", hz / 1e6, band_now == 1 ? " (narrow band)" : "");

  // An HDZero watch needs 40 MS/s and so never falls back.
  fallback.watch_started(now_ms(), false);

  gain.max_db = max_db;
  gain.hdz_db = std::min(max_db, kStartGainDb);
  gain.hdz_skip = false;
  gain.hdz_mode = true;

  tune(hz, kFullRateShift, true, Kind::hdzero);
}

void Radio::handle_watch_hdz(Bank const& bank) {
  double hz = 0;
  int paths = 1;
  int band_wanted = 0;
  {
    std::lock_guard lock(state_mutex);
    hz = freq_hz;
    paths = rf_paths;
    band_wanted = hdz_band;
  }
  // The first banks after every tune still belong to the old one.
  const double wanted_hz = bank.meta.centre_hz + bank.meta.shift_hz;
  if (!(std::fabs(wanted_hz - hz) <= kTuningSlackHz) || bank.meta.fs != kFullRateHz) return;

  const int64_t now = now_ms();
  const int asked = antenna_mode(antennas.load());
  const int ants = paths >= 2 ? asked : 0;
  // A generation is a uint32 and "none" is -1: both fit without wrapping.
  const int64_t gen = bank.meta.gen;

  // Only this thread replaces the pipeline, so it may look at it unlocked.
  HdzWatch::Setup const* setup = hdz_watch ? &hdz_watch->setup : nullptr;
  if (!setup || setup->shift_hz != bank.meta.shift_hz || setup->antennas != ants || setup->band != band_wanted) {
    end_hdz();
    if (asked != 0 && ants == 0) logf(kWarning, "radio: HDZero on one antenna (the adapter has one path)");
    logf(kInfo, "radio: HDZero, carrier at %+.3f MHz of the centre %.1f MHz, %s%s", bank.meta.shift_hz / 1e6,
         bank.meta.centre_hz / 1e6, antenna_words(ants), band_wanted == 1 ? ", narrow band" : "");
    HdzWatch::Setup next;
    next.shift_hz = bank.meta.shift_hz;
    next.antennas = ants;
    next.fast_cores = fast_cores.load();
    next.band = band_wanted;
    auto pipeline = std::make_unique<HdzWatch>(next, hdz_settings, gate.sink());
    std::lock_guard lock(state_mutex);
    hdz_watch = std::move(pipeline);
  } else if (gen != last_bank_gen) {
    // The pipeline keeps going across a restart; an HDZero watch is not
    // counted, so the policy's answer is always no.
    stream_restarted(bank, now);
  }
  last_bank_gen = gen;

  if (recording->wanted()) {
    unpack(bank, Path::A, iq_a);
    record_bank(bank);
  }

  HdzWatch& watch = *hdz_watch;
  const auto [level, valid] = watch.bank(bank.bytes, bank.t);
  if (valid) hdz_gain(level);

  const int detected = watch.band.load();
  if (detected != watch.setup.band) {
    logf(kInfo, "radio: HDZero in the %s band", detected == 1 ? "narrow" : "wide");
    // The next bank builds the pipeline for it.
    std::lock_guard lock(state_mutex);
    hdz_band = detected == 1 ? 1 : 0;
  }

  blocks_lost(bank, now);
}

void Radio::end_hdz() {
  std::unique_ptr<HdzWatch> old;
  {
    std::lock_guard lock(state_mutex);
    if (!hdz_watch) return;
    hdz_dropped += queue_drops(*hdz_watch);
    old = std::move(hdz_watch);
  }
  old.reset();
}

}  // namespace zk
