#pragma once
// A minimal chip-family radio for tests of the radio interface's own
// operations: a device mutex and the radio-state mutex taken in the
// families' order, an "up" flag, a settable width (and so tick shift), the
// measurement hook over an RtlAdapter, retunes and energy reads that mark an
// armed channel-load measurement as a family's do.

#include "driver/channel_busy.h"
#include "driver/radio.h"
#include "driver/rtl_adapter.h"

#include <atomic>
#include <mutex>
#include <utility>

namespace test {

// The measurement block registers of the two families.
inline constexpr quarnell::NhmRegs kJaguar2Ccx{0x0994, 0x0990, 0x0998, 0x099C, 0x09A0, 0,
                                               0x0FB4, 0x0FA8, 0x0FAC, 0x0FB0, 0x0FA4};
inline constexpr quarnell::NhmRegs kJaguar3Ccx{0x1E60, 0x1E40, 0x1E44, 0x1E48, 0x1E5C, 16,
                                               0x2D4C, 0x2D40, 0x2D44, 0x2D48, 0x2D88};

class FixtureRadio : public IRtlRadio {
 public:
  explicit FixtureRadio(RtlAdapter adapter, quarnell::NhmRegs regs = kJaguar2Ccx)
      : adapter_(std::move(adapter)), regs_(regs) {}

  std::atomic<bool> up{true};
  std::atomic<int> width{CHANNEL_WIDTH_20};
  std::atomic<uint64_t> tx_submitted{0};
  uint8_t igi = 0x20;

  void Init(RxCallback, SelectedChannel c) override { SetMonitorChannel(c); }
  void InitWrite(SelectedChannel c) override { SetMonitorChannel(c); }
  void StartRxLoop(RxCallback) override {}
  void SetMonitorChannel(SelectedChannel c) override {
    std::lock_guard device(device_mutex_);
    std::lock_guard state(radio_state_mutex);
    mark_ccx_disturbed(kCcxAbortRetune);
    channel_ = c;
    width = c.width;
  }
  bool send_packet(const uint8_t*, size_t) override { return false; }
  SelectedChannel GetSelectedChannel() override {
    std::lock_guard device(device_mutex_);
    return channel_;
  }
  void SetCcaMode(bool) override {}
  TxStats GetTxStats() override {
    TxStats s;
    s.submitted = tx_submitted;
    return s;
  }

  RxEnergy GetRxEnergy(bool also_nhm) override {
    RxEnergy e;
    e.tick_us = 4;
    if (!also_nhm) return e;
    std::lock_guard device(device_mutex_);
    std::lock_guard state(radio_state_mutex);
    mark_ccx_disturbed(kCcxAbortCompeting);
    const uint32_t shift = uint32_t(ccx_tick_shift_now());
    quarnell::read_nhm(regs_, igi, read_fn(), write_fn(), e, uint16_t(500 >> shift), shift);
    return e;
  }

  bool with_ccx(const CcxBody& body) override {
    if (!up) return false;
    std::lock_guard device(device_mutex_);
    std::lock_guard state(radio_state_mutex);
    body(regs_, read_fn(), write_fn());
    return true;
  }
  int ccx_tick_shift_now() override {
    const int w = width;
    return w == CHANNEL_WIDTH_10 ? 1 : w == CHANNEL_WIDTH_5 ? 2 : 0;
  }

  // The arm state, read under the radio-state mutex.
  quarnell::ChannelBusyArm arm_state() {
    std::lock_guard state(radio_state_mutex);
    return busy_arm;
  }

 private:
  CcxRead read_fn() {
    return [this](uint16_t a) { return adapter_.transport->read32(a); };
  }
  CcxWrite write_fn() {
    return [this](uint16_t a, uint32_t m, uint32_t v) { adapter_.phy_set_bb_reg(a, m, v); };
  }

  RtlAdapter adapter_;
  quarnell::NhmRegs regs_;
  std::mutex device_mutex_;
  SelectedChannel channel_;
};

}  // namespace test
