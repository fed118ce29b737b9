// TX power of the Jaguar3 radio: the caller's override, offset and
// per-rate differences turned into reference writes, the state read-back,
// and the two per-packet power banks.

#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/jaguar3/tx_build.h"

#include <algorithm>
#include <climits>

namespace {

// A power index clamped to 0..127, noting which end it hit.
uint8_t clamp_index(int64_t v, std::atomic<bool>& low, std::atomic<bool>& high) {
  if (v < 0) {
    low = true;
    return 0;
  }
  if (v > 127) {
    high = true;
    return 127;
  }
  return uint8_t(v);
}

}  // namespace

// Power indices 0-127 in quarter-dB steps, offsets of +-127 quarter dB; the
// RTL8822E lacks two of the RTL8822C's features.
quarnell::TxPowerCaps RtlJaguar3Device::GetTxPowerCaps() {
  const bool e = variant == jaguar3::ChipVariant::kRtl8822e;
  quarnell::TxPowerCaps caps;
  caps.valid = true;
  caps.max_index = 127;
  caps.qdb_per_step = 1;
  caps.feature_flag = e ? 0 : 1;
  caps.min_offset_qdb = -127;
  caps.max_offset_qdb = 127;
  caps.cap_flags = {true, true, !e};
  return caps;
}

void RtlJaguar3Device::apply_tx_power_current(bool full) {
  tx_power_clamped_low = false;
  tx_power_clamped_high = false;
  const int o = tx_power_override;
  const int64_t s = tx_power_offset;
  if (o >= 0) {
    const uint8_t index = clamp_index(o + s, tx_power_clamped_low, tx_power_clamped_high);
    radio_mgmt.set_tx_power_ref(index, !txpwr_state.needs_full);
    txpwr_state.needs_full = true;
    return;
  }
  if (variant == jaguar3::ChipVariant::kRtl8822e) {
    if (full || !txpwr_state.base_cached) {
      uint8_t a = 0xFF, b = 0xFF;
      hal.read_efuse_txpwr_base_8822e(channel.channel, a, b);
      txpwr_state.base_a = (a & 0x80) ? 75 : a;
      txpwr_state.base_b = (b & 0x80) ? 75 : b;
      txpwr_state.base_cached = true;
    }
    const uint8_t ia = clamp_index(txpwr_state.base_a + s, tx_power_clamped_low, tx_power_clamped_high);
    const uint8_t ib = clamp_index(txpwr_state.base_b + s, tx_power_clamped_low, tx_power_clamped_high);
    if (!full && !txpwr_state.needs_full) {
      radio_mgmt.apply_tx_power_refs(ia, ib);
      return;
    }
    if (rate_diffs) {
      radio_mgmt.apply_rate_diffs(ia, ib, *rate_diffs);
    } else {
      radio_mgmt.apply_power_by_rate_8822e(channel.channel, ia, ib);
    }
    txpwr_state.needs_full = false;
    return;
  }
  const uint8_t index = clamp_index(40 + s, tx_power_clamped_low, tx_power_clamped_high);
  if (rate_diffs) {
    if (!full && !txpwr_state.needs_full) {
      radio_mgmt.apply_tx_power_refs(index, index);
    } else {
      radio_mgmt.apply_rate_diffs(index, index, *rate_diffs);
      txpwr_state.needs_full = false;
    }
    return;
  }
  radio_mgmt.set_tx_power_ref(index, !txpwr_state.needs_full);
  txpwr_state.needs_full = true;
}

int RtlJaguar3Device::SetTxPowerOffsetQdb(int q) {
  if (cw.active) {
    logger->warn("SetTxPowerOffsetQdb refused: CW tone active (TXAGC does not modulate a bare LO carrier)");
    return 0;
  }
  int steps = 0;
  const int applied = quarnell::quantize_offset_qdb(q, GetTxPowerCaps(), &steps);
  tx_power_offset = steps;
  const bool is_up = up;
  if (is_up) {
    std::lock_guard lock(device_mutex);
    apply_tx_power_current(false);
  }
  logger->info("TX-power offset: {} qdB requested -> {} qdB applied ({} steps){}", q, applied, steps,
               is_up ? "" : " (recorded; applies at bring-up)");
  return applied;
}

void RtlJaguar3Device::SetTxPowerIndexOverride(int i) {
  if (cw.active) {
    logger->warn("SetTxPowerIndexOverride refused: CW tone active");
    return;
  }
  tx_power_override = i < 0 ? -1 : std::min(i, 127);
  if (up) {
    std::lock_guard lock(device_mutex);
    apply_tx_power_current(i < 0);
  }
}

bool RtlJaguar3Device::SetTxPowerRateDiffs(std::optional<quarnell::TxRateDiffsQdb> d) {
  if (cw.active) {
    logger->warn("SetTxPowerRateDiffs refused: CW tone active");
    return false;
  }
  std::lock_guard lock(device_mutex);
  rate_diffs = quarnell::clamp_rate_diffs(d);
  if (up) apply_tx_power_current(true);
  return true;
}

bool RtlJaguar3Device::ReApplyTxPower() {
  if (!up || cw.active) return false;
  std::lock_guard lock(device_mutex);
  apply_tx_power_current(true);
  return true;
}

TxPowerState RtlJaguar3Device::GetTxPowerState() {
  TxPowerState st;
  st.valid = true;  // supported
  const int o = tx_power_override;
  const int s = tx_power_offset;
  st.index_override = int16_t(o);
  st.offset_qdb = int16_t(std::clamp(s, -32768, 32767));
  st.offset_steps = st.offset_qdb;
  st.clamped_low = tx_power_clamped_low;
  st.clamped_high = tx_power_clamped_high;
  std::lock_guard lock(device_mutex);
  st.rate_diffs_active = rate_diffs.has_value();
  if (up && !cw.active) {
    const int c = int((adapter.transport->read32(0x18A0) >> 16) & 0x7F);
    const int r = int((adapter.transport->read32(0x18E8) >> 10) & 0x7F);
    int cck = c, ofdm = r, mcs7 = r;
    if (rate_diffs && o < 0) {
      cck = std::clamp(c + rate_diffs->cck, 0, 127);
      ofdm = std::clamp(r + rate_diffs->ofdm, 0, 127);
      mcs7 = std::clamp(r + rate_diffs->ht[7], 0, 127);
    }
    st.agc_ref = {uint16_t(cck), uint16_t(ofdm), uint16_t(mcs7)};
    st.agc_ref_valid = true;
  }
  return st;
}

int RtlJaguar3Device::txpkt_idx_for_qdb(int q) const {
  const int step = config.tuning.tx_power_step_index > 0 ? config.tuning.tx_power_step_index : 4;
  return jaguar3::power_index_for_qdb(q, step);
}

void RtlJaguar3Device::apply_txpkt_banks_locked() { write_txpkt_banks(); }

uint8_t RtlJaguar3Device::txpkt_type_for_idx(int i) {
  if (i == 0) return 0;
  const int c = std::clamp(i, -64, 63);
  const uint8_t b = uint8_t(0x80 | (c & 0x7F));
  const uint16_t word = txpkt_word;
  if ((word & 0xFF) == b) return 2;
  if ((word >> 8) == b) return 3;
  std::lock_guard lock(device_mutex);
  const uint32_t r = txpkt_banks.request(c);
  apply_txpkt_banks_locked();
  return uint8_t(r);
}

int RtlJaguar3Device::SetTxPacketPowerOffsetQdb(int q) {
  const int step = config.tuning.tx_power_step_index > 0 ? config.tuning.tx_power_step_index : 4;
  const int index = txpkt_idx_for_qdb(q);
  const int c = std::clamp(index, -64, 63);
  uint8_t type = 0;
  const bool is_up = up;
  {
    std::lock_guard lock(device_mutex);
    if (index != 0) {
      type = uint8_t(txpkt_banks.request(c));
      if (is_up) apply_txpkt_banks_locked();
    }
    txpkt_default_steps = c;
    txpkt_type = type;
  }
  const int applied = int(std::clamp<int64_t>(int64_t(step) * c, INT_MIN, INT_MAX));
  logger->info("per-packet TX-power default: {} qdB requested -> {} qdB (bank idx {}, type {}){}", q,
               applied, c, type, is_up ? "" : " (recorded; applies at bring-up)");
  return applied;
}
