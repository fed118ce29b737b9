#pragma once
// The RF calibration of the RTL8822C: IQ calibration (LO leakage, TX and
// RX IQ with an RX gain search) run by the chip's calibration engine from a
// program the host loads, DAC/ADC offset calibration, thermal tracking with
// a synthesizer re-lock, and the coexistence steps that give Wi-Fi the
// shared antenna.

#include "driver/jaguar3/calibration.h"

#include <array>
#include <cstdint>

class RtlJaguar3DeviceTestAccess;

namespace jaguar3 {

class Halrf8822c final : public Jaguar3Calibration {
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

  // The BB-window bases of RF paths A and B, and the RX gain steps.
  static constexpr std::array<uint16_t, 2> RF_WIN{0x3C00, 0x4C00};
  static constexpr std::array<uint16_t, 4> IQMUX{9, 18, 27, 36};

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
    uint16_t rx_gain_search = 0;  // search steps of this run
    Cfir tx_cfir;
    Cfir rx_cfir;
    uint32_t tx_comp = 0;  // 0x1B38 at the narrow widths
    uint32_t rx_comp = 0;  // 0x1B3C at the narrow widths
  };

 private:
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

  friend class ::RtlJaguar3DeviceTestAccess;
};

}  // namespace jaguar3
