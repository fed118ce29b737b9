#pragma once
// The RF calibration of the RTL8822E: DAC calibration (ADC DC offsets, DAC
// MSB and DC codes), IQ calibration with the TX gain calibration behind it,
// thermal power tracking on 5 GHz with a synthesizer re-lock, and the
// coexistence steps that give Wi-Fi the shared antenna. The object keeps
// its results between calls; it takes two switches of the configuration
// once, at construction. It takes no lock: its callers serialise calls.
//
// Every register access is 32-bit unless a width is named; RF register r
// of a path is the baseband word RF_WIN[path] + 4 r, its low 20 bits the
// RF content. Every pause drains the pipelined writes first, so that the
// wait follows the writes on the chip.
//
// A register read that fails for good throws out of any operation. The
// calibrations the bring-up repeats after such a throw (dac_calibrate,
// phy_iq_calibrate) keep each save-and-restore bracket marked while it is
// open; the next call first writes back whatever an earlier call left
// open, so its own backups read the chip as it was, not in calibration
// mode.

#include "driver/jaguar3/calibration.h"

#include <array>
#include <cstdint>

class Halrf8822eTestAccess;
class RtlJaguar3DeviceTestAccess;

namespace jaguar3 {

class Halrf8822e final : public Jaguar3Calibration {
 public:
  Halrf8822e(RtlAdapter adapter, std::shared_ptr<Logger> logger,
             const quarnell::DeviceConfig& config);

  // The interface. phy_iq_calibrate ends with the TX gain calibration;
  // width does not matter on this die.
  void phy_iq_calibrate(ChannelWidth_t width, uint8_t channel) override;
  void dac_calibrate() override;
  void pwr_track() override;
  void set_pwr_track_ctx(uint8_t thermal_a, uint8_t thermal_b, uint8_t channel) override;
  bool read_thermal(uint8_t& thermal, uint8_t& base) override;
  void force_wl_antenna() override;
  void coex_wlan_only_init() override;
  void coex_run_5g() override;
  void coex_keepalive() override;

  // The BB-window bases of RF paths A and B.
  static constexpr std::array<uint16_t, 2> RF_WIN{0x3C00, 0x4C00};

  // What the configuration said at construction.
  bool skip_txgapk() const { return skip_txgapk_; }
  bool txgapk_gaintab_log() const { return txgapk_gaintab_log_; }

  // ---- Register access
  // (read & mask) >> trailing zeros of mask; 0 for mask 0, without a read.
  uint32_t bb_get(uint16_t addr, uint32_t mask);
  // Read-modify-write with value shifted up to the mask; reads even for a
  // full mask, and mask 0 writes the register back unchanged.
  void bb_set(uint16_t addr, uint32_t mask, uint32_t value);
  uint32_t rf_read(uint8_t path, uint16_t reg, uint32_t mask);
  // RF 0 goes through 0x1808 / 0x4108 (merged with the window word unless
  // the mask is whole); every other register is a masked window write.
  void rf_write(uint8_t path, uint16_t reg, uint32_t mask, uint32_t value);
  void delay_us(uint32_t us);
  void delay_ms(uint32_t ms);
  // The masked write twice, each with its own read.
  void wdack(uint16_t addr, uint32_t mask, uint32_t value);
  bool afereg_check(uint16_t addr);
  // Writes an AFE register until its check register reads non-zero,
  // repairing the check register in between; gives up silently after 100.
  void write_check_afe(uint16_t addr, uint32_t value);

  // The coexistence registers behind the 0x1700 window. The wait answers
  // how often it waited (10: gave up; the access is made anyway).
  uint32_t btc_wait_indirect_ready();
  uint32_t btc_read_indirect(uint16_t reg);
  void btc_write_indirect(uint16_t reg, uint32_t mask, uint32_t value);
  void iqk_set_gnt_wl_high();
  void iqk_set_gnt_wl_gnt_bt(bool wl_high);

  // ---- DAC calibration
  void addck_s0();
  void addck_s1();
  void check_addc(uint8_t path);
  void dack_reset();
  void dack_val(bool on);
  void dack_s0();
  void dack_s1();
  void dac_fifo_reset();
  void dack_backup_s0();
  void dack_backup_s1();
  void dack_reload_by_path(uint8_t path, uint8_t branch);  // branch 0 I, 1 Q
  void dack_reload(uint8_t path);
  bool dack_checkfail();  // true when a path failed
  void dack_soft_rst();

  // ---- IQ calibration. One-shots and checks answer true when they failed.
  void iqk_init();
  void iqk_information(ChannelWidth_t width);
  void iqk_backup_mac_bb();
  void iqk_backup_rf();
  void iqk_switch_table();
  void iqk_macbb_setting();
  void iqk_tx_pause();
  void iqk_afe_setting();
  void iqk_start_iqk();
  void iqk_by_path();
  void iqk_5g_txk(uint8_t path);
  void iqk_2g_txk(uint8_t path);
  bool iqk_5g_rx_gain_search1(uint8_t path, bool skip);
  bool iqk_2g_rx_gain_search1(uint8_t path, bool skip);
  void iqk_5g_rxk(uint8_t path);
  void iqk_2g_rxk(uint8_t path);
  bool iqk_one_shot(uint8_t path, uint8_t type);
  bool iqk_check_cal(uint8_t path, uint8_t type);
  void iqk_backup_txcfir(uint8_t path);
  void iqk_backup_rxcfir(uint8_t path);
  void iqk_afe_restore();
  void iqk_macbb_restore();
  void iqk_restore_rf();
  void iqk_restore_mac_bb();
  // Not used by the calibration itself.
  void iqk_backup_cfir(uint8_t path, uint8_t type);
  void iqk_reload_cfir(uint8_t slot, uint8_t path, uint8_t type);
  void iqk_reload_txcfir(uint8_t slot, uint8_t path);
  void iqk_reload_rxcfir(uint8_t slot, uint8_t path);
  bool iqk_lok1_check(uint8_t path);  // true when the LOK result is out of range
  void iqk_reload_lok_setting(uint8_t path);

  // ---- TX gain calibration
  void do_txgapk(uint8_t channel);
  void txgapk_save_all();
  void txgapk_write_gain_bb_table();
  void txgapk_backup_kip(uint16_t const* regs, uint32_t (*backup)[2], uint32_t count);
  void txgapk_reload_kip(uint16_t const* regs, uint32_t const (*backup)[2], uint32_t count);
  void txgapk_backup_bb(uint16_t const* regs, uint32_t* values, uint32_t count);
  void txgapk_reload_bb(uint16_t const* regs, uint32_t const* values, uint32_t count);
  void txgapk_tx_pause();
  void txgapk_bb_iqk(uint8_t path);
  void txgapk_afe_iqk(uint8_t path);
  void txgapk_calculate_offset(uint8_t path, uint8_t channel);
  void txgapk_rf_restore(uint8_t path);
  void txgapk_afe_iqk_restore(uint8_t path);
  void txgapk_bb_iqk_restore(uint8_t path);
  void txgapk_write_tx_gain(uint8_t channel);
  // gain + offset / 2 (rounded down), plus 0x1000 for an odd offset: the
  // offset counts half steps.
  static uint32_t txgapk_calc_tx_gain(uint32_t gain, int8_t offset);

  // ---- Power tracking and synthesizer re-lock
  void thermal_track_8822e();
  void lck_trigger();

  // Thermal swing by [5 GHz sub-band][distance from the baseline 0-29]:
  // the p tables are added when the chip runs warmer than its baseline,
  // the n tables subtracted otherwise; a serves path A, b path B.
  using SwingTable = std::array<std::array<uint8_t, 30>, 3>;
  static const SwingTable k5ga_p;
  static const SwingTable k5gb_p;
  static const SwingTable k5ga_n;
  static const SwingTable k5gb_n;

 private:
  template <typename T, size_t N>
  using arr = std::array<T, N>;

  // Plain register access.
  uint32_t read32(uint16_t addr);
  void write32(uint16_t addr, uint32_t value);
  void set_bits(uint16_t addr, uint32_t bits) { bb_set(addr, bits, ~0u); }
  void clear_bits(uint16_t addr, uint32_t bits) { bb_set(addr, bits, 0); }
  void path_select(uint8_t path) { bb_set(0x1B00, 0x6, path); }

  void dack_path(uint8_t path);
  void addck_path(uint8_t path);
  void dack_backup_path(uint8_t path);
  void iqk_pass();
  void iqk_path(uint8_t path);
  void iqk_txk(uint8_t path, bool g5);
  bool iqk_rx_gain_search(uint8_t path, bool skip, bool g5);
  void iqk_store_results(uint8_t path);
  void iqk_write_back_mac_bb();
  void iqk_reload_taps(uint8_t slot, uint8_t path, int kind);
  void iqk_backup_taps(uint8_t path, int kind);
  void afe_check_all();
  void thermal_arm();

  // Save-and-restore brackets that are open, one bit each, in the order
  // their restores run: innermost first.
  enum Bracket : uint16_t {
    kDack09b4 = 1u << 0,    // 0x09B4 during a DACK pass
    kTxkWord = 1u << 1,     // 0x001C / 0x00EC during the LO leakage stages
    kGapkSBits = 1u << 2,   // bits 30-31 of 0x001C / 0x00EC during a gap measurement
    kCoexGrant = 1u << 3,   // coexistence 0x38 while Wi-Fi holds the grant
    kIqkRf = 1u << 4,       // the six RF words of the IQ calibration
    kIqkMacBb = 1u << 5,    // the 25 MAC/BB words of the IQ calibration
    kGapkKip = 1u << 6,     // 0x1B38, 0x1B20 of both paths
    kGapkWords = 1u << 7,   // 0x0520, 0x1E70, 0x1B00
    kGapkRf18 = 1u << 8,    // RF 0x18 of a path while the gain table is read
  };
  static constexpr uint16_t kIqkBrackets =
      kTxkWord | kGapkSBits | kCoexGrant | kIqkRf | kIqkMacBb | kGapkKip | kGapkWords | kGapkRf18;
  void restore_pending(uint16_t which);

  // Chip access and logging.
  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;

  // Switches, copied once.
  bool skip_txgapk_ = false;
  bool txgapk_gaintab_log_ = false;

  // DAC calibration. Time-out flags are sticky across passes and calls.
  arr<arr<uint16_t, 2>, 2> addc{};       // ADC DC reading (I, Q) per path, 12 bits
  arr<arr<uint16_t, 2>, 2> addc_comp{};  // 2048 minus the reading
  arr<arr<arr<uint8_t, 16>, 2>, 2> msbk{};
  arr<uint16_t, 2> dadck{};
  arr<arr<uint8_t, 2>, 2> biask{};
  arr<bool, 2> addck_timeout{};
  arr<bool, 2> dadck_timeout{};
  arr<bool, 2> msbk_timeout{};

  // IQ calibration: slot 0 the current run, slot 1 the one before.
  bool iqk_inited = false;
  uint8_t iqk_band = 0;  // 1: 5 GHz
  uint8_t iqk_bw = 0;
  uint8_t iqk_nb = 0;
  uint8_t iqk_times = 0;
  uint8_t iqk_fail_step = 0;  // bit 0 LOK, 1 TXK, 2 RX gain search, 3 RXK
  uint32_t rf18_backup = 0;
  arr<uint32_t, 2> rf18_at_result{};
  arr<bool, 2> lok_fail{};
  arr<arr<bool, 2>, 2> txk_fail{};  // [slot][path]
  arr<arr<bool, 2>, 2> rxk_fail{};
  arr<arr<uint32_t, 2>, 2> lok_word{};
  arr<arr<uint32_t, 2>, 2> tx_iqc{};
  arr<arr<uint32_t, 2>, 2> rx_iqc{};
  arr<arr<uint32_t, 2>, 2> iqk_1b70{};
  arr<arr<arr<arr<int16_t, 17>, 2>, 2>, 2> cfir_re{};  // [slot][path][TX, RX][tap]
  arr<arr<arr<arr<int16_t, 17>, 2>, 2>, 2> cfir_im{};
  arr<uint32_t, 2> lok_setting{};  // the LOK word iqk_reload_lok_setting puts back
  uint32_t coex_gnt_backup = 0;
  arr<uint32_t, 25> mac_bb_backup{};
  arr<uint32_t, 6> rf_backup{};

  // TX gain calibration.
  bool txgapk_saved = false;
  arr<arr<arr<uint32_t, 2>, 11>, 5> txgapk_gaintab{};  // [band][step][path]
  arr<arr<arr<bool, 2>, 10>, 5> txgapk_same{};
  arr<arr<int8_t, 2>, 10> txgapk_offset{};
  arr<arr<int8_t, 2>, 10> txgapk_offset_sum{};

  // Power tracking. A baseline of 0xFF is unprogrammed; a negative
  // re-lock baseline is not set; 0x7FFF stands for no swing written yet.
  arr<uint8_t, 2> thermal_base{0xFF, 0xFF};
  uint8_t pwr_track_channel = 0;
  bool thermal_armed = false;
  arr<arr<uint8_t, 4>, 2> thermal_samples{};
  arr<uint8_t, 2> thermal_index{};
  arr<uint8_t, 2> thermal_count{};
  arr<int32_t, 2> last_swing{0x7FFF, 0x7FFF};
  arr<int32_t, 2> lck_base{-1, -1};

  // Open brackets and what they saved.
  uint16_t pending = 0;
  uint32_t dack_09b4_saved = 0;
  uint16_t txk_word_addr = 0;
  uint32_t txk_word_saved = 0;
  uint16_t gapk_s_addr = 0;
  uint32_t gapk_s_bits = 0;
  uint8_t gapk_rf18_path = 0;
  uint32_t gapk_rf18_saved = 0;
  arr<uint32_t, 3> gapk_words{};
  uint32_t gapk_kip[2][2] = {};  // [register][path]

  friend class ::Halrf8822eTestAccess;
  friend class ::RtlJaguar3DeviceTestAccess;
};

}  // namespace jaguar3
