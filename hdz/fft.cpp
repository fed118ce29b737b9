#include "hdz/fft.h"

#include <cmath>
#include <cstring>
#include <numbers>

namespace hdz {
namespace {

// Radix-4 Stockham decimation in frequency: five stages of sub-length
// L = 1024, 256, 64, 16, 4 and stride s = 1024 / L.  The self-sorting order
// needs no bit-reversal pass.

typedef float V4 __attribute__((vector_size(16)));

inline V4 load(float const* p) {
  V4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, V4 v) { std::memcpy(p, &v, sizeof v); }
inline V4 splat(float x) { return V4{x, x, x, x}; }

// Rows: cos t, cos 2t, cos 3t, sin t, sin 2t, sin 3t; columns: stage 1
// (t = -2 pi p / 1024, p < 256), stage 2 (-2 pi p / 256, p < 64), stage 3
// (-2 pi p / 64, p < 16), stage 4 (-2 pi p / 16, p < 4).
constexpr int kStage1 = 0, kStage2 = 256, kStage3 = 320, kStage4 = 336;

struct Twiddles {
  float t[6][340];

  Twiddles() {
    const int offsets[3] = {kStage1, kStage2, kStage3};
    const int lengths[3] = {1024, 256, 64};
    for (int st = 0; st < 3; ++st) {
      for (int p = 0; p < lengths[st] / 4; ++p) {
        const double theta = -2.0 * std::numbers::pi * p / lengths[st];
        for (int r = 1; r <= 3; ++r) {
          t[r - 1][offsets[st] + p] = static_cast<float>(std::cos(r * theta));
          t[r + 2][offsets[st] + p] = static_cast<float>(std::sin(r * theta));
        }
      }
    }
    // Stage 4 as constants: cos and sin of -r pi p / 8 (6.1e-17, not 0, is
    // what cos(-pi/2) gives in double).
    static const double c4[3][4] = {
        {1.0, 0.92387953251128674, 0.70710678118654757, 0.38268343236508984},
        {1.0, 0.70710678118654757, 6.123233995736766e-17, -0.70710678118654746},
        {1.0, 0.38268343236508984, -0.70710678118654746, -0.92387953251128674}};
    static const double s4[3][4] = {
        {0.0, -0.38268343236508978, -0.70710678118654746, -0.92387953251128674},
        {0.0, -0.70710678118654746, -1.0, -0.70710678118654757},
        {0.0, -0.92387953251128674, -0.70710678118654757, 0.38268343236508967}};
    for (int r = 0; r < 3; ++r) {
      for (int p = 0; p < 4; ++p) {
        t[r][kStage4 + p] = static_cast<float>(c4[r][p]);
        t[r + 3][kStage4 + p] = static_cast<float>(s4[r][p]);
      }
    }
  }
};

const Twiddles TW;

struct Butterfly {
  V4 r0, i0, r1, i1, r2, i2, r3, i3;
};

inline Butterfly butterfly(V4 ar0, V4 ai0, V4 ar1, V4 ai1, V4 ar2, V4 ai2, V4 ar3, V4 ai3) {
  const V4 sr02 = ar0 + ar2, si02 = ai0 + ai2, dr02 = ar0 - ar2, di02 = ai0 - ai2;
  const V4 sr13 = ar1 + ar3, si13 = ai1 + ai3, dr13 = ar1 - ar3, di13 = ai1 - ai3;
  // b1 = (a0 - a2) - j (a1 - a3); b3 = (a0 - a2) + j (a1 - a3)
  return {sr02 + sr13, si02 + si13, dr02 + di13, di02 - dr13,
          sr02 - sr13, si02 - si13, dr02 - di13, di02 + dr13};
}

inline void rotate(V4& re, V4& im, V4 c, V4 s) {
  const V4 r = re * c - im * s;
  im = re * s + im * c;
  re = r;
}

// Stage 1 (s = 1): four consecutive p per vector; the outputs of a p are
// four consecutive floats, so the four result vectors are transposed.
void stage1(float const* sr, float const* si, float* dr, float* di) {
  for (int p = 0; p < 256; p += 4) {
    Butterfly b = butterfly(load(sr + p), load(si + p), load(sr + p + 256), load(si + p + 256),
                            load(sr + p + 512), load(si + p + 512), load(sr + p + 768),
                            load(si + p + 768));
    rotate(b.r1, b.i1, load(&TW.t[0][kStage1 + p]), load(&TW.t[3][kStage1 + p]));
    rotate(b.r2, b.i2, load(&TW.t[1][kStage1 + p]), load(&TW.t[4][kStage1 + p]));
    rotate(b.r3, b.i3, load(&TW.t[2][kStage1 + p]), load(&TW.t[5][kStage1 + p]));
    for (int lane = 0; lane < 4; ++lane) {
      store(dr + 4 * (p + lane), V4{b.r0[lane], b.r1[lane], b.r2[lane], b.r3[lane]});
      store(di + 4 * (p + lane), V4{b.i0[lane], b.i1[lane], b.i2[lane], b.i3[lane]});
    }
  }
}

// Stages 2 to 5: four consecutive q per vector, the twiddles broadcast.
template <int L, bool kTwiddle>
void stage(float const* sr, float const* si, float* dr, float* di, int tw) {
  constexpr int s = 1024 / L;
  constexpr int q4 = L / 4;
  for (int p = 0; p < q4; ++p) {
    V4 c1{}, c2{}, c3{}, s1{}, s2{}, s3{};
    if constexpr (kTwiddle) {
      c1 = splat(TW.t[0][tw + p]);
      c2 = splat(TW.t[1][tw + p]);
      c3 = splat(TW.t[2][tw + p]);
      s1 = splat(TW.t[3][tw + p]);
      s2 = splat(TW.t[4][tw + p]);
      s3 = splat(TW.t[5][tw + p]);
    }
    for (int q = 0; q < s; q += 4) {
      const int a = q + s * p;
      Butterfly b = butterfly(load(sr + a), load(si + a), load(sr + a + s * q4),
                              load(si + a + s * q4), load(sr + a + 2 * s * q4),
                              load(si + a + 2 * s * q4), load(sr + a + 3 * s * q4),
                              load(si + a + 3 * s * q4));
      if constexpr (kTwiddle) {
        rotate(b.r1, b.i1, c1, s1);
        rotate(b.r2, b.i2, c2, s2);
        rotate(b.r3, b.i3, c3, s3);
      }
      const int d = q + s * 4 * p;
      store(dr + d, b.r0);
      store(di + d, b.i0);
      store(dr + d + s, b.r1);
      store(di + d + s, b.i1);
      store(dr + d + 2 * s, b.r2);
      store(di + d + 2 * s, b.i2);
      store(dr + d + 3 * s, b.r3);
      store(di + d + 3 * s, b.i3);
    }
  }
}

}  // namespace

void fft1024(float* re_in, float* im_in, float* re_out, float* im_out) {
  stage1(re_in, im_in, re_out, im_out);
  stage<256, true>(re_out, im_out, re_in, im_in, kStage2);
  stage<64, true>(re_in, im_in, re_out, im_out, kStage3);
  stage<16, true>(re_out, im_out, re_in, im_in, kStage4);
  stage<4, false>(re_in, im_in, re_out, im_out, 0);
}

void fft1024(std::complex<float>* x) {
  float re_in[1024], im_in[1024], re_out[1024], im_out[1024];
  for (int n = 0; n < 1024; ++n) {
    re_in[n] = x[n].real();
    im_in[n] = x[n].imag();
  }
  fft1024(re_in, im_in, re_out, im_out);
  for (int n = 0; n < 1024; ++n) x[n] = {re_out[n], im_out[n]};
}

}  // namespace hdz
