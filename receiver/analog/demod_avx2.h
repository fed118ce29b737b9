#pragma once
// The FM front end's loops built for processors with AVX2 (see
// demod_kernel.h); call only where zk::has_avx2() holds.

namespace zk::demod {

void halfband_avx2(float const* x, int p0, int count, float const* h, float* out);
void discriminate_avx2(float const* fi, float const* fq, int n, float scale, float centre, float* o);
void mix_avx2(float const* x, int m, float const* nco_cos, float const* nco_sin, float pr, float pi, float dr, float di,
              float* mi, float* mq);

}  // namespace zk::demod
