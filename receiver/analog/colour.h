#pragma once
// How the colour of each line is decoded: the burst lock with its colour
// killer and weak-signal modes, and the correction for what the channel
// filter does to the colour subcarrier's FM sidebands.

#include "receiver/analog/channel_filter.h"
#include "receiver/analog/types.h"

#include <complex>
#include <cstdint>

namespace zk {

// The burst of one line, demodulated by a free-running subcarrier oscillator
// of phase 2 pi fsc n / fs at sample count n.
struct Burst {
  std::complex<float> phasor;  // mean of the demodulated burst, MHz
  float noise = 0;             // mean squared deviation from phasor
  bool valid = false;          // a burst that is not valid never reaches the lock
};

// How strongly colour is smoothed on weak signals.
struct Calm {
  float gain = 0;      // weight of the new line in the vertical blend; 0: no smoothing
  int32_t radius = 0;  // horizontal smoothing radius, steps of 4 pixels
};

// The colour decision of one line.
struct LineColour {
  bool on = false;
  bool vswitch = false;  // PAL: this line's V is inverted
  double phase = 0;      // locked burst phase, radians, oscillator frame
  float level = 0;       // burst amplitude that chroma is divided by, MHz
  Calm calm;             // only when on
};

struct BurstLock {
  bool line(Burst const& burst, int64_t line_count, float span, bool& vswitch);
  bool follow_mean(std::complex<float> phasor, float amplitude, float noise, double predicted,
                   int64_t line_count);
  void note(int64_t line_count, float amplitude, float error);
  bool killer(bool good);
  Calm calm() const;
  // The weak-signal state from one sync SNR measurement (> 0).
  void weak_update(float sync_snr);
  // A change of standard.
  void set_std(bool is_pal);

  bool hold = true;
  bool pal = false;
  float weak_snr[2] = {12.0f, 16.0f};
  bool weak = false;
  float weak_share[2] = {0, 0};
  double phase = 0;
  double drift = 0;
  int64_t last_line = -1;
  float average[2] = {0, 1.0f};  // amplitude, absolute phase error
  float level = 0;
  float snr = 0;
  bool colour = false;
  int32_t count = 0;
  bool mean_mode = false;
  std::complex<float> mean;
  float mean_power[2] = {0, 0};  // amplitude, noise
  int32_t mean_count = 0;
};

class FilterColour {
 public:
  static constexpr int kEntries = 256;

  explicit FilterColour(double rate);
  void set_std(VideoStd const& std);
  void set_filter(ChannelFilter::Shape shape);
  void make();
  // Index of an instantaneous frequency in the table: 0.025 MHz per entry
  // from the filter centre, the last entry covering everything farther.
  int index(float mhz) const;
  float factor(float mhz) const { return gain[index(mhz)]; }

  double rate;
  double fsc = 0;
  ChannelFilter::Shape shape;
  float gain[kEntries];
};

}  // namespace zk
