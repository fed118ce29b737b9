/*
 * Turns replay text into register writes: next() takes three bounded numbers off the stream
 * through number(), and apply_replay_write() sends the triple to the adapter. Characters are
 * peeked before they are taken, so the one that ends a number stays for the next call. The first
 * failure sets done_, after which next() returns false without reading.
 */
#include "driver/jaguar3/replay_wseq.h"

#include <cctype>
#include <limits>

namespace jaguar3 {

namespace {

int digit_value(int c, int base) {
  int d;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    d = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    d = c - 'A' + 10;
  } else {
    return -1;
  }
  return d < base ? d : -1;
}

}  // namespace

bool ReplayReader::number(int base, uint64_t limit, uint64_t& out) {
  using Traits = std::istream::traits_type;
  while (std::isspace(in_.peek()) && in_.peek() != Traits::eof()) in_.get();
  int c = in_.peek();
  if (c == '+') {
    in_.get();
    c = in_.peek();
  } else if (c == '-') {
    return false;  // no negative number fits an unsigned field
  }
  if (base == 16 && c == '0') {
    // "0x" counts as a prefix only when a hex digit follows it.
    in_.get();
    const int x = in_.peek();
    if (x == 'x' || x == 'X') {
      in_.get();
      if (digit_value(in_.peek(), 16) < 0) {
        // The 0 alone is the number here: "0xg" yields 0 and leaves "xg", on which the next field
        // fails.
        in_.putback(char(x));
        out = 0;
        return true;
      }
    } else {
      in_.putback('0');
    }
    c = in_.peek();
  }
  if (c == Traits::eof() || digit_value(c, base) < 0) return false;
  uint64_t v = 0;
  for (int d; (c = in_.peek()) != Traits::eof() && (d = digit_value(c, base)) >= 0;) {
    in_.get();
    // Tested before multiplying, so v cannot wrap: in base 16 with limit 0xFFFFFFFF, v =
    // 0x10000000 and d = 0 compare against 0x0FFFFFFF and fail.
    if (v > (limit - uint64_t(d)) / uint64_t(base)) return false;
    v = v * uint64_t(base) + uint64_t(d);
  }
  out = v;
  return true;
}

bool ReplayReader::next(ReplayWrite& out) {
  if (done_) return false;
  uint64_t address = 0, width = 0, value = 0;
  constexpr uint64_t k32 = std::numeric_limits<uint32_t>::max();
  if (!number(16, k32, address) || !number(10, k32, width) ||
      !number(16, std::numeric_limits<uint64_t>::max(), value)) {
    done_ = true;
    return false;
  }
  // Assigned after all three fields have parsed, so a broken triple leaves the caller's record
  // untouched.
  out.address = uint32_t(address);
  out.width = uint32_t(width);
  out.value = value;
  return true;
}

void apply_replay_write(RtlAdapter& adapter, const ReplayWrite& w) {
  const uint16_t at = uint16_t(w.address);
  if (w.width == 1) {
    adapter.rtw_write<uint8_t>(at, uint8_t(w.value));
  } else if (w.width == 2) {
    adapter.rtw_write<uint16_t>(at, uint16_t(w.value));
  } else {
    adapter.rtw_write<uint32_t>(at, uint32_t(w.value));
  }
}

}  // namespace jaguar3
