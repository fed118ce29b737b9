#pragma once
// The bank sample word: one 64-bit little-endian word per sample time.
// Antenna path A holds I in bits 0-11 and Q in bits 12-23, path B holds I in
// bits 24-35 and Q in bits 36-47, each a 12-bit two's-complement count; bits
// 48-63 carry nothing for us. Samples stay in raw counts (-2048..2047) as
// floats: every conditioning stage works in these units.
//
// Every reader of bank words converts them here.

#include <bit>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zk::bank_word {

static_assert(std::endian::native == std::endian::little,
              "bank words are little-endian and read in place");

inline constexpr size_t kBytes = 8;

// Which antenna path to take from a word.
enum class Path : uint8_t { A = 0, B = 1 };

// Bit position of a path's 24 bits within the word.
constexpr unsigned shift_of(Path path) { return path == Path::B ? 24 : 0; }

// The low 12 bits as a two's-complement count.
constexpr int32_t count12(uint32_t bits) {
  return static_cast<int32_t>(bits << 20) >> 20;
}

inline std::complex<float> sample(uint64_t word, Path path) {
  const uint32_t v = static_cast<uint32_t>(word >> shift_of(path));
  return {static_cast<float>(count12(v)), static_cast<float>(count12(v >> 12))};
}

namespace detail {

template <Path P>
inline void unpack(uint8_t const* bytes, size_t words, std::complex<float>* out) {
  size_t k = 0;
#if defined(__SSE2__)
  // Four words a round: move the path's 24 bits to the bottom of each word,
  // gather the four low halves, sign-extend I and Q by shifting them to the
  // top and back, convert, and interleave into (I, Q) pairs.
  float* dst = reinterpret_cast<float*>(out);
  for (; k + 4 <= words; k += 4) {
    __m128i w01 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + k * kBytes));
    __m128i w23 = _mm_loadu_si128(reinterpret_cast<__m128i const*>(bytes + k * kBytes + 16));
    if constexpr (shift_of(P) != 0) {
      w01 = _mm_srli_epi64(w01, shift_of(P));
      w23 = _mm_srli_epi64(w23, shift_of(P));
    }
    const __m128i low = _mm_castps_si128(
        _mm_shuffle_ps(_mm_castsi128_ps(w01), _mm_castsi128_ps(w23), _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128 i = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(low, 20), 20));
    const __m128 q = _mm_cvtepi32_ps(_mm_srai_epi32(_mm_slli_epi32(low, 8), 20));
    _mm_storeu_ps(dst + 2 * k, _mm_unpacklo_ps(i, q));
    _mm_storeu_ps(dst + 2 * k + 4, _mm_unpackhi_ps(i, q));
  }
#endif
  for (; k < words; ++k) {
    uint64_t word;
    std::memcpy(&word, bytes + k * kBytes, kBytes);
    out[k] = sample(word, P);
  }
}

}  // namespace detail

// Converts the given number of whole words starting at bytes into
// out[0..words); reads exactly words * kBytes bytes.
inline void unpack(uint8_t const* bytes, size_t words, Path path, std::complex<float>* out) {
  if (path == Path::B) {
    detail::unpack<Path::B>(bytes, words, out);
  } else {
    detail::unpack<Path::A>(bytes, words, out);
  }
}

}  // namespace zk::bank_word
