#pragma once
// A row of the notch path's colour drawing as plain numbers, for the copy of
// its loop built for processors with AVX2.

#include <cstdint>

namespace zk::drawing {

struct ColourRow {
  uint32_t* row;
  float const* composite;  // the rings, kRingSize values (chroma: pairs)
  float const* chroma;
  double const* positions;
  double x0, chroma_delay;
  float k, sign, blank;
  float rotation[2];
  float saturation;
  float const* gains;  // per four pixels, or null
  bool pal, vswitch;
  float* prev_u;
  float* prev_v;
  int first, end;
};

// Draws pixels first, first + 4, ... in groups of four while a whole group
// fits before end, each exactly as LineDrawer::draw_colour does; returns
// the first pixel it left undrawn.
int colour_avx2(ColourRow const& r);

}  // namespace zk::drawing
