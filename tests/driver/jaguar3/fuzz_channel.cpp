// libFuzzer: byte-driven sequences of full channel sets, fast retunes and
// re-clockings with any channel, primary offset and width on a fresh
// emulated chip (first byte: the die and the firmware-switch mode); every
// call must come back.
#include "driver/clock.h"
#include "driver/jaguar3/radio_management_jaguar3.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarnell::ManualClock clock;
  static quarnell::ScopedClock installed{clock};
  static auto logger = [] {
    auto l = std::make_shared<Logger>();
    l->level = 5;
    l->sink.enabled = false;
    return l;
  }();
  if (size == 0) return 0;
  const bool e = data[0] & 1;
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = e ? 0xA81A : 0xC812;
  link.speed = 4;
  link.max_packet = 1024;
  sim::chip::Rtl8822c chip(e ? sim::chip::Die::e : sim::chip::Die::c, sim::chip::Options{}, link);
  if (data[0] & 2) chip.preset_brought_up(36, 20);
  quarnell::DeviceConfig config;
  config.tuning.fw_retune = (data[0] >> 2) & 3;
  if (data[0] & 0x10) config.tx.rf_bw = data[0] >> 5;
  if (data[0] & 0x20) config.tuning.nb_dac = data[0] >> 5;
  RtlAdapter adapter(std::make_shared<sim::chip::ChipTransport>(chip), logger, config);
  jaguar3::RadioManagementJaguar3 radio(adapter, logger,
                                        e ? jaguar3::ChipVariant::kRtl8822e : jaguar3::ChipVariant::kRtl8822c,
                                        config);
  radio.h2c_sender = [&](uint32_t w0, uint32_t w1) {
    adapter.rtw_write<uint32_t>(0x01F0, w1);
    adapter.rtw_write<uint32_t>(0x01D0, w0);
  };
  // Four bytes a call: operation, channel, primary offset, width.
  for (size_t i = 1; i + 4 <= size; i += 4) {
    const uint8_t op = data[i] % 3;
    const uint8_t channel = data[i + 1];
    const uint8_t offset = data[i + 2];
    const auto width = ChannelWidth_t(int8_t(data[i + 3]));
    if (op == 0) {
      radio.set_channel_bwmode(channel, offset, width);
    } else if (op == 1) {
      radio.fast_retune(channel, offset, width, data[i] & 0x80);
    } else {
      radio.set_bandwidth_dividers(width);
    }
  }
  return 0;
}
