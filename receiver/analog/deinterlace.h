#pragma once
// Frames out of fields: line doubling, edge-directed smoothing of the
// missing rows, and weaving two fields into one frame.  Each call fills only
// the frame rows first .. end - 1, so that a frame can be handed on in parts.
//
// Pixels are 32-bit words with the bytes R, G, B, A in memory order; rows are
// `width` pixels without gaps.

#include <cstdint>
#include <vector>

namespace zk {

// Frame row 2r is row r of first_field, row 2r + 1 row r of second_field.
void weave(uint8_t const* first_field, uint8_t const* second_field, int width, int rows,
           uint8_t* frame);

// Frame row y is field row y / 2, for y in max(first, 0) .. min(2 rows, end) - 1.
void double_lines(uint8_t const* field, int width, int rows, uint8_t* frame, int first, int end);

class Deinterlacer {
 public:
  // The field's own rows are the even frame rows when `top`, else the odd
  // ones; the others are interpolated along the edge direction of least cost.
  void smooth(uint8_t const* field, bool top, int width, int rows, uint8_t* frame, int first,
              int end);

  std::vector<uint16_t> sums;       // R + 2G + B per pixel of the field
  std::vector<int8_t> directions;   // per pixel of one row, -2 .. 2
};

}  // namespace zk
