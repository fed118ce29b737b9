#pragma once
// Whether the air's kernels take their AVX2 and AVX-512 copies.  Each copy
// performs every value's floating-point operations in the portable loop's
// order and without fused multiply-adds, so all give the same samples; the
// tests compare them by turning the copies off.

namespace sim {

// True when the processor has AVX2 and the copies are allowed.
bool air_avx2();
// Tests only: false keeps every kernel on its portable loop (from the next
// call on); true lets the processor decide again.
void allow_air_avx2(bool allowed);

// True when the processor has AVX-512 (foundation) and both these copies
// and the AVX2 ones are allowed: turning the AVX2 copies off turns these
// off too, so that a kernel never runs wider than the tests asked.
bool air_avx512();
// Tests only: false leaves the kernels with an AVX-512 copy on their AVX2
// (or portable) one.
void allow_air_avx512(bool allowed);

}  // namespace sim
