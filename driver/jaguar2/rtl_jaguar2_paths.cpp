// The Jaguar2 radio's receive loop, transmit path, beacons, measurements
// and fast retunes: the radio's locks and state around the pieces in
// rx_loop, rx_path, tx_path, beacon and measure.
#include "driver/clock.h"
#include "driver/jaguar2/measure.h"
#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "driver/link_quality.h"

#include <utility>

namespace {

// Puts the radio's locking and stored state around the pieces that do the work: receive, transmit
// and beacon calls are mostly handed on, while measurements and fast retunes take the mutexes
// here. Where both are needed, the device mutex comes first and the radio-state mutex second. A
// fast retune tries the short path in the HAL, records the new channel or width, and falls back to
// a full tune when the short path reports failure. Retunes and NHM readings mark a running CCX
// measurement as disturbed.
constexpr const char* kTag = "Jaguar2";

uint8_t ccx_width_code(ChannelWidth_t w) { return w == CHANNEL_WIDTH_40 ? 1 : w == CHANNEL_WIDTH_80 ? 2 : 0; }

}  // namespace

// Keeps the full channel and its atomic number in step; FastRetune compares against the number
// before it takes a lock.
void RtlJaguar2Device::store_channel(const SelectedChannel& ch) {
  channel_ = ch;
  channel_number_ = ch.channel;
}

// The receive path keeps its own copy of the code, so rx_ must exist before the first call.
void RtlJaguar2Device::store_ccx_width(uint8_t code) {
  ccx_width_ = code;
  rx_->set_width_code(code);
}

// ---------------------------------------------------------------- receive

void RtlJaguar2Device::StartRxLoop(RxCallback on_packet) { start_rx_loop(std::move(on_packet), true); }

void RtlJaguar2Device::StopRxLoop() { rx_loop_->request_stop(); }

void RtlJaguar2Device::start_rx_loop(RxCallback on_packet, bool clear_stop) {
  rx_loop_->start(std::move(on_packet), clear_stop);
}

// Not a passive read: with_nhm is true, so each call runs an NHM measurement and disturbs a CCX
// measurement in progress.
RxQuality RtlJaguar2Device::GetRxQuality() {
  const quarnell::RxQualitySnapshot snapshot = rx_->take_quality();
  return quarnell::build_rx_quality(snapshot, GetRxEnergy(true), quarnell::LinkHealthThresholds{});
}

RxPathActivity RtlJaguar2Device::GetActiveRxPaths() { return rx_->active_paths(); }

// ---------------------------------------------------------------- transmit

bool RtlJaguar2Device::send_packet(const uint8_t* frame, size_t length) {
  return tx_->send_packet(frame, length);
}

size_t RtlJaguar2Device::send_packets(const TxPacketView* views, size_t count) {
  return tx_->send_packets(views, count);
}

TxStats RtlJaguar2Device::GetTxStats() { return adapter_.transport->tx_stats(); }

uint32_t RtlJaguar2Device::GetTxDmaStatus() {
  std::lock_guard lock(device_mutex_);
  return adapter_.transport->read32(0x0210);
}

void RtlJaguar2Device::Stop() {
  {
    std::lock_guard lock(radio_state_mutex);
    busy_arm = quarnell::ChannelBusyArm{};
  }
  // Called with no mutex held: thermal ticks take the device mutex, so waiting for that thread
  // while holding it could deadlock.
  stop_pwrtrack();
  rx_loop_->stop_dig();
  {
    std::lock_guard lock(device_mutex_);
    // Dropped under the mutex SetStationIdentity checks it with, so no new identity can be armed
    // once the old one is cleared.
    ready_for_tx_ = false;
    if (station_.armed()) station_.clear(adapter_, logger_, kTag);
  }
  pcie_quiesce();
}

// ---------------------------------------------------------------- beacons and TSF

bool RtlJaguar2Device::StartBeacon(const uint8_t* frame, size_t length, int interval_tu) {
  return beacons_->start(frame, length, interval_tu);
}

bool RtlJaguar2Device::UpdateBeaconPayload(const uint8_t* frame, size_t length) {
  return beacons_->update_payload(frame, length);
}

bool RtlJaguar2Device::StopBeacon() { return beacons_->stop(); }

int RtlJaguar2Device::AdjustBeaconTiming(int shift_us) { return beacons_->adjust_timing(shift_us); }

int RtlJaguar2Device::AdjustBeaconTimingFine(int shift_us) { return beacons_->adjust_timing_fine(shift_us); }

int RtlJaguar2Device::PinBeaconTbtt(int offset_us) { return beacons_->pin_tbtt(offset_us); }

uint64_t RtlJaguar2Device::ReadTsf() { return beacons_->read_tsf(); }

bool RtlJaguar2Device::WriteTsf(uint64_t tsf) { return beacons_->write_tsf(tsf); }

// ---------------------------------------------------------------- measurements

RxEnergy RtlJaguar2Device::GetRxEnergy(bool with_nhm) {
  // Must come first, since the NHM reading below is given this igi.
  RxEnergy e = jaguar2::energy_from_dig(hal_.dig.get());
  const quarnell::CcxRead read = [this](uint16_t a) { return adapter_.transport->read32(a); };
  const quarnell::CcxWrite write = [this](uint16_t a, uint32_t mask, uint32_t v) {
    adapter_.phy_set_bb_reg(a, mask, v);
  };
  if (with_nhm) {
    // The scope ends before the noise probe takes the device mutex; holding both in this order
    // would invert the lock order and could deadlock against a retune.
    std::lock_guard lock(radio_state_mutex);
    mark_ccx_disturbed(kCcxAbortCompeting);
    const int shift = ccx_tick_shift_now();
    // The period is scaled to the tick of the current width: a shift of 0 asks for 500 ticks, a
    // shift of 1 for 250.
    quarnell::read_nhm(jaguar2::kNhmRegs, e.igi, read, write, e, uint16_t(500 >> shift), uint32_t(shift));
  }
  if (config_.rx.energy_probe) {
    std::lock_guard lock(device_mutex_);
    const jaguar2::NoiseFloor nf = jaguar2::probe_noise_floor(adapter_, is_8822b());
    // An invalid probe leaves the noise-floor fields as they were.
    if (nf.valid) {
      e.noise_floor_valid = true;
      e.noise_floor_dbm = int8_t(nf.floor_dbm);
    }
  }
  return e;
}

// Returns false without running the body before bring-up. The body runs with both mutexes held, so
// it must use the read and write it is given and not call methods that lock, such as
// ReadPacketBuffer.
bool RtlJaguar2Device::with_ccx(const CcxBody& body) {
  if (!brought_up_) return false;
  const quarnell::CcxRead read = [this](uint16_t a) { return adapter_.transport->read32(a); };
  const quarnell::CcxWrite write = [this](uint16_t a, uint32_t mask, uint32_t v) {
    adapter_.phy_set_bb_reg(a, mask, v);
  };
  std::lock_guard device(device_mutex_);
  std::lock_guard radio(radio_state_mutex);
  body(jaguar2::kNhmRegs, read, write);
  return true;
}

// Takes no lock, as GetRxEnergy calls it with the radio-state mutex held. The fast paths below
// change channel_ under both mutexes, so that one is enough to keep them out.
int RtlJaguar2Device::ccx_tick_shift_now() { return jaguar2::ccx_tick_shift(int(channel_.width)); }

EfuseStability RtlJaguar2Device::ProbeEfuseStability(int reads) {
  if (!brought_up_) return {};
  std::lock_guard lock(device_mutex_);
  return jaguar2::probe_efuse_stability(hal_, *logger_, reads);
}

bool RtlJaguar2Device::ReadPacketBuffer(int kind, uint32_t offset, uint8_t* out, size_t length) {
  std::lock_guard lock(device_mutex_);
  return jaguar2::read_packet_buffer(adapter_, *logger_, kind, offset, out, length);
}

quarnell::LaResult RtlJaguar2Device::la_capture(const quarnell::LaParams& params) {
  std::lock_guard lock(device_mutex_);
  // Made at the first capture because the register set depends on the chip cut, and kept
  // afterwards, so the warning appears once at most.
  if (!la_) {
    la_ = std::make_unique<quarnell::LaCapture>(adapter_, logger_, jaguar2::la_regs(variant_, hal_.version.cut));
    if (!is_8822b() && hal_.version.cut == 0) {
      logger_->warn("la_capture: 8821C cut A — LA clock bit unavailable, capture may time out");
    }
  }
  return la_->run(params);
}

ThermalStatus RtlJaguar2Device::GetThermalStatus() {
  ThermalStatus s;
  if (!brought_up_) return s;
  std::lock_guard lock(device_mutex_);
  hal_.read_thermal(s.current, s.baseline);
  // A baseline of 0xFF counts as none, and no delta is reported. The signed casts let a cooler
  // chip give a negative one: current 28 against baseline 30 is -2.
  if (s.baseline != 0xFF) {
    s.delta = int32_t(s.current) - int32_t(s.baseline);
    s.valid = true;
  }
  return s;
}

int RtlJaguar2Device::GetFwBootStatus() { return jaguar2::fw_boot_status(fw_.boot); }

// ---------------------------------------------------------------- fast retune

void RtlJaguar2Device::FastRetune(uint8_t channel, bool keep_cache) {
  if (channel == channel_number_.load()) return;
  std::lock_guard device(device_mutex_);
  std::lock_guard radio(radio_state_mutex);
  mark_ccx_disturbed(kCcxAbortRetune);
  // Saved before store_channel overwrites it; the band comparison below needs it.
  const uint8_t old_channel = channel_.channel;
  const bool ok =
      hal_.fast_retune(channel, uint8_t(channel_.width), channel_.primary_offset, keep_cache);
  SelectedChannel ch = channel_;
  ch.channel = channel;
  store_channel(ch);
  // The channel is already stored, so the full tune works from the same values. It goes straight
  // to the HAL because both mutexes are held here.
  if (!ok) {
    hal_.set_channel_bw(channel, uint8_t(ch.width), rfe_type_, ch.primary_offset);
    return;
  }
  // Channels below 15 form one band, the rest the other: 11 to 36 is a change, 36 to 149 is not.
  // Only a change with a TX-power setting active needs power applied again.
  const bool band_change = (old_channel < 15) != (channel < 15);
  if (band_change && brought_up_ && tx_power_setting_active()) apply_tx_power_current();
}

void RtlJaguar2Device::FastSetBandwidth(ChannelWidth_t width) {
  SelectedChannel full;
  {
    std::lock_guard device(device_mutex_);
    std::lock_guard radio(radio_state_mutex);
    mark_ccx_disturbed(kCcxAbortRetune);
    if (hal_.fast_set_bandwidth(uint8_t(width))) {
      SelectedChannel ch = channel_;
      ch.width = width;
      store_channel(ch);
      store_ccx_width(ccx_width_code(width));
      return;
    }
    // Copied under the locks, which end with this scope: SetMonitorChannel is a retune and takes
    // them itself. The stored width is still the old one.
    full = channel_;
  }
  full.width = width;
  full.spare = 0;
  SetMonitorChannel(full);
}
