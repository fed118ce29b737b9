#pragma once
// The Jaguar2 hardware layer: power sequences, chip version and efuse;
// baseband (BB) and RF register access and the PHY tables; the full channel
// and bandwidth set with its spur notch and efuse RF trims; the fast retune
// and bandwidth paths and the canary dump. The radio calls these in the
// order of its bring-up and under its device mutex afterwards; nothing here
// locks.
//
// Register access: a BB write is RtlAdapter::phy_set_bb_reg (the value is
// shifted to the mask's lowest set bit); an RF write of register R on path
// p is one 32-bit write of (R << 20) | (data & 0xFFFFF) to 0x0C90 (A) or
// 0x0E90 (B) followed by a 1 us pause; an RF read is the 32-bit register
// 0x2800 + 0x400 * p + 4 * R, low 20 bits. Every pause goes through the
// clock seam (driver/clock.h).

#include "driver/device_config.h"
#include "driver/halmac_cfg_param.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/jaguar2/dig.h"
#include "driver/jaguar2/phy_table_loader.h"
#include "driver/jaguar2/phy_tables.h"
#include "driver/jaguar2/tx_power_8822b.h"
#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <array>
#include <cstdint>
#include <memory>

namespace jaguar2 {

// SYS_CFG1 as read_chip_version leaves it.
struct ChipVersion {
  uint8_t cut = 0;        // bits 12-15
  uint8_t fab = 0;        // bits 18-19: 0 TSMC, 1 SMIC, 2 UMC (3 is kept as 0)
  uint8_t is_2t2r = 0;    // bit 27; 0 is 1T1R
  uint8_t test_chip = 0;  // bit 23
};

class HalJaguar2 {
 public:
  HalJaguar2(RtlAdapter adapter, std::shared_ptr<Logger> logger, ChipVariant variant,
             quarnell::DeviceConfig config);

  // ---- Power sequences, chip version and efuse.
  void power_off();
  // Power-off first, then power-on; throws when a power-on poll times out.
  void power_on();
  void read_chip_version();
  void read_efuse_logical_map(uint8_t* map, uint16_t length, bool dump);
  uint8_t efuse_logical_byte(uint16_t offset);
  bool perm_mac(uint8_t* out);
  // Re-reads the map; the RFE type, 0 when unprogrammed.
  uint8_t read_efuse_rfe();

  // ---- BB/RF access and the PHY tables.
  // offload may be null; rf_offload also sends the RF tables through it.
  void apply_bb_rf_agc_tables(uint8_t rfe, quarnell::HalmacCfgParam* offload, bool rf_offload);
  void bb_write(uint32_t address, uint32_t value);
  void rf_write(uint8_t path, uint32_t reg, uint32_t value);
  uint32_t rf_read(uint8_t path, uint32_t reg);
  void rf_set(uint8_t path, uint32_t reg, uint32_t mask, uint32_t value);
  void config_trx_mode();
  void rfe_init();
  void bf_init();
  void coex_wlan_only(bool is_5g);
  void enable_rx();
  void read_thermal(uint8_t& thermal, uint8_t& baseline);
  void rfe_ifem(uint8_t channel);
  void igi_toggle();
  void phydm_pre_post_setting(bool on);

  // ---- Channel and bandwidth.
  // width is a ChannelWidth_t code: 0 = 20, 1 = 40, 2 = 80, 5 = 5, 6 = 10 MHz.
  void set_channel_bw(uint8_t channel, uint8_t width, uint8_t rfe_type, uint8_t primary_offset);
  static uint8_t central_ch(uint8_t channel, uint8_t width, uint8_t primary_offset);
  void warn_uncharacterized(uint8_t channel, uint8_t central);
  void coex_switch_antenna(bool is_5g);
  void bb_reset();
  static uint8_t agc_table_5g(uint8_t central);
  static uint16_t cfo_fc_5g(uint8_t central);
  static uint8_t rf_be_for_8822b(uint8_t central);
  // row 0, 1, 2: the 0x082C, 0x0830, 0x0838 word for the band and the
  // chip's path count, from the table the last full set chose.
  uint32_t cca_word(int row, bool is_2g) const;
  // 0x0838 bits 4-7.
  uint8_t cca_838_nib(uint8_t central, uint8_t width) const;

  // ---- Fast retune, fast bandwidth change, canary dump.
  bool fast_retune(uint8_t channel, uint8_t width, uint8_t primary_offset, bool keep_cache);
  bool fw_channel_switch(uint8_t central, uint8_t primary_code, uint8_t width);
  bool fw_switch_confirm();
  void send_h2c_raw(uint32_t word, uint32_t extension);
  bool fast_set_bandwidth(uint8_t width);
  void DumpCanary();

  // ---- Spur notch and efuse RF trims.
  void spur_calibration(uint8_t channel, uint8_t central, uint8_t width);
  void notch_reset();
  void kfree_init();
  void kfree_apply(uint8_t channel);

  // ---- TX power and the synthesizer's LC calibration.
  // Per-rate TXAGC indices of a channel (width: a ChannelWidth_t code; rfe
  // type unused; offset in index steps; diffs: the caller's per-rate shape
  // or null); refreshes the whole report. Nothing for channel 0.
  void apply_tx_power(uint8_t channel, uint8_t width, uint8_t rfe_type, int offset,
                      const quarnell::TxRateDiffsQdb* diffs);
  // One index for every rate of both paths; the clamp flags are the caller's.
  void set_tx_power_flat(uint8_t index);
  void write_txagc_diffs(uint16_t base, int anchor, const quarnell::TxRateDiffsQdb& diffs,
                         int offset, bool skip_cck, bool two_ss);
  void do_lck();

  // ---- RTL8821C steps of the shared operations.
  void set_channel_bw_8821c(uint8_t channel, uint8_t width, uint8_t rfe_type,
                            uint8_t primary_offset);
  void coex_wlan_only_8821c(bool is_5g);
  // mode 0: 2.4 GHz through the Bluetooth-shared path (BTG), 1: the WLAN
  // path (WLG), anything else 5 GHz.
  void switch_rf_set_8821c(uint8_t mode);
  void do_lck_8821c();
  void coex_switch_antenna_8821c(bool is_5g);
  void bf_init_8821c();

  // ---- Gain control: one DIG iteration (throws when a read fails).
  void dig_step();

  // ---- State.
  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;
  quarnell::DeviceConfig config;
  ChipVariant variant;
  std::unique_ptr<Jaguar2PhyTables> tables;
  ChipVersion version;

  // Efuse cache.
  std::array<uint8_t, 512> efuse_map{};
  bool efuse_cached = false;
  bool efuse_dump = false;  // the configuration's efuse-dump switch

  // RTL8821C: the CCK filter words as the tables left them.
  uint32_t saved_a24 = 0, saved_a28 = 0, saved_aac = 0;
  bool cck_saved = false;

  // Channel state and fast-retune cache.
  bool ext_fem_cca = false;   // RFE type 3, 5, 12, 15, 16, 17 or 19: cca_ifem_rfe
  bool notch_active = false;  // the last full set programmed a spur notch
  uint8_t cur_channel = 0;    // of the last full or fast set; 0 before the first
  uint32_t fast_rf18 = 0;
  bool fast_primed = false;
  uint32_t fast_agc_word = 0;
  uint32_t fast_860_word = 0;
  uint32_t fast_rf_be = 0;
  uint32_t fast_838_word = 0;
  // Last values the fast retune wrote; -1 unknown.
  int last_agc = -1;
  int coex_ant_band = -1;  // 0 = 2.4 GHz, 1 = 5 GHz; set by coex_switch_antenna
  int last_cfo = -1;
  int last_rf_be = -1;
  int last_rf_df = -1;
  int last_cck14 = -1;
  int last_838_nib = -1;
  bool uncharacterized_warned = false;
  uint8_t h2c_box = 0;             // mailbox used next, 0-3
  uint8_t fw_pending_central = 0;  // of a firmware switch not yet confirmed; 0 none
  uint32_t full_rf18 = 0;          // RF 0x18 of the last full set
  uint32_t bw20_8ac = 0;           // 0x08AC as the last 20 MHz set wrote it
  uint8_t central = 0;
  bool is_2g = false;
  bool is_2t2r = false;
  bool full_valid = false;
  bool bw20_8ac_valid = false;
  uint8_t width = 0;

  // Gain control: the false-alarm statistics and IGI of the last DIG step.
  DigStats dig;
  // The last TX-power write, for the state query and thermal tracking.
  TxPowerReport txpwr_report;
  // The synthesizer's one-time LCK preparation ran (the RTL8821C's prepares
  // its RF registers).
  bool lck_prepared = false;

  // Efuse RF power trims.
  std::array<uint8_t, 2> kfree_2g{};                    // path A, path B
  std::array<std::array<uint8_t, 2>, 5> kfree_5g{};     // sub-band, then path
  bool kfree_2g_valid = false;
  bool kfree_5g_valid = false;

 private:
  bool is_8822b() const { return variant == ChipVariant::kRtl8822b; }
  bool two_paths() const { return version.is_2t2r != 0; }
  uint32_t r32(uint16_t a) { return adapter.transport->read32(a); }
  void w32(uint16_t a, uint32_t v) { adapter.rtw_write<uint32_t>(a, v); }
  void bb(uint16_t a, uint32_t mask, uint32_t v) { adapter.phy_set_bb_reg(a, mask, v); }
  void pause_us(uint32_t us);
  void bf_init_regs();
  // An RTL8821C RF write (path A, three-wire) and the 1 ms its
  // synthesizer takes.
  void rf_write_8821c(uint32_t reg, uint32_t value);
  void mailbox_write(uint32_t word, uint32_t extension);
  void rf18_retrigger();
  void narrow_band_regs(bool is_2g_band);
  uint32_t narrow_8ac(uint32_t word20, uint8_t width, bool log);
};

}  // namespace jaguar2
