// The radix-4 transform kernels, written once for a vector of ZK_LANES
// floats.  fft.cpp includes this file for the baseline (four lanes),
// fft_avx2.cpp for AVX2 (eight lanes); each copy lives in its own namespace
// (ZK_KERNEL_NS) so that no function of one can stand in for the other's at
// the link.  Nothing here calls into the standard library, whose inline
// functions would otherwise be compiled for the wider instruction set.
//
// Every element goes through the same operations in the same order whatever
// the lane count: the copies differ only in how many elements share one
// instruction.

#include "hdz/fft.h"
#include "hdz/fft_job.h"

#include <cstring>

namespace hdz::ZK_KERNEL_NS {
namespace {

constexpr int W = ZK_LANES;
typedef float V __attribute__((vector_size(4 * W)));
typedef int I __attribute__((vector_size(4 * W)));

inline V load(float const* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
inline V splat(float x) { return V{} + x; }

struct Quad {
  V r[4], i[4];
};

// The butterfly and the three twiddle products of one stage.
inline void butterfly(Quad& a) {
  const V sr02 = a.r[0] + a.r[2], si02 = a.i[0] + a.i[2];
  const V dr02 = a.r[0] - a.r[2], di02 = a.i[0] - a.i[2];
  const V sr13 = a.r[1] + a.r[3], si13 = a.i[1] + a.i[3];
  const V dr13 = a.r[1] - a.r[3], di13 = a.i[1] - a.i[3];
  a.r[0] = sr02 + sr13, a.i[0] = si02 + si13;
  a.r[1] = dr02 + di13, a.i[1] = di02 - dr13;
  a.r[2] = sr02 - sr13, a.i[2] = si02 - si13;
  a.r[3] = dr02 - di13, a.i[3] = di02 + dr13;
}

inline void rotate(V& re, V& im, V c, V s) {
  const V r = re * c - im * s;
  im = re * s + im * c;
  re = r;
}

inline void twiddle(Quad& b, V const* c, V const* s) {
  for (int r = 1; r <= 3; ++r) rotate(b.r[r], b.i[r], c[r - 1], s[r - 1]);
}

// Interleaved complex values at p (2W floats) split into real and imaginary
// vectors.
inline void deinterleave(float const* p, V& re, V& im) {
  const V a = load(p), b = load(p + W);
#if ZK_LANES == 8
  re = __builtin_shufflevector(a, b, 0, 2, 4, 6, 8, 10, 12, 14);
  im = __builtin_shufflevector(a, b, 1, 3, 5, 7, 9, 11, 13, 15);
#else
  re = __builtin_shufflevector(a, b, 0, 2, 4, 6);
  im = __builtin_shufflevector(a, b, 1, 3, 5, 7);
#endif
}

inline void interleave(float* p, V re, V im) {
#if ZK_LANES == 8
  store(p, __builtin_shufflevector(re, im, 0, 8, 1, 9, 2, 10, 3, 11));
  store(p + W, __builtin_shufflevector(re, im, 4, 12, 5, 13, 6, 14, 7, 15));
#else
  store(p, __builtin_shufflevector(re, im, 0, 4, 1, 5));
  store(p + W, __builtin_shufflevector(re, im, 2, 6, 3, 7));
#endif
}

#if ZK_LANES == 8
// Four vectors whose halves belong at d + 4k (low halves, k = 0..3) and
// d + 16 + 4k (high halves): the halves paired up and stored whole, four
// stores where eight half stores would each take a store slot.
inline void store_pairs(float* d, V a, V b, V c, V e) {
  store(d, __builtin_shufflevector(a, b, 0, 1, 2, 3, 8, 9, 10, 11));
  store(d + 8, __builtin_shufflevector(c, e, 0, 1, 2, 3, 8, 9, 10, 11));
  store(d + 16, __builtin_shufflevector(a, b, 4, 5, 6, 7, 12, 13, 14, 15));
  store(d + 24, __builtin_shufflevector(c, e, 4, 5, 6, 7, 12, 13, 14, 15));
}
#endif

// Four vectors over W consecutive p written as the W groups of four
// consecutive outputs (p, r = 0..3).
inline void store_transposed(float* d, V const* b) {
#if ZK_LANES == 8
  // Four-by-four transposes within each half, then the halves paired up
  // for whole stores.
  const V t0 = __builtin_shufflevector(b[0], b[1], 0, 8, 1, 9, 4, 12, 5, 13);
  const V t1 = __builtin_shufflevector(b[0], b[1], 2, 10, 3, 11, 6, 14, 7, 15);
  const V t2 = __builtin_shufflevector(b[2], b[3], 0, 8, 1, 9, 4, 12, 5, 13);
  const V t3 = __builtin_shufflevector(b[2], b[3], 2, 10, 3, 11, 6, 14, 7, 15);
  const V u0 = __builtin_shufflevector(t0, t2, 0, 1, 8, 9, 4, 5, 12, 13);
  const V u1 = __builtin_shufflevector(t0, t2, 2, 3, 10, 11, 6, 7, 14, 15);
  const V u2 = __builtin_shufflevector(t1, t3, 0, 1, 8, 9, 4, 5, 12, 13);
  const V u3 = __builtin_shufflevector(t1, t3, 2, 3, 10, 11, 6, 7, 14, 15);
  store_pairs(d, u0, u1, u2, u3);
#else
  const V t0 = __builtin_shufflevector(b[0], b[1], 0, 4, 1, 5);
  const V t1 = __builtin_shufflevector(b[0], b[1], 2, 6, 3, 7);
  const V t2 = __builtin_shufflevector(b[2], b[3], 0, 4, 1, 5);
  const V t3 = __builtin_shufflevector(b[2], b[3], 2, 6, 3, 7);
  store(d, __builtin_shufflevector(t0, t2, 0, 1, 4, 5));
  store(d + 4, __builtin_shufflevector(t0, t2, 2, 3, 6, 7));
  store(d + 8, __builtin_shufflevector(t1, t3, 0, 1, 4, 5));
  store(d + 12, __builtin_shufflevector(t1, t3, 2, 3, 6, 7));
#endif
}

// The first stage (stride 1): W consecutive p per vector, the input read
// in whichever form the job has it.
template <int N, detail::FftJob::Input kInput>
void first_stage(detail::FftJob const& job, Radix4::Stage const& st, float* dr, float* di) {
  constexpr int quarter = N / 4;
  for (int p = 0; p < quarter; p += W) {
    Quad a;
    for (int r = 0; r < 4; ++r) {
      const int at = p + r * quarter;
      switch (kInput) {
        case detail::FftJob::kSplit:
          a.r[r] = load(job.re_in + at);
          a.i[r] = load(job.im_in + at);
          break;
        case detail::FftJob::kWindowed: {
          deinterleave(job.in + 2 * at, a.r[r], a.i[r]);
          if (job.window) {
            const V w = load(job.window + at);
            a.r[r] *= w;
            a.i[r] *= w;
          }
          break;
        }
        case detail::FftJob::kTurned: {
          V re, im;
          deinterleave(job.in + 2 * at, re, im);
          const V c = load(job.turn_cos + at), s = load(job.turn_sin + at);
          a.r[r] = re * c - im * s;
          a.i[r] = re * s + im * c;
          break;
        }
      }
    }
    butterfly(a);
    V c[3], s[3];
    for (int r = 0; r < 3; ++r) c[r] = load(st.cos[r] + p), s[r] = load(st.sin[r] + p);
    twiddle(a, c, s);
    store_transposed(dr + 4 * p, a.r);
    store_transposed(di + 4 * p, a.i);
  }
}

// A middle stage with stride >= W: W consecutive q per vector, the
// twiddles of p broadcast.
template <int N, int L>
void wide_stage(Radix4::Stage const& st, float const* sr, float const* si, float* dr, float* di) {
  constexpr int s = N / L, quarter = L / 4, jump = s * quarter;
  for (int p = 0; p < quarter; ++p) {
    V c[3], sn[3];
    for (int r = 0; r < 3; ++r) c[r] = splat(st.cos[r][p]), sn[r] = splat(st.sin[r][p]);
    for (int q = 0; q < s; q += W) {
      const int a0 = q + s * p;
      Quad a;
      for (int r = 0; r < 4; ++r) {
        a.r[r] = load(sr + a0 + r * jump);
        a.i[r] = load(si + a0 + r * jump);
      }
      butterfly(a);
      twiddle(a, c, sn);
      const int d0 = q + s * 4 * p;
      for (int r = 0; r < 4; ++r) {
        store(dr + d0 + r * s, a.r[r]);
        store(di + d0 + r * s, a.i[r]);
      }
    }
  }
}

#if ZK_LANES == 8
// The stage of stride 4 with eight lanes: two p side by side, q = 0..3 in
// each half; the twiddles come from the table that repeats each p four times.
template <int L>
void stride4_stage(Radix4::Stage const& st, float const* sr, float const* si, float* dr,
                   float* di) {
  constexpr int quarter = L / 4, jump = 4 * quarter;
  for (int p = 0; p < quarter; p += 2) {
    Quad a;
    for (int r = 0; r < 4; ++r) {
      a.r[r] = load(sr + 4 * p + r * jump);
      a.i[r] = load(si + 4 * p + r * jump);
    }
    butterfly(a);
    V c[3], s[3];
    for (int r = 0; r < 3; ++r) c[r] = load(st.cos4[r] + 4 * p), s[r] = load(st.sin4[r] + 4 * p);
    twiddle(a, c, s);
    store_pairs(dr + 16 * p, a.r[0], a.r[1], a.r[2], a.r[3]);
    store_pairs(di + 16 * p, a.i[0], a.i[1], a.i[2], a.i[3]);
  }
}
#endif

// The last stage (sub-length 4, no twiddles), written in whichever form the
// job wants.
template <int N>
void last_stage(detail::FftJob const& job, float const* sr, float const* si) {
  constexpr int s = N / 4;
  for (int q = 0; q < s; q += W) {
    Quad a;
    for (int r = 0; r < 4; ++r) {
      a.r[r] = load(sr + q + r * s);
      a.i[r] = load(si + q + r * s);
    }
    butterfly(a);
    for (int r = 0; r < 4; ++r) {
      if (job.out) {
        interleave(job.out + 2 * (q + r * s), a.r[r], a.i[r]);
      } else {
        store(job.re_out + q + r * s, a.r[r]);
        store(job.im_out + q + r * s, a.i[r]);
      }
    }
  }
}

// Four work arrays of 1024 floats, each 256 bytes further from a 4 KB
// boundary than the one before: a load whose address matches an earlier
// store's in its low twelve bits waits for that store as if they
// overlapped, and arrays an exact multiple of 4 KB apart meet that at
// every step of a stage.
constexpr int kPadded = 1024 + 64;
using Buffers = float* [2][2];

// The middle stages of sub-length L down to 16, ping-ponging between the
// two halves of buf; returns the half that holds the result.
template <int N, int L>
int middle_stages(detail::FftJob const& job, Buffers& buf, int at) {
  if constexpr (L < 16) {
    return at;
  } else {
    constexpr int k = L == N / 4 ? 1 : L == N / 16 ? 2 : 3;
    Radix4::Stage const& st = job.stage[k];
    float* nr = buf[1 - at][0];
    float* ni = buf[1 - at][1];
#if ZK_LANES == 8
    if constexpr (N / L == 4)
      stride4_stage<L>(st, buf[at][0], buf[at][1], nr, ni);
    else
#endif
      wide_stage<N, L>(st, buf[at][0], buf[at][1], nr, ni);
    return middle_stages<N, L / 4>(job, buf, 1 - at);
  }
}

template <int N>
void run_n(detail::FftJob const& job) {
  alignas(64) float room[4 * kPadded];
  Buffers buf = {{room, room + kPadded}, {room + 2 * kPadded, room + 3 * kPadded}};
  switch (job.input) {
    case detail::FftJob::kSplit:
      first_stage<N, detail::FftJob::kSplit>(job, job.stage[0], buf[0][0], buf[0][1]);
      break;
    case detail::FftJob::kWindowed:
      first_stage<N, detail::FftJob::kWindowed>(job, job.stage[0], buf[0][0], buf[0][1]);
      break;
    case detail::FftJob::kTurned:
      first_stage<N, detail::FftJob::kTurned>(job, job.stage[0], buf[0][0], buf[0][1]);
      break;
  }
  const int at = middle_stages<N, N / 4>(job, buf, 0);
  last_stage<N>(job, buf[at][0], buf[at][1]);
}

}  // namespace

void run(detail::FftJob const& job) {
  switch (job.n) {
    case 64: run_n<64>(job); break;
    case 256: run_n<256>(job); break;
    default: run_n<1024>(job); break;
  }
}

}  // namespace hdz::ZK_KERNEL_NS
