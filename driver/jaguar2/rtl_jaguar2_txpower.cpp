// TX-power operations of the Jaguar2 radio and the crystal trim. Every
// setter records its value; once the radio is up it re-applies TX power at
// once, and bring-up and retunes apply what was recorded. A CW tone is a
// bare carrier that TXAGC does not shape: the setters refuse while one is
// on.
#include "driver/jaguar2/rtl_jaguar2_device.h"

#include <algorithm>

int RtlJaguar2Device::SetTxPowerOffsetQdb(int qdb) {
  std::lock_guard lock(device_mutex_);
  if (cw_active_) {
    logger_->warn("SetTxPowerOffsetQdb refused: CW tone active (TXAGC does not modulate a bare LO carrier)");
    return 0;
  }
  int steps = 0;
  const int applied = quarnell::quantize_offset_qdb(qdb, GetTxPowerCaps(), &steps);
  offset_steps_ = steps;
  if (brought_up_) apply_tx_power_current();
  logger_->info("TX-power offset: {} qdB requested -> {} qdB applied ({} steps){}", qdb, applied, steps,
                brought_up_ ? "" : " (recorded; applies at bring-up)");
  return applied;
}

void RtlJaguar2Device::SetTxPowerIndexOverride(int index) {
  std::lock_guard lock(device_mutex_);
  if (cw_active_) {
    logger_->warn("SetTxPowerIndexOverride refused: CW tone active");
    return;
  }
  override_index_ = index < 0 ? -1 : std::min(index, 63);
  if (brought_up_) apply_tx_power_current();
}

bool RtlJaguar2Device::SetTxPowerRateDiffs(std::optional<quarnell::TxRateDiffsQdb> diffs) {
  std::lock_guard lock(device_mutex_);
  if (cw_active_) {
    logger_->warn("SetTxPowerRateDiffs refused: CW tone active");
    return false;
  }
  rate_diffs_ = quarnell::clamp_rate_diffs(diffs);
  rate_diffs_active_ = rate_diffs_.has_value();
  if (const auto& d = rate_diffs_) {
    auto steps = [](int qdb) { return quarnell::rate_diff_steps(qdb, 2); };
    logger_->info("TX-power per-rate diffs set (cck {} legacy {} mcs0 {} mcs7 {} qdB -> {} {} {} {} index steps)",
                  d->cck, d->ofdm, d->ht[0], d->ht[7], steps(d->cck), steps(d->ofdm), steps(d->ht[0]),
                  steps(d->ht[7]));
  } else {
    logger_->info("TX-power per-rate diffs cleared (efuse walk restored)");
  }
  if (brought_up_) apply_tx_power_current();
  return true;
}

bool RtlJaguar2Device::ReApplyTxPower() {
  std::lock_guard lock(device_mutex_);
  if (!brought_up_ || cw_active_) return false;
  apply_tx_power_current();
  return true;
}

TxPowerState RtlJaguar2Device::GetTxPowerState() {
  const jaguar2::TxPowerReport& r = hal_.txpwr_report;
  TxPowerState s;
  s.valid = true;
  s.index_override = int16_t(override_index_.load());
  s.offset_steps = int16_t(offset_steps_.load());
  s.offset_qdb = int16_t(s.offset_steps * 2);
  s.clamped_low = r.clamped_low;
  s.clamped_high = r.clamped_high;
  s.agc_ref = {uint16_t(r.cck.load()), uint16_t(r.ofdm.load()), uint16_t(r.mcs7.load())};
  s.agc_ref_valid = false;
  s.rate_diffs_active = rate_diffs_active_;
  return s;
}

void RtlJaguar2Device::SetTxPacketPowerStep(uint8_t step) {
  packet_power_step_ = uint8_t(step & 7);
  logger_->info("Jaguar2: per-packet TXPWR_OFSET default step = {} (0=none 1=-3 2=-7 3=-11 4=+3 5=+6 dB)",
                packet_power_step_.load());
}

int RtlJaguar2Device::SetXtalCap(int cap) {
  int value = cap & 0x3F;
  if (cap < 0) {
    // The efuse default, as the adapter's capabilities report it: only the
    // low six bits are the cap.
    const uint8_t b = hal_.efuse_logical_byte(0xB9);
    value = b == 0xFF ? 32 : b & 0x3F;
  }
  {
    std::lock_guard lock(xtal_.mutex);
    adapter_.phy_set_bb_reg(0x0024, 0x7E000000, uint32_t(value));
    adapter_.phy_set_bb_reg(0x0028, 0x0000007E, uint32_t(value));
    xtal_.value = value;
  }
  logger_->info("Jaguar2: crystal-cap set to 0x{:02x}{}", value, cap < 0 ? " (efuse default)" : "");
  return value;
}

int RtlJaguar2Device::GetXtalCap() { return xtal_.value; }
