#pragma once
// The comb path: each visible line is taken out of the composite ring onto a
// grid of one point per pixel, its colour demodulated and its burst measured;
// D lines later (D = 1 NTSC, 2 PAL) it is compared with the lines D above
// and below, separated into brightness and colour, and drawn.

#include "receiver/analog/colour.h"
#include "receiver/analog/types.h"

#include <array>
#include <cstdint>
#include <vector>

namespace zk {

class LineSeparator {
 public:
  static constexpr int kLines = 5;
  static constexpr int kPad = 16;        // points of padding at each end of a filtered row
  static constexpr int kLead = 72;       // grid points before the picture
  static constexpr int kPhases = 65;     // interpolator phases
  static constexpr int kInterpTaps = 16;

  struct Place {
    int32_t field = -1;
    int64_t row = -1;
    int64_t generation = 0;
  };

  struct Line {
    int32_t field = -1;
    int64_t row = -1;
    int64_t generation = 0;
    std::vector<float> y, chroma_i, chroma_q, low;
    double phase0 = 0;
    float span = 0;
    float sign = 1;
    float blank_freq = 0;
    float rotation[4] = {1, 0, 0, 1};
    float chroma_gain = 0;
    Calm calm;
    bool coloured = false;
    bool taken = false;
  };

  LineSeparator(double rate, int width, FilterColour const& colour_filter);

  void set_std(VideoStd const& std);
  void set_luma_mhz(float mhz);
  void forget();
  Burst take(SampleRings const& rings, double start, Place place, float sign, LevelPair levels);
  void pass(Place place);
  Line& next(Place place);
  // Returns false when the line cannot be taken (its samples are missing).
  bool onto_grid(SampleRings const& rings, Line& line, double x, int64_t first);
  Burst burst_of(Line const& line) const;
  void refer(LineColour const& colour);

  // The second half: comb and drawing of the row D lines before the newest.
  bool draw(uint32_t* row);
  void separate(Line const* above, Line const& line, Line const* below);
  void mean_with_above(bool keep);
  void calm_colour(Line const& line, bool keep);
  void size_by_brightness(Line const& line);
  float const* rolled_off();
  void grey(uint32_t* row, Line const& line);
  void paint(uint32_t* row, float const* luma, float chroma_gain);

  Line& newest() { return lines[size_t(current)]; }

  double rate;
  int32_t width;
  int32_t len;
  FilterColour const& colour_filter;
  bool pal = false;
  // White lies this many sync depths above blanking: 100 IRE over 40 IRE of
  // sync in NTSC, 700 mV over 300 mV in PAL. Lines are taken in units of
  // white, and the burst and the brightness probe go back to MHz by it.
  float luma_per_span = 0.4f;
  double span_per_luma = 2.5;
  float chroma_per_level = 0.5375f;   // 0.215 x span_per_luma
  float brightness_scale = 0.15625f;  // span_per_luma over the 16 pixels of a probe
  int32_t delay = 1;
  double start_offset = 0;
  double step = 0;
  double carrier_step = 0;
  int32_t gate_begin = 0, gate_end = 0;
  float interp_gain = 1;
  std::vector<std::array<float, kInterpTaps>> taps;
  std::vector<float> cos_table, sin_table;
  std::array<float, 25> chroma_lowpass{};
  std::array<float, 17> low_lowpass{};
  std::array<float, 15> grey_lowpass{};
  std::array<float, 15> luma_lowpass{};
  bool luma_on = false;
  float luma_mhz = 0;
  std::array<Line, kLines> lines;
  int32_t current = 0;

  // Drawn-row memory.
  int32_t last_field = -1;
  int64_t last_row = -1;
  bool prev_coloured = false;
  bool prev_calm = false;
  std::vector<float> prev_chroma_i, prev_chroma_q, calm_i, calm_q;
  std::vector<float> luma, out_i, out_q;

 private:
  // Filters a row of len points through an odd symmetric filter, the row
  // extended by kPad copies of its end values.
  void filter(float const* taps, int n, float const* in, float* out);
  std::vector<float> padded_, scratch_, scratch2_, copied_;
};

// n taps of a Kaiser-windowed sinc low-pass; cutoff in cycles per grid point.
void lowpass(float* taps, int n, double cutoff);

// Kaiser window at t in -1..1.
double kaiser(double t, double beta);

}  // namespace zk
