#pragma once
// The tracking's per-symbol loops, in a baseline copy (frontend_track.cpp)
// and a copy for processors with AVX2 (track_avx2.cpp), declared alike in
// both namespaces.  Both copies give the same bits: every value is formed
// by the same operations in the same order, nothing is fused, and sums keep
// their partial sums whatever the lane count.

namespace hdz::detail {

struct TrackCells {
  // out[m] = the angle of (x[m], y[m]) as atan2(y, x) gives it, by a
  // polynomial (within a few units in the last place; zeros, infinities and
  // not-a-number as atan2 has them), for m < n.
  void (*angles)(float const* y, float const* x, float* out, int n);
  // s[m] and c[m] = sin and cos of a[m] / 2, by polynomials, for angles
  // of at most pi (within 1.2e-7; a zero's sign is not kept).
  void (*half_sincos)(float const* a, float* s, float* c, int n);
  // out[i] = (xr[i] + j xi[i]) (rc[i] + j rs[i]) interleaved, for i < n;
  // nonzero when some product came out not a number in both parts.
  int (*turn)(float const* xr, float const* xi, float const* rc, float const* rs, float* out, int n);
  // turn over cells whose values lie in (xr, xi) up to cell wrap and in
  // (yr, yi) from there on, with the ramp made on the way (its first 32
  // values head_cos and head_sin, each later one the one 32 before turned
  // by (c32, s32) as ramp turns it) and the cells' |c|^2 added into
  // lanes[32] as power adds them, whole blocks of 32 parts first: power
  // over the cells is then lanes folded in halves, after any further cells.
  int (*turn_ramp)(float const* xr, float const* xi, int wrap, float const* yr, float const* yi,
                   float const* head_cos, float const* head_sin, float c32, float s32, float* out, int n,
                   float* lanes);
  // The sum of |c|^2 over n cells (interleaved parts) of a and, unless
  // null, of b: 32 partial sums, one per part index modulo 32, B's parts
  // after A's, then lane l + w added into lane l for w = 16, 8, 4, 2, 1.
  float (*power)(float const* a, float const* b, int n);
  // out[m] = x[m] (the same array or apart) wrapped into [-pi, pi] as the
  // tracking's single-precision wrap does it (a half goes away from zero),
  // for m < n.
  void (*wraps)(float const* x, float* out, int n);
  // out[m] = |(re[m], im[m])| / (ref_power[m] + 1e-30), the magnitude the
  // double-precision root of the sum of the squares rounded to float, for
  // m < n; nonzero when a part was not finite (the caller then forms those
  // weights itself).
  int (*weights)(float const* re, float const* im, float const* ref_power, float* out, int n);
  // smaller[j] = how many of p[0..n-1] are below p[j], for j < 32 (p holds
  // 32 values; n at most 32).
  void (*ranks)(float const* p, int* smaller, int n);
};

}  // namespace hdz::detail

namespace hdz::base {
extern detail::TrackCells const kTrackCells;
}
namespace hdz::avx2 {
extern detail::TrackCells const kTrackCells;
}
