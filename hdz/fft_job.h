#pragma once
// One transform handed to a copy of the radix-4 kernels (fft_kernel.h).

#include "hdz/fft.h"

namespace hdz::detail {

struct FftJob {
  enum Input { kSplit, kWindowed, kTurned };
  int n = 0, stages = 0;
  Radix4::Stage const* stage = nullptr;
  Input input = kSplit;
  float const* re_in = nullptr;     // kSplit
  float const* im_in = nullptr;
  float const* in = nullptr;        // kWindowed, kTurned: interleaved
  float const* window = nullptr;    // kWindowed, may be null
  float const* turn_cos = nullptr;  // kTurned
  float const* turn_sin = nullptr;
  float* out = nullptr;             // interleaved out, or else:
  float* re_out = nullptr;
  float* im_out = nullptr;
};

}  // namespace hdz::detail

namespace hdz::base {
void run(detail::FftJob const& job);
}
namespace hdz::avx2 {
void run(detail::FftJob const& job);
}
