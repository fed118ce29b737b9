// The picture kernels for processors with AVX2 and FMA (eight lanes); only
// reached through hdz::has_avx2().
#define ZK_LANES 8
#define ZK_KERNEL_NS avx2
#include "hdz/picture_kernel.h"
