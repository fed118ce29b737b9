// libFuzzer: arbitrary bytes as bulk-OUT transfers (each length-prefixed)
// to a chip whose firmware runs, so reserved pages, H2C packets and table
// batches of any content are taken.
#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = 0xB812;
  sim::chip::Rtl8822b chip(sim::chip::Options{}, link);
  chip.preset_brought_up(36, 20);
  sim::chip::testing::bulk_outs(chip, data, size);
  return 0;
}
