#pragma once
// Noise on the sync of every line, for the sync SNR; and the polarity check
// that notices, while the lock is poor, a signal that scores better upside
// down.

#include "receiver/analog/fields.h"

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace zk {

class SyncNoise {
 public:
  static constexpr int32_t kSize = 256;

  // Variance on the sync tip and on the back porch (the burst cancelled by
  // averaging samples half a subcarrier period apart); the smaller one,
  // scaled, is recorded.  False when a window is not usable.
  bool line(SyncSamples const& samples, double start, double rate, double fsc_hz);
  void record(float value);
  // Median of the last min(count, last) values; 0 when there are none.
  float median(int32_t last) const;

  std::array<float, kSize> values{};
  int32_t count = 0;
  int32_t pos = 0;
};

class UpsideDown {
 public:
  struct Scores {
    float as_acquired = 0;
    float other_way = 0;
  };

  explicit UpsideDown(double rate);
  std::optional<Scores> feed(float const* samples, size_t n, bool suspect, float sign);
  void clear() { fill = 0; }

  double rate4;
  std::vector<float> buffer;
  uint64_t fill = 0;
  uint64_t carry = 0;
  uint64_t holdoff = 0;
};

}  // namespace zk
