#pragma once
// The slow data link that every HDZero symbol carries on bins 502..504: the
// flight controller's OSD grid and the transmitter's status record.

#include <complex>
#include <cstdint>

#include "hdz/modes.h"
#include "receiver/isa.h"

namespace hdz {

// The flight controller's character grid and the transmitter's status.
struct Osd {
  uint32_t changes;          // grid size or a row changed
  int cols;                  // 50 or 53; 0 before the first OSD packet
  int rows;                  // 18 or 20; 0 before the first OSD packet
  uint16_t glyph[20][53];    // 9-bit glyph codes, 0 = empty
  uint8_t have_status;       // a status record has arrived
  uint8_t status[15];        // byte 0 mode code, 1..4 text, 11 aspect code
  uint32_t repeats;          // status records in a row with the same byte 0
  uint64_t packets;          // good packets
  uint64_t bad;              // refused packets
};

struct DataLink {
  float metrics[64];         // Viterbi path metrics
  uint64_t decisions[256];   // survivor decisions by trellis step
  uint64_t steps;
  uint8_t synced;
  uint8_t hist[1024];        // decoded bits while searching for sync
  uint64_t hist_count;
  uint8_t unit[128];         // bits of the unit being collected
  int unit_pos;
  int unit_index;
  int invert;
  int bad_units;
  uint8_t bytes[132];        // packet assembly
  int byte_len;
  Osd osd;

  DataLink();

  // Restarts the decoder, the sync and the packet assembly; the grid, the
  // status record and the counters survive.
  void reset();

  // The three equalized cells of a symbol, bins 504, 503 and 502.  Every
  // copy of the trellis step (isa) gives the same bits.
  void push(std::complex<float> const* cells, zk::Isa isa = zk::fast_isa());
  // One trellis step: q carries the first code bit, i the second.
  void cell(float q, float i, zk::Isa isa = zk::fast_isa());
  void bit(uint8_t b);
  void block();
  void byte(uint8_t v);
  void packet(uint8_t type, uint8_t const* payload, int length);
};

// The bits of each unit of an idle frame, MSB first, by unit index.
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

// Byte i of a unit's payload takes its bits, MSB first, from the
// descrambled payload bits DL_PERM[8 i] .. DL_PERM[8 i + 7].
inline constexpr uint8_t DL_PERM[120] = {
    33,  27, 54, 89,  100, 78,  38,  74,  8,   65,  105, 51,  97,  99, 43, 30, 83, 52,  4,   17,
    28,  86, 5,  20,  47,  63,  10,  69,  64,  59,  3,   23,  82,  117, 1,  48, 29, 85,  76,  67,
    116, 14, 109, 61, 11,  2,   42,  24,  18,  72,  102, 56,  112, 46, 110, 22, 84, 37,  71,  12,
    106, 60, 94, 40,  25,  26,  9,   21,  66,  49,  36,  118, 77,  98, 68, 75, 55, 95,  6,   103,
    79,  119, 7, 73,  104, 111, 96,  108, 81,  45,  34,  93,  35,  87, 115, 13, 16, 92, 70,  41,
    62,  107, 39, 114, 0,  113, 80,  32,  88,  53,  15,  31,  58,  57, 19, 90, 44, 91,  101, 50,
};

// CRC-8 with polynomial 0xD5, initial value 0, MSB first.
uint8_t crc8(uint8_t const* data, int n);

// The mode the transmitter's status record names, once it came twice in a
// row; null for modes of the other band and for modes nobody decodes.
Mode const* told_mode(Osd const& osd, Band band);

}  // namespace hdz
