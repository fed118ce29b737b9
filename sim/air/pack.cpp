/*
 * Packs two paths of 12-bit I/Q samples into 65,536 bytes of 64-bit words, with optional counter
 * or hashed bits on top. The entry point substitutes silence for an absent second path, derives
 * the hash key, then picks an AVX2 loop or a portable one at run time. Both must produce identical
 * bytes, so a change to the layout or the hash belongs in both. No position is kept between calls:
 * a caller that wants the count to run on passes a counter 8,192 higher for the next bank.
 */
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

// Going through uint16_t stops a negative count from spreading sign bits over the rest of the
// word. I = -1 and Q = 1 give 0x1FFF. Counts outside 12 bits are cut, not clamped: 2048 would read
// back as -2048.
inline uint64_t path_bits(const int16_t* iq, int k) {
  return uint64_t(uint16_t(iq[2 * k]) & 0xFFF) | uint64_t(uint16_t(iq[2 * k + 1]) & 0xFFF) << 12;
}

template <TopBits kTop>
void pack(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out, uint64_t counter, uint64_t key) {
  for (int k = 0; k < 8192; ++k) {
    uint64_t w = path_bits(a_iq, k) | path_bits(b_iq, k) << 24;
    // The counter wraps within its 16 bits, so 65,535 is followed by 0 and never spills.
    if constexpr (kTop == TopBits::counter) w |= ((counter + uint64_t(k)) & 0xFFFF) << 48;
    if constexpr (kTop == TopBits::random) w |= (hash2(key, counter + uint64_t(k)) & 0xFFFF) << 48;
    // memcpy puts no alignment demand on out.
    std::memcpy(out + 8 * size_t(k), &w, 8);
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
#define SIM_AIR_PACK_AVX2 1

bool has_avx2() { return air_avx2(); }

#define SIM_AIR_AVX2 __attribute__((target("avx2"), always_inline)) inline

// x times a constant modulo 2^64 on four lanes, from 32-bit products.
SIM_AIR_AVX2 __m256i mul64(__m256i x, uint64_t c) {
  // Splits both factors into 32-bit halves. The two cross products count 2^32 times and the
  // product of the high halves lies wholly above bit 63, so it is left out.
  const __m256i lo = _mm256_set1_epi64x(int64_t(c & 0xFFFFFFFF)), hi = _mm256_set1_epi64x(int64_t(c >> 32));
  const __m256i cross = _mm256_add_epi64(_mm256_mul_epu32(_mm256_srli_epi64(x, 32), lo), _mm256_mul_epu32(x, hi));
  return _mm256_add_epi64(_mm256_mul_epu32(x, lo), _mm256_slli_epi64(cross, 32));
}

// mix64 on four lanes.
SIM_AIR_AVX2 __m256i mix64x4(__m256i x) {
  // These steps have to match the scalar mix64 exactly, or the random bits would depend on the
  // processor.
  x = _mm256_add_epi64(x, _mm256_set1_epi64x(int64_t(0x9E3779B97F4A7C15ull)));
  x = mul64(_mm256_xor_si256(x, _mm256_srli_epi64(x, 30)), 0xBF58476D1CE4E5B9ull);
  x = mul64(_mm256_xor_si256(x, _mm256_srli_epi64(x, 27)), 0x94D049BB133111EBull);
  return _mm256_xor_si256(x, _mm256_srli_epi64(x, 31));
}

// pack(), four words a register: the same bits, integer for integer.
__attribute__((target("avx2"))) void pack_avx2(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out, TopBits top,
                                               uint64_t counter, uint64_t key) {
  const bool counter_bits = top == TopBits::counter, random_bits = top == TopBits::random;
  const __m256i keys = _mm256_set1_epi64x(int64_t(key));
  const __m256i twelve = _mm256_set1_epi64x(0xFFF);
  // The arguments run from the highest lane down, so lane 0 holds counter + 0 and the words are
  // stored in index order.
  __m256i count = _mm256_add_epi64(_mm256_set1_epi64x(int64_t(counter)), _mm256_set_epi64x(3, 2, 1, 0));
  const __m256i four = _mm256_set1_epi64x(4), low16 = _mm256_set1_epi64x(0xFFFF);
  // 8,192 is a multiple of four, so no scalar tail is needed.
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
    if (random_bits) {
      const __m256i h = mix64x4(_mm256_xor_si256(keys, mix64x4(count)));  // hash2(key, counter + k)
      w = _mm256_or_si256(w, _mm256_slli_epi64(_mm256_and_si256(h, low16), 48));
    }
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * size_t(k)), w);
    count = _mm256_add_epi64(count, four);
  }
}
#endif

}  // namespace

void pack_bank(const int16_t* a_iq, const int16_t* b_iq, uint8_t* out, TopBits top,
               uint64_t counter, uint64_t seed) {
  // Static and zero-filled, so an absent path B takes the same route as a real one.
  static const int16_t kSilent[2 * 8192] = {};
  if (!b_iq) b_iq = kSilent;
  const uint64_t key = mix64(seed ^ 0x70B1u);
#if defined(SIM_AIR_PACK_AVX2)
  // Checked at run time because pack_avx2 alone is built for AVX2, and calling it on a processor
  // without it would fault.
  if (has_avx2()) {
    pack_avx2(a_iq, b_iq, out, top, counter, key);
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
