#pragma once
// The two per-packet TX power banks of a Jaguar3 radio: a frame's
// descriptor names a bank (power type 2 or 3) whose offset the chip keeps
// in BB 0x1E70 bits 16-23 and 24-31.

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
};

}  // namespace jaguar3
