#pragma once
// Which die of the Jaguar3 family a radio drives. The driver core makes no
// value other than these two; code that meets another treats it as the
// RTL8822C.

#include <cstdint>

namespace jaguar3 {

enum class ChipVariant : uint32_t {
  kRtl8822c = 0,  // RTL8812CU / RTL8822CU
  kRtl8822e = 1,  // RTL8812EU / RTL8822EU
};

inline bool is_8822e(ChipVariant v) { return v == ChipVariant::kRtl8822e; }

}  // namespace jaguar3
