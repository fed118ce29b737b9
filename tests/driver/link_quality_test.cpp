// Link-health verdicts, the quality record and the per-path accumulator.

#include "driver/link_quality.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quarnell;

// The thresholds both families pass.
const LinkHealthThresholds kThresholds{66, 38, -47, -49, 16, 30, 300, 28, 127};

// Fills in the three measurements and takes the gain limits from kThresholds. EVM, false alarms
// and gain keep the defaults of LinkHealthInput, so a row adds only the readings it is about.
LinkHealthInput input(int frames, int rssi, int snr) {
  LinkHealthInput in;
  in.frames = frames;
  in.rssi_raw = rssi;
  in.snr_hdb = snr;
  in.igi_floor = kThresholds.igi_floor;
  in.igi_ceiling = kThresholds.igi_ceiling;
  return in;
}
// Works on its own copy and returns it, so the helpers nest, as in
// with_false_alarms(with_evm(input(10, 50, 0), -40), 301). The value and its present flag are set
// together.
LinkHealthInput with_evm(LinkHealthInput in, int evm) {
  in.evm_hdb = evm;
  in.evm_present = true;
  return in;
}
LinkHealthInput with_false_alarms(LinkHealthInput in, uint32_t fa) {
  in.false_alarms_present = true;
  in.false_alarms = fa;
  return in;
}

// Each row pins the verdict number, its name and both texts, so a change of wording fails too.
// Some rows sit at an edge: raw RSSI 66 already counts as strong, and 300 false alarms stay
// MARGINAL while 301 make INTERFERENCE. In the first row zero frames outrank strong RSSI, good SNR
// and 5000 false alarms.
TEST(LinkHealth, Verdicts) {
  struct Row {
    const char* name;
    LinkHealthInput in;
    int verdict;
    const char* verdict_name;
    std::string cause;
    std::string advice;
  };
  // HEALTHY has two cause texts. This one goes with RSSI that is not strong, even the low raw 30;
  // the row at raw 70 expects the text about headroom instead.
  const std::string healthy_cause = "good SNR and EVM with RSSI in the linear range";
  const Row rows[] = {
      {"no frames, counters full", with_false_alarms(input(0, 70, 40), 5000), 0, "NO_SIGNAL",
       "no frames decoded this window",
       "check the TX is up, the channel/bandwidth matches, and the canonical SA is being sent"},
      {"strong and poor EVM", with_evm(input(10, 66, 40), -40), 1, "SATURATED",
       "strong RSSI but poor EVM — receiver front-end overload and/or the strong signal "
       "self-jamming via reflections (near-field). SNR alone can look fine here",
       "REDUCE TX power (SetTxPowerOffsetQdb, e.g. -40..-80 qdB), add an attenuator, or increase "
       "distance — do NOT add power/antenna"},
      {"poor EVM, 301 false alarms", with_false_alarms(with_evm(input(10, 50, 0), -40), 301), 2,
       "INTERFERENCE",
       "elevated false-alarm rate with a degraded constellation while the wanted signal is not "
       "strong — external / co-channel energy raising the noise floor",
       "change channel (FastRetune / hop away from the interferer); a narrowband notch "
       "(QUARNELL_RX_NBI) only helps an in-band spur"},
      {"poor EVM, 300 false alarms", with_false_alarms(with_evm(input(10, 50, 0), -40), 300), 4,
       "MARGINAL",
       "decoding, but SNR/EVM is below a comfortable margin and no single cause dominates",
       "watch the trend; if RSSI is high, try backing off power first (cheap to test), otherwise "
       "a small power/antenna improvement"},
      {"weak", input(10, 30, 20), 3, "WEAK",
       "low RSSI and low SNR — genuine range / sensitivity limit (this is where more power or a "
       "better antenna actually helps)",
       "raise TX power, improve antenna gain/alignment, or reduce distance; consider a narrowband "
       "re-clock for link budget"},
      {"low RSSI, good SNR", input(10, 30, 30), 5, "HEALTHY", healthy_cause,
       "none — link is in its comfortable operating region"},
      {"strong and good", input(10, 70, 40), 5, "HEALTHY",
       "good SNR and EVM, but RSSI is high — near the top of the linear range; a little more "
       "power or less distance risks saturation",
       "fine as-is; leave headroom before adding TX power on a short link"},
      {"good SNR, EVM not good enough", with_evm(input(10, 50, 40), -48), 4, "MARGINAL",
       "decoding, but SNR/EVM is below a comfortable margin and no single cause dominates",
       "watch the trend; if RSSI is high, try backing off power first (cheap to test), otherwise "
       "a small power/antenna improvement"},
  };
  for (const Row& row : rows) {
    const LinkHealth h = classify_link_health(row.in, kThresholds);
    EXPECT_EQ(h.verdict, row.verdict) << row.name;
    EXPECT_STREQ(h.verdict_name, row.verdict_name) << row.name;
    EXPECT_EQ(h.cause, row.cause) << row.name;
    EXPECT_EQ(h.advice, row.advice) << row.name;
  }
}

// Both gain limits are inclusive: 28 is at the floor and 29 is not, 127 is at the ceiling and 126
// is not. The last row has a gain of 0, below the floor, but marks it absent, and then neither
// flag may be set.
TEST(LinkHealth, GainAtItsLimitsAndUnits) {
  struct Row {
    bool present;
    int igi;
    bool floor;
    bool ceiling;
  };
  const Row rows[] = {{true, 28, true, false}, {true, 29, false, false},
                      {true, 126, false, false}, {true, 127, false, true}, {false, 0, false, false}};
  for (const Row& row : rows) {
    // Raw RSSI is dBm plus 110, so 60 reads as -50 dBm. SNR and EVM come in half-dB steps: 33
    // gives 16.5 and -51 gives -25.5, odd values that an integer division would cut short.
    LinkHealthInput in = with_evm(input(5, 60, 33), -51);
    in.igi_present = row.present;
    in.igi = row.igi;
    const LinkHealth h = classify_link_health(in, kThresholds);
    EXPECT_EQ(h.igi_at_floor, row.floor) << row.igi;
    EXPECT_EQ(h.igi_at_ceiling, row.ceiling) << row.igi;
    EXPECT_EQ(h.rssi_dbm, -50);
    EXPECT_DOUBLE_EQ(h.snr_db, 16.5);
    EXPECT_DOUBLE_EQ(h.evm_db, -25.5);
  }
  EXPECT_DOUBLE_EQ(classify_link_health(input(5, 60, 33), kThresholds).evm_db, 0.0);
}

TEST(RxQualityRecord, BuildsFromWindowAndEnergy) {
  RxQualitySnapshot s;
  s.frames = 12;
  s.rssi_avg_raw = 60;
  s.rssi_max_raw = 70;
  s.snr_avg_hdb = 40;
  s.snr_min_hdb = 21;
  s.snr_valid = true;
  s.noise_dbm = -91.5;
  s.noise_valid = true;
  RxEnergy e;
  e.counters_valid = true;
  e.false_alarms = 17;
  e.ofdm_cca = 900;
  e.igi_valid = true;
  e.igi = 28;
  e.clm_valid = true;
  // The busy value of 140 is expected back as 100, which is not the 28 percent that 140 of 500
  // ticks would make. The period is turned into time: 500 ticks of 4 us are 2000 us.
  e.clm_busy = 140;
  e.clm_period = 500;
  e.tick_us = 4;
  e.nhm_valid = true;
  e.nhm_utility = 37;
  e.noise_floor_valid = true;
  e.noise_floor_dbm = -95;

  const RxQuality q = build_rx_quality(s, e, kThresholds);
  EXPECT_TRUE(q.any_frames);
  EXPECT_EQ(q.rssi_avg_dbm, -50);
  EXPECT_EQ(q.rssi_max_dbm, -40);
  EXPECT_DOUBLE_EQ(q.snr_avg_db, 20.0);
  EXPECT_DOUBLE_EQ(q.snr_min_db, 10.5);
  EXPECT_DOUBLE_EQ(q.noise_dbm, -91.5);
  EXPECT_EQ(q.reg_noise_floor_dbm, -95);
  EXPECT_EQ(q.false_alarms, 17u);
  EXPECT_EQ(q.ofdm_cca, 900u);
  EXPECT_TRUE(q.channel_busy.valid);
  EXPECT_EQ(q.channel_busy.period_us, 2000u);
  EXPECT_EQ(q.channel_busy.clm_busy, 100);
  EXPECT_TRUE(q.channel_busy.nhm_valid);
  EXPECT_EQ(q.channel_busy.nhm_utility, 37);
  EXPECT_EQ(q.channel_busy.status, 0);
  EXPECT_FALSE(q.channel_busy.own_tx);
  // The highest RSSI of the window is judged: 70 raw is strong.
  EXPECT_STREQ(q.verdict_name, "HEALTHY");
  // The verdict name is HEALTHY for moderate and for strong RSSI alike, so it takes the cause text
  // to show which RSSI was judged.
  EXPECT_NE(std::string(q.cause).find("RSSI is high"), std::string::npos);
  EXPECT_TRUE(q.igi_at_floor);

  // A histogram without a channel load leaves the whole busy block empty.
  e.clm_valid = false;
  // e still carries nhm_valid and a utility of 37, so the empty fields come from the missing
  // channel load alone.
  const RxQuality no_clm = build_rx_quality(s, e, kThresholds);
  EXPECT_FALSE(no_clm.channel_busy.valid);
  EXPECT_FALSE(no_clm.channel_busy.nhm_valid);
  EXPECT_EQ(no_clm.channel_busy.nhm_utility, 0);

  // No frames: no signal, whatever the counters say.
  s.frames = 0;
  EXPECT_STREQ(build_rx_quality(s, e, kThresholds).verdict_name, "NO_SIGNAL");
}

// A path is active when its RSSI lies within 20 dB of the strongest one, limit included: -70
// beside -50 counts, -71 does not. Bit n of the mask stands for path n, so the last row, with the
// stronger path second, gives mask 2.
TEST(RxPathActivity, ActivePathsWithinTheWindow) {
  struct Row {
    int dbm_a;
    int dbm_b;
    uint8_t mask;
    uint8_t count;
  };
  const Row rows[] = {{-50, -70, 3, 2}, {-50, -71, 1, 1}, {-71, -50, 2, 1}};
  for (const Row& row : rows) {
    RxPathActivityAccumulator acc;
    // -50, -70 and -71 dBm become raw 60, 40 and 39. The zeros mean that the last two paths gave
    // no reading.
    const uint8_t rssi[4] = {uint8_t(row.dbm_a + 110), uint8_t(row.dbm_b + 110), 0, 0};
    const int8_t snr[4] = {40, 20, 0, 0};
    const int8_t evm[4] = {-60, 0, 0, 0};
    acc.feed(rssi, snr, evm);
    acc.feed(rssi, snr, evm);
    const RxPathActivity a = acc.snapshot(20);
    EXPECT_EQ(a.active_mask, row.mask) << row.dbm_b;
    EXPECT_EQ(a.active_paths, row.count) << row.dbm_b;
    EXPECT_EQ(a.frames, 2);
    EXPECT_EQ(a.rssi_dbm[0], row.dbm_a);
    EXPECT_DOUBLE_EQ(a.snr_db[0], 20.0);
    EXPECT_TRUE(a.evm_valid[0]);
    EXPECT_DOUBLE_EQ(a.evm_db[0], -30.0);
    EXPECT_FALSE(a.evm_valid[1]);  // an EVM of 0 is not a reading

    // A snapshot also starts a new window, so a second one with no feed in between is empty. The
    // number of paths, 2, survives the reset.
    const RxPathActivity again = acc.snapshot(20);
    EXPECT_FALSE(again.any_frames);
    EXPECT_EQ(again.frames, 0);
    EXPECT_FALSE(again.rssi_valid[0]);
    EXPECT_EQ(again.active_mask, 0);
    EXPECT_EQ(again.paths, 2);
  }
}

TEST(RxPathActivity, FramesWithoutRssiDoNotCount) {
  RxPathActivityAccumulator acc;
  const uint8_t none[4] = {0, 0, 0, 0};
  const int8_t snr[4] = {30, 30, 0, 0};
  // With raw RSSI 0 on each path the frame is dropped whole, SNR included. snr also fills the EVM
  // argument, where its values do not matter.
  acc.feed(none, snr, snr);
  const RxPathActivity a = acc.snapshot(20);
  EXPECT_FALSE(a.any_frames);
  EXPECT_FALSE(a.snr_valid[0]);
}

}  // namespace
