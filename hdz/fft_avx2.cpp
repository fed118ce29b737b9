// The radix-4 kernels for processors with AVX2 and FMA (eight lanes); only
// reached through hdz::has_avx2().
#define ZK_LANES 8
#define ZK_KERNEL_NS avx2
#include "hdz/fft_kernel.h"
