// The resampler's two loops for processors with AVX2 and FMA.  Only reached
// through hdz::has_avx2(); nothing here calls into the standard library.
//
// The mixer rounds exactly as the baseline copy does (a product and a sum
// per part, no fused operations), so both copies feed the filter the same
// history.  The interpolation does not keep the baseline's order: each
// output's 24 products are fused into eight lanes of three taps and the
// lanes summed pairwise, ((0 + 1) + (2 + 3)) + ((4 + 5) + (6 + 7)).  Every
// output of this copy is formed that way, alone or four at a time, so the
// samples do not depend on how the input was split into calls.

#include <cstddef>
#include <cstdint>
#include <utility>

#if defined(__AVX2__) && defined(__FMA__)
#include <immintrin.h>
#endif

namespace hdz::avx2 {

#if defined(__AVX2__) && defined(__FMA__)
namespace {

constexpr int kTaps = 24;

// The 24-tap products of one output part, in eight lanes.
inline __m256 dot24(float const* t, float const* x) {
  __m256 acc = _mm256_mul_ps(_mm256_loadu_ps(t), _mm256_loadu_ps(x));
  acc = _mm256_fmadd_ps(_mm256_loadu_ps(t + 8), _mm256_loadu_ps(x + 8), acc);
  return _mm256_fmadd_ps(_mm256_loadu_ps(t + 16), _mm256_loadu_ps(x + 16), acc);
}

// Output positions advance by 40 in units of 1/L input sample, so the
// phases and input steps of four outputs in a row depend only on the first
// one's phase r: the taps of output m start at tap[r][m], its newest input
// lies dj[r][m] after the first one's, and the next group of four begins at
// phase r4[r], dj4[r] inputs on.
template <int L>
struct Pattern {
  uint16_t tap[L][4];
  uint8_t dj[L][4];
  uint8_t r4[L], dj4[L];

  constexpr Pattern() : tap(), dj(), r4(), dj4() {
    for (int r = 0; r < L; ++r) {
      for (int m = 0; m < 4; ++m) {
        tap[r][m] = static_cast<uint16_t>(kTaps * ((r + 40 * m) % L));
        dj[r][m] = static_cast<uint8_t>((r + 40 * m) / L);
      }
      r4[r] = static_cast<uint8_t>((r + 160) % L);
      dj4[r] = static_cast<uint8_t>((r + 160) / L);
    }
  }
};

template <int L>
constexpr Pattern<L> kPattern{};

// Four outputs from their taps (t[m]) and oldest inputs (x[m] in the I
// history, the same offset in the Q history): I and Q lanes of each pair
// summed by two horizontal adds, the halves of the 256-bit lanes last; the
// result is I0 Q0 ... I3 Q3.
inline __m256 four(float const* const t[4], float const* hist_i, float const* hist_q, uint32_t const x[4]) {
  __m256 h[4];
  for (int m = 0; m < 4; ++m) h[m] = _mm256_hadd_ps(dot24(t[m], hist_i + x[m]), dot24(t[m], hist_q + x[m]));
  const __m256 g0 = _mm256_hadd_ps(h[0], h[1]), g1 = _mm256_hadd_ps(h[2], h[3]);
  return _mm256_add_ps(_mm256_permute2f128_ps(g0, g1, 0x20), _mm256_permute2f128_ps(g0, g1, 0x31));
}

// Group G of a run of L groups (4L outputs, 160 inputs) that begins at
// phase 0: every tap and input offset is a constant, so the loop carries no
// table look-ups or index arithmetic.  The outputs are formed exactly as
// `four` forms them anywhere else.
template <int L, int G>
inline void group_of_run(float const* taps, float const* xi, float const* xq, float* out) {
  constexpr int n = 4 * G;
  float const* const t[4] = {taps + kTaps * ((40 * n) % L), taps + kTaps * ((40 * (n + 1)) % L),
                             taps + kTaps * ((40 * (n + 2)) % L), taps + kTaps * ((40 * (n + 3)) % L)};
  constexpr uint32_t x[4] = {(40 * n) / L, (40 * (n + 1)) / L, (40 * (n + 2)) / L, (40 * (n + 3)) / L};
  _mm256_storeu_ps(out + 8 * G, four(t, xi, xq, x));
}

template <int L, size_t... G>
inline void run_of_groups(float const* taps, float const* xi, float const* xq, float* out,
                          std::index_sequence<G...>) {
  (group_of_run<L, static_cast<int>(G)>(taps, xi, xq, out), ...);
}

// One output at (j, r), its I and Q lanes summed as in `four`; j and r move
// on to the next output.
template <int L>
inline void one(Pattern<L> const& pat, float const* taps, float const* hist_i, float const* hist_q, uint32_t& j,
                uint32_t& r, float* out) {
  float const* t = taps + pat.tap[r][0];
  const uint32_t x = j - (kTaps - 1);
  const __m256 h = _mm256_hadd_ps(dot24(t, hist_i + x), dot24(t, hist_q + x));
  const __m256 g = _mm256_hadd_ps(h, h);
  const __m128 sum = _mm_add_ps(_mm256_castps256_ps128(g), _mm256_extractf128_ps(g, 1));
  _mm_storel_pi(reinterpret_cast<__m64*>(out), sum);
  j += pat.dj[r][1];
  r = static_cast<uint32_t>(pat.tap[r][1] / kTaps);
}

template <int L>
size_t interpolate(float const* taps, float const* hist_i, float const* hist_q, int64_t& out_pos, int fill,
                   float* out) {
  Pattern<L> const& pat = kPattern<L>;
  // The newest input of the next output and its phase; positions never go
  // negative (the history keeps 23 inputs ahead of the first output).
  uint32_t j = static_cast<uint32_t>(out_pos / L);
  uint32_t r = static_cast<uint32_t>(out_pos % L);
  const uint32_t end = static_cast<uint32_t>(fill);
  size_t produced = 0;
  // Whole runs of 4L outputs from phase 0: single outputs up to the first
  // phase 0, then the runs while the history holds their last input.
  constexpr uint32_t kRunLast = (40 * (4 * L - 1)) / L;
  if (j + kRunLast + L < end) {
    while (r != 0) {
      one(pat, taps, hist_i, hist_q, j, r, out + 2 * produced);
      produced += 1;
    }
    while (j + kRunLast < end) {
      const uint32_t x = j - (kTaps - 1);
      run_of_groups<L>(taps, hist_i + x, hist_q + x, out + 2 * produced, std::make_index_sequence<L>());
      produced += 4 * L;
      j += 160;
    }
  }
  while (j + pat.dj[r][3] < end) {
    float const* const t[4] = {taps + pat.tap[r][0], taps + pat.tap[r][1], taps + pat.tap[r][2],
                               taps + pat.tap[r][3]};
    const uint32_t x[4] = {j + pat.dj[r][0] - (kTaps - 1), j + pat.dj[r][1] - (kTaps - 1),
                           j + pat.dj[r][2] - (kTaps - 1), j + pat.dj[r][3] - (kTaps - 1)};
    _mm256_storeu_ps(out + 2 * produced, four(t, hist_i, hist_q, x));
    produced += 4;
    j += pat.dj4[r];
    r = pat.r4[r];
  }
  // The rest one at a time, each lane's sums as above.
  while (j < end) {
    one(pat, taps, hist_i, hist_q, j, r, out + 2 * produced);
    produced += 1;
  }
  out_pos = int64_t{j} * L + r;
  return produced;
}

}  // namespace

size_t resample(int factor, float const* taps, float const* hist_i, float const* hist_q, int64_t& out_pos,
                int fill, float* out) {
  return factor == 17 ? interpolate<17>(taps, hist_i, hist_q, out_pos, fill, out)
                      : interpolate<27>(taps, hist_i, hist_q, out_pos, fill, out);
}

// Eight samples: I and Q split out of the interleaved words, their sums
// kept in 32-bit lanes, mixed with the oscillator's (co, si) and stored.
struct Mixer {
  // Bytes of I0..I3 and Q0..Q3 in each 128-bit half, then the halves'
  // 64-bit quarters put in order: I0..I7, Q0..Q7.
  const __m256i split = _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15,  //
                                         0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15);
  __m256 dc_i, dc_q;
  __m256i acc_i = _mm256_setzero_si256(), acc_q = _mm256_setzero_si256();

  Mixer(float d0, float d1) : dc_i(_mm256_set1_ps(d0)), dc_q(_mm256_set1_ps(d1)) {}

  void eight(int16_t const* in, __m256 co, __m256 si, float* hi, float* hq) {
    __m256i raw = _mm256_loadu_si256(reinterpret_cast<__m256i const*>(in));
    raw = _mm256_permute4x64_epi64(_mm256_shuffle_epi8(raw, split), 0xD8);
    const __m256i wi = _mm256_cvtepi16_epi32(_mm256_castsi256_si128(raw));
    const __m256i wq = _mm256_cvtepi16_epi32(_mm256_extracti128_si256(raw, 1));
    acc_i = _mm256_add_epi32(acc_i, wi);
    acc_q = _mm256_add_epi32(acc_q, wq);
    const __m256 xr = _mm256_sub_ps(_mm256_cvtepi32_ps(wi), dc_i);
    const __m256 xi = _mm256_sub_ps(_mm256_cvtepi32_ps(wq), dc_q);
    _mm256_storeu_ps(hi, _mm256_sub_ps(_mm256_mul_ps(xr, co), _mm256_mul_ps(xi, si)));
    _mm256_storeu_ps(hq, _mm256_add_ps(_mm256_mul_ps(xr, si), _mm256_mul_ps(xi, co)));
  }

  void sums(int32_t* sum_i, int32_t* sum_q) const {
    alignas(32) int32_t li[8], lq[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(li), acc_i);
    _mm256_store_si256(reinterpret_cast<__m256i*>(lq), acc_q);
    int32_t s0 = 0, s1 = 0;
    for (int l = 0; l < 8; ++l) {
      s0 += li[l];
      s1 += lq[l];
    }
    *sum_i = s0;
    *sum_q = s1;
  }
};

int mix(int16_t const* in, int count, float const* oc, float const* os, float d0, float d1, float* hi, float* hq,
        int32_t* sum_i, int32_t* sum_q) {
  Mixer mixer(d0, d1);
  int k = 0;
  for (; k + 8 <= count; k += 8) {
    mixer.eight(in + 2 * k, _mm256_loadu_ps(oc + k), _mm256_loadu_ps(os + k), hi + k, hq + k);
  }
  mixer.sums(sum_i, sum_q);
  return k;
}

void mix_ramp(int16_t const* in, int count, float const* head_cos, float const* head_sin, float c32, float s32,
              float d0, float d1, float* hi, float* hq, int32_t* sum_i, int32_t* sum_q) {
  Mixer mixer(d0, d1);
  const __m256 c = _mm256_set1_ps(c32), s = _mm256_set1_ps(s32);
  __m256 vc[4], vs[4];
  for (int j = 0; j < 4; ++j) vc[j] = _mm256_loadu_ps(head_cos + 8 * j), vs[j] = _mm256_loadu_ps(head_sin + 8 * j);
  for (int k = 0; k + 32 <= count; k += 32) {
    for (int j = 0; j < 4; ++j) {
      mixer.eight(in + 2 * (k + 8 * j), vc[j], vs[j], hi + k + 8 * j, hq + k + 8 * j);
      const __m256 nc = _mm256_sub_ps(_mm256_mul_ps(vc[j], c), _mm256_mul_ps(vs[j], s));
      const __m256 ns = _mm256_add_ps(_mm256_mul_ps(vs[j], c), _mm256_mul_ps(vc[j], s));
      vc[j] = nc;
      vs[j] = ns;
    }
  }
  mixer.sums(sum_i, sum_q);
}

void ramp_rest(float* cos_out, float* sin_out, int count, float c32, float s32) {
  // Each value is the one 32 before it turned: the last 32 stay in
  // registers, so that a step waits for its product and not for a store
  // to come back through memory.
  const __m256 c = _mm256_set1_ps(c32), s = _mm256_set1_ps(s32);
  int k = 32;
  if (count >= 64) {
    __m256 vc[4], vs[4];
    for (int j = 0; j < 4; ++j) vc[j] = _mm256_loadu_ps(cos_out + 8 * j), vs[j] = _mm256_loadu_ps(sin_out + 8 * j);
    for (; k + 32 <= count; k += 32) {
      for (int j = 0; j < 4; ++j) {
        const __m256 nc = _mm256_sub_ps(_mm256_mul_ps(vc[j], c), _mm256_mul_ps(vs[j], s));
        const __m256 ns = _mm256_add_ps(_mm256_mul_ps(vs[j], c), _mm256_mul_ps(vc[j], s));
        vc[j] = nc;
        vs[j] = ns;
        _mm256_storeu_ps(cos_out + k + 8 * j, nc);
        _mm256_storeu_ps(sin_out + k + 8 * j, ns);
      }
    }
  }
  for (; k < count; ++k) {
    const float c0 = cos_out[k - 32], s0 = sin_out[k - 32];
    cos_out[k] = c0 * c32 - s0 * s32;
    sin_out[k] = s0 * c32 + c0 * s32;
  }
}

size_t capture_words(float const* parts, int16_t* words, size_t n) {
  const __m256 lo = _mm256_set1_ps(-2048.0f), hi = _mm256_set1_ps(2047.0f);
  auto counts = [lo, hi](__m256 v) {
    v = _mm256_and_ps(v, _mm256_cmp_ps(v, v, _CMP_ORD_Q));
    v = _mm256_min_ps(_mm256_max_ps(v, lo), hi);
    const __m256i whole = _mm256_cvttps_epi32(v);
    const __m256i twice = _mm256_cvttps_epi32(_mm256_add_ps(v, v));
    return _mm256_slli_epi32(_mm256_sub_epi32(twice, whole), 4);
  };
  constexpr size_t kAhead = 1024;
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    if (i + kAhead < n) _mm_prefetch(reinterpret_cast<char const*>(parts + i + kAhead), _MM_HINT_T0);
    const __m256i c0 = counts(_mm256_loadu_ps(parts + i));
    const __m256i c1 = counts(_mm256_loadu_ps(parts + i + 8));
    // The pack works within each 128-bit half: the quarters put in order.
    const __m256i packed = _mm256_permute4x64_epi64(_mm256_packs_epi32(c0, c1), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(words + i), packed);
  }
  return i;
}

size_t prefix_terms(int16_t const* iq, size_t lag, size_t from, size_t count, int32_t* a, int32_t* b, uint32_t* cx,
                    uint32_t* cy) {
  // Sample i is the 32-bit word i (I in the low half); step s pairs word 3s
  // with word 3s + lag.
  int const* words = reinterpret_cast<int const*>(iq);
  const __m256i stride = _mm256_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21);
  const __m256i low = _mm256_set1_epi32(0xFFFF), high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  size_t k = 0;
  for (; k + 8 <= count; k += 8) {
    int const* at = words + 3 * (from + k);
    const __m256i x = _mm256_i32gather_epi32(at, stride, 4);
    const __m256i y = _mm256_i32gather_epi32(at + lag, stride, 4);
    // (Q, I) of y, for the cross products.
    const __m256i ys = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(y, 0xB1), 0xB1);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + k), _mm256_madd_epi16(x, y));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(b + k),
                        _mm256_sub_epi32(_mm256_madd_epi16(_mm256_and_si256(x, low), ys),
                                         _mm256_madd_epi16(_mm256_and_si256(x, high), ys)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cx + k), _mm256_madd_epi16(x, x));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(cy + k), _mm256_madd_epi16(y, y));
  }
  return k;
}

#else

// Never reached where the processor check cannot pass.
size_t prefix_terms(int16_t const*, size_t, size_t, size_t, int32_t*, int32_t*, uint32_t*, uint32_t*) { return 0; }
size_t capture_words(float const*, int16_t*, size_t) { return 0; }
void ramp_rest(float*, float*, int, float, float) {}
size_t resample(int, float const*, float const*, float const*, int64_t&, int, float*) { return 0; }
int mix(int16_t const*, int, float const*, float const*, float, float, float*, float*, int32_t* sum_i,
        int32_t* sum_q) {
  *sum_i = *sum_q = 0;
  return 0;
}
void mix_ramp(int16_t const*, int, float const*, float const*, float, float, float, float, float*, float*,
              int32_t* sum_i, int32_t* sum_q) {
  *sum_i = *sum_q = 0;
}

#endif

}  // namespace hdz::avx2
