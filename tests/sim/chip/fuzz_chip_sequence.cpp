// libFuzzer: a byte-driven sequence of control transfers, bulk-OUT
// transfers and pulls against a fresh chip (first byte odd: one that
// streams), which must come back from every call.
#include "drive.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  sim::chip::Link link;
  link.vid = 0x0BDA;
  link.pid = 0xB812;
  sim::chip::Rtl8822b chip(sim::chip::Options{}, link);
  if (size > 0 && (data[0] & 1)) sim::chip::testing::start_test_stream(chip);
  sim::chip::testing::drive(chip, data, size);
  return 0;
}
