// libFuzzer: completions decoded from the input through the bank
// assembler, which must keep its numbering whole and fail only with the
// stream's own texts.
#include "tests/sampler/assembler_drive.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  const wsdr::test::DriveStats s = wsdr::test::drive_assembler(data, size);
  if (!s.problems.empty()) {
    std::fprintf(stderr, "bank assembler: %s\n", s.problems.front().c_str());
    std::abort();
  }
  return 0;
}
