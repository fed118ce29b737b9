#pragma once
// Masked baseband writes to one register in a row: the register is read
// once and each field is merged into the value last written, where a
// masked write of its own would read it back every time. Only for runs
// that nothing else writes into.

#include "driver/rtl_adapter.h"

#include <bit>
#include <cstdint>

namespace jaguar3 {

class BbFieldRun {
 public:
  BbFieldRun(RtlAdapter& adapter, uint16_t address)
      : adapter_(adapter), address_(address), value_(adapter.transport->read32(address)) {}

  // The field under mask = value (unshifted), written at once.
  BbFieldRun& set(uint32_t mask, uint32_t value) {
    const int shift = mask ? std::countr_zero(mask) : 0;
    value_ = (value_ & ~mask) | ((value << shift) & mask);
    adapter_.rtw_write<uint32_t>(address_, value_);
    return *this;
  }

 private:
  RtlAdapter& adapter_;
  uint16_t address_;
  uint32_t value_;
};

}  // namespace jaguar3
