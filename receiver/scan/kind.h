#pragma once
// What a watch, a scan's return or a pilot is.

#include <cstdint>

namespace zk {

enum class Kind : int32_t {
  analog = 0,
  hdzero = 1,
};

}  // namespace zk
