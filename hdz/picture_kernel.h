// The picture kernels, written once for a vector of ZK_LANES floats.
// picture.cpp includes this file for the baseline (four lanes),
// picture_avx2.cpp for AVX2 (eight lanes); each copy lives in its own
// namespace (ZK_KERNEL_NS), and nothing here calls into the standard
// library, whose inline functions would otherwise be compiled for the wider
// instruction set.

#include "hdz/picture_kernels.h"

#include <bit>
#include <cstddef>

namespace hdz::ZK_KERNEL_NS {
namespace {

using picture::kMaxWidth;
constexpr int W = ZK_LANES;
typedef float V __attribute__((vector_size(4 * W)));
typedef int32_t I __attribute__((vector_size(4 * W)));

inline V load(float const* p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
inline void store(float* p, V v) { __builtin_memcpy(p, &v, sizeof v); }
inline V splat(float x) { return V{} + x; }

// Rows of the block transformed first, the coefficients that are zero
// skipped; then the columns.  Each value's sums run in the order of the
// coefficients, whatever the lane count.
template <int kWidth, int kRows>
void block(picture::Tables const& tab, float const (*basis)[kWidth], int const* coef, float scale,
           float (*plane)[kMaxWidth], int x0) {
  constexpr int kVectors = kWidth / W;
  V t[kRows][kVectors];
  for (int i = 0; i < kRows; ++i) {
    V acc[kVectors];
    for (int q = 0; q < kVectors; ++q) acc[q] = splat(0.0f);
    for (int j = 0; j < 8; ++j) {
      const int c = coef[tab.unzig[8 * i + j]];
      if (c == 0) continue;
      const V f = splat(static_cast<float>(c) * scale);
      for (int q = 0; q < kVectors; ++q) acc[q] += f * load(&basis[j][W * q]);
    }
    for (int q = 0; q < kVectors; ++q) t[i][q] = acc[q];
  }
  for (int y = 0; y < 8; ++y) {
    V acc[kVectors];
    for (int q = 0; q < kVectors; ++q) acc[q] = splat(0.0f);
    for (int i = 0; i < kRows; ++i) {
      const V b = splat(tab.basis8[i][y]);
      for (int q = 0; q < kVectors; ++q) acc[q] += b * t[i][q];
    }
    for (int q = 0; q < kVectors; ++q) store(&plane[y][x0 + W * q], acc[q]);
  }
}

void luma_block(picture::Tables const& t, int const* coef, float (*plane)[kMaxWidth], int x0) {
  block<8, 8>(t, t.basis8, coef, 1.0f / 192.0f, plane, x0);
}

// Only the first 16 zigzag positions of a chroma block can be set: rows 5
// to 7 stay empty.
void chroma_block(picture::Tables const& t, int const* coef, float (*plane)[kMaxWidth], int x0) {
  block<16, 5>(t, t.basis16, coef, 127.0f / 1920.0f, plane, x0);
}

inline uint8_t clamp_level(float v) {
  if (!(v >= 0.0f)) return 0;
  if (v > 255.0f) return 255;
  return static_cast<uint8_t>(static_cast<int>(v));
}

// Below 0 (or not a number) to 0, above 255 to 255, then truncated.
inline I clamp_levels(V v) {
  const V zero = splat(0.0f), top = splat(255.0f);
  v = v >= zero ? v : zero;
  v = v > top ? top : v;
  return __builtin_convertvector(v, I);
}

void color_rows(picture::Planes const& pl, int width, uint8_t* out) {
  const V k_cr_r = splat(1.402f), k_cb_g = splat(0.344f), k_cr_g = splat(0.714f), k_cb_b = splat(1.772f);
  const V mid = splat(128.0f);
  for (int y = 0; y < 8; ++y) {
    uint8_t* o = out + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    int x = 0;
    if constexpr (std::endian::native == std::endian::little) {
      for (; x + W <= width; x += W) {
        const V yy = load(&pl.y[y][x]) + mid;
        const V cb = load(&pl.cb[y][x]), cr = load(&pl.cr[y][x]);
        const I r = clamp_levels(yy + k_cr_r * cr);
        const I g = clamp_levels((yy - k_cb_g * cb) - k_cr_g * cr);
        const I b = clamp_levels(yy + k_cb_b * cb);
        // W whole pixels in one store: bytes R, G, B, A in memory order.
        const I words = r | (g << 8) | (b << 16) | (I{} + static_cast<int32_t>(0xFF000000u));
        __builtin_memcpy(o + 4 * x, &words, sizeof words);
      }
    }
    for (; x < width; ++x) {
      const float yy = pl.y[y][x] + 128.0f;
      const float cb = pl.cb[y][x], cr = pl.cr[y][x];
      o[4 * x + 0] = clamp_level(yy + 1.402f * cr);
      o[4 * x + 1] = clamp_level((yy - 0.344f * cb) - 0.714f * cr);
      o[4 * x + 2] = clamp_level(yy + 1.772f * cb);
      o[4 * x + 3] = 255;
    }
  }
}

}  // namespace

picture::Kernels const kPictureKernels{luma_block, chroma_block, color_rows};

}  // namespace hdz::ZK_KERNEL_NS
