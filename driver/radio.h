#pragma once
// IRadio: the abstract radio through which everything above the driver
// talks to a chip family; IRtlRadio adds what only the Realtek chips have.
//
// The order of the virtual operations is fixed (both families and their
// users are built against it): keep new operations at the end of their
// class. A default either does nothing, answers "not supported" (false, 0,
// -1 or an empty record) or is built from other operations.

#include "driver/channel_busy.h"
#include "driver/events.h"
#include "driver/link_quality.h"
#include "driver/radio_records.h"
#include "driver/radio_types.h"
#include "driver/tx_power.h"
#include "driver/usb_transport.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

class IRadio {
 public:
  using RxCallback = std::function<void(const Packet&)>;

  virtual ~IRadio() = default;
  virtual void Init(RxCallback on_packet, SelectedChannel channel) = 0;
  // Bring-up for monitor use and injection; throws when it fails.
  virtual void InitWrite(SelectedChannel channel) = 0;
  virtual void StartRxLoop(RxCallback on_packet) = 0;
  virtual void StopRxLoop() {}
  virtual void SetMonitorChannel(SelectedChannel channel) = 0;
  virtual void FastRetune(uint8_t channel, bool unused);
  virtual void FastSetBandwidth(ChannelWidth_t width);
  virtual void SetTxPower(uint8_t index) { SetTxPowerIndexOverride(int{index}); }
  virtual quarnell::TxPowerCaps GetTxPowerCaps() { return {}; }
  // Answers the offset applied, in quarter dB.
  virtual int SetTxPowerOffsetQdb(int /*qdb*/) { return 0; }
  virtual void SetTxPowerIndexOverride(int /*index*/) {}
  virtual bool SetTxPowerRateDiffs(std::optional<quarnell::TxRateDiffsQdb> /*diffs*/) {
    return false;
  }
  virtual bool ReApplyTxPower() { return false; }
  virtual TxPowerState GetTxPowerState() { return {}; }
  virtual ThermalStatus GetThermalStatus() { return {}; }
  virtual TxCaps GetTxCaps() { return {}; }
  virtual AdapterCaps GetAdapterCaps() { return {}; }
  virtual RxPathActivity GetActiveRxPaths() { return {}; }
  virtual bool send_packet(const uint8_t* frame, size_t length) = 0;
  virtual bool SetAckResponder(quarnell::MacAddr /*peer*/) { return false; }
  virtual void ClearAckResponder() {}
  virtual bool SetStationIdentity(quarnell::MacAddr /*own*/, quarnell::MacAddr /*bssid*/) {
    return false;
  }
  virtual bool ClearStationIdentity() { return true; }
  virtual bool SetAmpduMode(quarnell::AmpduMode /*mode*/) { return false; }
  virtual void ClearAmpduMode() {}
  virtual quarnell::AmpduMode GetAmpduMode();
  virtual bool SendTrigger(quarnell::TriggerConfig /*config*/) { return false; }
  virtual bool ConfigureTwt(quarnell::TwtConfig /*config*/) { return false; }
  virtual bool TeardownTwt(quarnell::TwtConfig /*config*/) { return false; }
  virtual bool TwtBindSta(quarnell::TwtStaAct /*action*/) { return false; }
  virtual bool ConfigureTwtOfdma(quarnell::TwtOfdmaConfig /*config*/) { return false; }
  virtual bool ConfigureUlOfdma(quarnell::UlOfdmaConfig /*config*/) { return false; }
  virtual bool RegisterPeerSta(const uint8_t* /*address*/, uint8_t, uint8_t) { return false; }
  virtual bool RegisterBeamformee(const uint8_t* /*address*/, uint8_t, uint8_t,
                                  quarnell::StaBfCaps /*caps*/) {
    return false;
  }
  virtual bool StartSounding(quarnell::SoundingConfig /*config*/) { return false; }
  // Sends each non-null view once; answers how many send_packet accepted.
  virtual size_t send_packets(const TxPacketView* views, size_t count);
  virtual SelectedChannel GetSelectedChannel() = 0;
  virtual bool GetPermanentMacAddress(uint8_t* /*out6*/) { return false; }
  virtual uint64_t ReadTsf() { return 0; }
  virtual bool WriteTsf(uint64_t /*tsf_us*/) { return false; }
  virtual bool ReadTsfAndFreeRun(uint64_t& /*tsf_us*/, uint64_t& /*free_run*/) { return false; }
  virtual bool StartBeacon(const uint8_t* /*frame*/, size_t /*length*/, int /*interval*/) {
    return false;
  }
  virtual bool UpdateBeaconPayload(const uint8_t* /*frame*/, size_t /*length*/) { return false; }
  virtual bool StopBeacon() { return false; }
  virtual bool SetBeaconBackoff(bool /*on*/) { return false; }
  virtual void SetCcaMode(bool on) = 0;
  // The three beacon timing operations answer the microseconds applied,
  // which may be negative.
  virtual int AdjustBeaconTiming(int /*amount*/) { return 0; }
  virtual int AdjustBeaconTimingFine(int /*us*/) { return 0; }
  virtual int PinBeaconTbtt(int /*us*/) { return 0; }
  virtual void Stop() {}
  virtual void SetTxMode(quarnell::TxMode /*mode*/) {}
  virtual void ClearTxMode() {}
  virtual TxStats GetTxStats() { return {}; }
  virtual RxQuality GetRxQuality() { return {}; }
  virtual ChannelBusy GetChannelBusy() { return {}; }
  virtual uint32_t ArmChannelBusy(uint32_t /*period_us*/) { return 0; }
  virtual int GetFwBootStatus() { return 0; }

  // Writes the "tx.report" record, then hands the report to the installed
  // callback.  The callback runs outside the TX-report mutex, so it may take
  // that mutex itself (to replace or clear itself, say); the delivery count
  // and the condition let whoever replaces the callback wait until no
  // delivery is running.
  void DeliverTxReport(quarnell::EventSink& sink, const quarnell::TxReport& report,
                       const char* fmt);

 protected:
  std::mutex tx_report_mutex;
  std::condition_variable tx_report_cond;  // notified after every delivery
  int tx_report_deliveries = 0;            // guarded by tx_report_mutex
  std::function<void(const quarnell::TxReport&)> tx_report_callback;  // guarded by tx_report_mutex
};

class IRtlRadio : public IRadio {
 public:
  // Register access handed to a measurement body: a 32-bit read and a
  // masked baseband write (register, mask, value).
  using CcxRead = quarnell::CcxRead;
  using CcxWrite = quarnell::CcxWrite;
  using CcxBody = std::function<void(const quarnell::NhmRegs&, const CcxRead&, const CcxWrite&)>;

  virtual std::optional<uint8_t> NextTxReportTag() const { return std::nullopt; }
  // Crystal trim; a negative value asks for the efuse default. -1: not supported.
  virtual int SetXtalCap(int /*value*/) { return -1; }
  virtual int GetXtalCap() { return -1; }
  virtual RxEnergy GetRxEnergy(bool also_nhm);
  virtual uint32_t ArmNhmBusy(uint32_t /*period_us*/) { return 0; }
  virtual NhmBusy ReadNhmBusy() { return {}; }
  virtual EfuseStability ProbeEfuseStability(int /*passes*/) { return {}; }
  virtual void DumpChipState() {}
  virtual uint32_t GetTxDmaStatus() { return 0; }
  virtual bool HasTxDmaStatus() const { return false; }
  virtual bool DumpMacRegisters() { return false; }
  virtual bool ReadPacketBuffer(int /*selector*/, uint32_t /*offset*/, uint8_t* /*out*/,
                                size_t /*length*/) {
    return false;
  }
  virtual bool SetCcaGates(bool, bool) { return false; }
  virtual bool GetCcaGates(bool&, bool&) { return false; }
  // Runs body with the family's measurement registers under the device and
  // radio-state mutexes; false (body not run) when the radio is not up.
  virtual bool with_ccx(const CcxBody& /*body*/) { return false; }
  // Tick length of the measurement block is 4 << this many microseconds.
  virtual int ccx_tick_shift_now() { return 0; }

  // The channel load over an armed period (ArmChannelBusy), or, with none
  // armed or the radio down, a 2 ms measurement taken at once.
  ChannelBusy GetChannelBusy() override;
  // Arms a channel-load measurement of about period_us (250 to 60,000
  // ticks) and answers its length in microseconds; 0 when nothing was armed.
  uint32_t ArmChannelBusy(uint32_t period_us) override;

 protected:
  // Why an armed channel-load measurement can no longer be trusted.
  static constexpr uint8_t kCcxAbortCompeting = 1;  // the block was reprogrammed
  static constexpr uint8_t kCcxAbortRetune = 2;     // the channel or width changed
  // The families' retunes mark kCcxAbortRetune, and their noise-histogram
  // reads and arms kCcxAbortCompeting. Only the first mark of an armed
  // measurement counts. The caller holds radio_state_mutex.
  void mark_ccx_disturbed(uint8_t code);

  // Taken inside the family's device mutex, never before it.
  std::mutex radio_state_mutex;
  quarnell::ChannelBusyArm busy_arm;  // guarded by radio_state_mutex
};
