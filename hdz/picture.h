#pragma once
// The HDZero picture decoder: cell bytes of a frame to RGBA pixels.  A unit
// of 16 x 8 pixels carries two 8 x 8 luma blocks (left, right) and two
// chroma blocks (Cb, Cr) that cover the whole unit at half horizontal
// resolution; each block's cell bits hold a variable-length code for its
// first 32 (luma) or 16 (chroma) transform coefficients in zigzag order.

#include <cstddef>
#include <cstdint>

#include "hdz/fft.h"
#include "hdz/modes.h"

namespace hdz {

// (a, b): width of the DC magnitude and of each of the magnitudes of
// coefficients 1 to 3; a negative a marks an invalid class.
inline constexpr int8_t LUMA_TAB[64][2] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {1, 0},
    {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2}, {4, 0}, {4, 1}, {4, 2},
    {4, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {6, 0}, {6, 1},
    {6, 2}, {6, 3}, {6, 4}, {6, 5}, {1, 3}, {2, 4}, {3, 5}, {4, 6},
    {7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7},
    {8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7},
    {8, 8}, {0, 2}, {0, 3}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {2, 5},
    {2, 6}, {3, 6}, {3, 7}, {4, 7}, {4, 8}, {5, 7}, {5, 8}, {6, 8},
};

// (l, o): widths of the magnitudes of luma coefficients 8, 9 and 10, 11.
inline constexpr int8_t CFIELD[16][2] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {-1, -1}, {3, 0}, {1, 3}, {3, 1},
    {-1, -1}, {4, 0}, {-1, -1}, {4, 1}, {-1, -1}, {4, 2}, {2, 0}, {4, 4},
};

// Step sizes by zigzag position.
inline constexpr int32_t STEPS[32] = {
    0,    1024, 1024, 1024, 2048, 2048, 2048, 2048, 4096, 4096, 4096,
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
    4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
};

// (row, column) of each zigzag position; row is the vertical frequency.
inline constexpr uint8_t ZIGZAG[64][2] = {
    {0, 0}, {0, 1}, {1, 0}, {2, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2},
    {2, 1}, {3, 0}, {4, 0}, {3, 1}, {2, 2}, {1, 3}, {0, 4}, {0, 5},
    {1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, 0}, {5, 1}, {4, 2},
    {3, 3}, {2, 4}, {1, 5}, {0, 6}, {0, 7}, {1, 6}, {2, 5}, {3, 4},
    {4, 3}, {5, 2}, {6, 1}, {7, 0}, {7, 1}, {6, 2}, {5, 3}, {4, 4},
    {3, 5}, {2, 6}, {1, 7}, {2, 7}, {3, 6}, {4, 5}, {5, 4}, {6, 3},
    {7, 2}, {7, 3}, {6, 4}, {5, 5}, {4, 6}, {3, 7}, {4, 7}, {5, 6},
    {6, 5}, {7, 4}, {7, 5}, {6, 6}, {5, 7}, {6, 7}, {7, 6}, {7, 7},
};

// Timing of the decoder, owned by the caller; the decoder only adds to the
// two seconds fields.
struct Profile {
  uint64_t reserved[3];
  double block_seconds;  // units decoded into the planes
  double color_seconds;  // planes converted to pixels
};

// The four block strings of a unit of 22 luma and 9 chroma cells per
// block, as 0/1 bytes.
void unit_bits(uint8_t const* unit, uint8_t (*luma)[88], uint8_t (*chroma)[36]);

// The coefficients (64, by zigzag position) of an 88-bit luma string or a
// 36-bit chroma string given as 0/1 bytes.
void luma_coefficients(uint8_t const* bits, int* coef);
void chroma_coefficients(uint8_t const* bits, int* coef);

// Decodes block rows from_row .. to_row - 1 into RGBA rows 8 from_row ..
// 8 to_row - 1 of out (width x 4 bytes a row).  Reads frame only within
// size bytes; missing cells decode as zero.  The caller gives an out that
// holds those rows and a row range within the mode.
// isa chooses the copy of the transforms and the colour conversion; both
// give the same pixels.
void decode_rows(Mode const& mode, uint8_t const* frame, size_t size, uint8_t* out, int from_row,
                 int to_row, Profile* profile, Isa isa = fast_isa());
void decode_frame(Mode const& mode, uint8_t const* frame, size_t size, uint8_t* out,
                  Profile* profile);

}  // namespace hdz
