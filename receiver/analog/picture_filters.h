#pragma once
// Splits the demodulated video into the sync path, the brightness band and
// the mixed-down colour band, and measures a line's colour burst.

#include "receiver/analog/colour.h"
#include "receiver/analog/notch_kernel.h"
#include "receiver/isa.h"
#include "receiver/analog/types.h"

#include <algorithm>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace zk {

// The middle value of three.
inline float median3(float a, float b, float c) {
  return std::max(std::min(a, b), std::min(std::max(a, b), c));
}

// Direct form II transposed, single precision.
struct Biquad {
  float b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
  float s1 = 0, s2 = 0;

  static Biquad lowpass(double f0, double q, double fs);
  float step(float x) {
    const float y = b0 * x + s1;
    s1 = b1 * x - a1 * y + s2;
    s2 = b2 * x - a2 * y;
    return y;
  }
};

class PictureFilters {
 public:
  PictureFilters(double rate, bool colour);

  void set_std(VideoStd const& std);
  void run(SampleRings& rings, float const* x, size_t n, float* sync_out, bool comb);
  void notch(SampleRings& rings, float const* x, size_t n, float* sync_pre);
  Burst burst(SampleRings const& rings, double line_start) const;

  double rate;
  bool colour;
  Biquad sync_lp;
  float median_history[2] = {0, 0};
  Biquad bright_lp[2];
  Biquad subcarrier_notch;
  Biquad colour_lp_i[2];
  Biquad colour_lp_q[2];
  std::complex<float> osc{1, 0};
  std::complex<float> osc_step{1, 0};
  double fsc = 0;  // 0 until a standard is set
  // Set when samples passed with the comb on: the oscillator has stood
  // still and must be put back on its phase before it is used again.
  bool osc_stale = false;
  // The copy of the notch path's loop that runs; the avx2 one fuses each
  // filter's products into its sums and differs from the baseline by
  // rounding.
  Isa isa = fast_isa();

 private:
  // The oscillator's phase at sample count c: 2 pi fsc c / fs, reduced in double.
  std::complex<float> osc_at(int64_t c) const;
  // The avx2 copy's block maps, made again whenever a coefficient they were
  // made from has changed (a standard set, a filter replaced).
  // They are shared between copies: the decoder copies its filters for
  // every chunk it takes.
  notch::Blocks const& blocks();
  static constexpr size_t kScratch = 512;
  struct Maps {
    static constexpr size_t kFrom = 8 * 5 + 2;
    notch::Blocks blocks;
    float from[kFrom];
  };
  std::shared_ptr<Maps const> maps_;
};

}  // namespace zk
