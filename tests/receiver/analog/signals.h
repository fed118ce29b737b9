#pragma once
// Small synthetic video signals for the decoder's unit tests.

#include "receiver/analog/types.h"

#include <cmath>
#include <cstdint>
#include <vector>

namespace zk::test {

inline constexpr double kRate = 20e6;

// A line of sync and blanking only: tip from the line start for sync_us,
// blank elsewhere, in MHz (sign +1: the tip is the low level).
struct SyncTrain {
  double rate = kRate;
  double period = 63.5556e-6 * kRate;  // samples
  double offset = 100;                 // sample position of the first sync edge
  double sync_samples = 4.7e-6 * kRate;
  float tip = -1.6f;
  float blank = 0.0f;
  float noise = 0.1f;  // peak of a deterministic uniform dither, MHz

  float at(double s) const {
    // A hash of the position, so that the dither does not depend on call order.
    uint64_t h = uint64_t(int64_t(s)) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    const float dither = noise * (float(h & 0xFFFF) / 32768.0f - 1.0f);
    if (s < offset) return blank + dither;
    const double t = std::fmod(s - offset, period);
    return (t < sync_samples ? tip : blank) + dither;
  }
  std::vector<float> samples(size_t n) const {
    std::vector<float> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = at(double(i));
    return out;
  }
};

// Writes one line (sync at `start` for 4.7 us, blank around it) into the
// composite ring, from 2 us before the start to 10 us after, and moves `now`
// past it.
inline void write_sync_line(SampleRings& rings, int64_t start, float tip, float blank,
                            double rate = kRate) {
  const int64_t before = int64_t(2e-6 * rate), after = int64_t(10e-6 * rate);
  const int64_t sync = int64_t(4.7e-6 * rate);
  for (int64_t i = start - before; i < start + after; ++i)
    rings.composite[SampleRings::index(i)] = (i >= start && i < start + sync) ? tip : blank;
  rings.now = start + after + 1;
  rings.written = rings.now;
}

}  // namespace zk::test
