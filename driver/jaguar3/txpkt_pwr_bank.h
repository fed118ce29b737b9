#pragma once
// The two per-packet TX power banks of a Jaguar3 radio: a frame's
// descriptor names a bank (power type 2 or 3) whose offset the chip keeps
// in BB 0x1E70 bits 16-23 and 24-31.

#include <algorithm>
#include <array>
#include <cstdint>

namespace jaguar3 {

struct TxPktPwrBankPlanner {
  struct Bank {
    bool used = false;
    int8_t index = 0;
    uint32_t last_use = 0;
  };
  std::array<Bank, 2> banks{};
  uint32_t use_clock = 0;

  // The bank for index i: bits 0-7 the power type (0 none, 2 bank 0, 3
  // bank 1), bit 8 when a bank was (re)assigned, bits 16-23 and 24-31 the
  // bank bytes (0x80 | index when used). A bank already holding i is
  // reused; otherwise a free bank, else the one used least recently.
  uint32_t request(int i) {
    if (i == 0) return word(0, false);
    const int8_t c = int8_t(std::clamp(i, -64, 63));
    for (uint32_t b = 0; b < 2; ++b) {
      if (banks[b].used && banks[b].index == c) {
        banks[b].last_use = ++use_clock;
        return word(2 + b, false);
      }
    }
    uint32_t take = 0;
    if (banks[0].used) take = !banks[1].used || banks[1].last_use < banks[0].last_use ? 1 : 0;
    banks[take] = Bank{true, c, ++use_clock};
    return word(2 + take, true);
  }

 private:
  uint32_t word(uint32_t type, bool assigned) const {
    uint32_t w = type | (assigned ? 1u << 8 : 0);
    for (uint32_t b = 0; b < 2; ++b)
      if (banks[b].used) w |= uint32_t(0x80 | (uint8_t(banks[b].index) & 0x7F)) << (16 + 8 * b);
    return w;
  }
};

}  // namespace jaguar3
