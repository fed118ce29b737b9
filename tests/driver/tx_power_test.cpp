// Transmit power arithmetic and the transmit-mode conversion.

#include "driver/tx_power.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using namespace quarnell;

// Checks the integer arithmetic that turns power offsets and per-rate differences into steps and
// register words, and the conversion of a transmit mode into rate, width and coding parameters.
// The functions under test work on values alone, so no adapter is involved and most cases are
// table rows. caps builds usable limits with a step size and a range in quarter dB; a test that
// needs unusable ones clears valid on a copy.
TxPowerCaps caps(uint8_t step, int16_t lo, int16_t hi) {
  TxPowerCaps c;
  c.valid = true;
  c.qdb_per_step = step;
  c.min_offset_qdb = lo;
  c.max_offset_qdb = hi;
  return c;
}

TEST(TxPower, QuantizesOffsetsToSteps) {
  struct Row {
    int qdb;
    TxPowerCaps caps;
    int want;
    int steps;
  };
  const TxPowerCaps half_db = caps(2, -126, 126);
  TxPowerCaps invalid = half_db;
  invalid.valid = false;
  // Halves round away from zero: -3 at 2 per step is -1.5, so -2 steps or -4. Results stop at the
  // range ends, INT_MIN included, which would overflow if negated. Invalid caps or a step size of
  // 0 give 0.
  const Row rows[] = {
      {-3, half_db, -4, -2},  {3, half_db, 4, 2},          {1, half_db, 2, 1},
      {-1, half_db, -2, -1},  {500, half_db, 126, 63},     {-500, half_db, -126, -63},
      {0, half_db, 0, 0},     {INT_MIN, half_db, -126, -63}, {40, invalid, 0, 0},
      {40, caps(0, -126, 126), 0, 0}, {200, caps(1, -127, 127), 127, 127},
  };
  for (const Row& row : rows) {
    // The odd start value exposes a call that leaves steps unwritten when the answer is 0.
    int steps = 99;
    EXPECT_EQ(quantize_offset_qdb(row.qdb, row.caps, &steps), row.want) << row.qdb;
    EXPECT_EQ(steps, row.steps) << row.qdb;
  }
  // The step count is optional; a null pointer is accepted.
  EXPECT_EQ(quantize_offset_qdb(-3, half_db, nullptr), -4);
}

TEST(TxPower, RateDifferences) {
  EXPECT_EQ(rate_diff_steps(5, 0), 0);
  EXPECT_EQ(rate_diff_steps(5, 2), 3);
  EXPECT_EQ(rate_diff_steps(-5, 2), -3);
  EXPECT_EQ(rate_diff_steps(INT_MAX, 1), INT_MAX);
  EXPECT_EQ(rate_diff_steps(INT_MIN, 1), INT_MIN);
  // The expected value is built in long long, since INT_MAX + 127 does not fit an int.
  EXPECT_EQ(rate_diff_steps(INT_MAX, 255), (INT_MAX + 127LL) / 255);

  TxRateDiffsQdb d;
  d.cck = -3;
  d.ofdm = 5;
  for (int i = 0; i < 8; ++i) d.ht[size_t(i)] = int8_t(10 + i);
  struct Row {
    uint8_t rate;
    int want;
  };
  // 2 and 22 take the cck value, 12 and 108 the ofdm one, and 128 to 135 index ht, so 135 gives 10
  // + 7 = 17. Codes outside these groups get no difference.
  const Row rows[] = {{2, -3},  {22, -3}, {12, 5},  {108, 5}, {128, 10},
                      {135, 17}, {136, 0}, {160, 0}, {3, 0},  {0, 0}};
  for (const Row& row : rows) EXPECT_EQ(rate_diff_qdb_for_rate(row.rate, d), row.want) << int(row.rate);
}

TEST(TxPower, ClampsAndPacksDifferences) {
  EXPECT_FALSE(clamp_rate_diffs(std::nullopt).has_value());
  TxRateDiffsQdb d;
  d.cck = -100;
  d.ofdm = 100;
  // The values straddle both ends of the signed 7-bit range, -64 to 63.
  d.ht = {-64, 63, -65, 64, 0, 1, -1, 127};
  const auto c = clamp_rate_diffs(d);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->cck, -64);
  EXPECT_EQ(c->ofdm, 63);
  const std::array<int8_t, 8> want = {-64, 63, -64, 63, 0, 1, -1, 63};
  EXPECT_EQ(c->ht, want);

  // The first argument goes to the lowest byte and each is cut to 7 bits: -1 becomes 0x7F and -64
  // becomes 0x40.
  EXPECT_EQ(pack_rate_diff_word(-1, 1, 0, -64), 0x4000017Fu);
  EXPECT_EQ(pack_rate_diff_word(63, -64, -1, 0), 0x007F403Fu);
}

TEST(TxPower, TxModeToParams) {
  struct Row {
    const char* name;
    TxMode mode;
    uint8_t rate;
    bool vht;
  };
  auto ht = [](uint8_t m) { TxMode t; t.kind = 1; t.ht_mcs = m; return t; };
  auto vht = [](int kind, uint8_t streams, uint8_t m) {
    TxMode t;
    t.kind = kind;
    (kind == 2 ? t.vht_streams : t.he_streams) = streams;
    (kind == 2 ? t.vht_mcs : t.he_mcs) = m;
    return t;
  };
  TxMode legacy;
  legacy.kind = 0;
  legacy.legacy_rate = 108;
  TxMode unknown_kind = legacy;
  unknown_kind.kind = 7;
  // HT codes are 128 plus the MCS, and an MCS out of range falls back to 0. VHT and HE share 160 +
  // 10 * (streams - 1) + MCS, with streams held to 1 to 4 and the MCS to at most 9: 6 streams at
  // MCS 3 is 160 + 30 + 3 = 193. An unknown kind uses the legacy rate.
  const Row rows[] = {
      {"HT MCS 7", ht(7), 135, false},          {"HT MCS 40", ht(40), 128, false},
      {"VHT 0 streams MCS 12", vht(2, 0, 12), 169, true},
      {"VHT 6 streams MCS 3", vht(2, 6, 3), 193, true},
      {"VHT 2 streams MCS 9", vht(2, 2, 9), 179, true},
      {"HE 4 streams MCS 11", vht(3, 4, 11), 199, true},
      {"legacy 54 Mbit/s", legacy, 108, false}, {"unknown kind", unknown_kind, 108, false},
  };
  for (const Row& row : rows) {
    const TxModeParams p = tx_mode_to_params(row.mode);
    EXPECT_EQ(p.rate_code, row.rate) << row.name;
    EXPECT_EQ(p.vht_class, row.vht) << row.name;
  }

  const struct {
    uint8_t mhz;
    int code;
  } widths[] = {{40, 1}, {80, 2}, {160, 2}, {20, 0}, {10, 0}, {5, 0}, {0, 0}};
  // 160 MHz shares the code of 80, and widths below 40 all become 0.
  for (const auto& w : widths) {
    TxMode m = ht(1);
    m.bw_mhz = w.mhz;
    EXPECT_EQ(tx_mode_to_params(m).bw_code, w.code) << int(w.mhz);
  }

  TxMode opts = ht(1);
  opts.short_gi = 1;
  opts.ldpc = 1;
  opts.stbc = 2;
  opts.no_aggregate = 1;
  const TxModeParams p = tx_mode_to_params(opts);
  EXPECT_EQ(p.short_gi, 1);
  EXPECT_EQ(p.ldpc, 1);
  // The stream count itself must come through, not a plain flag.
  EXPECT_EQ(p.stbc, 2);
}

}  // namespace
