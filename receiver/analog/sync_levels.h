#pragma once
// Where the sync tips and the blanking level of the demodulated video lie.
//
// All levels are in the signed scale: a sample x is used as x * sign, so that
// the sync tip is always the lower level.

#include "receiver/analog/types.h"

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace zk {

class SyncLevels {
 public:
  static constexpr int kBins = 800;  // 0.02 MHz each, from -8 MHz

  SyncLevels(double rate, bool watch);

  // Levels of a captured buffer: a histogram of every 4th of its first n samples.
  std::optional<LevelPair> survey(std::vector<float> const& buf, size_t n, float sign) const;
  // survey with sign +1 and -1 at once, in one pass over the buffer.
  std::pair<std::optional<LevelPair>, std::optional<LevelPair>> survey_both(std::vector<float> const& buf,
                                                                            size_t n) const;
  static std::optional<LevelPair> from_hist(std::vector<uint32_t> const& hist, uint32_t entries);

  void acquired(float sign, float tip, float blank);
  void set(float tip, float blank);  // also marks the levels settled
  void restart();
  void track(float x);
  void measure(SampleRings const& rings, double line_start);

  struct Look {
    std::optional<LevelPair> levels;  // the line's own levels when it was a sighting
    bool moved = false;               // the levels jumped to a confirmed candidate
  };
  Look look(SampleRings const& rings, double line_start);

  // Signed mean of the composite ring over [from, to) samples, when usable.
  bool mean(SampleRings const& rings, double from, double to, float& out) const;

  struct Slide {
    bool sliding = false;
    float span = 0;
  };
  Slide sliding() const;

  float sign = 1;
  float tip = -1;
  float blank = 0;
  float slice = -0.5f;
  uint64_t jumps = 0;
  double rate;
  bool watch;
  std::vector<uint32_t> hist;
  int32_t tick = 0;
  uint64_t entries = 0;
  uint64_t updates = 0;
  int32_t fast_lines = 0;
  float drift = 0;
  float drift_var = 0;
  int32_t candidate_lines = 0;
  int32_t odd_lines = 0;
  float candidate_tip = 0;
  float candidate_blank = 0;

 private:
  // Bin of a signed sample, or -1 when it falls outside the histogram (NaN included).
  static int bin_of(float signed_x);
  bool window(SampleRings const& rings, double line_start, double from_us, double to_us,
              float& out) const;
  void empty_hist();
};

}  // namespace zk
