#pragma once
// The HDZero test transmitter's picture encoder, and the reference picture
// a receiver must reconstruct from the coded coefficients.
//
// Policy: RGB to Y, Cb, Cr by the JFIF conversion (the inverse of the
// receiver's); luma in 8 x 8 blocks, chroma in blocks of 8 columns, each
// chroma sample the mean of a pixel pair; orthonormal DCTs in double;
// coefficients in the receiver's integer scale (luma x 192, chroma x
// 1920/127); magnitudes rounded to the nearest step (coefficients 1-3 to the
// nearest odd multiple of their half step, the code's only choice); each
// field the smallest width that holds its largest magnitude (magnitudes
// above the widest field are clipped to it); the cheapest table entry that
// holds the widths; when a block's code would not fit its cells, the highest
// group is dropped first (luma: 24-31, 16-23, 12-15, 8-11, 4-7; chroma: 8-15,
// 4-7), then the low group's widths are narrowed.  A chroma block whose low
// group rounds to nothing sends low class 0.

#include "sim/air/hdz_tx_tables.h"

#include <cstdint>
#include <vector>

namespace sim::hdz_tx {

struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> rgb;  // rows of width x 3 bytes
};

// Colour bars across the top half, a grey ramp below them, fine detail
// (one-pixel stripes and a checkerboard) in the bottom quarter.
Picture test_card(int width, int height);
// The bar colours of the test card, left to right (eight bars).
extern const uint8_t kBarColours[8][3];

struct EncodedPicture {
  Picture source;
  std::vector<uint8_t> bytes;       // frame bytes, one 4-bit code each
  std::vector<int32_t> coefficients;  // per block (unit-major: luma 0, luma 1, Cb, Cr) 64 by zigzag position
  Picture reference;                // reconstructed from the coefficients, double precision
};

// Encodes a picture of the mode's size.
EncodedPicture encode_picture(const Mode& mode, const Picture& source);

// The code of one luma or chroma block as bits (0/1 bytes, at most `budget`
// long) from its coefficients by zigzag position; the coded coefficients
// are written back into coef.
std::vector<uint8_t> code_luma(int* coef, int budget);
std::vector<uint8_t> code_chroma(int* coef, int budget);

// Cells of a block from its bit string: cell j gets bits 2j, 2j + 1 (bits
// 0, 1) and 2n + 2j, 2n + 2j + 1 (bits 2, 3).
void place_block(const std::vector<uint8_t>& bits, int cells, uint8_t* out);

}  // namespace sim::hdz_tx
