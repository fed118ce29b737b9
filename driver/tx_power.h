#pragma once
// Transmit power and transmit mode records shared by the chip families.

#include <array>
#include <cstdint>
#include <optional>

namespace quarnell {

// What a family's power controls can do.
struct TxPowerCaps {
  bool valid = false;
  uint8_t max_index = 0;         // largest power index
  uint8_t qdb_per_step = 0;      // quarter dB per index step; 0 disables quantizing
  uint8_t feature_flag = 0;
  int16_t min_offset_qdb = 0;    // lowest offset accepted
  int16_t max_offset_qdb = 0;    // highest offset accepted
  std::array<bool, 3> cap_flags{};
};

// Per-rate power differences in quarter dB, added to the rates named.
struct TxRateDiffsQdb {
  int8_t cck = 0;
  int8_t ofdm = 0;
  std::array<int8_t, 8> ht{};  // HT MCS 0-7
};

// A transmit mode override: rate kind 1 HT, 2 VHT, 3 HE, anything else legacy.
struct TxMode {
  int32_t kind = 0;
  uint8_t legacy_rate = 0;  // 500 kbit/s units
  uint8_t ht_mcs = 0;
  uint8_t vht_mcs = 0;
  uint8_t vht_streams = 0;
  uint8_t he_mcs = 0;
  uint8_t he_streams = 0;
  uint8_t bw_mhz = 0;
  uint8_t short_gi = 0;
  uint8_t ldpc = 0;
  uint8_t stbc = 0;
  uint8_t no_aggregate = 0;  // asks the transmit block not to aggregate
};

}  // namespace quarnell

// A TxMode turned into what a transmit descriptor carries.
struct TxModeParams {
  uint8_t rate_code = 0;
  bool vht_class = false;
  uint8_t short_gi = 0;
  uint8_t ldpc = 0;
  uint8_t stbc = 0;
  int bw_code = 0;  // 0 = 20 MHz, 1 = 40 MHz, 2 = 80 MHz
};

namespace quarnell {

// The offset in quarter dB that whole power-index steps can give, rounded
// half away from zero after clamping to the caps' limits; the step count
// goes to steps when given. 0 (and 0 steps) when the caps cannot quantize.
int quantize_offset_qdb(int qdb, const TxPowerCaps& caps, int* steps);

// Quarter dB to whole steps, halves away from zero; 0 for a step of 0.
int rate_diff_steps(int qdb, uint8_t qdb_per_step);

// The difference of the group a rate code belongs to: CCK, OFDM or HT
// MCS 0-7; 0 for every other code.
int rate_diff_qdb_for_rate(uint8_t rate_code, const TxRateDiffsQdb& diffs);

// Each difference clamped to the 7-bit range the chips take (-64..63).
std::optional<TxRateDiffsQdb> clamp_rate_diffs(const std::optional<TxRateDiffsQdb>& diffs);

// Four 7-bit two's-complement differences, one in the low bits of each byte.
uint32_t pack_rate_diff_word(int8_t a, int8_t b, int8_t c, int8_t d);

// The rate code and options a transmit descriptor carries for a mode; the
// do-not-aggregate byte is the sender's business, not the descriptor's.
TxModeParams tx_mode_to_params(const TxMode& mode);

}  // namespace quarnell
