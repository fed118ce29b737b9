#include "driver/jaguar2/replay_wseq.h"

#include <cctype>
#include <limits>

namespace jaguar2 {

namespace {

// One unsigned number at pos after white space, as a scanf conversion would
// take it (an optional plus sign; base 16 also takes a 0x prefix), but
// failing instead of wrapping when it exceeds max.
bool number(std::string_view t, size_t& pos, int base, uint64_t max, uint64_t& out) {
  while (pos < t.size() && std::isspace(static_cast<unsigned char>(t[pos]))) ++pos;
  if (pos < t.size() && t[pos] == '+') ++pos;
  auto digit = [&](size_t at) -> int {
    if (at >= t.size()) return -1;
    const char c = t[at];
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    return d < base ? d : -1;
  };
  if (base == 16 && pos + 1 < t.size() && t[pos] == '0' && (t[pos + 1] == 'x' || t[pos + 1] == 'X') &&
      digit(pos + 2) >= 0) {
    pos += 2;
  }
  if (digit(pos) < 0) return false;
  uint64_t v = 0;
  for (int d; (d = digit(pos)) >= 0; ++pos) {
    if (v > (max - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  out = v;
  return true;
}

}  // namespace

uint64_t replay_wseq(std::string_view text, const std::function<void(const ReplayWrite&)>& write) {
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  constexpr uint64_t k64 = std::numeric_limits<uint64_t>::max();
  size_t pos = 0;
  uint64_t count = 0;
  for (;;) {
    uint64_t address = 0, width = 0, value = 0;
    if (!number(text, pos, 16, k32, address) || !number(text, pos, 10, k32, width) ||
        !number(text, pos, 16, k64, value)) {
      return count;
    }
    ReplayWrite w;
    w.address = uint16_t(address & 0xFFFF);
    w.width = width == 1 ? 1 : width == 2 ? 2 : 4;
    w.value = uint32_t(w.width == 1 ? value & 0xFF : w.width == 2 ? value & 0xFFFF : value & k32);
    write(w);
    ++count;
  }
}

}  // namespace jaguar2
