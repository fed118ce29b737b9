#pragma once
// The register replay file: whitespace-separated triples of a register
// address in hexadecimal, an access width in decimal and a value in
// hexadecimal, read as the C conversions "%x %u %llx" would read them. It
// is outside data, so every number is converted with a bound: a field
// that does not fit its type (unsigned 32-bit address and width, 64-bit
// value), a negative one, or one that is not a number ends the reading
// like a malformed triple.

#include "driver/rtl_adapter.h"

#include <cstdint>
#include <istream>

namespace jaguar3 {

struct ReplayWrite {
  uint32_t address = 0;  // the register is its low 16 bits
  uint32_t width = 0;    // 1: 8 bits, 2: 16 bits, anything else 32 bits
  uint64_t value = 0;    // cut to the access width
};

class ReplayReader {
 public:
  explicit ReplayReader(std::istream& in) : in_(in) {}
  // The next triple; false at the end of the input or at the first triple
  // that does not parse completely (nothing is read after that).
  bool next(ReplayWrite& out);

 private:
  bool number(int base, uint64_t limit, uint64_t& out);
  std::istream& in_;
  bool done_ = false;
};

// One triple as a register write of its width.
void apply_replay_write(RtlAdapter& adapter, const ReplayWrite& w);

}  // namespace jaguar3
