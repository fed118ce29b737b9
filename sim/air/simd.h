#pragma once
// Whether the air's kernels take their AVX2 copies.  Each copy performs
// every value's floating-point operations in the portable loop's order and
// without fused multiply-adds, so both give the same samples; the tests
// compare the two by turning the copies off.

namespace sim {

// True when the processor has AVX2 and the copies are allowed.
bool air_avx2();
// Tests only: false keeps every kernel on its portable loop (from the next
// call on); true lets the processor decide again.
void allow_air_avx2(bool allowed);

}  // namespace sim
