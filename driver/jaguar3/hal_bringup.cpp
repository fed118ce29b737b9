// The HAL's bring-up steps. For now the least forms: they touch nothing.

#include "driver/jaguar3/hal_jaguar3.h"

namespace jaguar3 {

void HalJaguar3::rtw_hal_init(SelectedChannel) {}
void HalJaguar3::power_on() {}
void HalJaguar3::power_off() {}
void HalJaguar3::read_chip_version() {}
void HalJaguar3::apply_bb_rf_agc_tables(InitTimer*) {}
void HalJaguar3::run_iqk(SelectedChannel) {}
void HalJaguar3::send_h2c_raw(uint32_t, uint32_t) {}
void HalJaguar3::fw_update_wl_phy_info() {}
void HalJaguar3::fw_set_pwr_mode_active() {}
void HalJaguar3::rtw_hal_deinit() {}

}  // namespace jaguar3
