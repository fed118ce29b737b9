#pragma once
// The notch path (comb off): each visible line is drawn straight from the
// brightness and colour rings into one row of the field picture.

#include "receiver/analog/colour.h"
#include "receiver/isa.h"
#include "receiver/analog/line_info.h"
#include "receiver/analog/types.h"

#include <cstdint>
#include <vector>

namespace zk {

class LineDrawer {
 public:
  LineDrawer(int width, double rate, FilterColour const& colour_filter);

  void set_std(VideoStd const& std);
  void draw(uint32_t* row, SampleRings const& rings, LineInfo const& info, DrawParams const& p);

  void draw_grey(uint32_t* row, SampleRings const& rings, double x0, float k, int first, int end,
                 DrawParams const& p) const;
  void draw_colour(uint32_t* row, SampleRings const& rings, double x0, float k,
                   float const rotation[2], float saturation, float const* gains, bool vswitch,
                   int first, int end, DrawParams const& p);
  void draw_colour_calm(uint32_t* row, SampleRings const& rings, double x0, float k,
                        float const rotation[2], float saturation, float const* gains,
                        float weight, Calm calm, int first, int end, DrawParams const& p);
  float const* size_by_brightness(SampleRings const& rings, double x0, int first, int end,
                                  DrawParams const& p);

  int32_t width;
  double rate;
  FilterColour const& colour_filter;
  double active_start = 0;
  double active_length = 0;
  bool pal = false;
  // White lies this many sync depths above blanking: 100 IRE over 40 IRE of
  // sync in NTSC, 700 mV over 300 mV in PAL.
  float luma_per_span = 0.4f;
  std::vector<double> positions;
  std::vector<float> prev_u, prev_v;
  int32_t probe_offsets[4] = {};
  std::vector<float> gains;
  std::vector<float> sum_u, sum_v, calm_u, calm_v;
  int64_t last_row = -2;
  int32_t last_field = -1;
  // The copy of the colour drawing loop that runs; both paint the same bytes.
  Isa isa = fast_isa();

 private:
  float brightness(SampleRings const& rings, double q, float k, DrawParams const& p) const;
  // U0 and W of the colour at a position (see draw_colour).
  void colour_at(SampleRings const& rings, double q, float const rotation[2], float& u0,
                 float& w) const;
};

}  // namespace zk
