#pragma once
// The scan's first look at a step: humps wholly inside the span and signals
// cut by its edges, plus the carrier SNR of a watched channel.

#include <vector>

namespace zk {

// Frequencies are offsets in Hz from the step's tuned centre.
struct Hump {
  double centre = 0;  // power-weighted centroid
  double width = 0;
  float peak = 0;     // highest smoothed level, dB
  float level = 0;    // peak over the floor, dB
};

struct CutSignal {
  double lo = 0;           // clipped to -half span
  double hi = 0;           // clipped to +half span
  bool high_edge = false;  // cut by the upper edge, so lo is the real end
  float level = 0;         // median over the floor, dB
};

struct StepSignals {
  std::vector<Hump> humps;      // ascending
  std::vector<CutSignal> cuts;  // ascending
};

// levels: a Psd's db(), lowest frequency first, centre bin N/2.
StepSignals find_step_signals(std::vector<float> const& levels, double rate, double half_span);
std::vector<Hump> find_humps(std::vector<float> const& levels, double rate, double half_span);

// Highest smoothed level minus the 10th percentile over the bins within
// window of centre (and, when limit > 0, within limit of 0 Hz); 0 when no
// bin qualifies.
float carrier_snr(std::vector<float> const& levels, double rate, double window, double centre,
                  double limit);

}  // namespace zk
