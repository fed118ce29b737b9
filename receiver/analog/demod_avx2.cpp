// The FM front end's per-sample loops for processors with AVX2: eight lanes
// of the baseline copy's operations. Only reached through zk::has_avx2().

#include "receiver/analog/demod_avx2.h"

#include "receiver/analog/demod_kernel.h"

namespace zk::demod {

void halfband_avx2(float const* x, int p0, int count, float const* h, float* out) {
  halfband_run<F8>(x, p0, count, h, out);
}

void discriminate_avx2(float const* fi, float const* fq, int n, float scale, float centre, float* o) {
  discriminate_run<F8, I8>(fi, fq, n, scale, centre, o);
}

void mix_avx2(float const* x, int m, float const* nco_cos, float const* nco_sin, float pr, float pi, float dr, float di,
              float* mi, float* mq) {
  mix_run(x, m, nco_cos, nco_sin, pr, pi, dr, di, mi, mq);
}

}  // namespace zk::demod
