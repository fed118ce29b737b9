// Both efuse walks with the emulated chip's efuse filled from the input
// (the first byte picks the die and the map length): they must finish, and
// store nothing at or beyond the length.

#include "driver/clock.h"
#include "driver/jaguar3/hal_jaguar3.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822c.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const bool e = data[0] & 1;
  const size_t len = size_t(data[0] >> 1) * 4 + 1;
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  sim::chip::Options o;
  o.efuse_image.assign(data + 1, data + std::min(size, size_t(e ? 2049 : 1025)));
  sim::chip::Link link;
  link.pid = e ? 0xA81A : 0xC812;
  sim::chip::Rtl8822c chip(e ? sim::chip::Die::e : sim::chip::Die::c, std::move(o), link);
  auto t = std::make_shared<sim::chip::ChipTransport>(chip);
  auto logger = std::make_shared<Logger>();
  logger->level = 5;
  quarnell::DeviceConfig config;
  RtlAdapter adapter(t, logger, config);
  jaguar3::HalJaguar3 hal(adapter, logger, e ? jaguar3::ChipVariant::kRtl8822e : jaguar3::ChipVariant::kRtl8822c,
                          config);
  // Guard bytes after the map catch a store past its length.
  std::vector<uint8_t> map(len + 16, 0xA5);
  hal.read_efuse_logical_map(map.data(), len);
  for (size_t i = len; i < map.size(); ++i)
    if (map[i] != 0xA5) std::abort();
  hal.cache_efuse_8822e();
  uint8_t a = 0, b = 0;
  hal.read_efuse_txpwr_base_8822e(149, a, b);
  uint8_t mac[6];
  hal.perm_mac(mac);
  return 0;
}
