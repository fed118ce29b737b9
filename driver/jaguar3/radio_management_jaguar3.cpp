#include "driver/jaguar3/radio_management_jaguar3.h"

namespace jaguar3 {

RadioManagementJaguar3::RadioManagementJaguar3(RtlAdapter a, std::shared_ptr<Logger> l,
                                               ChipVariant v, const quarnell::DeviceConfig& c)
    : adapter(std::move(a)), config(c), logger(std::move(l)), variant(v) {}

void RadioManagementJaguar3::invalidate_fast_caches() {
  sco_cache = -1;
  dfir_cache = -1;
  agc_cache = -1;
  snapshot_valid = false;
  fw_pending_central = 0;
  rxbb_applied = false;
}

// For now the least forms of the channel operations: they touch nothing.
void RadioManagementJaguar3::set_channel_bwmode(uint8_t, uint8_t, ChannelWidth_t) {}
void RadioManagementJaguar3::central_and_pri(uint8_t channel, uint8_t, ChannelWidth_t,
                                             uint8_t& central, uint8_t& pri_idx) {
  central = channel;
  pri_idx = 0;
}
uint32_t RadioManagementJaguar3::rf18_for(uint8_t, ChannelWidth_t, uint32_t current) {
  return current;
}
uint16_t RadioManagementJaguar3::sco_for(uint8_t) { return 0; }
void RadioManagementJaguar3::apply_tx_dfir(uint8_t) {}
void RadioManagementJaguar3::apply_rxbb(ChannelWidth_t) {}
void RadioManagementJaguar3::select_agc_tables(uint8_t, ChannelWidth_t) {}
void RadioManagementJaguar3::set_mac_bw_txsc(ChannelWidth_t, uint8_t) {}
void RadioManagementJaguar3::cck_tx_shaping_8822e(uint8_t) {}
void RadioManagementJaguar3::spur_eliminate_8822e(uint8_t, ChannelWidth_t) {}
bool RadioManagementJaguar3::is_spur_combo_8822e(uint8_t, ChannelWidth_t) { return false; }
void RadioManagementJaguar3::set_manual_nbi_8822e(bool, uint32_t) {}
void RadioManagementJaguar3::set_nbi_wa_para_8822e(bool, ChannelWidth_t) {}
void RadioManagementJaguar3::set_csi_mask_8822e(uint32_t, uint8_t) {}
void RadioManagementJaguar3::clean_csi_mask_8822e() {}
void RadioManagementJaguar3::bb_reset_toggle() {}
void RadioManagementJaguar3::dack_soft_rst_8822e() {}
void RadioManagementJaguar3::write_check_afe_8822e(uint16_t, uint32_t) {}
void RadioManagementJaguar3::warn_uncharacterized(uint8_t, uint8_t) {}

}  // namespace jaguar3
