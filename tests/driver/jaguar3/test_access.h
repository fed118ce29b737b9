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

  // Puts c in place of the HAL's calibration; answers the one it replaced.
  static std::unique_ptr<jaguar3::Jaguar3Calibration> replace_rfk(
      RtlJaguar3Device& d, std::unique_ptr<jaguar3::Jaguar3Calibration> c) {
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
      ++calls;
      if (script) script(calls);
    }
  };
  Op iqk, dack, track, ctx, thermal, antenna, coex_init, coex_5g, keepalive;
  uint8_t thermal_value = 0;
  uint8_t thermal_base = 0xFF;
  bool thermal_valid = false;

  // A script that throws the read failure on the listed calls.
  static std::function<void(int)> fail_on(std::initializer_list<int> calls,
                                          std::string text = "rtw_read") {
    std::vector<int> which(calls);
    return [which, text](int call) {
      for (int c : which)
        if (c == call) throw std::runtime_error(text);
    };
  }

  void phy_iq_calibrate(ChannelWidth_t, uint8_t) override { iqk.run(); }
  void dac_calibrate() override { dack.run(); }
  void pwr_track() override { track.run(); }
  void set_pwr_track_ctx(uint8_t, uint8_t, uint8_t) override { ctx.run(); }
  bool read_thermal(uint8_t& t, uint8_t& base) override {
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
