#pragma once
// The band map: one level per bin over the band, in dB over the noise floor
// of the step that wrote it, with the time each bin was last written; and the
// carriers read from it.

#include <cstdint>
#include <vector>

namespace zk {

// A grid of last-seen times; 0 means never written or forgotten.
struct TimedBins {
  TimedBins(double start_hz, double stop_hz, double step_hz);

  int count() const { return static_cast<int>(times.size()); }
  double freq_of(int j) const { return start + j * step; }

  // The bins whose frequency lies in [lo, hi]; *first > *last means none.
  void inside(double lo_hz, double hi_hz, int* first, int* last) const;
  // Bins touching [lo, hi] (one more at each end than inside) last written
  // before before_ms become unknown.
  void forget(double lo_hz, double hi_hz, int64_t before_ms);

  double start;
  double step;
  std::vector<int64_t> times;  // zk::now_ms() of the last write
};

struct Carrier {
  double centre = 0;  // MHz
  double width = 0;   // MHz
  float peak = 0;     // dB over the floor
};

class BandMap : public TimedBins {
 public:
  static constexpr float kUnknown = -1000.0f;

  BandMap(double start_hz, double stop_hz, double step_hz);

  // Merges one step's smoothed spectrum (N levels, lowest frequency first,
  // bin k at (k - N/2) * rate / N from centre_hz).
  void add(std::vector<float> const& levels, double rate, double centre_hz, double half_span_hz,
           int64_t t_ms);
  // The levels of a range, kUnknown for bins never seen, gaps of up to 3 MHz
  // filled in a straight line.
  std::vector<float> get(double lo_hz, double hi_hz, double* first_hz = nullptr) const;

  std::vector<float> levels;
};

// Runs of bins over 6 dB at least 2 MHz long, bridging dips shorter than
// 2 MHz; levels as BandMap::get returns them.
std::vector<Carrier> find_carriers(std::vector<float> const& levels, double first_hz,
                                   double step_hz);

}  // namespace zk
