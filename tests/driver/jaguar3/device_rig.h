/*
 * Puts a complete Jaguar3 radio on top of the emulated chip and reads back the events it logs. A
 * test first adjusts the configuration, then calls make(), which builds the device and swaps in
 * the scripted calibration before any bring-up runs. The up() and ready() queries go through the
 * device pointer and so need make() first. The two stage lists hold the expected order of the
 * bring-up's timing records.
 */
#pragma once
// A Jaguar3 radio on the emulated chip, in-process, with a scripted
// calibration in place of the HAL's own.

#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar3/radio_rig.h"
#include "tests/driver/jaguar3/test_access.h"

#include <memory>
#include <string>
#include <vector>

namespace j3test {

using Access3 = RtlJaguar3DeviceTestAccess;

struct DeviceRig : RadioRig {
  std::unique_ptr<RtlJaguar3Device> dev;
  // A borrowed pointer: the device owns the calibration after make(), so this is null before it
  // and dangles once the device is gone.
  ScriptedCalibration* cal = nullptr;

  explicit DeviceRig(Die d, sim::chip::Options o = {}, bool usb = true) : RadioRig(d, std::move(o), usb) {}

  // Makes the radio with the configuration as the test left it.
  RtlJaguar3Device& make() {
    dev = std::make_unique<RtlJaguar3Device>(*adapter, log.logger, variant_of(die), config);
    auto c = std::make_unique<ScriptedCalibration>();
    // Taken before the move, which leaves c empty.
    cal = c.get();
    Access3::replace_rfk(*dev, std::move(c));
    return *dev;
  }

  std::vector<nlohmann::ordered_json> records(const std::string& ev) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : log.events.lines()) {
      auto rec = testing_driver::parse(line);
      if (rec["ev"] == ev) out.push_back(rec);
    }
    return out;
  }
  // The stage texts of the "init.timing" records since construction.
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& rec : records("init.timing")) out.push_back(rec["stage"]);
    return out;
  }
  bool up() const { return Access3::up(*dev); }
  bool ready() const { return Access3::ready(*dev); }
};

// Both stage lists end in "total", so a prefix is what tells their entries apart once they are
// joined.
inline std::vector<std::string> prefixed(const std::string& prefix, const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const auto& n : names) out.push_back(prefix + n);
  return out;
}

inline const std::vector<std::string> kHalStages = {
    "pre_init_system_cfg", "power_on", "chip_version", "efuse_cache", "efuse_rfe", "init_system_cfg",
    "dlfw", "init_mac_cfg", "usb_cfg_bbrf", "table_phy_reg", "table_agc", "table_rf_ab",
    "pa_bias", "phydm_param_init", "rfk_init", "dack", "bf_rx_tx_cfg", "total"};
inline const std::vector<std::string> kInitStages = {
    "hal_init", "set_channel", "iqk", "rx_path_rfe_channel", "txpower_pre", "coex_wlan_only_init",
    "rfe_pinmux", "fw_pwr_mode", "fw_coex_query", "fw_coex_tdma_off", "filters_cca", "txpower_post",
    "dpdt_ack_misc", "total"};

}  // namespace j3test
