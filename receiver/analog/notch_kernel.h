#pragma once
// The notch path's per-sample filters as plain numbers, for the copy of
// their loop built for processors with AVX2 and FMA.

#include <cstddef>
#include <cstdint>

namespace zk::notch {

// Lane by lane as in PictureFilters::notch: the first stage holds
// brightness, colour I, colour Q and sync; the second the second sections
// of brightness and colour, lane 3 idle.
struct Filters {
  float b0[2][4], b1[2][4], b2[2][4], a1[2][4], a2[2][4];  // [stage][lane]
  float s1[2][4], s2[2][4];
  float nb0, nb1, nb2, na1, na2, ns1, ns2;  // the subcarrier notch
  float osc[2], step[2];                    // oscillator and its turn per sample
};

// Samples x[0..n) with ring counts from c on; the oscillator turns after
// every sample (the caller puts it back on its phase where due). Each
// filter's products are fused into its sums, so that the loop carries two
// operations per sample instead of three or four: the outputs differ from
// the baseline loop's by rounding.
void run_avx2(Filters& f, float const* x, size_t n, int64_t c, bool colour, float* composite, float* chroma,
              float* sync_pre);

}  // namespace zk::notch
