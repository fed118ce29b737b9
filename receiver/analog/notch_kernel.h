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

// The same filters as linear maps over several samples at once, so that a
// block costs a few vector products instead of one dependent step per
// sample. Brightness (both sections and the notch) and sync are driven by
// the sample x and share one state vector over blocks of eight samples:
// the first section's s1 and s2, the second's, the notch's, then the sync
// filter's. Colour I and Q go in blocks of four samples, I in lanes 0-3 and
// Q in lanes 4-7, both of their outputs and of their state (the first
// section's s1 and s2, then the second's). Each row is eight lanes:
// [cause][effect].
struct Blocks {
  float x_bright[8][8];  // input sample i -> brightness output j
  float x_sync[8][8];    // input sample i -> sync output j
  float x_state[8][8];   // input sample i -> state after the block
  float s_bright[8][8];  // state m -> brightness output j
  float s_sync[8][8];    // state m -> sync output j
  float s_state[8][8];   // state m -> state after the block
  float u_out[4][8];     // band sample i (u_i, u_q) -> colour outputs j (I, Q)
  float u_state[4][8];   // band sample i -> colour state after the block
  float c_out[4][8];     // colour state m (of I, of Q) -> colour outputs j
  float c_state[4][8];   // colour state m -> colour state after the block
  float osc_re[8], osc_im[8];  // the oscillator's turn over j samples
  float osc_step8[2];          // and over eight
};

// Samples x[0..n) with ring counts from c on; the oscillator turns after
// every sample (the caller puts it back on its phase where due). Each
// filter's products are fused into its sums, and where c is a multiple of
// eight the samples go through the block maps, eight at a time: the
// outputs differ from the baseline loop's by rounding. A block holding a
// sample that is not a finite number goes sample by sample, so that what
// comes before it in the block stays as the baseline gives it.
void run_avx2(Filters& f, Blocks const& blocks, float const* x, size_t n, int64_t c, bool colour,
              float* composite, float* chroma, float* sync_pre);

}  // namespace zk::notch
