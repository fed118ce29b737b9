// A Jaguar3 adapter on the fake bus as the sampler drives it: the radio
// made by the driver core, its capability record, the bring-up inside one
// pipelined batch, retunes over the 5 GHz band at 20 and 40 MHz, and the
// adapter unplugged anywhere in the bring-up.

#include "driver/jaguar3/rtl_jaguar3_device.h"
#include "driver/libusb_transport.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar3/test_access.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing_driver::UsbRig;

enum class Die { c, e };
const char* name_of(Die d) { return d == Die::c ? "8822C" : "8822E"; }

struct Adapter {
  UsbRig rig;
  quarnell::DeviceConfig config;
  std::unique_ptr<IRadio> radio;

  explicit Adapter(Die d) {
    sim::usb::DeviceSpec s;
    s.pid = d == Die::c ? 0xC812 : 0xA81A;
    s.speed = 4;
    s.chip = {{"model", d == Die::c ? "rtl8822c" : "rtl8822e"}};
    rig.add(s);
    EXPECT_TRUE(rig.open());
    EXPECT_EQ(libusb_claim_interface(rig.handle, 0), 0);
    config.usb.lock_dir = rig.bus.folder();
    WiFiDriver driver(rig.log.logger);
    radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
  }
  ~Adapter() {
    radio.reset();
    if (rig.handle) libusb_release_interface(rig.handle, 0);
  }
  sim::chip::Rtl8822c* chip() { return rig.bus.chip_as<sim::chip::Rtl8822c>(rig.id); }
  std::vector<std::string> stages() {
    std::vector<std::string> out;
    for (const auto& line : rig.log.events.lines()) {
      const auto rec = testing_driver::parse(line);
      if (rec["ev"] == "init.timing") out.push_back(rec["stage"]);
    }
    return out;
  }
};

// The 5 GHz channels of the band plan, and the 40 MHz centres over them.
const std::vector<uint8_t> kChannels20 = {36,  40,  44,  48,  52,  56,  60,  64,  100, 104, 108, 112, 116,
                                          120, 124, 128, 132, 136, 140, 144, 149, 153, 157, 161, 165};
const std::vector<uint8_t> kCentres40 = {38, 46, 54, 62, 102, 110, 118, 126, 134, 142, 151, 159};

TEST(Jaguar3EndToEnd, BringUpAndRetunesOverTheBand) {
  for (const Die die : {Die::c, Die::e}) {
    Adapter a(die);
    ASSERT_NE(a.radio, nullptr);
    EXPECT_STREQ(a.radio->GetAdapterCaps().chip, die == Die::c ? "RTL8822C" : "RTL8822E");
    a.radio->InitWrite({149, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(a.rig.log.messages().back(), "Jaguar3: ready for TX (monitor inject)") << name_of(die);
    EXPECT_EQ(a.stages().back(), "j3init.total");
    for (const uint8_t ch : kChannels20) {
      a.radio->SetMonitorChannel({ch, 0, CHANNEL_WIDTH_20, 0});
      for (const int path : {0, 1}) {
        EXPECT_EQ(a.chip()->rf(path, 0x18) & 0xFF, ch) << name_of(die) << " 20 MHz ch " << int(ch);
      }
    }
    // The sampler's 40 MHz channels: the primary two below the centre,
    // offset 1.
    for (const uint8_t centre : kCentres40) {
      a.radio->SetMonitorChannel({uint8_t(centre - 2), 1, CHANNEL_WIDTH_40, 0});
      for (const int path : {0, 1}) {
        EXPECT_EQ(a.chip()->rf(path, 0x18) & 0xFF, centre) << name_of(die) << " 40 MHz centre " << int(centre);
      }
    }
  }
}

TEST(Jaguar3EndToEnd, UnpluggedAnywhereInTheBringUpEndsInAnException) {
  for (const Die die : {Die::c, Die::e}) {
    uint64_t total = 0;
    {
      Adapter a(die);
      const uint64_t start = a.chip()->control_transfers();
      a.radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
      total = a.chip()->control_transfers() - start;
    }
    ASSERT_GT(total, 1000u);
    for (uint64_t n = 1; n < total; n = n * 2 + 5) {
      Adapter a(die);
      a.rig.bus.unplug_after_control(a.rig.id, int64_t(n));
      try {
        a.radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
        ADD_FAILURE() << name_of(die) << ": unplugged after " << n << " of " << total << ", no exception";
      } catch (const std::exception& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what.rfind("rtw_read", 0) == 0 || what.rfind("Jaguar3: ", 0) == 0)
            << name_of(die) << " after " << n << ": " << what;
      }
      const auto stages = a.stages();
      EXPECT_EQ(std::count(stages.begin(), stages.end(), "j3init.total"), 1) << name_of(die) << " after " << n;
    }
  }
}

// Destroyed with a station identity armed and a CW tone on, after the
// adapter was pulled: every step of the teardown meets a gone device and
// nothing leaves the destructor.
TEST(Jaguar3EndToEnd, DestroyedWithATonePlayingAfterTheAdapterWasPulled) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(name_of(die));
    Adapter a(die);
    ASSERT_NE(a.radio, nullptr);
    a.radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    auto* dev = dynamic_cast<RtlJaguar3Device*>(a.radio.get());
    ASSERT_NE(dev, nullptr);
    ASSERT_TRUE(dev->SetStationIdentity({0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE}));
    dev->StartCwTone(0x20);
    ASSERT_TRUE(RtlJaguar3DeviceTestAccess::cw_active(*dev));
    a.rig.bus.unplug(a.rig.id);
    EXPECT_NO_THROW(a.radio.reset());
  }
}

}  // namespace
