/*
 * Checks the code that turns a field of four-byte pixels into a frame with twice as many rows, by
 * repeating rows, weaving two fields or filling the missing rows with averages that follow edges.
 * Several tests number the field's bytes by row and column, write into a frame prefilled with a
 * marker, and then read which rows changed and which field row they came from. Row ranges are
 * half-open and count frame rows, not field rows. Smoothing is also compared byte for byte with a
 * plain reference loop, which therefore pins down its rounding, tie and clamping rules.
 */
#include "receiver/analog/deinterlace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <vector>

namespace zk {
namespace {

// Must differ from something in each pixel the tests write; the numbered fields guarantee that
// with their fourth byte, 255.
constexpr uint8_t kUntouched = 0xEE;

// A field whose pixel bytes say where they come from: R = row, G = column.
std::vector<uint8_t> numbered_field(int width, int rows) {
  std::vector<uint8_t> f(size_t(width) * size_t(rows) * 4);
  for (int r = 0; r < rows; ++r)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &f[(size_t(r) * size_t(width) + size_t(x)) * 4];
      // Fits a byte without wrapping up to row 25; the tests here use at most 8 rows.
      p[0] = uint8_t(10 * r);
      p[1] = uint8_t(x);
      p[2] = 7;
      p[3] = 255;
    }
  return f;
}

std::vector<uint8_t> blank_frame(int width, int rows) {
  return std::vector<uint8_t>(size_t(width) * size_t(2 * rows) * 4, kUntouched);
}

// One changed byte is enough to make a row count as written, so false does not mean that the whole
// row was filled.
bool row_untouched(std::vector<uint8_t> const& frame, int width, int y) {
  for (int i = 0; i < width * 4; ++i)
    if (frame[size_t(y) * size_t(width) * 4 + size_t(i)] != kUntouched) return false;
  return true;
}

uint8_t const* pixel(std::vector<uint8_t> const& frame, int width, int y, int x) {
  return &frame[(size_t(y) * size_t(width) + size_t(x)) * 4];
}

// An empty result is given as from == to, which no row satisfies.
struct RangeCase {
  int first, end;
  int from, to;  // frame rows expected written
};

TEST(Deinterlace, RangesAreClippedToTheFrame) {
  const int width = 3, rows = 5;
  const auto field = numbered_field(width, rows);
  // With 5 field rows the frame has rows 0 to 9, so 7..40 is cut to 7..10 and -4..3 to 0..3.
  // Equal, reversed and wholly negative ranges must write nothing.
  const RangeCase cases[] = {
      {-4, 3, 0, 3}, {7, 40, 7, 10}, {4, 4, 0, 0}, {6, 2, 0, 0}, {-3, -1, 0, 0}, {0, 10, 0, 10},
  };
  for (auto const& c : cases) {
    // Mode 0 doubles rows, 1 smooths a top field and 2 a bottom field; all three must clip alike.
    for (int mode = 0; mode < 3; ++mode) {
      auto frame = blank_frame(width, rows);
      Deinterlacer d;
      if (mode == 0) double_lines(field.data(), width, rows, frame.data(), c.first, c.end);
      if (mode == 1) d.smooth(field.data(), true, width, rows, frame.data(), c.first, c.end);
      if (mode == 2) d.smooth(field.data(), false, width, rows, frame.data(), c.first, c.end);
      for (int y = 0; y < 2 * rows; ++y)
        EXPECT_EQ(row_untouched(frame, width, y), !(y >= c.from && y < c.to))
            << "mode " << mode << " first " << c.first << " end " << c.end << " row " << y;
    }
  }
}

TEST(Deinterlace, DoublingRepeatsEachFieldRow) {
  const int width = 4, rows = 3;
  const auto field = numbered_field(width, rows);
  auto frame = blank_frame(width, rows);
  double_lines(field.data(), width, rows, frame.data(), 0, 6);
  for (int y = 0; y < 6; ++y) EXPECT_EQ(pixel(frame, width, y, 2)[0], 10 * (y / 2));
}

TEST(Deinterlace, WeaveInterleavesAndZeroRowsWriteNothing) {
  const int width = 2, rows = 3;
  auto a = numbered_field(width, rows);
  auto b = numbered_field(width, rows);
  // Both fields carry the same row numbers, so the third byte tells them apart: 7 from the first,
  // 99 from the second.
  for (size_t i = 0; i < b.size(); i += 4) b[i + 2] = 99;
  auto frame = blank_frame(width, rows);
  weave(a.data(), b.data(), width, rows, frame.data());
  for (int y = 0; y < 6; ++y) {
    EXPECT_EQ(pixel(frame, width, y, 1)[0], 10 * (y / 2));
    EXPECT_EQ(pixel(frame, width, y, 1)[2], y % 2 ? 99 : 7);
  }
  // The frame keeps its six real rows although the call is told zero, so a stray write would show
  // up.
  auto untouched = blank_frame(width, rows);
  weave(a.data(), b.data(), width, 0, untouched.data());
  for (int y = 0; y < 6; ++y) EXPECT_TRUE(row_untouched(untouched, width, y));
}

TEST(Deinterlace, PartOfATopFieldCopiesItsRowsAndFillsTheOthers) {
  const int width = 5, rows = 8;
  const auto field = numbered_field(width, rows);
  auto frame = blank_frame(width, rows);
  Deinterlacer d;
  // The range starts and ends inside the frame. Row 9 needs field row 5, whose own place, frame
  // row 10, is out of range: the average has to come from the field, not from rows already written
  // to the frame.
  d.smooth(field.data(), true, width, rows, frame.data(), 5, 10);
  EXPECT_EQ(pixel(frame, width, 6, 2)[0], 30);  // field row 3
  EXPECT_EQ(pixel(frame, width, 8, 2)[0], 40);  // field row 4
  // Rows 5, 7, 9 lie between field rows 2|3, 3|4, 4|5: halfway, rounded up.
  EXPECT_EQ(pixel(frame, width, 5, 2)[0], 25);
  EXPECT_EQ(pixel(frame, width, 7, 2)[0], 35);
  EXPECT_EQ(pixel(frame, width, 9, 2)[0], 45);
  EXPECT_TRUE(row_untouched(frame, width, 4));
  EXPECT_TRUE(row_untouched(frame, width, 10));
}

TEST(Deinterlace, VerticalAverageRoundsUp) {
  const int width = 1, rows = 2;
  // Two rows of one pixel, where 10 and 11 give (10 + 11 + 1) / 2 = 11. A width of one leaves only
  // the vertical direction.
  std::vector<uint8_t> field = {10, 20, 30, 255, 11, 20, 31, 255};
  auto frame = blank_frame(width, rows);
  Deinterlacer d;
  d.smooth(field.data(), true, width, rows, frame.data(), 1, 2);
  EXPECT_EQ(std::vector<uint8_t>(frame.begin() + 4, frame.begin() + 8),
            (std::vector<uint8_t>{11, 20, 31, 255}));
}

TEST(Deinterlace, EdgeRowsRepeatTheirOnlyNeighbour) {
  const int width = 3, rows = 4;
  const auto field = numbered_field(width, rows);
  auto top = blank_frame(width, rows), bottom = blank_frame(width, rows);
  Deinterlacer d;
  d.smooth(field.data(), true, width, rows, top.data(), 0, 8);
  d.smooth(field.data(), false, width, rows, bottom.data(), 0, 8);
  EXPECT_EQ(pixel(top, width, 7, 1)[0], 30);     // below the last row: that row
  EXPECT_EQ(pixel(bottom, width, 0, 1)[0], 0);   // above the first row: that row
  EXPECT_EQ(pixel(bottom, width, 1, 1)[0], 0);
  // A bottom field's rows land on odd frame rows, so row 2 lies between field rows 0 and 1: (0 +
  // 10 + 1) / 2 = 5.
  EXPECT_EQ(pixel(bottom, width, 2, 1)[0], 5);
}

// Dark left of an edge at column `edge_above` in row A and at `edge_below`
// in row B; the direction chosen in the middle of the missing row.
int direction_at_edge(int edge_above, int edge_below, int x) {
  const int width = 24, rows = 2;
  std::vector<uint8_t> field(size_t(width) * 2 * 4);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < width; ++c) {
      const uint8_t v = c < (r == 0 ? edge_above : edge_below) ? 20 : 200;
      uint8_t* p = &field[(size_t(r) * width + size_t(c)) * 4];
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  auto frame = blank_frame(width, rows);
  Deinterlacer d;
  // Only frame row 1 is in range, so the directions read below belong to the single missing row.
  d.smooth(field.data(), true, width, rows, frame.data(), 1, 2);
  return d.directions[size_t(x)];
}

// A direction d pairs column x + d of the row above with x - d of the row below. With edges at 14
// and 10 and x = 12, d = 2 pairs column 14 above with column 10 below, both 200, while the
// vertical pair is 20 against 200.
TEST(Deinterlace, DirectionFollowsTheEdge) {
  struct Case {
    int above, below, x, direction;
  } const cases[] = {
      {12, 12, 12, 0},   // vertical edge
      {12, 12, 11, 0},
      {14, 10, 12, 2},   // two pixels a row, leaning right at the top
      {10, 14, 12, -2},
      {10, 14, 0, 0},    // the first pixel has no neighbours for a slant
  };
  for (auto const& c : cases)
    EXPECT_EQ(direction_at_edge(c.above, c.below, c.x), c.direction)
        << c.above << " " << c.below << " x " << c.x;
}

// Smoothing as plainly written, pixel by pixel and byte by byte.
std::vector<uint8_t> plain_smooth(std::vector<uint8_t> const& field, bool top, int width, int rows) {
  std::vector<uint8_t> frame(size_t(width) * size_t(2 * rows) * 4);
  auto px = [&](int r, int x) { return &field[(size_t(r) * size_t(width) + size_t(x)) * 4]; };
  // Weighted brightness, from 0 to 1020; the fourth byte takes no part in choosing a direction.
  auto sum = [&](int r, int x) { return px(r, x)[0] + 2 * px(r, x)[1] + px(r, x)[2]; };
  for (int y = 0; y < 2 * rows; ++y) {
    uint8_t* out = &frame[size_t(y) * size_t(width) * 4];
    const int n = y / 2;
    // Rows the field owns are copied unchanged: even ones for a top field, odd ones for a bottom
    // field.
    if ((y & 1) == (top ? 0 : 1)) {
      std::copy(px(n, 0), px(n, 0) + size_t(width) * 4, out);
      continue;
    }
    // Field rows above and below the missing one, clamped at the frame's edges. For a bottom
    // field, y = 0 gives a = b = 0 and y = 2 gives a = 0, b = 1.
    const int a = top ? n : std::max(n - 1, 0), b = top ? std::min(n + 1, rows - 1) : n;
    for (int x = 0; x < width; ++x) {
      int best_d = 0, best_cost = 1 << 30;
      for (int d = -2; d <= 2; ++d) {
        // Both ends of a slant must lie in the row. Column 0 keeps only d = 0, which is valid in
        // every column, so a direction is always found.
        if (x + d < 0 || x + d >= width || x - d < 0 || x - d >= width) continue;
        // Slants pay a penalty, so flat areas stay vertical: a slant of one pixel must beat the
        // vertical difference by more than 32 to win over it.
        const int cost = std::abs(sum(a, x + d) - sum(b, x - d)) + (d == 0 ? 0 : std::abs(d) == 1 ? 32 : 40);
        // The strict comparison leaves a tie with the direction tried first, the more negative
        // one.
        if (cost < best_cost) best_cost = cost, best_d = d;
      }
      for (int c = 0; c < 4; ++c) {
        const int mean = (px(a, x + best_d)[c] + px(b, x - best_d)[c] + 1) / 2;
        // Limits the slanted mean to the range of the pixels directly above and below. If those
        // are 10 and 20, a mean of 50 becomes 20, so a wrong direction cannot add a stray dot.
        const int lo = std::min(px(a, x)[c], px(b, x)[c]), hi = std::max(px(a, x)[c], px(b, x)[c]);
        out[4 * x + c] = uint8_t(std::clamp(mean, lo, hi));
      }
    }
  }
  return frame;
}

TEST(Deinterlace, SmoothingGivesThePlainLoopsBytes) {
  // Widths with and without a remainder of four pixels; random pictures,
  // where every direction and every clamp occurs.
  for (int width : {720, 13}) {
    for (bool top : {true, false}) {
      SCOPED_TRACE(testing::Message() << width << (top ? " top" : " bottom"));
      const int rows = 6;
      std::vector<uint8_t> field(size_t(width) * rows * 4);
      // A fixed seed, restarted for each case, gives the same picture on every run.
      uint32_t state = 12345;
      for (uint8_t& v : field) v = uint8_t((state = state * 1664525u + 1013904223u) >> 24);
      std::vector<uint8_t> frame(size_t(width) * 2 * rows * 4);
      Deinterlacer d;
      d.smooth(field.data(), top, width, rows, frame.data(), 0, 2 * rows);
      EXPECT_EQ(frame, plain_smooth(field, top, width, rows));
    }
  }
}

TEST(Deinterlace, TinyGeometriesStayInside) {
  for (int width = 1; width <= 4; ++width)
    for (int rows = 0; rows <= 1; ++rows) {
      // At least one row is allocated even for rows = 0, so the pointers passed refer to real
      // storage.
      std::vector<uint8_t> field(size_t(width) * size_t(std::max(rows, 1)) * 4, 9);
      std::vector<uint8_t> frame(size_t(width) * size_t(2 * std::max(rows, 1)) * 4 + 64, kUntouched);
      Deinterlacer d;
      d.smooth(field.data(), true, width, rows, frame.data(), -5, 50);
      d.smooth(field.data(), false, width, rows, frame.data(), -5, 50);
      double_lines(field.data(), width, rows, frame.data(), -5, 50);
      // Starts right after the last valid frame row; with rows = 0 that is byte 0, so the whole
      // buffer must keep its marker.
      for (size_t i = size_t(width) * size_t(2 * rows) * 4; i < frame.size(); ++i)
        ASSERT_EQ(frame[i], kUntouched) << width << "x" << rows;
    }
}

}  // namespace
}  // namespace zk
