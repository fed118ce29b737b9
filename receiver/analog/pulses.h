#pragma once
// Horizontal sync in a captured buffer: pulse scoring, and acquisition by
// folding the lines so that the faint sync of a noisy signal adds up.

#include "receiver/analog/types.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace zk {

struct PulseScore {
  LevelPair levels;
  size_t pulses = 0;
  float score = 0;
  double line_us = 0;  // median spacing of the good pairs; 0 when none
  bool ok = false;
};

struct FoldLock {
  VideoStd const* std = nullptr;
  int32_t parts = 0;    // parts that agree
  double line_len = 0;  // samples
  double phase = 0;     // samples from the buffer's first sample to a line's sync edge
  float tip = 0;
  float blank = 0;
  bool ok = false;
};

// One line folded into bins of `step` samples, with finders for the sync
// pulse and its leading edge.  Offsets are bins relative to a candidate
// pulse position p (the falling edge of the sync in the signed scale).
class Fold {
 public:
  struct Pulse {
    double edge = 0;  // bins, fractional
    float tip = 0;
    float porch = 0;
    float depth = 0;
    float lowest_tip = 0;
    bool found = false;
  };
  struct At {
    float depth = 0;
    float front_porch = 0;
  };

  void shape(size_t bins, double rate, int step, bool wrap);
  Pulse pulse(int from, int to);
  At pulse_at(int p, float& tip, float& back_porch) const;
  // first_estimate, when given, receives the rounded first estimate of the edge.
  bool edge_of(int p, float tip, float porch, double& edge, int* first_estimate = nullptr) const;

  std::vector<float> sums;
  std::vector<int32_t> counts;
  std::vector<float> prefix;
  double samples_per_us = 0;
  int32_t step = 1;
  bool wrap = false;
  int64_t base = 0;

  int32_t front_a = 0, front_b = 0;  // front porch [-0.9, -0.3) us
  int32_t tip_a = 0, tip_b = 0;      // tip [0.8, 4) us
  int32_t back_a = 0, back_b = 0;    // back porch [5.6, 8.6) us
  int32_t edge_step = 1;             // max(1, 0.15 us)
  int32_t search_a = 0, search_b = 0;  // edge search [-1.5, 1) us
  int32_t fit_a = 0, fit_b = 0, fit_c = 0;  // edge fit points -0.7, 1, 2.1 us
  int32_t margin_left = 0, margin_right = 0;

 private:
  int32_t bins_of_us(double us) const;
  // Mean of the bin values over [p + a, p + b); false when it leaves the line.
  bool mean(int64_t p, int64_t a, int64_t b, float& out) const;
  size_t bins_ = 0;
};

PulseScore score_pulses(std::vector<float> const& buf, size_t n, double rate, float sign);
// The same, with the survey of the buffer's levels already made.
PulseScore score_pulses(std::vector<float> const& buf, size_t n, double rate, float sign,
                        std::optional<LevelPair> const& surveyed);

FoldLock acquire_by_fold(std::vector<float> const& buf, size_t n, double rate, float sign,
                         int standard_option, VideoStd const* current,
                         std::optional<double> known_period);

}  // namespace zk
