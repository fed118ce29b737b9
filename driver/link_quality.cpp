/*
 * Condenses receive measurements into per-path averages and into a verdict on the link with a
 * cause and advice. Frames are fed into an accumulator under its mutex, and a snapshot averages
 * and empties it, so each snapshot covers the time since the one before. Separately,
 * build_rx_quality converts a window's statistics and energy counters to dB and dBm and passes the
 * raw values to classify_link_health. The classifier works through an ordered list of rules in
 * which the first match wins. Raw SNR and EVM are in half-dB steps throughout.
 */
#include "driver/link_quality.h"

#include <algorithm>

namespace quarnell {

namespace {

constexpr int kRawRssiOffset = 110;  // raw RSSI = dBm + 110

// Indexed by the verdict number, so the order must match the numbers given to set_verdict, which
// does not check the range.
constexpr const char* kNames[] = {"NO_SIGNAL", "SATURATED", "INTERFERENCE",
                                  "WEAK",      "MARGINAL",  "HEALTHY"};

void set_verdict(LinkHealth& h, int verdict, const char* cause, const char* advice) {
  h.verdict = verdict;
  h.verdict_name = kNames[verdict];
  h.cause = cause;
  h.advice = advice;
}

}  // namespace

// Adds one frame's readings, with a separate count for each quantity, since a path may report RSSI
// but no SNR or EVM. The frame counts once, and only if some path had a nonzero RSSI.
void RxPathActivityAccumulator::feed(const uint8_t rssi_raw[4], const int8_t snr_hdb[4],
                                     const int8_t evm_hdb[4]) {
  std::lock_guard lock(mutex);
  // The arrays hold four paths, whatever paths says.
  const int n = std::min<int>(paths, 4);
  bool any = false;
  for (int p = 0; p < n; ++p) {
    // Zero means no reading on this path; its SNR and EVM are skipped too.
    if (rssi_raw[p] == 0) continue;
    any = true;
    rssi_sum[p] += rssi_raw[p];
    ++rssi_count[p];
    if (snr_hdb[p] != 0) {
      snr_sum[p] += snr_hdb[p];
      ++snr_count[p];
    }
    // Masking off the sign bit rejects both 0 and -128 as missing values.
    if ((evm_hdb[p] & 0x7F) != 0) {
      evm_sum[p] += evm_hdb[p];
      ++evm_count[p];
    }
  }
  if (any) ++frames;
}

// Averages what was fed since the last call, finds the active paths and starts a new window, all
// under one lock so no frame is lost between reading and clearing. Two callers would split the
// frames between them.
RxPathActivity RxPathActivityAccumulator::snapshot(int window_db) {
  std::lock_guard lock(mutex);
  RxPathActivity a;
  a.frames = int(frames);
  a.any_frames = frames != 0;
  a.paths = paths;
  const int n = std::min<int>(paths, 4);
  for (int p = 0; p < n; ++p) {
    if (rssi_count[p] != 0) {
      // Whole-number division: raw 61 and 64 sum to 125, average 62, and give -48 dBm.
      a.rssi_dbm[p] = int(rssi_sum[p] / rssi_count[p]) - kRawRssiOffset;
      a.rssi_valid[p] = true;
    }
    if (snr_count[p] != 0) {
      // The 2.0 turns half-dB steps into dB: 40 and 50 average to 22.5 dB.
      a.snr_db[p] = double(snr_sum[p]) / (2.0 * snr_count[p]);
      a.snr_valid[p] = true;
    }
    if (evm_count[p] != 0) {
      a.evm_db[p] = double(evm_sum[p]) / (2.0 * evm_count[p]);
      a.evm_valid[p] = true;
    }
  }
  bool any_valid = false;
  int strongest = 0;
  for (int p = 0; p < n; ++p) {
    if (!a.rssi_valid[p]) continue;
    // The first valid path replaces the initial 0, which would otherwise beat every negative dBm
    // value.
    strongest = any_valid ? std::max(strongest, a.rssi_dbm[p]) : a.rssi_dbm[p];
    any_valid = true;
  }
  if (any_valid) {
    for (int p = 0; p < n; ++p) {
      // A path is active when it lies within window_db of the strongest. With -40 dBm strongest
      // and a window of 10, -50 counts and -51 does not. Paths 0 and 2 active give the mask 0x05.
      if (a.rssi_valid[p] && int64_t(strongest) - a.rssi_dbm[p] <= window_db) {
        ++a.active_paths;
        a.active_mask |= uint8_t(1u << p);
      }
    }
  }
  frames = 0;
  rssi_sum = {};
  rssi_count = {};
  snr_sum = {};
  snr_count = {};
  evm_sum = {};
  evm_count = {};
  return a;
}

// Comparisons use raw units, so the thresholds are in raw RSSI and half-dB steps too. The order of
// the rules matters: later ones rely on earlier ones having returned.
LinkHealth classify_link_health(const LinkHealthInput& in, const LinkHealthThresholds& t) {
  LinkHealth h;
  h.rssi_dbm = in.rssi_raw - kRawRssiOffset;
  h.snr_db = in.snr_hdb * 0.5;
  h.evm_db = in.evm_present ? in.evm_hdb * 0.5 : 0.0;
  if (in.igi_present) {
    h.igi_at_floor = in.igi <= in.igi_floor;
    h.igi_at_ceiling = in.igi >= in.igi_ceiling;
  }

  // Must come first, since without frames the other readings mean nothing. The gain flags above
  // are filled in even so.
  if (in.frames == 0) {
    set_verdict(h, 0, "no frames decoded this window",
                "check the TX is up, the channel/bandwidth matches, and the canonical SA is "
                "being sent");
    return h;
  }
  const bool strong = in.rssi_raw >= t.strong_rssi;
  // EVM decides when present, and SNR stands in otherwise. A higher EVM is worse: -20 is -10 dB,
  // poorer than -50 at -25 dB.
  const bool poor = in.evm_present ? in.evm_hdb > t.poor_evm : in.snr_hdb < t.poor_snr;
  if (strong && poor) {
    set_verdict(h, 1,
                "strong RSSI but poor EVM — receiver front-end overload and/or the strong signal "
                "self-jamming via reflections (near-field). SNR alone can look fine here",
                "REDUCE TX power (SetTxPowerOffsetQdb, e.g. -40..-80 qdB), add an attenuator, or "
                "increase distance — do NOT add power/antenna");
    return h;
  }
  // Compared in the counter's own unsigned type.
  if (!strong && poor && in.false_alarms_present &&
      in.false_alarms > uint32_t(t.false_alarms)) {
    set_verdict(h, 2,
                "elevated false-alarm rate with a degraded constellation while the wanted signal "
                "is not strong — external / co-channel energy raising the noise floor",
                "change channel (FastRetune / hop away from the interferer); a narrowband notch "
                "(QUARNELL_RX_NBI) only helps an in-band spur");
    return h;
  }
  // SNR must reach both thresholds to escape this verdict. With poor_snr 20 and good_snr 30, a
  // weak signal at 25 still counts as weak.
  if (in.rssi_raw <= t.usable_rssi && !(in.snr_hdb >= t.poor_snr && in.snr_hdb >= t.good_snr)) {
    set_verdict(h, 3,
                "low RSSI and low SNR — genuine range / sensitivity limit (this is where more "
                "power or a better antenna actually helps)",
                "raise TX power, improve antenna gain/alignment, or reduce distance; consider a "
                "narrowband re-clock for link budget");
    return h;
  }
  // A missing EVM does not spoil a good SNR.
  const bool good = in.snr_hdb >= t.good_snr && (!in.evm_present || in.evm_hdb < t.good_evm);
  if (!strong && good) {
    set_verdict(h, 5, "good SNR and EVM with RSSI in the linear range",
                "none — link is in its comfortable operating region");
    return h;
  }
  if (strong && good) {
    set_verdict(h, 5,
                "good SNR and EVM, but RSSI is high — near the top of the linear range; a little "
                "more power or less distance risks saturation",
                "fine as-is; leave headroom before adding TX power on a short link");
    return h;
  }
  set_verdict(h, 4,
              "decoding, but SNR/EVM is below a comfortable margin and no single cause dominates",
              "watch the trend; if RSSI is high, try backing off power first (cheap to test), "
              "otherwise a small power/antenna improvement");
  return h;
}

RxQuality build_rx_quality(const RxQualitySnapshot& s, const RxEnergy& e,
                           const LinkHealthThresholds& t) {
  RxQuality q;
  q.frames = s.frames;
  q.any_frames = s.frames != 0;
  q.rssi_avg_dbm = s.rssi_avg_raw - kRawRssiOffset;
  q.rssi_max_dbm = s.rssi_max_raw - kRawRssiOffset;
  q.snr_avg_db = s.snr_avg_hdb * 0.5;
  q.snr_min_db = s.snr_min_hdb * 0.5;
  q.snr_valid = s.snr_valid;
  q.evm_db = s.evm_avg_hdb * 0.5;
  q.evm_valid = s.evm_valid;
  q.noise_dbm = s.noise_dbm;
  q.noise_valid = s.noise_valid;
  q.reg_noise_floor_dbm = e.noise_floor_dbm;
  q.reg_noise_floor_valid = e.noise_floor_valid;
  q.counters_valid = e.counters_valid;
  q.false_alarms = e.false_alarms;
  q.ofdm_cca = e.ofdm_cca;
  q.igi_valid = e.igi_valid;
  q.igi = e.igi;

  // Channel-busy figures need a valid clm reading; the nhm share is added only on top of one.
  if (e.clm_valid) {
    ChannelBusy& b = q.channel_busy;
    b.valid = true;
    b.period_valid = true;
    b.clm_valid = true;
    // Ticks times tick length: 1000 ticks of 4 us make 4000 us. The busy shares are capped at 100.
    b.period_us = uint32_t(e.clm_period) * e.tick_us;
    b.clm_busy = std::min<uint8_t>(e.clm_busy, 100);
    if (e.nhm_valid) {
      b.nhm_valid = true;
      b.nhm_utility = std::min<uint8_t>(e.nhm_utility, 100);
    }
  }

  LinkHealthInput in;
  in.frames = s.frames;
  // The verdict looks at the window's peak RSSI but at average SNR and EVM, so one strong frame
  // can make the link count as strong.
  in.rssi_raw = s.frames != 0 ? s.rssi_max_raw : 0;
  in.snr_hdb = s.snr_avg_hdb;
  in.evm_hdb = s.evm_avg_hdb;
  in.evm_present = s.evm_valid;
  in.false_alarms_present = e.counters_valid;
  in.false_alarms = e.false_alarms;
  in.cca = e.ofdm_cca;
  in.igi_present = e.igi_valid;
  in.igi = e.igi;
  in.igi_floor = t.igi_floor;
  in.igi_ceiling = t.igi_ceiling;
  const LinkHealth h = classify_link_health(in, t);
  q.verdict = h.verdict;
  q.verdict_name = h.verdict_name;
  q.cause = h.cause;
  q.advice = h.advice;
  q.igi_at_floor = h.igi_at_floor;
  q.igi_at_ceiling = h.igi_at_ceiling;
  return q;
}

}  // namespace quarnell
