#pragma once
// Float-to-index conversion for values that may come from outside (request
// bounds, rates): a NaN or out-of-range value never reaches the integer
// conversion, which would be undefined.

#include <cmath>
#include <cstdint>

namespace zk {

// v (already floored, ceiled or rounded by the caller) clamped to [lo, hi];
// NaN gives nan_value.
inline int64_t clamp_index(double v, int64_t lo, int64_t hi, int64_t nan_value) {
  if (std::isnan(v)) return nan_value;
  if (v <= static_cast<double>(lo)) return lo;
  if (v >= static_cast<double>(hi)) return hi;
  return static_cast<int64_t>(v);
}

}  // namespace zk
