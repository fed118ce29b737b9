#pragma once
// The RF calibration of the RTL8822C: IQ calibration (LO leakage, TX and
// RX IQ with an RX gain search) run by the chip's calibration engine from a
// program the host loads, DAC/ADC offset calibration, thermal tracking with
// a synthesizer re-lock, and the coexistence steps that give Wi-Fi the
// shared antenna.
//
// No operation reports an error: time-outs end in the object's flags and
// log lines, and a register read that fails for good throws out of the
// operation. The HAL calls the two bring-up calibrations again after such
// a throw, so a save-and-restore bracket that an exception left open keeps
// its saved values, and the next call of the same operation writes them
// back before it backs anything up afresh; otherwise the retry would take
// calibration set-up for the chip's own values.
//
// The object has no lock: its callers serialise every call.

#include "driver/jaguar3/calibration.h"

#include <array>
#include <cstdint>

class RtlJaguar3DeviceTestAccess;
class Halrf8822cTestAccess;

namespace jaguar3 {

class Halrf8822c : public Jaguar3Calibration {
 public:
  Halrf8822c(RtlAdapter adapter, std::shared_ptr<Logger> logger);

  void phy_iq_calibrate(ChannelWidth_t width, uint8_t channel) override;
  void dac_calibrate() override;
  void pwr_track() override;
  bool read_thermal(uint8_t& thermal, uint8_t& base) override;
  void force_wl_antenna() override;
  void coex_wlan_only_init() override;
  void coex_run_5g() override;
  void coex_keepalive() override;

  // The IQ calibration's stage walk on the context of the last run; when
  // segmented it stops after 4 path steps (2 at 80 MHz).
  void start_iqk(bool segmented);
  // The report registers from result slot 0 (this run) or 1 (the run
  // before); other slots do not exist and report nothing.
  void fill_report(uint8_t index);
  // The context reads of a run: the DPK bypass bit and RF 0x18 bit 16.
  void information();
  // Loads the calibration engine's program.
  void nctl();

  // One offset measurement of the ADC / DAC loop-back in 0x2DBC: the
  // trimmed means of bits 12-21 (first) and bits 0-9 (second), 10-bit two's
  // complement.
  void dack_mode(uint32_t& first, uint32_t& second);
  // Reads addr until its field under mask equals expected, at most 100,000
  // times; answers the number of reads.
  uint32_t dack_poll(uint16_t addr, uint32_t mask, uint32_t expected);
  // The DAC code that cancels a measured DAC offset (128 for none). The
  // arithmetic is on unsigned 32-bit values: offsets beyond about +-52
  // give codes wider than the 8 bits programmed, whose result poll then
  // runs to its bound.
  static uint32_t dack_code(uint32_t offset);

  // Synthesizer re-lock.
  void do_lck();

  // The BB-window bases of RF paths A and B, and the RX gain steps.
  static constexpr std::array<uint16_t, 2> RF_WIN{0x3C00, 0x4C00};
  static constexpr std::array<uint16_t, 4> IQMUX{9, 18, 27, 36};

  // TX power steps by thermal distance 0-29, warmer (p) and cooler (n) than
  // the baseline, per path; entries 30 and 31 are padding.
  static constexpr std::array<int8_t, 32> p5a{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                              10, 11, 12, 13, 14, 15, 16, 17, 18, 20,
                                              21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
  static constexpr std::array<int8_t, 32> n5a{0,  1,  2,  4,  5,  6,  7,  8,  9,  10,
                                              11, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                              23, 24, 25, 26, 27, 28, 29, 30, 31, 33};
  static constexpr std::array<int8_t, 32> p5b{0,  1,  2,  3,  4,  5,  6,  7,  8,  9,
                                              10, 10, 11, 12, 13, 14, 15, 16, 17, 18,
                                              19, 20, 21, 22, 22, 23, 24, 25, 26, 27};
  static constexpr std::array<int8_t, 32> n5b{0,  1,  2,  3,  5,  6,  7,  8,  9,  10,
                                              11, 12, 13, 14, 15, 16, 18, 19, 20, 21,
                                              22, 23, 24, 25, 26, 27, 28, 29, 30, 32};

  // Taps of one complex CFIR: 12-bit I and Q each.
  struct Cfir {
    std::array<uint16_t, 17> i{};
    std::array<uint16_t, 17> q{};
  };
  // The results of one path.
  struct PathResult {
    uint32_t lok_word = 0;  // RF 0x58, 20 bits
    bool lok_fail = true;   // cleared by the path's first completed LO leakage one-shot
    bool txk_fail = false;
    bool rxk_fail = false;
    uint16_t rx_gain_word = 0;    // (rx_gain_index << 8) | bits 5-12 of RF 0
    uint16_t rx_gain_search = 0;  // searches of this run
    Cfir tx_cfir;
    Cfir rx_cfir;
    uint32_t tx_comp = 0;  // 0x1B38 at the narrow widths
    uint32_t rx_comp = 0;  // 0x1B3C at the narrow widths
  };

  // The IQ calibration's one-shot kinds.
  enum class Shot { txk, rxk1, rxk2 };

 private:
  // Register access.
  uint32_t r32(uint16_t addr) { return adapter.transport->read32(addr); }
  uint8_t r8(uint16_t addr) { return adapter.transport->read8(addr); }
  uint16_t r16(uint16_t addr) { return adapter.transport->read16(addr); }
  void w8(uint16_t addr, uint8_t v) { adapter.rtw_write<uint8_t>(addr, v); }
  void w16(uint16_t addr, uint16_t v) { adapter.rtw_write<uint16_t>(addr, v); }
  void w32(uint16_t addr, uint32_t v) { adapter.rtw_write<uint32_t>(addr, v); }
  void bb(uint16_t addr, uint32_t mask, uint32_t v) { adapter.phy_set_bb_reg(addr, mask, v); }
  uint32_t bb_get(uint16_t addr, uint32_t mask);
  uint32_t rf_read(int path, uint8_t reg, uint32_t mask);
  void rf_write(int path, uint8_t reg, uint32_t mask, uint32_t value);
  void rf_direct_access(int path, bool on);
  void delay_us(uint32_t n);
  void delay_ms(uint32_t n);

  // The coexistence window.
  uint32_t btc_wait_ready();
  uint32_t btc_read_indirect(uint16_t addr);
  void btc_write_indirect(uint16_t addr, uint32_t mask, uint32_t value);
  void set_gnt_wl_high();
  void set_gnt_wl_gnt_bt(bool force);

  // IQ calibration.
  void iqk_by_path();
  void rx_iqk(int path);
  bool rx_iqk_by_path(int path);
  void close_engine();
  void cal_path_off();
  void select_path(int path);
  void nctl_rate();
  void lok_setting(int path, uint32_t gain);
  void txk_setting(int path);
  void lok_for_rxk_setting(int path);
  void rxk1_setting(int path);
  void rxk2_setting(int path, bool first);
  void grant_wl();
  void release_grant();
  void one_shot(int path, Shot kind);
  void lok_one_shot(int path, bool for_rxk);
  uint32_t check_cal(int path, bool read_result);
  void get_cfir(bool tx, int path);
  void lok_tune(int path);
  bool lok_check(int path);
  bool gain_search_fail(int path, int step);
  void macbb();
  void bb_for_dpk_setting();
  void afe_setting(bool on);
  void write_back_mac_bb();
  void restore_mac_bb();
  void restore_rf();
  void replay_iqk_restores();

  // DAC calibration.
  void dack_path(int path);
  void dack_restore();

  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;

  // Thermal state; -1 until first read.
  int32_t thermal_base_a = -1;
  int32_t thermal_base_b = -1;
  int32_t lck_thermal = -1;

  // IQ calibration sequencing.
  uint8_t iqk_stage = 0;  // 0-7
  uint8_t rxk_stage = 0;  // 0-6
  uint8_t iqk_steps = 0;  // path steps completed in this attempt
  uint32_t iqk_runs = 0;

  // The channel context of a run.
  uint32_t rf18_saved = 0;  // path-A RF 0x18, 20 bits
  bool band_5g = false;
  uint8_t bw_code = 0;  // 0, 1, 2 for 20, 40, 80 MHz; 0 at the narrow widths
  bool narrow = false;
  bool dpk_bypass = false;  // 0x1E7C bit 30 at the start
  bool rf18_bit16 = false;

  uint32_t btc_saved = 0;  // coexistence word 0x38 at the start of a run
  uint16_t rx_gain_index = 0;
  uint8_t rx_gain_code = 0;
  bool rx_gain_limit = false;

  std::array<PathResult, 2> result{};
  std::array<PathResult, 2> previous{};

  // The save-and-restore brackets and whether each is open: the IQ
  // calibration's MAC/BB words and RF registers, the WL grant around a
  // one-shot (its saved word is btc_saved), the DAC calibration's BB words
  // and RF 0x8F of both paths.
  std::array<uint32_t, 24> mac_bb_backup{};
  std::array<uint32_t, 6> rf_backup{};
  std::array<uint32_t, 16> dack_bb_backup{};
  std::array<uint32_t, 2> dack_rf_backup{};
  bool mac_bb_pending = false;
  bool rf_pending = false;
  bool grant_pending = false;
  bool dack_pending = false;

  friend class ::RtlJaguar3DeviceTestAccess;
  friend class ::Halrf8822cTestAccess;
};

}  // namespace jaguar3
