// libFuzzer: a byte-driven sequence of control transfers, bulk-OUT
// transfers and pulls against a fresh Jaguar3 chip (first byte: the die,
// and whether its firmware runs), which must come back from every call.
#include "j3_drive.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  using namespace sim::chip;
  const uint8_t first = size > 0 ? data[0] : 0;
  const Die die = first & 1 ? Die::e : Die::c;
  Link link;
  link.vid = 0x0BDA;
  link.pid = die == Die::c ? 0xC812 : 0xA81A;
  link.speed = first & 4 ? 3 : 4;
  link.max_packet = link.speed >= 4 ? 1024 : 512;
  Rtl8822c chip(die, Options{}, link);
  if (first & 2) chip.preset_brought_up(36, 20);
  testing::drive_j3(chip, size > 0 ? data + 1 : data, size > 0 ? size - 1 : 0);
  return 0;
}
