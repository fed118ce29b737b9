#pragma once
// Which copy of a hot loop runs (the decoders' and the scan's kernels): the
// one built for the x86-64 baseline, or the one built for processors with
// AVX2 and FMA.

namespace zk {

enum class Isa { baseline, avx2 };

// True when this processor can run the avx2 copies.
bool has_avx2();
// The fastest copy this processor runs.
Isa fast_isa();

}  // namespace zk
