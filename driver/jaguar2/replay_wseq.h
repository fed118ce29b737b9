#pragma once
// The register replay file: text triples "address width value" (address and
// value in hexadecimal, width in decimal), separated by any white space,
// applied at the end of bring-up for experiments on a live chip.
//
// The file is outside data. Each number is converted with a bounded
// conversion: a field that is not a number, or does not fit its type
// (address and width 32 bits, value 64 bits, no minus sign), ends the
// reading, as does a triple cut short; nothing of that triple or after it
// is written.

#include <cstdint>
#include <functional>
#include <string_view>

namespace jaguar2 {

struct ReplayWrite {
  uint16_t address;  // the given address modulo 0x10000
  int width;         // 1, 2 or 4 bytes: width 1 and 2 as given, anything else 4
  uint32_t value;    // cut to the width
};

// Calls write for each triple of text in order; answers how many there were.
uint64_t replay_wseq(std::string_view text, const std::function<void(const ReplayWrite&)>& write);

}  // namespace jaguar2
