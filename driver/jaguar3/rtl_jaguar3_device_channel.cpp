// The retune operations of the Jaguar3 radio after bring-up: the full
// retune, the quick hop and the width change, each under the device mutex
// and then the radio-state mutex for its whole run.

#include "driver/jaguar3/radio_channel_tables.h"
#include "driver/jaguar3/rtl_jaguar3_device.h"

namespace {

uint8_t bw_code_of(ChannelWidth_t width) {
  return width == CHANNEL_WIDTH_40 ? 1 : width == CHANNEL_WIDTH_80 ? 2 : 0;
}

}  // namespace

void RtlJaguar3Device::SetMonitorChannel(SelectedChannel sc) {
  // Outside the lock on purpose: it only makes the next PHY tick write the
  // CCK detection level for the new channel.
  phydm.cck_pd_applied = false;
  std::lock_guard device_lock(device_mutex);
  std::lock_guard state_lock(radio_state_mutex);
  mark_ccx_disturbed(kCcxAbortRetune);
  const uint8_t old_channel = channel.channel;
  channel = sc;
  nhm_busy.configured = false;
  nhm_busy.armed = false;

  radio_mgmt.set_channel_bwmode(sc.channel, sc.primary_offset, sc.width);
  apply_igi_floor_locked(sc.channel, sc.width, igi_floor_armed);
  bw_code = bw_code_of(sc.width);
  // The RTL8822E's efuse power bases are per channel group.
  if (sc.channel != old_channel) txpwr_state.base_cached = false;

  if (!up) return;
  if (tx_power_offset != 0 || tx_power_override >= 0) apply_tx_power_current(true);
  if (cca_primary_gate || edcca_gate) {
    auto& t = *adapter.transport;
    const uint32_t p = cca_primary_gate;
    const uint32_t e = edcca_gate;
    const uint32_t r520 = t.read32(0x0520);
    const uint32_t r524 = t.read32(0x0524);
    adapter.rtw_write<uint32_t>(0x0520, (r520 & 0xFFFF3FFF) | p << 14 | e << 15);
    adapter.rtw_write<uint32_t>(0x0524, (r524 & 0xFFFFF7FF) | uint32_t(!e) << 11);
  }
  if (txpkt_banks.banks[0].used || txpkt_banks.banks[1].used) write_txpkt_banks();
}

void RtlJaguar3Device::FastRetune(uint8_t new_channel, bool reuse_snapshot) {
  std::lock_guard device_lock(device_mutex);
  if (new_channel == channel.channel) return;
  std::lock_guard state_lock(radio_state_mutex);
  nhm_busy.armed = false;
  mark_ccx_disturbed(kCcxAbortRetune);

  const uint8_t old_channel = channel.channel;
  const bool ok = radio_mgmt.fast_retune(new_channel, channel.primary_offset, channel.width,
                                         reuse_snapshot);
  channel.channel = new_channel;
  if (ok) {
    const bool band_change = (old_channel < 15) != (new_channel < 15);
    if (band_change && up && (tx_power_offset != 0 || tx_power_override >= 0)) {
      apply_tx_power_current(true);
    }
    return;
  }
  radio_mgmt.set_channel_bwmode(new_channel, channel.primary_offset, channel.width);
  apply_igi_floor_locked(new_channel, channel.width, igi_floor_armed);
}

void RtlJaguar3Device::FastSetBandwidth(ChannelWidth_t width) {
  std::lock_guard device_lock(device_mutex);
  if (width == channel.width) return;
  std::lock_guard state_lock(radio_state_mutex);
  nhm_busy.configured = false;
  nhm_busy.armed = false;
  mark_ccx_disturbed(kCcxAbortRetune);

  // Between 20, 10 and 5 MHz only the baseband clock changes; the
  // synthesizer stays where it is.
  if (jaguar3::is_narrow_or_20(width) && jaguar3::is_narrow_or_20(channel.width) &&
      radio_mgmt.current_channel != 0) {
    radio_mgmt.set_bandwidth_dividers(width);
    radio_mgmt.bb_reset_toggle();
  } else {
    radio_mgmt.set_channel_bwmode(channel.channel, channel.primary_offset, width);
  }
  channel.width = width;
  bw_code = bw_code_of(width);
  apply_igi_floor_locked(channel.channel, width, igi_floor_armed);
}
