/*
 * Lets a test look into and steer a live Jaguar3 device through static functions that keep no
 * state of their own, and supplies a calibration double to put in its HAL. Once replace_rfk has
 * installed the double, a calibration call made through the HAL ends in Op::run, which counts it
 * and runs the script, and a throw travels back to the caller. begin_rx must come before
 * completions are handed to the parser. Some accessors take the device's mutex; the others touch
 * members directly, so for those that are not atomic the test must keep other threads away.
 */
#pragma once
// Test-only access to a Jaguar3 radio's private state, and a calibration
// whose operations a test scripts (counted calls, thrown failures).

#include "driver/jaguar3/rtl_jaguar3_device.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// The device has to befriend this class by its exact name in the global namespace; renaming or
// moving it cuts off the private members.
class RtlJaguar3DeviceTestAccess {
 public:
  static jaguar3::HalJaguar3& hal(RtlJaguar3Device& d) { return d.hal; }
  static RtlAdapter& adapter(RtlJaguar3Device& d) { return d.adapter; }
  static jaguar3::ChipVariant variant(const RtlJaguar3Device& d) { return d.variant; }
  static const quarnell::DeviceConfig& config(const RtlJaguar3Device& d) { return d.config; }
  static jaguar3::RadioManagementJaguar3& radio_mgmt(RtlJaguar3Device& d) { return d.radio_mgmt; }
  static jaguar3::PhydmRuntimeJaguar3& phydm(RtlJaguar3Device& d) { return d.phydm; }
  static quarnell::StationArm& station(RtlJaguar3Device& d) { return d.station; }
  static std::mutex& device_mutex(RtlJaguar3Device& d) { return d.device_mutex; }
  static bool up(const RtlJaguar3Device& d) { return d.up; }
  static bool ready(const RtlJaguar3Device& d) { return d.ready; }
  static int32_t xtal_cap(const RtlJaguar3Device& d) { return d.xtal_cap; }
  static int tx_power_override(const RtlJaguar3Device& d) { return d.tx_power_override; }
  static quarnell::AmpduMode ampdu_mode(const RtlJaguar3Device& d) { return d.ampdu_mode; }

  // What other threads read or write without a lock is atomic.
  static constexpr bool cross_thread_flags_are_atomic() {
    using D = RtlJaguar3Device;
    // decltype on a member name gives its declared type without needing a device, so the answer is
    // a compile-time constant. Changing one listed member to a plain bool or integer turns the
    // whole result false.
    return std::is_same_v<decltype(D::up), std::atomic<bool>> &&
           std::is_same_v<decltype(D::igi_floor_armed), std::atomic<bool>> &&
           std::is_same_v<decltype(D::bw_code), std::atomic<uint8_t>> &&
           std::is_same_v<decltype(D::xtal_cap), std::atomic<int32_t>> &&
           std::is_same_v<decltype(D::rx_stop), std::atomic<bool>> &&
           std::is_same_v<decltype(D::txpkt_word), std::atomic<uint16_t>> &&
           std::is_same_v<decltype(D::mark_count), std::atomic<uint64_t>> &&
           std::is_same_v<decltype(D::txbf_pending), std::atomic<bool>> &&
           std::is_same_v<decltype(jaguar3::CwState::active), std::atomic<bool>> &&
           std::is_same_v<decltype(jaguar3::CtxState::active), std::atomic<bool>> &&
           std::is_same_v<decltype(D::tx_power_override), std::atomic<int>> &&
           std::is_same_v<decltype(D::tx_power_offset), std::atomic<int>> &&
           std::is_same_v<decltype(D::tx_report_seq), std::atomic<uint64_t>> &&
           std::is_same_v<decltype(D::cbr_count), std::atomic<uint64_t>> &&
           std::is_same_v<decltype(D::runtime_stop), std::atomic<bool>> &&
           std::is_same_v<decltype(D::rx_running), std::atomic<bool>>;
  }

  static uint8_t bw_code(const RtlJaguar3Device& d) { return d.bw_code; }
  static bool runtime_stop(const RtlJaguar3Device& d) { return d.runtime_stop; }
  static bool igi_floor_armed(const RtlJaguar3Device& d) { return d.igi_floor_armed; }
  static void set_igi_floor_armed(RtlJaguar3Device& d, bool on) { d.igi_floor_armed = on; }
  static void set_rx_running(RtlJaguar3Device& d, bool on) { d.rx_running = on; }
  static bool rx_filters_closed(const RtlJaguar3Device& d) { return d.rx_filters_closed; }
  static uint16_t txpkt_word(const RtlJaguar3Device& d) { return d.txpkt_word; }
  static jaguar3::TxPktPwrBankPlanner& txpkt_banks(RtlJaguar3Device& d) { return d.txpkt_banks; }
  static jaguar3::TxPwrState& txpwr_state(RtlJaguar3Device& d) { return d.txpwr_state; }
  static jaguar3::NhmBusyState& nhm_busy(RtlJaguar3Device& d) { return d.nhm_busy; }
  static void set_cca_gates(RtlJaguar3Device& d, bool primary, bool edcca) {
    d.cca_primary_gate = primary;
    d.edcca_gate = edcca;
  }
  static void set_up(RtlJaguar3Device& d, bool on) { d.up = on; }
  // These are two separate stores, so set them before starting a thread that needs the pair to
  // match.
  static void set_tx_power(RtlJaguar3Device& d, int override_index, int offset) {
    d.tx_power_override = override_index;
    d.tx_power_offset = offset;
  }
  static quarnell::MacAddr txbf_peer(const RtlJaguar3Device& d) { return d.txbf_peer; }
  static bool txbf_pending(const RtlJaguar3Device& d) { return d.txbf_pending; }
  // The channel-busy measurement of the radio's base.
  static quarnell::ChannelBusyArm busy_arm(RtlJaguar3Device& d) {
    // The returned copy is made before the guard releases the mutex, so it cannot mix two states
    // written by set_busy_arm.
    std::lock_guard lock(d.radio_state_mutex);
    return d.busy_arm;
  }
  static void set_busy_arm(RtlJaguar3Device& d, const quarnell::ChannelBusyArm& arm) {
    std::lock_guard lock(d.radio_state_mutex);
    d.busy_arm = arm;
  }
  // The receive loop's state for completions handed straight to the
  // parser: the CFO base as the loop's start reads it, the first CFO
  // deadline 2 s on.
  static void begin_rx(RtlJaguar3Device& d, RtlJaguar3Device::RxCallback cb) {
    d.rx_callback = std::move(cb);
    // The reset comes first because it would wipe the CFO fields filled in below.
    d.rx_run = RtlJaguar3Device::RxRun{};
    // The mask clears bits 10 to 23 and keeps the rest: a read of 0x12345678 gives 0x12000278. The
    // register is read even with tracking off; only the valid flag follows the configuration.
    d.rx_run.cfo_base = d.adapter.transport->read32(0x1040) & 0xFF0003FF;
    d.rx_run.cfo_base_valid = d.config.cfo.track;
    d.rx_run.cfo_deadline = quarnell::clock().now() + std::chrono::seconds(2);
  }
  static jaguar3::RxStats rx_stats(RtlJaguar3Device& d) {
    std::lock_guard lock(d.rx_stats_mutex);
    return d.rx_stats;
  }
  static jaguar3::CfoTrack cfo_track(const RtlJaguar3Device& d) { return d.cfo_track; }
  static uint64_t cbr_count(const RtlJaguar3Device& d) { return d.cbr_count; }
  static jaguar3::BeaconState& beacon(RtlJaguar3Device& d) { return d.beacon; }
  static bool cw_active(const RtlJaguar3Device& d) { return d.cw.active; }
  // The device keeps ownership; the pointer is null while it holds no capture.
  static const quarnell::LaCapture* la(const RtlJaguar3Device& d) { return d.la.get(); }
  static void set_rx_filters_closed(RtlJaguar3Device& d, bool on) { d.rx_filters_closed = on; }
  static uint8_t txpkt_type(const RtlJaguar3Device& d) { return d.txpkt_type; }
  static bool rx_running(const RtlJaguar3Device& d) { return d.rx_running; }
  static void set_tx_report_callback(RtlJaguar3Device& d, std::function<void(const quarnell::TxReport&)> cb) {
    std::lock_guard lock(d.tx_report_mutex);
    d.tx_report_callback = std::move(cb);
  }
  // Puts t in place of the HAL's PHY tables.
  static void replace_tables(RtlJaguar3Device& d, std::unique_ptr<jaguar3::Jaguar3PhyTables> t) {
    // The old set is not handed back, unlike in replace_rfk, so a test cannot restore it
    // afterwards.
    d.hal.tables = std::move(t);
  }

  // Puts c in place of the HAL's calibration; answers the one it replaced.
  static std::unique_ptr<jaguar3::Jaguar3Calibration> replace_rfk(
      RtlJaguar3Device& d, std::unique_ptr<jaguar3::Jaguar3Calibration> c) {
    // After the swap c owns the old calibration, and returning it passes that ownership to the
    // caller. Take a raw pointer to the new one before the call if the test is to script it later.
    std::swap(d.hal.rfk, c);
    return c;
  }
};

namespace j3test {

// Each operation counts its calls and runs the test's script for it, if
// any; a script may throw to stand for a register read that failed.
class ScriptedCalibration final : public jaguar3::Jaguar3Calibration {
 public:
  struct Op {
    int calls = 0;
    std::function<void(int call)> script;  // call counts from 1
    void run() {
      // Counted before the script runs, so a call that throws still counts: after a failure on
      // call 2, the next call is 3.
      ++calls;
      if (script) script(calls);
    }
  };
  Op iqk, dack, track, ctx, thermal, antenna, coex_init, coex_5g, keepalive;
  uint8_t thermal_value = 0;
  uint8_t thermal_base = 0xFF;
  // While this is false, read_thermal reports failure and leaves its outputs untouched.
  bool thermal_valid = false;

  // A script that throws the read failure on the listed calls.
  static std::function<void(int)> fail_on(std::initializer_list<int> calls,
                                          std::string text = "rtw_read") {
    // The list's storage may be gone by the time the script runs, so the numbers are copied into
    // the closure. fail_on({1, 3}) throws on the first and third calls and lets the second pass;
    // an empty list never throws.
    std::vector<int> which(calls);
    return [which, text](int call) {
      for (int c : which)
        if (c == call) throw std::runtime_error(text);
    };
  }

  std::vector<std::pair<ChannelWidth_t, uint8_t>> iqk_args;  // width, channel of each call
  void phy_iq_calibrate(ChannelWidth_t width, uint8_t channel) override {
    // Recorded ahead of the script, so a call that throws leaves its arguments here too.
    iqk_args.emplace_back(width, channel);
    iqk.run();
  }
  void dac_calibrate() override { dack.run(); }
  void pwr_track() override { track.run(); }
  uint8_t ctx_args[3] = {0, 0, 0};  // thermal A, thermal B, channel of the last call
  void set_pwr_track_ctx(uint8_t a, uint8_t b, uint8_t channel) override {
    ctx_args[0] = a;
    ctx_args[1] = b;
    ctx_args[2] = channel;
    ctx.run();
  }
  bool read_thermal(uint8_t& t, uint8_t& base) override {
    // Runs first, so a script can set the thermal fields for this very call, and a throw leaves
    // both outputs unwritten.
    thermal.run();
    if (!thermal_valid) return false;
    t = thermal_value;
    base = thermal_base;
    return true;
  }
  void force_wl_antenna() override { antenna.run(); }
  void coex_wlan_only_init() override { coex_init.run(); }
  void coex_run_5g() override { coex_5g.run(); }
  void coex_keepalive() override { keepalive.run(); }
};

}  // namespace j3test
