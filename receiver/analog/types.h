#pragma once
// Records shared by the stages of the analog video decoder and its callers.

#include <cstdint>

namespace zk {

// A decoded picture handed to the frame sink; valid only during the call.
// Pixels are 32-bit words with the bytes R, G, B, A in memory order.
struct Frame {
  const uint32_t* rgba = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  int32_t row_from = 0;  // first row that is new in this call
  int32_t row_to = 0;    // one past the last new row; complete when >= height
  double t_first = 0;    // stream time of the first new row, s (0: unknown)
  double t_last = 0;     // stream time of the last new row, s
};

}  // namespace zk
