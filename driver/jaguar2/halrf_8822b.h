#pragma once
// RF calibration of the Jaguar2 family: the IQ calibration (IQK) of both
// transmit and receive paths, run once in bring-up through the chip's
// calibration engine (the 0x1Bxx page), and the thermal power tracking that
// keeps the output power steady as the die warms.
//
// IQK fires one-shot commands per path and step and polls the engine's
// done marker (0x12345 in RF 0x08); a failed step is retried a fixed number
// of times and, when it still fails, its path's IQ correction is switched
// off. Every register it disturbs is saved first and put back after.
//
// Register access: BB writes through RtlAdapter::phy_set_bb_reg; RF writes
// through the path's LSSI port (0x0C90 / 0x0E90), without the 1 us pause of
// the HAL's RF writes (the engine's own polls space them); RF reads at
// 0x2800 / 0x2C00 + 4 * register, low 20 bits. The coexistence block is
// reached indirectly through 0x1700-0x1708. Every wait goes through the
// clock seam.

#include "driver/jaguar2/chip_variant.h"
#include "driver/logger.h"
#include "driver/rtl_adapter.h"

#include <array>
#include <climits>
#include <cstdint>
#include <memory>

namespace jaguar2 {

// What the radio asks of its calibration object.
class Jaguar2Calibration {
 public:
  virtual ~Jaguar2Calibration() = default;
  // Full IQK of both paths.
  virtual void iqk_trigger(bool is_2g) = 0;
  // Arms thermal tracking with the efuse baseline and the bring-up channel.
  virtual void set_pwr_track_ctx(uint8_t baseline, uint8_t channel) = 0;
  // One tracking tick with the current OFDM TXAGC index of path A.
  virtual void pwr_track(int ofdm_index) = 0;
};

class Halrf8822b final : public Jaguar2Calibration {
 public:
  // cut is kept for the chip's record; path_b: the chip transmits on path B
  // too (its thermal tracking is written).
  Halrf8822b(RtlAdapter adapter, std::shared_ptr<Logger> logger, uint8_t cut, bool path_b);

  void iqk_trigger(bool is_2g) override;
  void set_pwr_track_ctx(uint8_t baseline, uint8_t channel) override;
  void pwr_track(int ofdm_index) override;
  // The split and write of one path's swing (0 = A, 1 = B).
  void pwr_track_write(int path, int swing, int ofdm_index);

  // The last IQK's outcome, per path.
  struct PathIqk {
    uint8_t txk_retry = 0;
    uint8_t rxk1_retry = 0;  // one-shot retries
    uint8_t rxk2_retry = 0;
    uint8_t gs1_retry = 0;  // gain-search retries, stage 1 and 2
    uint8_t gs2_retry = 0;
    uint8_t lok_failed = 1;
    uint8_t fail_code = 0;  // 0 stage-1 gain search, 1 RXK1, 2 RXK2
  };
  const PathIqk& iqk_result(int path) const { return iqk_[size_t(path & 1)]; }
  uint8_t rxk_gain() const { return rxk_gain_; }
  uint8_t rxk_gain_index() const { return rxk_gain_index_; }
  int step_count() const { return step_count_; }

  // Swing tables, entries 0-29 (|average - baseline|, capped): TXAGC steps.
  // 5 GHz rows: channels below 65, 65-144, 145 and up.
  static const std::array<uint16_t, 37> kTxScaling;  // tx_scaling_table_jaguar, 11-bit values
  static const std::array<uint8_t, 30> k2ga_p, k2gb_p, k2ga_n, k2gb_n;
  static const std::array<std::array<uint8_t, 30>, 3> k5ga_p, k5gb_p, k5ga_n, k5gb_n;

 private:
  enum class Kind { txk, rxk1, rxk2 };

  // Register access.
  uint32_t r32(uint16_t a) { return adapter_.transport->read32(a); }
  uint8_t r8(uint16_t a) { return adapter_.transport->read8(a); }
  void w32(uint16_t a, uint32_t v) { adapter_.rtw_write<uint32_t>(a, v); }
  void w8(uint16_t a, uint8_t v) { adapter_.rtw_write<uint8_t>(a, v); }
  uint32_t bb_get(uint16_t a, uint32_t mask);
  void bb_set(uint16_t a, uint32_t mask, uint32_t v) { adapter_.phy_set_bb_reg(a, mask, v); }
  uint32_t rf_get(int path, uint8_t reg);
  void rf_write(int path, uint8_t reg, uint32_t v);
  void rf_set(int path, uint8_t reg, uint32_t mask, uint32_t v);
  void rf_set_check(int path, uint8_t reg, uint32_t v);
  void wait_us(int us);

  // Coexistence indirect registers.
  bool ltec_ready();
  uint32_t ltec_read(uint16_t reg);
  void ltec_write(uint16_t reg, uint32_t value, uint32_t mask);
  void coex_grab();     // 0x38 bits 0-15 = 0x7700 for a one-shot
  void coex_restore();  // 0x38 back to its saved value

  void backup_mac_bb();
  void backup_rf();
  void restore_mac_bb();
  void restore_rf();
  void configure_macbb();
  void afe_setting(bool on);
  void bb_reset();
  void rfe_setting(bool on);
  void agc_bnd_int();
  void rf_setting();
  void lok_setting(int path);
  void txk_setting(int path);
  void rxk1_setting(int path);
  void rxk2_setting(int path, bool init);
  void set_rf0x8(int path);
  bool check_cal(int path, bool use_fail_bit);  // true: failed
  bool poll_marker(int path);
  bool rxk_gsearch(int path, int stage);  // stage 1: failed; stage 2: another round
  void lok_one_shot(int path);
  bool one_shot(int path, Kind kind);  // true: failed
  bool rx_iqk_by_path(int path);       // true: failed
  void iqk_by_path();
  void iqk_by_path_subfunction(int path);
  void start_iqk();
  void iqk_init();

  static uint32_t path_select(int path) { return path == 0 ? 0xF8000008u : 0xF800000Au; }
  static uint32_t path_bit(int path) { return path == 0 ? 0x10u : 0x20u; }

  RtlAdapter adapter_;
  std::shared_ptr<Logger> logger_;
  uint8_t cut_;
  bool path_b_;

  // IQ calibration.
  bool is_2g_ = false;
  uint8_t bw_ = 0;
  uint8_t rxk_gain_ = 18;
  int iqk_step_ = 1;
  int rxk_step_ = 1;
  int step_count_ = 0;
  std::array<PathIqk, 2> iqk_{};
  uint8_t rxk_gain_index_ = 0;
  bool gs_settled_ = false;
  uint32_t coex_saved_ = 0;
  std::array<uint32_t, 2> mac_backup_{};
  std::array<uint32_t, 21> bb_backup_{};
  std::array<std::array<uint32_t, 2>, 5> rf_backup_{};  // by list entry, then path

  // Thermal tracking.
  uint8_t baseline_ = 0xFF;
  uint8_t channel_ = 0;
  uint8_t default_ofdm_ = 24;
  std::array<int, 4> samples_{};
  int sample_pos_ = 0;
  std::array<int, 2> last_swing_ = {INT_MAX, INT_MAX};
};

std::unique_ptr<Jaguar2Calibration> make_jaguar2_calibration(ChipVariant variant, RtlAdapter adapter,
                                                             std::shared_ptr<Logger> logger,
                                                             uint8_t cut, bool path_b);

}  // namespace jaguar2
