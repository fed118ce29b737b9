#pragma once
// Drives the bank assembler with completions decoded from arbitrary bytes,
// steered towards the packets the stream meets (parts, trailers, halves of
// a head that came twice, cut parts, strays, bad statuses) with the bytes
// deciding lengths, damage, sequence numbers, counts and stamps. It checks
// what must hold whatever comes: the bank number never moves back, every
// bank ends delivered or dropped exactly once, in order, and a fault is one
// of the stream's error texts. Shared by the fuzz target and the bad-input
// test, so that the sanitizer runs of the tests see the same paths.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wsdr::test {

struct DriveStats {
  uint64_t completions = 0;
  uint64_t delivered = 0;
  uint64_t dropped = 0;  // on_drop calls
  uint64_t errors = 0;   // runs ended by a fault
  std::vector<std::string> problems;  // broken rules; empty when all held
};

DriveStats drive_assembler(uint8_t const* data, size_t n);

}  // namespace wsdr::test
