// The equalizer's per-cell loops (equalizer_kernels.h), written once:
// frontend_equalizer.cpp includes this file for the baseline,
// equalizer_avx2.cpp for AVX2, each copy in its own namespace
// (ZK_KERNEL_NS) so that no function of one can stand in for the other's at
// the link.  Nothing here calls into the standard library, whose inline
// functions would otherwise be compiled for the wider instruction set.
//
// The loops are plain: the compiler spreads them over the lanes it has.
// The eight partial sums of a reduction are the eight lanes of one AVX2
// vector, or two baseline vectors; either way each partial sum adds the
// same terms in the same order.

#include "hdz/equalizer_kernels.h"

namespace hdz::ZK_KERNEL_NS {
namespace {

// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)).
inline float sum8(float const* l) {
  return ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
}

void equalize(float const* __restrict cr, float const* __restrict ci, float const* __restrict x,
              float* __restrict re, float* __restrict im, int n) {
  for (int i = 0; i < n; ++i) {
    const float xr = x[2 * i], xi = x[2 * i + 1];
    re[i] = xr * cr[i] - xi * ci[i];
    im[i] = xr * ci[i] + xi * cr[i];
  }
}

void equalize_into(float const* __restrict cr, float const* __restrict ci, float const* __restrict x,
                   float* __restrict out, int n) {
  for (int i = 0; i < n; ++i) {
    const float xr = x[2 * i], xi = x[2 * i + 1];
    out[2 * i] = xr * cr[i] - xi * ci[i];
    out[2 * i + 1] = xr * ci[i] + xi * cr[i];
  }
}

float agreement(float const* __restrict wa, float const* __restrict wb, float const* __restrict ar,
                float const* __restrict ai, float const* __restrict br, float const* __restrict bi, int from,
                int to) {
  float l[8] = {};
  int i = from;
  for (; i + 8 <= to; i += 8)
    for (int k = 0; k < 8; ++k)
      l[k] += wa[i + k] * wb[i + k] * (ar[i + k] * br[i + k] + ai[i + k] * bi[i + k]);
  for (; i < to; ++i) l[0] += wa[i] * wb[i] * (ar[i] * br[i] + ai[i] * bi[i]);
  return sum8(l);
}

void combine(float const* __restrict wa_, float const* __restrict wb_, float const* __restrict ar,
             float const* __restrict ai, float const* __restrict br, float const* __restrict bi, float g_a,
             float g_b, float r, int from, int to, float* __restrict out) {
  for (int i = from; i < to; ++i) {
    const float wa = g_a * wa_[i], wb = r * g_b * wb_[i];
    const float inv = 1.0f / (wa + g_b * wb_[i] + 1e-30f);
    out[2 * i] = (wa * ar[i] + wb * br[i]) * inv;
    out[2 * i + 1] = (wa * ai[i] + wb * bi[i]) * inv;
  }
}

float power(float const* __restrict w, float const* __restrict xy, int from, int to) {
  float l[8] = {};
  int i = from;
  for (; i + 8 <= to; i += 8)
    for (int k = 0; k < 8; ++k) {
      const int j = i + k;
      l[k] += w[j] * (xy[2 * j] * xy[2 * j] + xy[2 * j + 1] * xy[2 * j + 1]);
    }
  for (; i < to; ++i) l[0] += w[i] * (xy[2 * i] * xy[2 * i] + xy[2 * i + 1] * xy[2 * i + 1]);
  return sum8(l);
}

// Weights instead of branches, and bitwise & for the inner square: random
// cells would mispredict any branch.
inline void sit_one(float const* w_, float const* xy, int k, float sc, float own, float& e, float& in,
                    float& ow, float& ax) {
  const float w = w_[k];
  const float re = xy[2 * k] * sc, im = xy[2 * k + 1] * sc;
  const float x = __builtin_fabsf(re), y = __builtin_fabsf(im);
  const float lx = x > 0.67f ? 0.894f : 0.447f, ly = y > 0.67f ? 0.894f : 0.447f;
  e += w * ((x - lx) * (x - lx) + (y - ly) * (y - ly));
  in += ((re > -0.67f) & (re <= 0.67f) & (im > -0.67f) & (im <= 0.67f)) ? w : 0.0f;
  const float hi = x < y ? y : x, lo = y < x ? y : x;
  ow += hi <= own ? w : 0.0f;
  ax += lo < 0.41421357f * hi ? w : 0.0f;
}

void sit(float const* __restrict w, float const* __restrict xy, int from, int to, float sc, float own,
         float* sums) {
  float e8[8] = {}, in8[8] = {}, own8[8] = {}, ax8[8] = {};
  int i = from;
  for (; i + 8 <= to; i += 8)
    for (int l = 0; l < 8; ++l) sit_one(w, xy, i + l, sc, own, e8[l], in8[l], own8[l], ax8[l]);
  for (; i < to; ++i) sit_one(w, xy, i, sc, own, e8[0], in8[0], own8[0], ax8[0]);
  sums[0] += sum8(e8);
  sums[1] += sum8(in8);
  sums[2] += sum8(own8);
  sums[3] += sum8(ax8);
}

// Half the angle of a unit phasor (c, s): the root on the right half plane
// for s >= 0 and below the real axis for s < 0.
// The sign is chosen, not branched on, so that the halvings can share the
// lanes (the avx2 copy is built without errno for the roots).
inline void half_angle(float c, float s, float& hc, float& hs) {
  const float a = (1.0f + c) * 0.5f, b = (1.0f - c) * 0.5f;
  hc = __builtin_sqrtf(a < 0.0f ? 0.0f : a);
  const float h = __builtin_sqrtf(b < 0.0f ? 0.0f : b);
  hs = s < 0.0f ? -h : h;
}

void interpolate(float const* magnitude, float const* cosine, float const* sine, int grid, float* __restrict coef_re,
                 float* __restrict coef_im, float* __restrict weight) {
  // Each step for every grid position before the next step, so that the
  // positions share the lanes: along one position the halvings and the
  // products form chains that would wait on each other.
  constexpr int kMax = 128;
  if (grid > kMax) grid = kMax;  // never so: the grid has 112 positions
  alignas(32) float dr[kMax], di[kMax];
  // z1 conj(z); beyond the grid's end the channel is taken as flat.
  for (int l = 0; l < grid; ++l) {
    const float zr = cosine[l], zi = sine[l];
    const float z1r = l + 1 < grid ? cosine[l + 1] : zr, z1i = l + 1 < grid ? sine[l + 1] : zi;
    const float cr = zr, ci = -zi;
    dr[l] = z1r * cr - z1i * ci;
    di[l] = z1r * ci + z1i * cr;
  }
  // Its eighth root by three halvings.
  for (int k = 0; k < 3; ++k) {
    for (int l = 0; l < grid; ++l) {
      float hc, hs;
      half_angle(dr[l], di[l], hc, hs);
      dr[l] = hc;
      di[l] = hs;
    }
  }
  // The eight phasors of each position, a chain of products, and the
  // inverse magnitudes.
  alignas(32) float ur[8][kMax], ui[8][kMax], inv[8][kMax], m2[8][kMax];
  for (int l = 0; l < grid; ++l) ur[0][l] = cosine[l], ui[0][l] = sine[l];
  for (int j = 1; j < 8; ++j) {
    for (int l = 0; l < grid; ++l) {
      ur[j][l] = ur[j - 1][l] * dr[l] - ui[j - 1][l] * di[l];
      ui[j][l] = ur[j - 1][l] * di[l] + ui[j - 1][l] * dr[l];
    }
  }
  for (int j = 0; j < 8; ++j) {
    const float fj = static_cast<float>(j);
    for (int l = 0; l < grid; ++l) {
      const float m = magnitude[l] + (magnitude[l + 1] - magnitude[l]) * fj / 8.0f;
      inv[j][l] = 1.0f / (m + 1e-30f);
      m2[j][l] = m * m;
    }
  }
  for (int l = 0; l < grid; ++l) {
    for (int j = 0; j < 8; ++j) {
      coef_re[8 * l + j] = ur[j][l] * inv[j][l];
      coef_im[8 * l + j] = -ui[j][l] * inv[j][l];
    }
  }
  if (weight) {
    for (int l = 0; l < grid; ++l)
      for (int j = 0; j < 8; ++j) weight[8 * l + j] = m2[j][l];
  }
}

}  // namespace

extern detail::EqCells const kEqCells = {equalize, equalize_into, agreement, combine, power, sit, interpolate};

}  // namespace hdz::ZK_KERNEL_NS
