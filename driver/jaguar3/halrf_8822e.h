#pragma once
// The RF calibration of the RTL8822E: DAC calibration (ADC DC offsets, DAC
// MSB and DC codes), IQ calibration with the TX gain calibration behind it,
// thermal power tracking on 5 GHz with a synthesizer re-lock, and the
// coexistence steps that give Wi-Fi the shared antenna. The object keeps
// its results between calls; it takes two switches of the configuration
// once, at construction.

#include "driver/jaguar3/calibration.h"

#include <array>
#include <cstdint>

class RtlJaguar3DeviceTestAccess;

namespace jaguar3 {

class Halrf8822e final : public Jaguar3Calibration {
 public:
  Halrf8822e(RtlAdapter adapter, std::shared_ptr<Logger> logger,
             const quarnell::DeviceConfig& config);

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

 private:
  template <typename T, size_t N>
  using arr = std::array<T, N>;

  // Chip access and logging.
  RtlAdapter adapter;
  std::shared_ptr<Logger> logger;

  // Switches, copied once.
  bool skip_txgapk_ = false;
  bool txgapk_gaintab_log_ = false;

  // DAC calibration.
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
  uint8_t iqk_band = 0;
  uint8_t iqk_bw = 0;
  uint8_t iqk_nb = 0;
  uint8_t iqk_times = 0;
  uint8_t iqk_fail_step = 0;
  uint32_t rf18_backup = 0;
  arr<uint32_t, 2> rf18_at_result{};
  arr<bool, 2> lok_fail{};
  arr<arr<bool, 2>, 2> txk_fail{};
  arr<arr<bool, 2>, 2> rxk_fail{};
  arr<arr<uint32_t, 2>, 2> lok_word{};
  arr<arr<uint32_t, 2>, 2> tx_iqc{};
  arr<arr<uint32_t, 2>, 2> rx_iqc{};
  arr<arr<uint32_t, 2>, 2> iqk_1b70{};
  arr<arr<arr<arr<int16_t, 17>, 2>, 2>, 2> cfir_re{};  // [slot][path][TX, RX][tap]
  arr<arr<arr<arr<int16_t, 17>, 2>, 2>, 2> cfir_im{};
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

  friend class ::RtlJaguar3DeviceTestAccess;
};

}  // namespace jaguar3
