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
#include "driver/jaguar2/beacon.h"
#include "driver/jaguar2/chip_variant.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "driver/jaguar2/halmac_jaguar2_fw.h"
#include "driver/jaguar2/halmac_jaguar2_mac_init.h"
#include "driver/jaguar2/halrf_8822b.h"
#include "driver/jaguar2/rx_loop.h"
#include "driver/jaguar2/rx_path.h"
#include "driver/jaguar2/tx_path.h"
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
  void StopRxLoop() override;
  void SetMonitorChannel(SelectedChannel channel) override;
  // The fast paths of a retune and of a narrow-width change; a change they
  // cannot make goes the full way.
  void FastRetune(uint8_t channel, bool keep_cache) override;
  void FastSetBandwidth(ChannelWidth_t width) override;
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

  // Receive statistics of the loop.
  RxQuality GetRxQuality() override;
  RxPathActivity GetActiveRxPaths() override;

  // Frame injection: frame = radiotap header + 802.11 frame.
  bool send_packet(const uint8_t* frame, size_t length) override;
  size_t send_packets(const TxPacketView* views, size_t count) override;
  size_t build_tx_block(const uint8_t* frame, size_t length, uint8_t* out, uint8_t pad) {
    return tx_->build_tx_block(frame, length, out, pad);
  }
  uint8_t tx_ep_for(const uint8_t* descriptor) const { return tx_->tx_ep_for(descriptor); }
  bool ac_queue_ok() const { return tx_->ac_queue_ok(); }
  std::optional<uint8_t> NextTxReportTag() const override { return tx_->next_tx_report_tag(); }
  TxStats GetTxStats() override;
  uint32_t GetTxDmaStatus() override;
  // Ends the radio's threads and its claims on the chip (the channel-busy
  // measurement, ready for TX, a station identity).
  void Stop() override;

  // Beacons aired by the chip and its TSF.
  bool StartBeacon(const uint8_t* frame, size_t length, int interval_tu) override;
  bool UpdateBeaconPayload(const uint8_t* frame, size_t length) override;
  bool StopBeacon() override;
  int AdjustBeaconTiming(int shift_us) override;
  int AdjustBeaconTimingFine(int shift_us) override;
  int PinBeaconTbtt(int offset_us) override;
  uint64_t ReadTsf() override;
  bool WriteTsf(uint64_t tsf) override;

  // Measurements and diagnostics.
  RxEnergy GetRxEnergy(bool with_nhm) override;
  bool with_ccx(const CcxBody& body) override;
  int ccx_tick_shift_now() override;
  EfuseStability ProbeEfuseStability(int reads) override;
  bool ReadPacketBuffer(int kind, uint32_t offset, uint8_t* out, size_t length) override;
  quarnell::LaResult la_capture(const quarnell::LaParams& params);
  ThermalStatus GetThermalStatus() override;
  int GetFwBootStatus() override;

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
  // clear_stop false (Init) keeps a stop requested before the loop began.
  void start_rx_loop(RxCallback on_packet, bool clear_stop);
  // The stored channel and the CCX width code change only through these.
  void store_channel(const SelectedChannel& ch);
  void store_ccx_width(uint8_t code);
  SelectedChannel channel_locked() const { return channel_; }
  void register_dump();
  bool is_8822b() const { return variant_ == jaguar2::ChipVariant::kRtl8822b; }

  RtlAdapter adapter_;
  quarnell::DeviceConfig config_;
  std::shared_ptr<Logger> logger_;
  jaguar2::ChipVariant variant_;
  jaguar2::HalJaguar2 hal_;
  std::unique_ptr<quarnell::LaCapture> la_;
  jaguar2::HalmacJaguar2MacInit mac_;
  jaguar2::HalmacJaguar2Fw fw_;
  SelectedChannel channel_;               // device mutex
  std::atomic<uint8_t> channel_number_{0};  // its channel, for the look without a lock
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


  std::unique_ptr<jaguar2::Jaguar2Calibration> cal_;
  std::mutex device_mutex_;
  quarnell::StationArm station_;
  bool ready_for_tx_ = false;  // device mutex

  std::thread thermal_thread_;
  std::atomic<bool> thermal_stop_{false};

  std::atomic<bool> pcie_quiesced_{false};

  // The transmit path reads these without the device mutex, each under its
  // own small lock.
  std::mutex ampdu_mutex_;
  quarnell::AmpduMode ampdu_;
  std::mutex tx_mode_mutex_;
  std::optional<quarnell::TxMode> tx_mode_;

  // Crystal cap in use (-1 before any set); the pair of trim registers and
  // the store change together under its small lock, for the trim and the
  // receive loop's CFO tracking alike.
  jaguar2::XtalCap xtal_;

  // The receive path and its loop (with the DIG thread), the transmit path
  // and the beacons, made once the members they use are in place.
  std::unique_ptr<jaguar2::RxPath> rx_;
  std::unique_ptr<jaguar2::RxLoop> rx_loop_;
  std::unique_ptr<jaguar2::TxPath> tx_;
  std::unique_ptr<jaguar2::Beacons> beacons_;  // its state under the device mutex
};
