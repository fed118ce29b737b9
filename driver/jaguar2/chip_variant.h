#pragma once
// Which die of the Jaguar2 family a radio drives.

#include <cstdint>

namespace jaguar2 {

enum class ChipVariant : uint32_t {
  kRtl8822b = 0,  // RTL8812BU / RTL8822BE
  kRtl8821c = 1,  // carried, never detected
};

}  // namespace jaguar2
