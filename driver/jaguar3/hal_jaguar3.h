#pragma once
// The hardware layer of a Jaguar3 radio: it owns the firmware loader, the
// MAC initialisation, the RF calibration object and the PHY tables of its
// die, and carries the chip-level steps of the bring-up (power sequences,
// chip version, efuse, system/MAC/PHY initialisation, IQ calibration with
// its retries, the host-to-chip command boxes, de-initialisation) and the
// fixed register programs that run after the PHY tables.
//
// The radio device owns one HAL by value and is its only user; the HAL's
// state is open to it.

#include "driver/device_config.h"
#include "driver/jaguar3/calibration.h"
#include "driver/jaguar3/chip_variant.h"
#include "driver/jaguar3/halmac_jaguar3_fw.h"
#include "driver/jaguar3/halmac_jaguar3_mac_init.h"
#include "driver/jaguar3/phy_tables.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"

#include <array>
#include <cstdint>
#include <memory>

class InitTimer;

namespace jaguar3 {

class HalJaguar3 {
 public:
  HalJaguar3(RtlAdapter adapter, std::shared_ptr<Logger> logger, ChipVariant variant,
             const quarnell::DeviceConfig& config);

  // Bring-up and its chip-level steps.
  // Null when the chip came up; the logged failure text when the firmware
  // download or the MAC initialisation failed, which ends the bring-up.
  // Throws on a power-on poll time-out, a third DAC calibration failure
  // and register reads that fail for good.
  const char* rtw_hal_init(SelectedChannel sc);
  void power_on();
  void power_off();
  void read_chip_version();
  void apply_bb_rf_agc_tables(InitTimer* timer);
  void run_iqk(SelectedChannel sc);
  void send_h2c_raw(uint32_t word0, uint32_t word1);
  void fw_update_wl_phy_info();
  void fw_set_pwr_mode_active();
  void rtw_hal_deinit();

  // Efuse.
  void efuse_pwr_cut_8822e(bool on);
  uint8_t efuse_phys_read_8822e(uint16_t address);
  bool probe_efuse_map(uint8_t* buf, size_t len);
  void read_efuse_logical_map(uint8_t* buf, size_t len);
  static bool mac_programmed(const uint8_t* mac);
  bool perm_mac(uint8_t* out);
  void cache_efuse_8822e();
  uint8_t read_efuse_rfe_type();
  void read_efuse_txpwr_base_8822e(uint8_t channel, uint8_t& base_a, uint8_t& base_b);

  // Register programs.
  void config_pa_bias_8822e();
  void config_phydm_parameter_init();
  void init_rfk();
  void bf_init();
  void monitor_rx_cfg();
  void enable_tx_path();
  void enable_rx_path();
  void dpk_force_bypass_8822e();
  void config_rfe(uint8_t channel);
  void config_channel_8822e(uint8_t channel);
  void txbf_rfmode_sounder();
  void write_rx_filter_maps();

  std::array<uint8_t, 256> efuse_map;  // left unset until the cache fills it
  bool efuse_cached = false;
  std::array<uint8_t, 6> mac{};
  bool mac_valid = false;
  bool mac_probed = false;
  RtlAdapter adapter;
  quarnell::DeviceConfig config;
  std::shared_ptr<Logger> logger;
  HalmacJaguar3Fw fw;
  HalmacJaguar3MacInit mac_init;
  std::unique_ptr<Jaguar3Calibration> rfk;
  std::unique_ptr<Jaguar3PhyTables> tables;
  Jaguar3PhyContext phy_ctx{};
  ChipVariant variant;
  // Cut, foundry index, 2T2R flag, test-chip flag.
  std::array<uint8_t, 4> chip_version{};
  uint8_t h2c_seq = 0;  // next command box, 0-3

 private:
  bool is_8822e() const { return variant == ChipVariant::kRtl8822e; }
  // One physical RTL8822E efuse byte through REG 0x30; false on time-out.
  bool efuse_byte_8822e(uint16_t position, uint8_t& out);
  void bb(uint16_t address, uint32_t mask, uint32_t value) {
    adapter.phy_set_bb_reg(address, mask, value);
  }
};

// The BB writer of the PHY tables and of the calibration start values:
// 0xF9-0xFE are pauses of 1 us, 5 us, 50 us, 1 ms, 5 ms and 50 ms after the
// pipelined writes drain; any other address is a full 32-bit baseband
// write of the address taken as 16 bits.
void write_bb(RtlAdapter& adapter, uint32_t address, uint32_t value);

// The RF writer of the PHY tables for the path whose window starts at base
// (0x3C00 path A, 0x4C00 path B): register 0 through 0x1808 / 0x4108,
// 0xFE, 0xFFE and 0xFFFF pauses of 100 us, 50 ms and 1 us after the
// pipelined writes drain, any other register by its low byte in the
// window.
void write_rf(RtlAdapter& adapter, uint16_t base, uint32_t reg, uint32_t value);

struct PwrCfg;
// Runs a power sequence: masked byte writes, and polls of at most
// max_polls reads 10 us apart. A poll that runs out over PCIe is retried
// once after a pulse of REG 0x04 bit 3; one that still runs out throws the
// power-on time-out when asked, else is skipped.
void run_pwr_seq(RtlAdapter& adapter, const PwrCfg* rows, uint32_t max_polls,
                 bool throw_on_timeout);

}  // namespace jaguar3
