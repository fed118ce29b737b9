#pragma once
// The slow data link that every HDZero symbol carries on bins 502..504: the
// flight controller's OSD grid and the transmitter's status record.

#include <cstdint>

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

  // Restarts the decoder, the sync and the packet assembly; the grid, the
  // status record and the counters survive.
  void reset();
};

}  // namespace hdz
