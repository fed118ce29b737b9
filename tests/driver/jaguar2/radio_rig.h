#pragma once
// A Jaguar2 radio on an emulated RTL8822B in-process: the rig of the HAL
// tests (manual clock, chip, its own transport with a trace, log in
// memory) plus the radio object made on its adapter.

#include "driver/jaguar2/rtl_jaguar2_device.h"
#include "tests/driver/jaguar2/rig.h"

#include <memory>
#include <string>
#include <vector>

namespace j2test {

struct RadioRig : Rig {
  std::unique_ptr<RtlJaguar2Device> radio;

  explicit RadioRig(sim::chip::Options o = {}, bool usb = true) : Rig(std::move(o), usb) {}
  ~RadioRig() { radio.reset(); }

  // A fresh radio with the rig's configuration as it stands.
  RtlJaguar2Device& make(jaguar2::ChipVariant v = jaguar2::ChipVariant::kRtl8822b) {
    radio.reset();
    radio = std::make_unique<RtlJaguar2Device>(*adapter, log.logger, v, config);
    return *radio;
  }
  // Made and brought up on a channel.
  RtlJaguar2Device& up(SelectedChannel ch = {36, 0, CHANNEL_WIDTH_20, 0}) {
    make().InitWrite(ch);
    return *radio;
  }
  // Lines since mark() that contain text.
  int count_with(const std::string& text) {
    int n = 0;
    for (const auto& l : lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

}  // namespace j2test
