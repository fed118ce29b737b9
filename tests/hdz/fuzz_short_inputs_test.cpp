// The HDZero fuzz harnesses on the inputs shorter than one sample, which
// libFuzzer tries first: in the sanitizer tree a harness that passes a null
// pointer to memcpy stops here instead of fuzzing nothing.

#define LLVMFuzzerTestOneInput band_probe_input
#include "tests/hdz/fuzz_band_probe.cpp"
#undef LLVMFuzzerTestOneInput
#define LLVMFuzzerTestOneInput frontend_input
#include "tests/hdz/fuzz_frontend.cpp"
#undef LLVMFuzzerTestOneInput

#include <gtest/gtest.h>

namespace {

TEST(FuzzHarnesses, TakeInputsShorterThanOneSample) {
  const uint8_t bytes[16] = {3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  for (size_t size = 0; size < sizeof bytes; ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(band_probe_input(bytes, size), 0);
    EXPECT_EQ(frontend_input(bytes, size), 0);
  }
}

}  // namespace
