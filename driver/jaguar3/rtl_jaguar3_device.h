#pragma once
// The Jaguar3 radio (RTL8822C and RTL8822E, the RTL8812CU and RTL8812EU
// adapters). It owns the chip's layers by value: the HAL (efuse, firmware,
// MAC initialisation, PHY tables, calibration), the channel and bandwidth
// control and the runtime PHY tuning. Construction and the capability
// record touch no register; destruction leaves the chip powered.
//
// Locks, outermost first: device_mutex, then the radio-state mutex of the
// base. ampdu_mutex, rx_stats_mutex and the accumulator's mutex are leaves.
// What other threads read or write without a lock is atomic.

#include "driver/clock.h"
#include "driver/device_config.h"
#include "driver/jaguar3/chip_variant.h"
#include "driver/jaguar3/hal_jaguar3.h"
#include "driver/jaguar3/phydm_runtime_jaguar3.h"
#include "driver/jaguar3/radio_management_jaguar3.h"
#include "driver/jaguar3/txpkt_pwr_bank.h"
#include "driver/la_capture.h"
#include "driver/link_quality.h"
#include "driver/logger.h"
#include "driver/radio.h"
#include "driver/rtl_adapter.h"
#include "driver/station.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

class RtlJaguar3DeviceTestAccess;

namespace jaguar3 {

// The noise-histogram busy measurement.
struct NhmBusyState {
  bool configured = false;   // thresholds written
  uint32_t period_word = 0;  // last written to BB 0x1E40
  uint32_t ctrl = 0;         // BB 0x1E60 as cached
  bool armed = false;
};

// PHY-status sums of the receive parser; path A. The sums are 64-bit: a
// window read seldom would overflow 32-bit ones after a few million
// frames.
struct RxStats {
  uint64_t power_frames = 0;
  int64_t power_sum = 0;
  int32_t power_max = -128;
  int64_t snr_sum = 0;
  int32_t snr_min = 127;
  uint64_t snr_count = 0;
  int64_t evm_sum = 0;
  uint64_t evm_count = 0;
  double noise_sum_dbm = 0.0;
  uint64_t noise_count = 0;
};

// CFO tracking of the receive parser.
struct CfoTrack {
  int64_t tail_sum = 0;
  uint32_t samples = 0;
  bool active = false;
  bool inverted = false;
  bool stepped_last = false;
  double last_abs_cfo = 0.0;
};

// TX power bookkeeping: the RTL8822E's efuse bases of the tuned channel.
struct TxPwrState {
  uint8_t base_a = 0;
  uint8_t base_b = 0;
  bool base_cached = false;  // cleared when the channel number changes
  bool needs_full = false;   // a full reprogramming is due
};

struct CwState {
  std::atomic<bool> active{false};
  uint32_t saved_rf0 = 0;  // low 20 bits of RF path A register 0
};

// Continuous modulated transmission.
struct CtxState {
  std::atomic<bool> active{false};
  uint8_t saved_522 = 0;
  uint8_t saved_1a04 = 0;  // bits 28-31 of BB 0x1A04
};

struct BeaconState {
  int32_t interval_tu = 0;  // 0: no beacon
  bool hw_set = false;      // beacon control or AP network type may still be set
  int64_t tbtt_offset_us = 0;
};

// The logic analyser of this family: its buffer in the packet buffer
// (bytes 0x20000-0x40000), the full-buffer option and the trigger-time
// unit at bit 16 of the analyser's configuration word.
inline constexpr quarnell::LaRegs kLaRegs{true, 0x00020000, 0x00040000, false, false, true, 16};

}  // namespace jaguar3

class RtlJaguar3Device : public IRtlRadio {
 public:
  RtlJaguar3Device(RtlAdapter adapter, std::shared_ptr<Logger> logger,
                   jaguar3::ChipVariant variant, quarnell::DeviceConfig config);
  ~RtlJaguar3Device() override;

  void Init(RxCallback on_packet, SelectedChannel channel) override;
  void InitWrite(SelectedChannel channel) override;
  void StartRxLoop(RxCallback on_packet) override;
  void SetMonitorChannel(SelectedChannel channel) override;
  void FastRetune(uint8_t channel, bool reuse_snapshot) override;
  void FastSetBandwidth(ChannelWidth_t width) override;
  quarnell::TxPowerCaps GetTxPowerCaps() override;
  TxCaps GetTxCaps() override;
  AdapterCaps GetAdapterCaps() override;
  bool send_packet(const uint8_t* frame, size_t length) override;
  SelectedChannel GetSelectedChannel() override;
  bool SetAckResponder(quarnell::MacAddr peer) override;
  bool SetAmpduMode(quarnell::AmpduMode mode) override;
  void SetCcaMode(bool on) override;
  void Stop() override;
  int SetXtalCap(int value) override;
  bool HasTxDmaStatus() const override { return true; }
  bool with_ccx(const CcxBody& body) override;
  int ccx_tick_shift_now() override;

  // Ends a CW tone if one is on the air.
  void StopCwTone();
  void StartCwTone(uint8_t gain);

  // TX power from the override, offset and per-rate differences in force;
  // the caller holds device_mutex.
  void apply_tx_power_current(bool full);
  // The IGI floor of a retune: the configured floor at 40 and 80 MHz once
  // armed, else none. The caller holds device_mutex.
  void apply_igi_floor_locked(uint8_t channel, ChannelWidth_t width, bool armed);

  // Board routing and bring-up options, run inside the bring-up's write
  // batch.
  void apply_dpdt_route_8822e();
  void efem_pinmux_8822e();
  // Throws "Jaguar3: AC-queue options could not be set" when a write is
  // refused.
  void apply_ac_tx_queue_knobs();
  // Applies the configured register replay file; never throws for the
  // file's sake.
  void apply_replay_wseq();

  // The driver RX loop on the calling thread, and the body of the
  // coex/PHY runtime thread.
  void start_rx_loop(RxCallback callback, bool clear_stop);
  void coex_runtime_loop();

  // Receive loop.
  void StopRxLoop() override;
  // One finished bulk-IN transfer (the transport's completion callback).
  void on_rx_completion(const uint8_t* data, int length);
  // The runtime thread's walk of a bulk-IN read: every chip-to-host TX
  // report in it delivered, nothing else; the same bounds as the parser.
  void deliver_tx_reports(const uint8_t* data, size_t length);

  // Transmit path.
  size_t send_packets(const TxPacketView* views, size_t count) override;
  void SetTxMode(quarnell::TxMode mode) override;
  void ClearTxMode() override;
  TxStats GetTxStats() override;
  std::optional<uint8_t> NextTxReportTag() const override;
  bool ac_queue_ok() const;
  uint8_t tx_ep_for_qsel(uint8_t qsel) const;
  uint8_t tx_ep_for_descriptor(const uint8_t* desc) const;
  uint8_t peek_tx_qsel(const uint8_t* frame, size_t length, const quarnell::AmpduMode& mode) const;
  bool send_one(const uint8_t* frame, size_t length, const quarnell::AmpduMode& mode);
  bool send_built_block(uint8_t* block, size_t length);
  // 0 when the frame is not usable, else 48 + 8 x pad_units + payload.
  size_t build_tx_block(const uint8_t* frame, size_t length, uint8_t* out, uint8_t pad_units,
                        const quarnell::AmpduMode& mode);
  // The bulk maximum packet size of the link (1024, 512 or 64).
  size_t bulk_packet_size() const;

  // TX power.
  int SetTxPowerOffsetQdb(int offset_qdb) override;
  void SetTxPowerIndexOverride(int index) override;
  bool SetTxPowerRateDiffs(std::optional<quarnell::TxRateDiffsQdb> diffs) override;
  bool ReApplyTxPower() override;
  TxPowerState GetTxPowerState() override;
  int txpkt_idx_for_qdb(int qdb) const;
  uint8_t txpkt_type_for_idx(int index);
  int SetTxPacketPowerOffsetQdb(int qdb);
  void apply_txpkt_banks_locked();

  // MAC features.
  void ClearAckResponder() override;
  bool SetStationIdentity(quarnell::MacAddr own, quarnell::MacAddr bssid) override;
  bool ClearStationIdentity() override;
  void ClearAmpduMode() override;
  quarnell::AmpduMode GetAmpduMode() override;
  uint64_t ReadTsf() override;
  bool WriteTsf(uint64_t tsf) override;
  bool StartBeacon(const uint8_t* frame, size_t length, int interval_tu) override;
  bool UpdateBeaconPayload(const uint8_t* frame, size_t length) override;
  bool StopBeacon() override;
  int AdjustBeaconTiming(int shift_us) override;
  int AdjustBeaconTimingFine(int shift_us) override;
  int PinBeaconTbtt(int offset_us) override;

  // CCA and measurements.
  bool SetCcaGates(bool primary_off, bool edcca_off) override;
  bool GetCcaGates(bool& primary_off, bool& edcca_off) override;
  RxEnergy GetRxEnergy(bool with_nhm) override;
  uint32_t ArmNhmBusy(uint32_t period_us) override;
  NhmBusy ReadNhmBusy() override;
  RxPathActivity GetActiveRxPaths() override;
  RxQuality GetRxQuality() override;
  // With device_mutex held.
  void apply_cca_mode_locked(bool disable);
  void apply_cca_gates_locked(bool primary_off, bool edcca_off);

  // Test signals and diagnostics.
  void StartContinuousTx(const quarnell::TxMode& mode);
  void StopContinuousTx();
  int GetXtalCap() override;
  EfuseStability ProbeEfuseStability(int reads) override;
  quarnell::LaResult la_capture(const quarnell::LaParams& params);
  ThermalStatus GetThermalStatus() override;
  bool ReadPacketBuffer(int kind, uint32_t offset, uint8_t* out, size_t length) override;
  bool DumpMacRegisters() override;
  uint32_t GetTxDmaStatus() override;
  void DumpChipState() override;
  bool GetPermanentMacAddress(uint8_t* out) override;
  int GetFwBootStatus() override;

 private:
  // The bring-up's channel, calibration and path steps, with their laps
  // when timed; for_rx: Init's form (RX path always on, no DPK bypass).
  void bring_up_channel(SelectedChannel sc, InitTimer* timer, bool for_rx);
  // The per-packet power banks' word for BB 0x1E70 bits 16-31.
  uint16_t txpkt_bank_word() const;
  void write_txpkt_banks();
  // The channel number and width code the transmit path reads from other
  // threads; kept with every write of channel.
  void mirror_channel() {
    channel_mirror.store(uint32_t(channel.channel) | uint32_t(uint8_t(channel.width)) << 8);
  }
  uint8_t tuned_channel_number() const { return uint8_t(channel_mirror.load()); }
  ChannelWidth_t tuned_width() const { return ChannelWidth_t(int32_t(channel_mirror.load() >> 8)); }
  // The PHY tuning thread of one RX loop run.
  void phy_thread_loop(std::atomic<bool>& stop);
  void cfo_step();
  void txbf_check(const uint8_t* frame, size_t length, bool crc_error);
  void rx_statistics(const Packet& p, uint8_t page);
  void apply_cca_registers_locked(bool primary_off, bool edcca_off);
  void rollback_beacon_arm_locked(const char* reason);
  bool disable_beacon_locked();
  uint64_t read_tsf_locked(bool reread);
  bool write_tsf_locked(uint64_t tsf);
  // BBDUMP lines of the baseband registers 0x0000-0x4FFC.
  void bb_dump();
  // The CW-tone hold of InitWrite; closes the write batch.
  void cw_tone_hold();

  RtlAdapter adapter;
  quarnell::DeviceConfig config;
  std::shared_ptr<Logger> logger;
  jaguar3::ChipVariant variant;
  std::atomic<int32_t> xtal_cap{-1};  // -1: never set
  jaguar3::HalJaguar3 hal;
  std::unique_ptr<quarnell::LaCapture> la;
  jaguar3::RadioManagementJaguar3 radio_mgmt;
  jaguar3::PhydmRuntimeJaguar3 phydm;
  std::atomic<bool> igi_floor_armed{false};
  SelectedChannel channel{};
  std::atomic<uint8_t> bw_code{0};  // 1 at 40 MHz, 2 at 80 MHz, else 0
  std::function<void(const Packet&)> rx_callback;
  std::atomic<int> tx_power_override{-1};
  std::atomic<int> tx_power_offset{0};
  std::atomic<uint64_t> tx_report_seq{0};
  jaguar3::TxPktPwrBankPlanner txpkt_banks;
  std::atomic<uint16_t> txpkt_word{0};
  int32_t txpkt_default_steps = 0;
  std::atomic<uint8_t> txpkt_type{0};  // read by the transmit path on any thread
  bool txpkt_banks_ready = false;
  quarnell::AmpduMode ampdu_mode{false, 0, 16, 7, true, 0x20, true};
  std::mutex ampdu_mutex;
  std::atomic<bool> tx_power_clamped_low{false};
  std::atomic<bool> tx_power_clamped_high{false};
  std::atomic<bool> up{false};
  jaguar3::NhmBusyState nhm_busy;
  std::mutex rx_stats_mutex;
  jaguar3::RxStats rx_stats;
  quarnell::RxPathActivityAccumulator rx_paths;
  jaguar3::CfoTrack cfo_track;
  std::atomic<uint64_t> mark_count{0};
  std::atomic<bool> txbf_pending{false};
  bool txbf_applied = false;
  std::atomic<uint64_t> cbr_count{0};
  quarnell::MacAddr txbf_peer{};
  bool cca_primary_gate = false;
  bool edcca_gate = false;
  bool rx_with_tx = false;
  jaguar3::TxPwrState txpwr_state;
  std::optional<quarnell::TxRateDiffsQdb> rate_diffs;
  std::optional<quarnell::TxMode> tx_mode;
  jaguar3::CwState cw;
  jaguar3::CtxState ctx;
  std::thread runtime_thread;
  std::atomic<bool> runtime_stop{false};
  jaguar3::BeaconState beacon;
  std::atomic<bool> rx_stop{false};
  std::atomic<bool> rx_running{false};
  std::atomic<uint32_t> channel_mirror{0};  // channel number | width code << 8
  // Loop-local state of the running RX loop, touched by its completions.
  struct RxRun {
    uint64_t completions = 0;
    uint64_t frames = 0;
    int64_t aborts = 0;
    uint32_t cfo_base = 0;
    bool cfo_base_valid = false;
    quarnell::Clock::time_point cfo_deadline{};
  } rx_run;
  std::mutex tx_mode_mutex;  // leaf: guards tx_mode
  bool rx_filters_closed = false;
  std::mutex device_mutex;
  quarnell::StationArm station;
  bool ready = false;

  friend class ::RtlJaguar3DeviceTestAccess;
};
