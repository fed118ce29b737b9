#pragma once
// Channel and bandwidth control of a Jaguar3 chip: central channel,
// baseband bandwidth fields, the synthesizer word of both RF paths, the RX
// baseband filter, AGC table selection, band settings, TX DFIR, MAC
// bandwidth and TX sub-channel, and on the RTL8822E the CCK TX shaping and
// the spur handling; the fast retune keeps its caches and register images
// here too.

#include "driver/device_config.h"
#include "driver/jaguar3/chip_variant.h"
#include "driver/logger.h"
#include "driver/radio_records.h"
#include "driver/rtl_adapter.h"
#include "driver/tx_power.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

namespace jaguar3 {

class RadioManagementJaguar3 {
 public:
  RadioManagementJaguar3(RtlAdapter adapter, std::shared_ptr<Logger> logger, ChipVariant variant,
                         const quarnell::DeviceConfig& config);

  void set_channel_bwmode(uint8_t channel, uint8_t primary_offset, ChannelWidth_t width);
  void central_and_pri(uint8_t channel, uint8_t primary_offset, ChannelWidth_t width,
                       uint8_t& central, uint8_t& pri_idx);
  uint32_t rf18_for(uint8_t central, ChannelWidth_t width, uint32_t current);
  uint16_t sco_for(uint8_t central);
  void apply_tx_dfir(uint8_t central);
  void apply_rxbb(ChannelWidth_t width);
  void select_agc_tables(uint8_t central, ChannelWidth_t width);
  void set_mac_bw_txsc(ChannelWidth_t width, uint8_t pri_idx);
  void cck_tx_shaping_8822e(uint8_t central);
  void spur_eliminate_8822e(uint8_t central, ChannelWidth_t width);
  bool is_spur_combo_8822e(uint8_t central, ChannelWidth_t width);
  void set_manual_nbi_8822e(bool on, uint32_t tone);
  void set_nbi_wa_para_8822e(bool on, ChannelWidth_t width);
  void set_csi_mask_8822e(uint32_t tone, uint8_t weight);
  void clean_csi_mask_8822e();
  void bb_reset_toggle();
  void dack_soft_rst_8822e();
  void write_check_afe_8822e(uint16_t addr, uint32_t value);
  void warn_uncharacterized(uint8_t channel, uint8_t central);
  // Forgets what the fast retune wrote: the next retune writes in full.
  void invalidate_fast_caches();

  // Re-clocking of the baseband: 5 and 10 MHz select the narrow clocks,
  // every other width the normal ones.
  void set_bandwidth_dividers(ChannelWidth_t width);
  // A hop with the fewest writes. False when the caller must run the full
  // set_channel_bwmode instead.
  bool fast_retune(uint8_t channel, uint8_t primary_offset, ChannelWidth_t width,
                   bool reuse_snapshot);
  // Whether the last firmware channel switch landed.
  bool fw_switch_confirm();
  // Logs a fixed set of baseband, MAC and RF registers; the registers are
  // read whatever the log level.
  void DumpCanary();

  // TX power references (0-127, clamped) and per-rate differences; each
  // invalidates the fast-retune caches.
  void set_tx_power_ref(uint8_t index, bool zero_diffs);
  void apply_tx_power_refs(uint8_t index_a, uint8_t index_b);
  void apply_power_by_rate_8822e(uint8_t channel, uint8_t index_a, uint8_t index_b);
  // The same on another power-by-rate table of six-word rows.
  void apply_power_by_rate(const uint32_t* table, uint32_t words, uint8_t channel,
                           uint8_t index_a, uint8_t index_b);
  void apply_rate_diffs(uint8_t index_a, uint8_t index_b, const quarnell::TxRateDiffsQdb& diffs);

  // RF register reg (20 bits) of the path whose window starts at base
  // (0x3C00 path A, 0x4C00 path B).
  void rf_window_write(uint16_t base, uint8_t reg, uint32_t value);
  // Lowers both gain fields of 0x1D70 by two for a moment and puts them
  // back, which makes the AGC settle on the new set-up.
  void gain_nudge();

  RtlAdapter adapter;
  quarnell::DeviceConfig config;
  std::shared_ptr<Logger> logger;
  ChipVariant variant;
  uint8_t current_channel = 0;  // primary channel of the last set, 0 before the first
  bool warned_uncharacterized = false;
  int32_t sco_cache = -1;  // -1: not written yet
  int32_t dfir_cache = -1;
  int32_t agc_cache = -1;
  bool snapshot_valid = false;
  // 0x1C90, 0x1830, 0x4130, 0x0000, 0x0C30, 0x0808 and RF 0x18 of paths A
  // and B.
  std::array<uint32_t, 8> reg_snapshot{};
  // Sends one host-to-chip command word pair; installed by the radio.
  std::function<void(uint32_t, uint32_t)> h2c_sender;
  uint8_t fw_pending_central = 0;  // 0: no firmware channel switch pending
  bool rxbb_applied = false;
};

}  // namespace jaguar3
