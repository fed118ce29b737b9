// The tracking's per-symbol loops for processors with AVX2 (eight lanes);
// only reached through hdz::has_avx2().
#define ZK_KERNEL_NS avx2
#include "hdz/track_kernel.h"
