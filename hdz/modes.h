#pragma once
// What every part of the HDZero receiver shares: the two bands, the video
// modes, the transmitter's status codes and the subcarrier layout of a
// symbol.  All of it is fixed by the HDZero transmitter.
//
// Bins are named by the centred index i = 0..1023 (i = 512 is the front
// end's mixer frequency, FFT output bin (i - 512) mod 1024) or by the offset
// a = i - 513 from the transmitter's centre subcarrier.

#include <array>
#include <cstdint>
#include <string_view>

namespace hdz {

enum class Band : int {
  wide = 0,    // 27 MS/s OFDM rate
  narrow = 1,  // 17 MS/s OFDM rate
};

// OFDM rate of a band in MS/s: the resampler's L.
constexpr int rate_msps(Band band) { return band == Band::narrow ? 17 : 27; }

inline constexpr int kFftSize = 1024;
inline constexpr int kPrefix = 32;
inline constexpr int kSymbolLength = 1056;
inline constexpr int kCentreBin = 513;  // the transmitter's centre subcarrier
inline constexpr int kUsedHalf = 444;   // used bins: |a| <= 444
inline constexpr int kUsedCells = 889;  // bins 69..957
inline constexpr int kFirstUsedBin = kCentreBin - kUsedHalf;

struct Mode {
  const char* name;
  int symbols;       // whole OFDM symbols per frame
  int slots;         // one frame in every `slots` is one symbol longer
  int first_data;    // first symbol of a frame that may carry picture cells
  int fixed_start;   // 1: the picture starts at first_data; 0: measured
  int width;
  int height;
  int block_rows;    // rows of 8 pixel rows
  int units;         // units of 16 x 8 pixels per block row
  int luma_cells;    // cells of one 8 x 8 luma block
  int chroma_cells;  // cells of one chroma block
  int luma_bits;     // code length of a luma block as the decoder reads it
  int chroma_bits;   // code length of a chroma block
  int band;          // hdz::Band
  int aspect;        // 1 4:3, 2 16:9, 0 as the transmitter's status says
};

// Bytes of one frame of the mode: one byte per data cell.
constexpr int frame_bytes(Mode const& m) {
  return m.block_rows * m.units * 2 * (m.luma_cells + m.chroma_cells);
}

// Modes are identified by the address of their record.
inline constexpr Mode k720p60{"720p60", 426, 7, 17, 1, 960, 720, 90, 60, 22, 9, 88, 36, 0, 0};
inline constexpr Mode k540p90crop{"540p90 crop", 284, 11, 55, 1, 720, 536, 67, 45, 22, 9, 88, 36, 0, 1};
inline constexpr Mode k1080p30{"1080p30", 852, 4, 35, 1, 1440, 1080, 135, 90, 19, 8, 76, 32, 0, 2};
inline constexpr Mode k960x720p60{"960x720p60", 426, 12, 19, 0, 960, 720, 90, 60, 20, 8, 88, 36, 0, 0};
inline constexpr Mode k540p90{"540p90", 284, 11, 38, 1, 720, 536, 67, 45, 23, 10, 92, 40, 0, 1};
inline constexpr Mode k540p60{"540p60", 268, 3, 38, 1, 720, 536, 67, 45, 22, 9, 88, 36, 1, 1};

inline constexpr Mode const* kModes[6] = {&k720p60, &k540p90crop, &k1080p30,
                                          &k960x720p60, &k540p90, &k540p60};

// The largest frame of any mode (1080p30): the size of the frame buffer.
inline constexpr int kMaxFrameBytes = 656'100;

struct StatusMode {
  uint32_t code;  // byte 0 of the transmitter's status record
  const char* name;
};

inline constexpr StatusMode kStatusModes[10] = {
    {0xAA, "720p60"},     {0x99, "720p60"},      {0x66, "720p50"}, {0xCC, "720p30"},
    {0xEE, "540p90"},     {0x55, "960x720p60"},  {0x44, "540p90 crop"},
    {0x33, "540p60"},     {0x77, "1080p30"},     {0xBB, "1080p24"},
};

// True for the names of the modes the picture decoder takes.
bool decoder_takes(std::string_view name);

// Continual pilots: offsets a and real signs, in every symbol.  The first
// twelve are the lower half of the band, the last twelve the upper half.
inline constexpr int16_t PILOTS[24] = {-444, -400, -360, -312, -280, -240, -224, -200,
                                       -168, -136, -96,  -56,  56,   104,  128,  160,
                                       184,  216,  264,  280,  312,  364,  404,  444};
inline constexpr int8_t PILOT_SIGNS[32] = {1,  -1, 1,  1,  1,  -1, -1, -1, -1, -1, 1,
                                           1,  1,  -1, -1, -1, -1, 1,  -1, -1, 1,  1,
                                           1,  -1, 0,  0,  0,  0,  0,  0,  0,  0};

inline constexpr int kGridPositions = 112;  // a = -444 + 8 g
inline constexpr int kPilotsPerKind = 28;   // grid positions kind + 4 j

namespace detail {

constexpr bool is_continual_pilot(int a) {
  for (int p : PILOTS) {
    if (p == a) return true;
  }
  return false;
}

// A data cell of kind k: used, not a continual pilot, outside the centre
// (-11..+3, which holds the data link) and not one of the kind's scattered
// pilots (grid positions l with l mod 4 = k).
constexpr std::array<std::array<uint8_t, 1024>, 4> make_data_cell() {
  std::array<std::array<uint8_t, 1024>, 4> t{};
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 1024; ++i) {
      const int a = i - kCentreBin;
      const bool used = a >= -kUsedHalf && a <= kUsedHalf;
      const bool centre = a >= -11 && a <= 3;
      const bool grid = (a + kUsedHalf) % 8 == 0 && used;
      const bool pilot = grid && ((a + kUsedHalf) / 8) % 4 == k;
      t[k][i] = used && !centre && !is_continual_pilot(a) && !pilot;
    }
  }
  return t;
}

// The descrambling sequence: 32 given codes, then every bit position runs
// the same 32-stage recurrence with inverted feedback.
constexpr std::array<uint8_t, 1024> make_xor_sequence() {
  constexpr uint8_t seed[32] = {4, 14, 6, 15, 8, 15, 10, 1, 14, 6,  1, 13, 3, 9, 10, 8,
                                2, 10, 15, 8, 7, 9,  7,  3, 12, 2, 6, 11, 4, 5, 7,  4};
  std::array<uint8_t, 1024> d{};
  for (int n = 0; n < 32; ++n) d[n] = seed[n];
  for (int n = 32; n < 1024; ++n) {
    d[n] = static_cast<uint8_t>((d[n - 18] ^ d[n - 25] ^ d[n - 29] ^ d[n - 32] ^ 15) & 15);
  }
  return d;
}

}  // namespace detail

// DATA_CELL[k][i]: bin i is a data cell of a symbol of kind k.
inline constexpr std::array<std::array<uint8_t, 1024>, 4> DATA_CELL = detail::make_data_cell();

// D(n): the code the n-th data cell of every symbol is descrambled with
// (824 are used, by kind 3; the rest continues the recurrence).
inline constexpr std::array<uint8_t, 1024> XOR_SEQUENCE = detail::make_xor_sequence();

// Decision code of a 16-QAM constellation index v (real level v >> 2,
// imaginary level v & 3, levels from most negative 0 to most positive 3):
// bit 0 real positive, bit 1 imaginary positive, bit 2 real outer, bit 3
// imaginary outer.
constexpr uint8_t decision_code(int v) {
  const int re = (v >> 2) & 3;
  const int im = v & 3;
  return static_cast<uint8_t>((re >= 2 ? 1 : 0) | (im >= 2 ? 2 : 0) |
                              (re == 0 || re == 3 ? 4 : 0) | (im == 0 || im == 3 ? 8 : 0));
}

// The working tables derived from the layout, built once at start-up.
struct Layout {
  int pilot_bin[24];          // continual-pilot bins, in PILOTS order
  int grid_bin[kGridPositions];  // 69, 77, ..., 957
  uint8_t carrier[1024];      // used, |a| >= 12, not a continual pilot
  uint8_t data[1024];         // carrier and not a grid position
  int data_count;
  uint8_t common[1024];       // a data cell of all four kinds
  int common_count;
  uint8_t used[1024];         // |a| <= 444
  float data_weight[1024];
  float common_weight[1024];
  int band_offsets[1024];     // used offsets outside -8..+3, ascending
  int band_count;
  int centre_offsets[16];     // -8..-1, +1..+3: expected empty
  int centre_count;
  uint8_t xor_code[4][1024];  // descrambling code of each kind's data cells
  uint16_t cells[4][1024];    // data cells of each kind, highest bin first
  int cell_count[4];
};

// The layout record, filled before main() runs.
Layout const& layout();

}  // namespace hdz
