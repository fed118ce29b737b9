#pragma once
// Jaguar3 chips for tests: made on a link at USB 3 unless said otherwise,
// time on a manual clock, with the die's stand-in firmware image at hand.

#include "driver/clock.h"
#include "driver/jaguar3/firmware_jaguar3.h"
#include "j3_host.h"
#include "sim/chip/rtl8822c.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace sim::chip::testing {

inline char const* die_name(Die d) { return d == Die::c ? "8822c" : "8822e"; }

inline std::vector<uint8_t> firmware_of(Die d) {
  return d == Die::c ? std::vector<uint8_t>(array_mp_8822c_fw_nic, array_mp_8822c_fw_nic + array_mp_8822c_fw_nic_len)
                     : std::vector<uint8_t>(array_mp_8822e_fw_nic, array_mp_8822e_fw_nic + array_mp_8822e_fw_nic_len);
}

struct J3Fixture : ::testing::Test {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped{clock};

  static Link link_at(Die die, int speed) {
    Link link;
    link.vid = 0x0BDA;
    link.pid = die == Die::c ? 0xC812 : 0xA81A;
    link.speed = speed;
    link.max_packet = speed >= 4 ? 1024 : 512;
    return link;
  }
  std::unique_ptr<Rtl8822c> make(Die die, Options o = {}, int speed = 4) {
    return std::make_unique<Rtl8822c>(die, std::move(o), link_at(die, speed));
  }
};

// A chip and a host on its direct entry points.
struct J3Bench {
  std::unique_ptr<Rtl8822c> chip;
  ChipPort port;
  J3Host host;
  J3Bench(std::unique_ptr<Rtl8822c> c, bool usb = true) : chip(std::move(c)), port(*chip), host(port, usb) {}
};

}  // namespace sim::chip::testing
