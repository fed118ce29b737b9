#pragma once
// The generator's one source of seeded bytes: SplitMix64, which needs no
// state beyond a counter, so every array draws from its own stream keyed by
// the build's seed and the array's name. Adding an array later leaves the
// bytes of the others as they were.

#include <cstdint>
#include <string_view>

#include "sim/standin/digests.h"

namespace sim::standin {

class Rng {
 public:
  Rng(uint64_t seed, std::string_view stream)
      : state_(seed ^ fnv1a(reinterpret_cast<uint8_t const*>(stream.data()), stream.size())) {}

  uint64_t next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t u32() { return static_cast<uint32_t>(next() >> 32); }
  uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }
  // Uniform in [lo, hi]; the modulo bias is irrelevant for stand-in data.
  int range(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<uint64_t>(hi - lo + 1)); }

 private:
  uint64_t state_;
};

}  // namespace sim::standin
