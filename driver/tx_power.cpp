/*
 * Turns power requests in quarter dB into whole chip steps and packed words, and transmit modes
 * into descriptor values. The functions keep no state, so they can be called in any order, but
 * differences must pass through clamp_rate_diffs before pack_rate_diff_word, which keeps only
 * seven bits of each. Both step conversions share one rounding helper.
 */
#include "driver/tx_power.h"

#include <algorithm>

namespace quarnell {

namespace {

// Halves round away from zero; in 64 bits so that no int input can wrap.
int64_t round_to_steps(int64_t qdb, int64_t step) {
  // With step 4, 6 gives (6 + 2) / 4 = 2, and -6 gives -((2 + 6) / 4) = -2; negating first keeps
  // the two signs symmetric.
  if (qdb >= 0) return (qdb + step / 2) / step;
  return -((step / 2 - qdb) / step);
}

}  // namespace

int quantize_offset_qdb(int qdb, const TxPowerCaps& caps, int* steps) {
  if (steps != nullptr) *steps = 0;
  if (!caps.valid || caps.qdb_per_step == 0) return 0;
  // std::clamp needs low <= high, so a minimum above the maximum is pulled down to it.
  const int clamped = std::clamp(qdb, int(std::min(caps.min_offset_qdb, caps.max_offset_qdb)),
                                 int(caps.max_offset_qdb));
  const int n = int(round_to_steps(clamped, caps.qdb_per_step));
  if (steps != nullptr) *steps = n;
  return n * caps.qdb_per_step;
}

int rate_diff_steps(int qdb, uint8_t qdb_per_step) {
  if (qdb_per_step == 0) return 0;
  return int(round_to_steps(qdb, qdb_per_step));
}

int rate_diff_qdb_for_rate(uint8_t rate_code, const TxRateDiffsQdb& diffs) {
  switch (rate_code) {
    case 2:
    case 4:
    case 11:
    case 22:
      return diffs.cck;
    case 12:
    case 18:
    case 24:
    case 36:
    case 48:
    case 72:
    case 96:
    case 108:
      return diffs.ofdm;
    default:
      break;
  }
  if (rate_code >= 128 && rate_code <= 135) return diffs.ht[rate_code & 7];
  return 0;
}

std::optional<TxRateDiffsQdb> clamp_rate_diffs(const std::optional<TxRateDiffsQdb>& diffs) {
  if (!diffs) return std::nullopt;
  auto clamp7 = [](int8_t v) { return int8_t(std::clamp<int>(v, -64, 63)); };
  TxRateDiffsQdb out = *diffs;
  out.cck = clamp7(out.cck);
  out.ofdm = clamp7(out.ofdm);
  for (auto& v : out.ht) v = clamp7(v);
  return out;
}

uint32_t pack_rate_diff_word(int8_t a, int8_t b, int8_t c, int8_t d) {
  // -1 becomes 0x7F, but an unclamped 64 becomes 0x40, the same bits as -64.
  return (uint32_t(uint8_t(a)) & 0x7F) | (uint32_t(uint8_t(b)) & 0x7F) << 8 |
         (uint32_t(uint8_t(c)) & 0x7F) << 16 | (uint32_t(uint8_t(d)) & 0x7F) << 24;
}

TxModeParams tx_mode_to_params(const TxMode& mode) {
  TxModeParams p;
  p.bw_code = mode.bw_mhz == 40 ? 1 : (mode.bw_mhz == 80 || mode.bw_mhz == 160) ? 2 : 0;
  if (mode.kind == 1) {
    p.rate_code = mode.ht_mcs < 32 ? uint8_t(0x80 | mode.ht_mcs) : 0x80;
  } else if (mode.kind == 2 || mode.kind == 3) {
    const int streams = mode.kind == 2 ? mode.vht_streams : mode.he_streams;
    const int mcs = mode.kind == 2 ? mode.vht_mcs : mode.he_mcs;
    // Each stream count owns ten codes from 160, so two streams at MCS 7 give 170 + 7 = 177.
    // Capping the MCS at 9 keeps it out of the next stream's codes.
    const int base = streams == 0 ? 160 : streams > 4 ? 190 : 150 + 10 * streams;
    p.rate_code = uint8_t(base + std::min(mcs, 9));
    p.vht_class = true;
  } else {
    p.rate_code = mode.legacy_rate;
  }
  p.short_gi = mode.short_gi;
  p.ldpc = mode.ldpc;
  p.stbc = mode.stbc;
  return p;
}

}  // namespace quarnell
