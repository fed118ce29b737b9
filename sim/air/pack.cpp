#include "sim/air/pack.h"

#include "sim/air/rng.h"

#include <bit>
#include <cstring>

namespace sim {

static_assert(std::endian::native == std::endian::little, "bank words are written in place");

namespace {

inline uint64_t path_bits(const int16_t* iq, int k) {
  return uint64_t(uint16_t(iq[2 * k]) & 0xFFF) | uint64_t(uint16_t(iq[2 * k + 1]) & 0xFFF) << 12;
}

template <TopBits kTop>
void pack(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out, uint64_t counter, uint64_t key) {
  for (int k = 0; k < 8192; ++k) {
    uint64_t w = path_bits(a_iq, k) | path_bits(b_iq, k) << 24;
    if constexpr (kTop == TopBits::counter) w |= ((counter + uint64_t(k)) & 0xFFFF) << 48;
    if constexpr (kTop == TopBits::random) w |= (hash2(key, counter + uint64_t(k)) & 0xFFFF) << 48;
    std::memcpy(out + 8 * size_t(k), &w, 8);
  }
}

}  // namespace

void pack_bank(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out, TopBits top,
               uint64_t counter, uint64_t seed) {
  static const int16_t kSilent[2 * 8192] = {};
  if (!b_iq) b_iq = kSilent;
  const uint64_t key = mix64(seed ^ 0x70B1u);
  switch (top) {
    case TopBits::zero: pack<TopBits::zero>(a_iq, b_iq, out, counter, key); break;
    case TopBits::counter: pack<TopBits::counter>(a_iq, b_iq, out, counter, key); break;
    case TopBits::random: pack<TopBits::random>(a_iq, b_iq, out, counter, key); break;
  }
}

}  // namespace sim
