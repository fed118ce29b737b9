#pragma once
// The USB transport of the driver: receive options fixed at construction.

#include <cstdint>

namespace quarnell {

// How the bulk-IN receive loop works.  Values beyond kSpscFat run as kAsync.
enum class RxMode : uint8_t {
  kAsync = 0,        // ring, resubmitted after the data callback
  kSync = 1,         // plain synchronous read loop
  kReorderPool = 2,  // ring, resubmitted with a spare buffer before the callback
  kSpscFat = 3,      // ring, buffers handed to a delivery thread
  kUnimplemented = 4,
};

// Mode kSpscFat when no spare buffer is free: 0 parks the transfer until the
// delivery thread returns a buffer; any other value drops the data.
enum class PoolExhaust : uint8_t {
  kPark = 0,
  kDrop = 1,
};

}  // namespace quarnell
