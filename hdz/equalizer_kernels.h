#pragma once
// The equalizer's per-cell loops, in a baseline copy (frontend_equalizer.cpp)
// and a copy for processors with AVX2 (equalizer_avx2.cpp), declared alike
// in both namespaces.  Both copies give the same bits: sums are taken in
// eight partial sums, one per cell index modulo eight from the first,
// whatever the lane count, and nothing is fused.

namespace hdz::detail {

// The per-cell loops of one symbol.
struct EqCells {
  // Cells x (interleaved) times the coefficients: split re and im out.
  void (*equalize)(float const* coef_re, float const* coef_im, float const* x, float* re, float* im,
                   int n);
  // As equalize, interleaved out.
  void (*equalize_into)(float const* coef_re, float const* coef_im, float const* x, float* out, int n);
  // The sum over from..to-1 of weight_a weight_b (a . b), two antennas'
  // equalized cells.
  float (*agreement)(float const* weight_a, float const* weight_b, float const* a_re, float const* a_im,
                     float const* b_re, float const* b_im, int from, int to);
  // Cells from..to-1 of two antennas by maximum ratio, antenna B's sign r,
  // interleaved into out (indexed like the cells).
  void (*combine)(float const* weight_a, float const* weight_b, float const* a_re, float const* a_im,
                  float const* b_re, float const* b_im, float g_a, float g_b, float r, int from, int to,
                  float* out);
  // The sum over from..to-1 of weight[i] |xy_i|^2 (xy interleaved).
  float (*power)(float const* weight, float const* xy, int from, int to);
  // How cells from..to-1 scaled by sc sit on the 16-QAM grid: adds the
  // weighted squared error, inner-square, own-inner and near-axis weights
  // to sums[0..3].
  void (*sit)(float const* weight, float const* xy, int from, int to, float sc, float own, float* sums);
  // The channel estimate from grid positions 0..grid-1 to every bin (eight
  // per position): magnitudes (grid + 1) interpolated in a line, phasors
  // turned in eight equal steps towards the next position's.  The phasors
  // must all be finite, so that the complex products need no recovery of
  // infinities; weight may be null.
  void (*interpolate)(float const* magnitude, float const* cosine, float const* sine, int grid, float* coef_re,
                      float* coef_im, float* weight);
};

}  // namespace hdz::detail

namespace hdz::base {
extern detail::EqCells const kEqCells;
}
namespace hdz::avx2 {
extern detail::EqCells const kEqCells;
}
