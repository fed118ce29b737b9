// Firmware download of any bytes against the emulated RTL8822C on the
// in-process transport, no latency, the clock manual: it must finish
// without reading outside the image; the chip refuses copies outside its
// memories by itself.

#include "driver/clock.h"
#include "driver/jaguar3/halmac_jaguar3_fw.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  sim::chip::Link link;
  link.pid = 0xC812;
  sim::chip::Rtl8822c chip(sim::chip::Die::c, {}, link);
  auto t = std::make_shared<sim::chip::ChipTransport>(chip);
  auto logger = std::make_shared<Logger>();
  logger->level = 5;
  RtlAdapter adapter(t, logger, quarnell::DeviceConfig{});
  jaguar3::HalmacJaguar3Fw fw(adapter, logger, jaguar3::ChipVariant::kRtl8822c);
  // The image in a buffer of its own size.
  std::vector<uint8_t> image(data, data + size);
  fw.download_firmware(image.data(), image.size());
  return 0;
}
