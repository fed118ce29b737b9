#pragma once
// The emulated adapter end to end: a fake bus of the test's own on the
// manual clock, an RTL8812BU with the emulated chip behind it, opened and
// claimed through libusb, its registers reached by vendor control
// transfers and its stream read by posted bulk-IN transfers.

#include "sim/chip/rtl8822b.h"
#include "tests/sim/emu/reader.h"
#include "tests/sim/emu/stream_host.h"
#include "tests/sim/emu/usb_reg.h"
#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>

#include <memory>

namespace sim::emu::test {

using sim::chip::Rtl8822b;
using sim::usb::DeviceSpec;
using sim::usb::test::Opened;

struct Adapter {
  int id = 0;
  std::unique_ptr<Opened> usb;
  Rtl8822b* chip = nullptr;  // knobs and inspection, beside the bus
  std::unique_ptr<Reg> reg;
  libusb_context* ctx() const { return usb->ctx; }
  libusb_device_handle* handle() const { return usb->handle; }
};

class EmuTest : public sim::usb::test::FakeUsb {
 protected:
  // An adapter at this speed whose chip block is `chip`.
  Adapter plug(nlohmann::json chip = nlohmann::json{{"model", "rtl8822b"}}, int speed = LIBUSB_SPEED_SUPER) {
    Adapter a;
    a.id = bus_.add(DeviceSpec{.speed = speed, .chip = std::move(chip)});
    a.usb = std::make_unique<Opened>(bus_, a.id);
    a.chip = bus_.chip_as<Rtl8822b>(a.id);
    EXPECT_NE(a.chip, nullptr);
    a.reg = std::make_unique<Reg>(a.usb->handle, speed >= LIBUSB_SPEED_SUPER);
    return a;
  }
  // One that a bring-up has left at a channel and width, ready to stream.
  Adapter brought_up(nlohmann::json chip = nlohmann::json{{"model", "rtl8822b"}}, int channel = 36,
                     int width_mhz = 20, int speed = LIBUSB_SPEED_SUPER) {
    Adapter a = plug(std::move(chip), speed);
    if (a.chip != nullptr) a.chip->preset_brought_up(channel, width_mhz);
    return a;
  }
};

// A chip block with these stream faults.
inline nlohmann::json with_faults(nlohmann::json faults, nlohmann::json block = {{"model", "rtl8822b"}}) {
  block["faults"] = std::move(faults);
  return block;
}

}  // namespace sim::emu::test
