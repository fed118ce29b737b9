#pragma once
// The picture decoder's inverse transforms and colour conversion, one copy
// for the x86-64 baseline (four lanes) and one for AVX2 (eight lanes); both
// do the same operations on every value, so they give the same pixels.

#include <cstdint>

namespace hdz::picture {

constexpr int kMaxWidth = 1440;

struct Tables {
  float basis8[8][8];
  float basis16[8][16];
  uint8_t unzig[64];
};

// One block row's planes, 8 rows each.
struct Planes {
  float y[8][kMaxWidth];
  float cb[8][kMaxWidth];
  float cr[8][kMaxWidth];
};

struct Kernels {
  // Inverse 8 x 8 transform of a luma block into the plane at column x0.
  void (*luma_block)(Tables const& t, int const* coef, float (*plane)[kMaxWidth], int x0);
  // Inverse transform of a chroma block, its 8 columns widened to 16 pixels.
  void (*chroma_block)(Tables const& t, int const* coef, float (*plane)[kMaxWidth], int x0);
  // The planes' 8 rows to RGBA pixels, width x 4 bytes a row.
  void (*color_rows)(Planes const& pl, int width, uint8_t* out);
};

}  // namespace hdz::picture

namespace hdz::base {
extern picture::Kernels const kPictureKernels;
}
namespace hdz::avx2 {
extern picture::Kernels const kPictureKernels;
}
