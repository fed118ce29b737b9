#pragma once
// The Jaguar2 radio (RTL8822B, the RTL8812BU adapter; the RTL8821C variant
// is carried). The driver core makes one for chip id 0x0A or 0x50; the
// sampler reads its capabilities, brings it up once with InitWrite,
// retunes it with SetMonitorChannel and destroys it at close.
//
// Bring-up order: power sequence and chip version, firmware download (the
// whole power-up again when it fails, four attempts in all), MAC, BB/RF
// enable, efuse RFE type, the firmware's information packets, PHY tables
// (directly or through the firmware), efuse RF trims, TRX mode, the first
// channel, LC and IQ calibration, RFE/beamforming defaults, TX power,
// coexistence grant, receive enable, then the configured extras and the
// optional thermal-tracking thread.
//
// Locks: the device mutex serialises all register work after bring-up
// (retunes, TX-power changes, MAC features, thermal ticks); retunes also
// take the radio-state mutex of IRtlRadio, always after the device mutex.
// The flags read without the device mutex are atomics.

#include "driver/device_config.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/jaguar2/halmac_jaguar2_mac_init.h"
#include "driver/jaguar2/halrf_8822b.h"
#include "driver/la_capture.h"
#include "driver/link_quality.h"
#include "driver/logger.h"
#include "driver/radio.h"
#include "driver/rtl_adapter.h"
#include "driver/station.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class RtlJaguar2Device : public IRtlRadio {
 public:
  RtlJaguar2Device(RtlAdapter adapter, std::shared_ptr<Logger> logger,
                   jaguar2::ChipVariant variant, quarnell::DeviceConfig config);
  ~RtlJaguar2Device() override;

  // Bring-up and tuning.
  void Init(RxCallback on_packet, SelectedChannel channel) override;
  void InitWrite(SelectedChannel channel) override;
  void StartRxLoop(RxCallback on_packet) override;
  void SetMonitorChannel(SelectedChannel channel) override;
  SelectedChannel GetSelectedChannel() override;
  AdapterCaps GetAdapterCaps() override;

  // TX power.
  TxCaps GetTxCaps() override;
  quarnell::TxPowerCaps GetTxPowerCaps() override;
  int SetTxPowerOffsetQdb(int qdb) override;
  void SetTxPowerIndexOverride(int index) override;
  bool SetTxPowerRateDiffs(std::optional<quarnell::TxRateDiffsQdb> diffs) override;
  bool ReApplyTxPower() override;
  TxPowerState GetTxPowerState() override;
  // Default per-packet power step of frames that ask for none (0 none, 1
  // -3 dB, 2 -7 dB, 3 -11 dB, 4 +3 dB, 5 +6 dB).
  void SetTxPacketPowerStep(uint8_t step);
  uint8_t GetTxPacketPowerStep() const { return packet_power_step_; }

  // MAC features.
  bool SetAckResponder(quarnell::MacAddr mac) override;
  void ClearAckResponder() override;
  bool SetStationIdentity(quarnell::MacAddr own, quarnell::MacAddr bssid) override;
  bool ClearStationIdentity() override;
  bool SetAmpduMode(quarnell::AmpduMode mode) override;
  void ClearAmpduMode() override;
  quarnell::AmpduMode GetAmpduMode() override;
  void SetCcaMode(bool disable) override;
  bool GetPermanentMacAddress(uint8_t* out6) override;
  void SetTxMode(quarnell::TxMode mode) override;
  void ClearTxMode() override;
  std::optional<quarnell::TxMode> GetTxMode();

  // Crystal trim; a negative cap takes the efuse default.
  int SetXtalCap(int cap) override;
  int GetXtalCap() override;

  // Test transmissions: a single tone on path A at an RF gain (low 5 bits),
  // and a hardware continuous modulated transmission. A start while active
  // and a stop while inactive do nothing.
  void StartCwTone(uint8_t gain);
  void StopCwTone();
  void StartContinuousTx(const quarnell::TxMode& mode);
  void StopContinuousTx();
  bool cw_tone_active() const { return cw_active_; }
  bool continuous_tx_active() const { return ctx_active_; }

  bool send_packet(const uint8_t* frame, size_t length) override;
  bool with_ccx(const CcxBody& body) override;
  int ccx_tick_shift_now() override;

  const RtlAdapter& adapter() const { return adapter_; }
  jaguar2::ChipVariant variant() const { return variant_; }
  const quarnell::DeviceConfig& config() const { return config_; }
  jaguar2::HalJaguar2& hal() { return hal_; }
  bool brought_up() const { return brought_up_; }
  bool thermal_tracking() const { return thermal_thread_.joinable(); }

 private:
  void bring_up(SelectedChannel channel);
  void power_up(ChannelWidth_t width);
  void start_pwrtrack();
  void stop_pwrtrack();
  void stop_dig();
  void thermal_loop();
  void apply_ac_tx_queue_knobs();
  void apply_replay_wseq();
  // Bring-up's TX-power step: the flat override when one is set, else the
  // efuse walk with the offset and the per-rate shape. Device mutex held
  // (or bring-up running).
  void apply_tx_power_current();
  bool tx_power_setting_active() const;
  void pcie_quiesce();
  void start_rx_loop(RxCallback on_packet);
  void register_dump();
  bool is_8822b() const { return variant_ == jaguar2::ChipVariant::kRtl8822b; }

  RtlAdapter adapter_;
  quarnell::DeviceConfig config_;
  // Receive-quality statistics and per-path activity of the receive loop.
  std::mutex rx_quality_mutex_;
  quarnell::RxQualitySnapshot rx_quality_;
  quarnell::RxPathActivityAccumulator rx_paths_;
  std::shared_ptr<Logger> logger_;
  jaguar2::ChipVariant variant_;
  jaguar2::HalJaguar2 hal_;
  std::unique_ptr<quarnell::LaCapture> la_;
  jaguar2::HalmacJaguar2MacInit mac_;
  jaguar2::HalmacJaguar2Fw fw_;
  SelectedChannel channel_;
  uint8_t ccx_width_ = 0;  // 1 at 40 MHz, 2 at 80 MHz, else 0

  // TX-power settings: index override (-1 none), offset in index steps,
  // per-rate shape.
  std::atomic<int> override_index_{-1};
  std::atomic<int> offset_steps_{0};
  std::optional<quarnell::TxRateDiffsQdb> rate_diffs_;
  std::atomic<bool> rate_diffs_active_{false};
  std::atomic<uint8_t> packet_power_step_{0};

  std::atomic<bool> brought_up_{false};
  uint8_t rfe_type_ = 0;

  // CW tone and continuous TX, with the registers they put back.
  std::atomic<bool> cw_active_{false};
  uint32_t cw_saved_rf00_ = 0;
  std::array<uint32_t, 4> cw_saved_words_{};  // 0x0CB0, 0x0EB0, 0x0CB4, 0x0EB4
  std::atomic<bool> ctx_active_{false};
  uint32_t ctx_saved_838_ = 0;

  // The receive loop's gain-control thread.
  std::thread dig_thread_;
  std::atomic<bool> dig_stop_{false};

  std::unique_ptr<jaguar2::Jaguar2Calibration> cal_;
  std::mutex device_mutex_;
  quarnell::StationArm station_;
  bool ready_for_tx_ = false;  // device mutex

  std::thread thermal_thread_;
  std::atomic<bool> thermal_stop_{false};

  std::atomic<bool> rx_stop_{false};
  std::atomic<bool> rx_running_{false};
  std::atomic<bool> pcie_quiesced_{false};

  // The transmit path reads these without the device mutex, each under its
  // own small lock.
  std::mutex ampdu_mutex_;
  quarnell::AmpduMode ampdu_;
  std::mutex tx_mode_mutex_;
  std::optional<quarnell::TxMode> tx_mode_;

  // Port 0 held by a beacon (set by the beacon operations).
  bool beacon_stored_ = false;       // device mutex
  bool beacon_owns_port0_ = false;   // device mutex

  // Crystal cap in use (-1 before any set); the pair of trim registers and
  // the store change together under the small lock.
  std::mutex xtal_mutex_;
  std::atomic<int> xtal_cap_{-1};
};
