#pragma once
// Counter-based random draws: every value is a pure function of the scene's
// seed, a stream key and a position (usually the air time), so the air gives
// the same samples whatever was rendered before and whatever the pacing.

#include <complex>
#include <cstdint>

namespace sim {

// The finaliser of splitmix64: a bijective, well-mixed 64-bit hash.
inline uint64_t mix64(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

inline uint64_t hash2(uint64_t key, uint64_t position) {
  return mix64(key ^ mix64(position));
}

inline uint64_t hash3(uint64_t key, uint64_t a, uint64_t b) { return hash2(hash2(key, a), b); }

// A key for one named stream of draws under the scene's seed.
uint64_t stream_key(uint64_t seed, const char* name, uint64_t index = 0);

// Uniform in [0, 1) from 53 bits of a hash.
inline double unit(uint64_t h) { return double(h >> 11) * 0x1.0p-53; }

// 65,536 quantiles of the unit normal, scaled to variance exactly 1.  Two
// table lookups per complex draw keep input noise cheap enough for real time.
const float* gauss_table();

// Complex Gaussian with E|z|^2 = 1 from one hash.
inline std::complex<double> cgauss(const float* table, uint64_t h) {
  constexpr double kHalf = 0.70710678118654752;
  return {kHalf * table[h & 0xFFFF], kHalf * table[(h >> 16) & 0xFFFF]};
}

}  // namespace sim
