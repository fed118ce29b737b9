/*
 * Decodes a frame's cell bytes into RGBA pixels, one block row at a time. decode_rows chooses a
 * set of kernels and a cell layout, and decode_layout then gathers each block's cells into a
 * 128-bit string, parses it with luma or chroma into coefficients, and has the kernels transform
 * these into float planes. Once a block row's planes are full, they become eight rows of pixels.
 * Nothing but the optional timing carries over from one block row to the next, so a picture can be
 * decoded in separate row ranges. The functions taking 0/1 bytes run the same parsers on strings
 * spread out by unit_bits.
 */
#include "hdz/picture.h"

#include "hdz/picture_kernels.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstring>

namespace hdz {
namespace {

// __extension__ keeps pedantic builds from warning about this non-standard type.
__extension__ typedef unsigned __int128 U128;

// One block string: position 0 at bit 63 of hi, position k at bit 127 - k;
// bits after the string are zero.
struct Bits {
  // Holds positions 64 to 127. The brace initialisers in pack and gather depend on the order lo,
  // hi, count.
  uint64_t lo;
  uint64_t hi;
  int count;

  // The w-bit field at position p, p most significant; w = 0 reads 0.
  uint32_t field(int p, int w) const {
    // A width of 0 would shift by 64 at the end, which is undefined.
    if (w <= 0) return 0;
    uint64_t top;
    if (p == 0) {
      top = hi;
    } else if (p < 64) {
      // Position 0 has its own case because lo >> 64 is undefined. Here a field may straddle the
      // words: p = 60 with w = 8 takes four bits from hi and four from lo.
      top = (hi << p) | (lo >> (64 - p));
    } else if (p < 128) {
      top = lo << (p - 64);
    } else {
      top = 0;
    }
    return static_cast<uint32_t>(top >> (64 - w));
  }
  int bit(int p) const { return static_cast<int>(field(p, 1)); }
  int sign(int p) const { return bit(p) ? -1 : 1; }
};

// A group of `count` coefficients from `first` on: count signs at pos, then
// count magnitudes of width w[i].  A coefficient is set only when its field
// ends within the string; a group whose signs do not fit is zero.
template <int N>
inline void group(Bits const& r, int pos, int first, int count, int const* w, int step,
                  int* coef) {
  if (pos + count > N) return;
  int p = pos + count;
  for (int i = 0; i < count; ++i) {
    // Stops at the first magnitude that does not fit, so the later ones stay zero even if they are
    // narrower.
    if (p + w[i] > N) return;
    coef[first + i] = r.sign(pos + i) * static_cast<int>(r.field(p, w[i])) * step;
    p += w[i];
  }
}

// The six header fields take 21 bits, the signs of coefficients 0 to 3 follow at 21 to 24, and
// magnitudes start at 25. After that, pos advances by a group's full size even when the group was
// cut short. It is then past N, so every later group is dropped too.
template <int N>
void luma(Bits const& r, int* coef) {
  std::fill(coef, coef + 32, 0);
  const int cls = static_cast<int>(r.field(0, 6));
  const int w4 = static_cast<int>(r.field(6, 3));
  const int pair = static_cast<int>(r.field(9, 4));
  const int w12 = static_cast<int>(r.field(13, 3));
  const int w16 = static_cast<int>(r.field(16, 3));
  const int w24 = static_cast<int>(r.field(19, 2));
  const int a = LUMA_TAB[cls][0], b = LUMA_TAB[cls][1];
  if (a < 0) return;
  // The low group always fits: 25 + 8 + 3 x 8 is below every N.
  coef[0] = r.sign(21) * static_cast<int>(r.field(25, a)) * 1024;
  for (int k = 1; k <= 3; ++k) {
    const int m = static_cast<int>(r.field(25 + a + (k - 1) * b, b));
    // The odd multiplier means these three are never zero in a valid class: with b = 0 each is
    // plus or minus 512, and with b = 2 and m = 3 it is 7 x 512 = 3584.
    coef[k] = r.sign(21 + k) * (2 * m + 1) * 512;
  }
  int pos = 25 + a + 3 * b;
  if (w4 > 0) {
    const int w[4] = {w4, w4, w4, w4};
    group<N>(r, pos, 4, 4, w, STEPS[4], coef);
    pos += 4 + 4 * w4;
  }
  const int l = CFIELD[pair][0], o = CFIELD[pair][1];
  // With an invalid pair the position of the later groups is unknown, so coefficients 8 to 31 stay
  // zero while those already read are kept.
  if (l < 0) return;
  // One width may be 0 while the other is not. Pair 5 is (3, 0): all four signs are still present,
  // coefficients 10 and 11 are zero, and the group takes 4 + 6 = 10 bits.
  if (l + o > 0) {
    const int w[4] = {l, l, o, o};
    group<N>(r, pos, 8, 4, w, 2867, coef);
    pos += 4 + 2 * (l + o);
  }
  if (w12 > 0) {
    const int w[4] = {w12, w12, w12, w12};
    group<N>(r, pos, 12, 4, w, 2867, coef);
    pos += 4 + 4 * w12;
  }
  if (w16 > 0) {
    const int w[8] = {w16, w16, w16, w16, w16, w16, w16, w16};
    group<N>(r, pos, 16, 8, w, 2867, coef);
    pos += 8 + 8 * w16;
  }
  if (w24 > 0) {
    const int w[8] = {w24, w24, w24, w24, w24, w24, w24, w24};
    group<N>(r, pos, 24, 8, w, 2867, coef);
  }
}

template <int N>
void chroma(Bits const& r, int* coef) {
  std::fill(coef, coef + 16, 0);
  const int cls = static_cast<int>(r.field(0, 5));
  const int w4 = static_cast<int>(r.field(5, 3));
  const int w8 = static_cast<int>(r.field(8, 2));
  int pos = 10;
  // Unlike in luma, class 0 has no signs or magnitudes here, and the next group starts right after
  // the 10-bit header. Five bits reach only the first 32 rows of LUMA_TAB, none of them invalid,
  // so a needs no check.
  if (cls != 0) {
    const int a = LUMA_TAB[cls][0], b = LUMA_TAB[cls][1];
    if (14 + a <= N) coef[0] = r.sign(10) * static_cast<int>(r.field(14, a)) * 256;
    for (int k = 1; k <= 3; ++k) {
      const int p = 14 + a + (k - 1) * b;
      // Class 31 has widths (4, 6), so coefficient 3 occupies positions 30 to 35: it fits a 36-bit
      // string but is left zero in a 32-bit one.
      if (p + b > N) continue;
      coef[k] = r.sign(10 + k) * (2 * static_cast<int>(r.field(p, b)) + 1) * 80;
    }
    pos = 14 + a + 3 * b;
  }
  if (w4 > 0) {
    const int w[4] = {w4, w4, w4, w4};
    group<N>(r, pos, 4, 4, w, 320, coef);
    pos += 4 + 4 * w4;
  }
  if (w8 > 0) {
    const int w[8] = {w8, w8, w8, w8, w8, w8, w8, w8};
    group<N>(r, pos, 8, 8, w, 320, coef);
  }
}

// A reader from 0/1 bytes, first byte first.
Bits pack(uint8_t const* bits, int n) {
  U128 v = 0;
  for (int i = 0; i < n; ++i) v = (v << 1) | (bits[i] & 1u);
  // Moves the first bit to the top of the word; n must be 1 to 128, as a shift by 128 is
  // undefined.
  v <<= (128 - n);
  return Bits{static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64), n};
}

// A reader straight from a block's n cells: bits 0 and 1 of every cell in
// the first 2n positions, bits 2 and 3 in the next 2n.
inline Bits gather(uint8_t const* cells, int n, int count) {
  // Bit 0 (and bit 2) of a cell comes first in the string, so each pair is
  // reversed on its way in.
  static constexpr uint8_t kPair[4] = {0, 2, 1, 3};
  uint64_t low = 0, high = 0;
  for (int j = 0; j < n; ++j) {
    low = (low << 2) | kPair[cells[j] & 3u];
    high = (high << 2) | kPair[(cells[j] >> 2) & 3u];
  }
  // The first half lands at position 0 and the second at 2n. When 4n is less than the string
  // length, the tail reads as zero: 20 cells give 80 bits of an 88-bit string.
  const U128 v = (U128(low) << (128 - 2 * n)) | (U128(high) << (128 - 4 * n));
  return Bits{static_cast<uint64_t>(v), static_cast<uint64_t>(v >> 64), count};
}

// basis16 samples the same eight cosines at 16 points instead of 8, which is how a chroma block is
// widened to 16 pixels without a separate scaling step.
struct DctTables : picture::Tables {
  DctTables() {
    const float dc = static_cast<float>(1.0 / std::sqrt(8.0));
    for (int x = 0; x < 8; ++x) basis8[0][x] = dc;
    for (int x = 0; x < 16; ++x) basis16[0][x] = dc;
    for (int a = 1; a < 8; ++a) {
      for (int x = 0; x < 8; ++x) {
        const double step = (2 * x + 1) * 3.14159265358979323846 / 16.0;
        basis8[a][x] = static_cast<float>(0.5 * std::cos(a * step));
      }
      for (int x = 0; x < 16; ++x) {
        const double step = (2 * x + 1) * 3.14159265358979323846 / 32.0;
        basis16[a][x] = static_cast<float>(0.5 * std::cos(a * step));
      }
    }
    // Inverts ZIGZAG so that the kernels can walk coefficients row by row: position 3 is (2, 0),
    // so unzig[16] = 3.
    for (int z = 0; z < 64; ++z) unzig[ZIGZAG[z][0] * 8 + ZIGZAG[z][1]] = static_cast<uint8_t>(z);
  }
};

// Filled during static initialisation and constant afterwards, so threads can share it. A static
// initialiser in another source file must not decode, since it might run first.
const DctTables DCT;

constexpr int kMaxWidth = picture::kMaxWidth;
// The largest unit, 2 x (23 + 10) cells; a layout with more cells needs a larger value.
constexpr int kMaxUnitBytes = 66;

using Clock = std::chrono::steady_clock;

inline double now_seconds() {
  return static_cast<double>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                 .count()) *
         1e-9;
}

template <int LC, int CC, int LN, int CN>
void decode_layout(Mode const& mode, uint8_t const* frame, size_t size, uint8_t* out, int from_row,
                   int to_row, Profile* profile, picture::Kernels const& k) {
  constexpr int kUnit = 2 * (LC + CC);
  const int units = mode.units;
  const int width = mode.width;
  const size_t expected = static_cast<size_t>(mode.block_rows) * static_cast<size_t>(units) * 2 *
                          static_cast<size_t>(mode.luma_cells + mode.chroma_cells);
  const size_t avail = std::min(size, expected);
  // Left uninitialised: each block row overwrites columns 0 to 16 x units - 1, and the colour
  // conversion reads the first width columns, so width must not exceed 16 x units.
  picture::Planes planes;
  uint8_t spare[kMaxUnitBytes];
  int coef[64];
  for (int r = from_row; r < to_row; ++r) {
    const double t0 = profile ? now_seconds() : 0.0;
    for (int u = 0; u < units; ++u) {
      const size_t at = (static_cast<size_t>(r) * static_cast<size_t>(units) + static_cast<size_t>(u)) * kUnit;
      uint8_t const* unit;
      if (at + kUnit <= avail) {
        unit = frame + at;
      } else {
        std::memset(spare, 0, sizeof spare);
        // A unit cut off by the end of the data keeps its leading cells. With 62-byte units and
        // 100 bytes, the second unit gets 38 bytes and 24 zeros. Past the end, frame is not
        // touched at all.
        if (at < avail) std::memcpy(spare, frame + at, avail - at);
        unit = spare;
      }
      std::fill(coef, coef + 64, 0);
      for (int b = 0; b < 2; ++b) {
        luma<LN>(gather(unit + b * LC, LC, LN), coef);
        k.luma_block(DCT, coef, planes.y, 16 * u + 8 * b);
      }
      // chroma clears only the first 16 entries, but its kernel reads further, for example
      // position 16 at (1, 4). Without this, luma coefficients would leak into the colour planes.
      std::fill(coef, coef + 64, 0);
      chroma<CN>(gather(unit + 2 * LC, CC, CN), coef);
      k.chroma_block(DCT, coef, planes.cb, 16 * u);
      chroma<CN>(gather(unit + 2 * LC + CC, CC, CN), coef);
      k.chroma_block(DCT, coef, planes.cr, 16 * u);
    }
    const double t1 = profile ? now_seconds() : 0.0;
    // out is the top of the whole picture, even when from_row is not 0.
    k.color_rows(planes, width, out + static_cast<size_t>(8 * r) * static_cast<size_t>(width) * 4);
    if (profile) {
      const double t2 = now_seconds();
      // Added without a lock, so calls running in parallel need a Profile each.
      profile->block_seconds += t1 - t0;
      profile->color_seconds += t2 - t1;
    }
  }
}

}  // namespace

void unit_bits(uint8_t const* unit, uint8_t (*luma_out)[88], uint8_t (*chroma_out)[36]) {
  auto spread = [](uint8_t const* cells, int n, uint8_t* bits, int count) {
    std::memset(bits, 0, static_cast<size_t>(count));
    for (int j = 0; j < n; ++j) {
      // Same bit order as gather: a first cell of 6 among 22 sets bits 1 and 44.
      bits[2 * j] = cells[j] & 1;
      bits[2 * j + 1] = (cells[j] >> 1) & 1;
      bits[2 * n + 2 * j] = (cells[j] >> 2) & 1;
      bits[2 * n + 2 * j + 1] = (cells[j] >> 3) & 1;
    }
  };
  spread(unit, 22, luma_out[0], 88);
  spread(unit + 22, 22, luma_out[1], 88);
  spread(unit + 44, 9, chroma_out[0], 36);
  spread(unit + 53, 9, chroma_out[1], 36);
}

void luma_coefficients(uint8_t const* bits, int* coef) {
  std::fill(coef, coef + 64, 0);
  luma<88>(pack(bits, 88), coef);
}

void chroma_coefficients(uint8_t const* bits, int* coef) {
  std::fill(coef, coef + 64, 0);
  chroma<36>(pack(bits, 36), coef);
}

void decode_rows(Mode const& mode, uint8_t const* frame, size_t size, uint8_t* out, int from_row,
                 int to_row, Profile* profile, Isa isa) {
  // An empty range returns before the checks, so out may be null then.
  if (from_row >= to_row) return;
  assert(out != nullptr);
  assert(from_row >= 0 && to_row <= mode.block_rows);
  // The planes have kMaxWidth columns, so a wider mode would write past them where asserts are
  // compiled out.
  assert(mode.width <= kMaxWidth && mode.units * 16 <= kMaxWidth);
  if (size > 0) assert(frame != nullptr);
  // A request for AVX2 falls back to the baseline when the processor lacks it.
  picture::Kernels const& k = isa == Isa::avx2 && has_avx2() ? avx2::kPictureKernels : base::kPictureKernels;
  const int lc = mode.luma_cells, cc = mode.chroma_cells;
  if (lc == 19 && cc == 8 && mode.luma_bits == 76 && mode.chroma_bits == 32) {
    decode_layout<19, 8, 76, 32>(mode, frame, size, out, from_row, to_row, profile, k);
  } else if (lc == 20 && cc == 8 && mode.luma_bits == 88 && mode.chroma_bits == 36) {
    decode_layout<20, 8, 88, 36>(mode, frame, size, out, from_row, to_row, profile, k);
  } else if (lc == 22 && cc == 9 && mode.luma_bits == 88 && mode.chroma_bits == 36) {
    decode_layout<22, 9, 88, 36>(mode, frame, size, out, from_row, to_row, profile, k);
  } else {
    // Takes whatever the branches above did not match, so a mode with another layout needs its own
    // branch.
    decode_layout<23, 10, 92, 40>(mode, frame, size, out, from_row, to_row, profile, k);
  }
}

void decode_frame(Mode const& mode, uint8_t const* frame, size_t size, uint8_t* out,
                  Profile* profile) {
  decode_rows(mode, frame, size, out, 0, mode.block_rows, profile);
}

}  // namespace hdz

// Builds the baseline kernels here. The header has no include guard and opens namespace hdz
// itself, so both macros must be defined first and the include must stay outside the namespace.
#define ZK_LANES 4
#define ZK_KERNEL_NS base
#include "hdz/picture_kernel.h"
