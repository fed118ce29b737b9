#pragma once
// The HDZero downlink's fixed tables as the test transmitter holds them.
// They are typed in here a second time, apart from the receiver's copies, so
// that a slip on either side shows up as a disagreement between the two
// instead of being shared by both.

#include <array>
#include <cstdint>

namespace sim::hdz_tx {

inline constexpr int kFftSize = 1024;
inline constexpr int kPrefix = 32;
inline constexpr int kSymbol = kFftSize + kPrefix;
inline constexpr int kCentreBin = 513;  // a = 0: one spacing above the mixer's bin 512
inline constexpr int kUsedHalf = 444;
inline constexpr int kLinkOffsets[3] = {-9, -10, -11};  // bins 504, 503, 502, in sending order

// One video mode as the transmitter sends it (fields as the receiver's record).
struct Mode {
  const char* name;
  int symbols, slots, first_data, fixed_start, width, height, block_rows, units;
  int luma_cells, chroma_cells, luma_bits, chroma_bits, band, aspect;
  int unit_bytes() const { return 2 * (luma_cells + chroma_cells); }
  int frame_bytes() const { return block_rows * units * unit_bytes(); }
  int rate_msps() const { return band == 1 ? 17 : 27; }
};

inline constexpr Mode kModes[6] = {
    {"720p60", 426, 7, 17, 1, 960, 720, 90, 60, 22, 9, 88, 36, 0, 0},
    {"540p90 crop", 284, 11, 55, 1, 720, 536, 67, 45, 22, 9, 88, 36, 0, 1},
    {"1080p30", 852, 4, 35, 1, 1440, 1080, 135, 90, 19, 8, 76, 32, 0, 2},
    {"960x720p60", 426, 12, 19, 0, 960, 720, 90, 60, 20, 8, 88, 36, 0, 0},
    {"540p90", 284, 11, 38, 1, 720, 536, 67, 45, 23, 10, 92, 40, 0, 1},
    {"540p60", 268, 3, 38, 1, 720, 536, 67, 45, 22, 9, 88, 36, 1, 1},
};

// Mode codes of byte 0 of the transmitter status record.
struct StatusCode {
  uint8_t code;
  const char* name;
};
inline constexpr StatusCode kStatusCodes[10] = {
    {0xAA, "720p60"},     {0x99, "720p60"},     {0x66, "720p50"}, {0xCC, "720p30"},
    {0xEE, "540p90"},     {0x55, "960x720p60"}, {0x44, "540p90 crop"},
    {0x33, "540p60"},     {0x77, "1080p30"},    {0xBB, "1080p24"},
};

// Continual pilots (offsets a) and their real signs.
inline constexpr int kPilots[24] = {-444, -400, -360, -312, -280, -240, -224, -200,
                                    -168, -136, -96,  -56,  56,   104,  128,  160,
                                    184,  216,  264,  280,  312,  364,  404,  444};
inline constexpr int kPilotSigns[24] = {+1, -1, +1, +1, +1, -1, -1, -1, -1, -1, +1, +1,
                                        +1, -1, -1, -1, -1, +1, -1, -1, +1, +1, +1, -1};

// The first 32 codes of the descrambling sequence; the rest follow from
// D(n) = D(n-18) ^ D(n-25) ^ D(n-29) ^ D(n-32) ^ 15.
inline constexpr uint8_t kSeqStart[32] = {4, 14, 6, 15, 8,  15, 10, 1,  14, 6, 1, 13, 3, 9, 10, 8,
                                          2, 10, 15, 8, 7, 9,  7,  3, 12, 2, 6, 11, 4, 5, 7,  4};

// The 128 bits of each unit of an idle data-link frame, MSB first.
inline constexpr uint8_t DL_IDLE[8][16] = {
    {24, 147, 197, 181, 217, 103, 6, 7, 148, 114, 170, 106, 252, 47, 215, 176},
    {39, 150, 157, 55, 114, 181, 65, 186, 14, 203, 183, 38, 108, 172, 111, 219},
    {39, 21, 150, 98, 184, 7, 135, 165, 210, 225, 111, 13, 217, 159, 41, 139},
    {39, 75, 55, 114, 4, 86, 142, 202, 177, 40, 44, 55, 157, 139, 121, 219},
    {39, 217, 255, 66, 102, 163, 129, 1, 31, 162, 40, 80, 188, 39, 159, 124},
    {39, 7, 211, 156, 58, 4, 224, 12, 53, 247, 245, 116, 144, 221, 238, 63},
    {39, 157, 160, 92, 139, 250, 25, 113, 111, 134, 238, 233, 140, 5, 43, 162},
    {39, 97, 133, 217, 219, 200, 194, 28, 158, 8, 216, 195, 164, 249, 5, 193},
};

// Byte i of a unit's payload goes, MSB first, to payload bits DL_PERM[8i..8i+7].
inline constexpr uint8_t DL_PERM[120] = {
    33, 27,  54, 89, 100, 78,  38, 74,  8,  65, 105, 51,  97,  99,  43, 30,  83, 52,  4,   17,
    28, 86,  5,  20, 47,  63,  10, 69,  64, 59, 3,   23,  82,  117, 1,  48,  29, 85,  76,  67,
    116, 14, 109, 61, 11,  2,   42, 24,  18, 72, 102, 56,  112, 46,  110, 22, 84, 37,  71,  12,
    106, 60, 94, 40, 25,  26,  9,  21,  66, 49, 36,  118, 77,  98,  68, 75,  55, 95,  6,   103,
    79, 119, 7,  73, 104, 111, 96, 108, 81, 45, 34,  93,  35,  87,  115, 13, 16, 92,  70,  41,
    62, 107, 39, 114, 0,  113, 80, 32,  88, 53, 15,  31,  58,  57,  19, 90,  44, 91,  101, 50,
};

// Luma low class: (DC width a, width b of coefficients 1-3); a < 0 marks an
// entry the receiver refuses.
struct WidthPair {
  int8_t first, second;
};
inline constexpr WidthPair LUMA_TAB[64] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {1, 0},
    {2, 0}, {2, 1}, {3, 0}, {3, 1}, {3, 2}, {4, 0}, {4, 1}, {4, 2},
    {4, 3}, {5, 0}, {5, 1}, {5, 2}, {5, 3}, {5, 4}, {6, 0}, {6, 1},
    {6, 2}, {6, 3}, {6, 4}, {6, 5}, {1, 3}, {2, 4}, {3, 5}, {4, 6},
    {7, 0}, {7, 1}, {7, 2}, {7, 3}, {7, 4}, {7, 5}, {7, 6}, {7, 7},
    {8, 0}, {8, 1}, {8, 2}, {8, 3}, {8, 4}, {8, 5}, {8, 6}, {8, 7},
    {8, 8}, {0, 2}, {0, 3}, {-1, -1}, {-1, -1}, {-1, -1}, {-1, -1}, {2, 5},
    {2, 6}, {3, 6}, {3, 7}, {4, 7}, {4, 8}, {5, 7}, {5, 8}, {6, 8},
};

// Luma pair class: (width of coefficients 8 and 9, of 10 and 11).
inline constexpr WidthPair CFIELD[16] = {
    {0, 0}, {1, 1}, {2, 2}, {3, 3}, {-1, -1}, {3, 0}, {1, 3}, {3, 1},
    {-1, -1}, {4, 0}, {-1, -1}, {4, 1}, {-1, -1}, {4, 2}, {2, 0}, {4, 4},
};

// Quantiser steps by zigzag position.
inline constexpr int STEPS[32] = {0,    1024, 1024, 1024, 2048, 2048, 2048, 2048,
                                  4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                  4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096,
                                  4096, 4096, 4096, 4096, 4096, 4096, 4096, 4096};

// Zigzag order: (row = vertical frequency, column = horizontal frequency).
struct RowCol {
  uint8_t row, col;
};
inline constexpr RowCol ZIGZAG[64] = {
    {0, 0}, {0, 1}, {1, 0}, {2, 0}, {1, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 1}, {3, 0}, {4, 0},
    {3, 1}, {2, 2}, {1, 3}, {0, 4}, {0, 5}, {1, 4}, {2, 3}, {3, 2}, {4, 1}, {5, 0}, {6, 0},
    {5, 1}, {4, 2}, {3, 3}, {2, 4}, {1, 5}, {0, 6}, {0, 7}, {1, 6}, {2, 5}, {3, 4}, {4, 3},
    {5, 2}, {6, 1}, {7, 0}, {7, 1}, {6, 2}, {5, 3}, {4, 4}, {3, 5}, {2, 6}, {1, 7}, {2, 7},
    {3, 6}, {4, 5}, {5, 4}, {6, 3}, {7, 2}, {7, 3}, {6, 4}, {5, 5}, {4, 6}, {3, 7}, {4, 7},
    {5, 6}, {6, 5}, {7, 4}, {7, 5}, {6, 6}, {5, 7}, {6, 7}, {7, 6}, {7, 7},
};

// The descrambling code of the n-th data cell of every symbol (n < 824).
uint8_t seq(int n);

// True when the offset a carries a continual pilot.
bool is_continual(int a);

// Data cells of a symbol of kind k, highest bin first (823 or 824 bins).
struct CellList {
  uint16_t bin[1024];
  int count;
};
const CellList& data_cells(int kind);

// Constellation point of a 4-bit cell code at unit mean power: bit 0 real
// positive, bit 1 imaginary positive, bit 2 real outer, bit 3 imaginary outer.
struct Point {
  double re, im;
};
Point code_point(int code);

}  // namespace sim::hdz_tx
