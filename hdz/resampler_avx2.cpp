// The resampler's interpolation for processors with AVX2 and FMA: eight
// outputs at a time, two to a vector (output k in the low half, k + 4 in
// the high one), each formed exactly as the baseline forms it: four lanes of
// six taps in order, then (lanes 0 + 1) + (lanes 2 + 3).  Only reached
// through hdz::has_avx2(); nothing here calls into the standard library.

#include <cstddef>
#include <cstdint>

namespace hdz::avx2 {
namespace {

constexpr int kTaps = 24;

typedef float V4 __attribute__((vector_size(16)));
typedef float V8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));

inline V8 pair(float const* lo, float const* hi) {
  V4 a, b;
  __builtin_memcpy(&a, lo, sizeof a);
  __builtin_memcpy(&b, hi, sizeof b);
  return __builtin_shufflevector(a, b, 0, 1, 2, 3, 4, 5, 6, 7);
}

// (a[k][0] + a[k][1]) + (a[k][2] + a[k][3]) in lane k of each half.
inline V8 lane_sums(V8 const* a) {
  const V8 u = __builtin_shuffle(a[0], a[1], I8{0, 8, 2, 10, 4, 12, 6, 14}) +
               __builtin_shuffle(a[0], a[1], I8{1, 9, 3, 11, 5, 13, 7, 15});
  const V8 v = __builtin_shuffle(a[2], a[3], I8{0, 8, 2, 10, 4, 12, 6, 14}) +
               __builtin_shuffle(a[2], a[3], I8{1, 9, 3, 11, 5, 13, 7, 15});
  return __builtin_shuffle(u, v, I8{0, 1, 8, 9, 4, 5, 12, 13}) +
         __builtin_shuffle(u, v, I8{2, 3, 10, 11, 6, 7, 14, 15});
}

template <int L>
size_t eights(float const* taps, float const* hist_i, float const* hist_q, int64_t& out_pos,
              int fill, float* out) {
  size_t produced = 0;
  while ((out_pos + 7 * 40) / L < fill) {
    V8 ai[4], aq[4];
    for (int k = 0; k < 4; ++k) {
      const int64_t pa = out_pos + 40 * k, pb = pa + 4 * 40;
      float const* ta = taps + kTaps * static_cast<int>(pa % L);
      float const* tb = taps + kTaps * static_cast<int>(pb % L);
      const int64_t ja = pa / L - (kTaps - 1), jb = pb / L - (kTaps - 1);
      V8 t = pair(ta, tb);
      V8 acc_i = t * pair(hist_i + ja, hist_i + jb), acc_q = t * pair(hist_q + ja, hist_q + jb);
      for (int i = 4; i < kTaps; i += 4) {
        t = pair(ta + i, tb + i);
        acc_i += t * pair(hist_i + ja + i, hist_i + jb + i);
        acc_q += t * pair(hist_q + ja + i, hist_q + jb + i);
      }
      ai[k] = acc_i;
      aq[k] = acc_q;
    }
    const V8 si = lane_sums(ai), sq = lane_sums(aq);
    const V8 lo = __builtin_shuffle(si, sq, I8{0, 8, 1, 9, 2, 10, 3, 11});
    const V8 hi = __builtin_shuffle(si, sq, I8{4, 12, 5, 13, 6, 14, 7, 15});
    __builtin_memcpy(out + 2 * produced, &lo, sizeof lo);
    __builtin_memcpy(out + 2 * produced + 8, &hi, sizeof hi);
    produced += 8;
    out_pos += 8 * 40;
  }
  return produced;
}

}  // namespace

size_t resample_eights(int factor, float const* taps, float const* hist_i, float const* hist_q,
                       int64_t& out_pos, int fill, float* out) {
  return factor == 17 ? eights<17>(taps, hist_i, hist_q, out_pos, fill, out)
                      : eights<27>(taps, hist_i, hist_q, out_pos, fill, out);
}

}  // namespace hdz::avx2
