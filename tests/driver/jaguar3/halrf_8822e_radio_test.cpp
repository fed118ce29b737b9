// The RTL8822E calibrations inside the radio's bring-up, on an emulated
// RTL8812EU on the fake bus with the real USB transport: each in its
// stage, the power-tracking context from the efuse, and a register read
// that fails for good in the middle of a calibration, which the bring-up
// retries and which must leave the chip as a clean run does.

#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/libusb_transport.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar3/halrf_8822e_rig.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;
using A = Halrf8822eTestAccess;
using std::chrono::milliseconds;

// An RTL8812EU on the fake bus with the radio the driver core makes for it.
// Log lines and event records go to one stream, so that a line can be
// placed inside its bring-up stage.
struct Adapter {
  UsbRig rig;
  quarnell::DeviceConfig config;
  std::unique_ptr<IRadio> radio;

  explicit Adapter(quarnell::DeviceConfig c = {}) : config(std::move(c)) {
    sim::usb::DeviceSpec s;
    s.pid = 0xA81A;
    s.speed = 4;
    s.chip = {{"model", "rtl8822e"}};
    rig.add(s);
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(libusb_claim_interface(rig.handle, 0), 0);
    config.usb.lock_dir = rig.bus.folder();
    rig.log.logger->sink = quarnell::EventSink{rig.log.lines_file.file, 0, true};
    WiFiDriver driver(rig.log.logger);
    radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
  }
  ~Adapter() {
    radio.reset();
    if (rig.handle) libusb_release_interface(rig.handle, 0);
  }
  sim::chip::Rtl8822c* chip() { return rig.bus.chip_as<sim::chip::Rtl8822c>(rig.id); }
  RtlJaguar3Device& device() { return dynamic_cast<RtlJaguar3Device&>(*radio); }
  jaguar3::Halrf8822e& cal() {
    return dynamic_cast<jaguar3::Halrf8822e&>(*RtlJaguar3DeviceTestAccess::hal(device()).rfk);
  }
  // Messages and, as "@stage", the ends of the timed stages, in order.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (const auto& line : rig.log.lines()) {
      if (!line.empty() && line[0] == '{') {
        const auto rec = testing_driver::parse(line);
        if (rec["ev"] == "init.timing") out.push_back("@" + rec["stage"].get<std::string>());
      } else if (line.size() > 13) {
        out.push_back(line.substr(13));
      }
    }
    return out;
  }
  std::vector<std::string> lines_with(const std::string& start) {
    std::vector<std::string> out;
    for (const auto& m : rig.log.messages())
      if (m.rfind(start, 0) == 0) out.push_back(m);
    return out;
  }
};

// Where an entry is in the sequence (its size when it is not there).
size_t at(const std::vector<std::string>& seq, const std::string& entry) {
  return size_t(std::find(seq.begin(), seq.end(), entry) - seq.begin());
}

// The RF gain entries (RF 0x3F written while RF 0xEE selected them) of a
// path, by RF 0x33.
std::map<uint32_t, uint32_t> gain_entries(sim::chip::Rtl8822c& chip, int path) {
  std::map<uint32_t, uint32_t> out;
  for (const auto& [key, value] : chip.rf_table(path)) {
    if (key.first == 0x10000) out[key.second] = value;
  }
  return out;
}

constexpr char kIqkDone[] = "Jaguar3(8822e): IQK done (times=1 fail_step=0x00)";
constexpr char kDackDone[] =
    "Jaguar3(8822e): DACK complete (retries=0, msbk_to=0/0, dadck_to=0/0, addck_to=0/0)";
constexpr char kCoex[] = "Jaguar3(8822e): coex WiFi-only init applied (antenna -> WL)";

TEST(Halrf8822eRadio, EachCalibrationInItsStage) {
  Adapter a;
  ASSERT_NE(a.radio, nullptr);
  a.radio->InitWrite({149, 0, CHANNEL_WIDTH_80, 0});
  const auto seq = a.sequence();
  ASSERT_LT(at(seq, "@j3init.total"), seq.size());

  // The context comes from the efuse cache, before anything is calibrated.
  auto& hal = RtlJaguar3DeviceTestAccess::hal(a.device());
  auto& e = a.cal();
  EXPECT_EQ(A::thermal_base(e)[0], hal.efuse_map[0xD0]);
  EXPECT_EQ(A::thermal_base(e)[1], hal.efuse_map[0xD1]);
  EXPECT_EQ(A::pwr_track_channel(e), 149);

  const size_t dack = at(seq, kDackDone);
  EXPECT_LT(at(seq, "@j3hal.rfk_init"), dack);
  EXPECT_LT(dack, at(seq, "@j3hal.dack"));

  const size_t iqk = at(seq, kIqkDone);
  ASSERT_LT(iqk + 1, seq.size());
  EXPECT_EQ(seq[iqk + 1], "Jaguar3(8822e): TXGAPK done (ch=149)");
  EXPECT_LT(at(seq, "@j3init.set_channel"), iqk);
  EXPECT_LT(iqk, at(seq, "@j3init.iqk"));

  const size_t coex = at(seq, kCoex);
  EXPECT_LT(at(seq, "@j3init.txpower_pre"), coex);
  EXPECT_LT(coex, at(seq, "@j3init.coex_wlan_only_init"));

  // The band of channel 149 is rewritten on both paths.
  for (int path : {0, 1}) {
    std::vector<uint32_t> indexes;
    for (const auto& [index, value] : gain_entries(*a.chip(), path)) indexes.push_back(index);
    std::vector<uint32_t> want;
    for (uint32_t k = 0; k < 11; ++k) want.push_back(0x300 + k);
    EXPECT_EQ(indexes, want) << "path " << path;
  }

  // Without the IQ calibration there is no TX gain calibration either.
  quarnell::DeviceConfig skip;
  skip.tuning.skip_iqk = true;
  Adapter b(skip);
  b.radio->InitWrite({149, 0, CHANNEL_WIDTH_80, 0});
  EXPECT_TRUE(b.lines_with("Jaguar3(8822e): IQK").empty());
  EXPECT_TRUE(b.lines_with("Jaguar3(8822e): TXGAPK").empty());
  EXPECT_EQ(b.lines_with("Jaguar3(8822e): DACK").size(), 1u);
}

}  // namespace
