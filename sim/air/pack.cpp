#include "sim/air/pack.h"

#include "sim/air/rng.h"
#include "sim/air/simd.h"

#include <bit>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__) && defined(__GNUC__)
#define SIM_AIR_PACK_AVX2 1

bool has_avx2() { return air_avx2(); }

// pack() for zero and counter top bits, four words a register: the same
// bits, integer for integer.
__attribute__((target("avx2"))) void pack_avx2(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out,
                                               bool counter_bits, uint64_t counter) {
  const __m256i twelve = _mm256_set1_epi64x(0xFFF);
  __m256i count = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(counter)), _mm256_set_epi64x(3, 2, 1, 0));
  const __m256i four = _mm256_set1_epi64x(4), low16 = _mm256_set1_epi64x(0xFFFF);
  for (int k = 0; k < 8192; k += 4) {
    // I in bits 0-15 and Q in bits 16-31 of each sample's lane.
    const __m256i a = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(a_iq + 2 * k)));
    const __m256i b = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(b_iq + 2 * k)));
    const __m256i pa = _mm256_or_si256(_mm256_and_si256(a, twelve),
                                       _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(a, 16), twelve), 12));
    const __m256i pb = _mm256_or_si256(_mm256_and_si256(b, twelve),
                                       _mm256_slli_epi64(_mm256_and_si256(_mm256_srli_epi64(b, 16), twelve), 12));
    __m256i w = _mm256_or_si256(pa, _mm256_slli_epi64(pb, 24));
    if (counter_bits) w = _mm256_or_si256(w, _mm256_slli_epi64(_mm256_and_si256(count, low16), 48));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * size_t(k)), w);
    count = _mm256_add_epi64(count, four);
  }
}
#endif

}  // namespace

void pack_bank(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out, TopBits top,
               uint64_t counter, uint64_t seed) {
  static const int16_t kSilent[2 * 8192] = {};
  if (!b_iq) b_iq = kSilent;
  const uint64_t key = mix64(seed ^ 0x70B1u);
#if defined(SIM_AIR_PACK_AVX2)
  if (top != TopBits::random && has_avx2()) {
    pack_avx2(a_iq, b_iq, out, top == TopBits::counter, counter);
    return;
  }
#endif
  switch (top) {
    case TopBits::zero: pack<TopBits::zero>(a_iq, b_iq, out, counter, key); break;
    case TopBits::counter: pack<TopBits::counter>(a_iq, b_iq, out, counter, key); break;
    case TopBits::random: pack<TopBits::random>(a_iq, b_iq, out, counter, key); break;
  }
}

}  // namespace sim
