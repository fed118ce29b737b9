#pragma once
// Two transmit helpers the chip families share: where each frame of a
// batch sits in one bulk-OUT transfer, and the TSF write.

#include "driver/rtl_adapter.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarnell {

struct TxAggLimits {
  uint64_t desc_bytes = 0;        // added to every frame
  uint64_t packet_size = 0;       // bulk-OUT maximum packet size; 0 disables planning
  uint64_t max_bytes = 0;         // largest transfer
  uint32_t max_frames = 0;        // largest number of frames in one transfer
  uint32_t max_frames_per_span = 0;  // frames before the next packet boundary; 0: no limit
  uint8_t first_offset = 0;       // 1: the first frame already carries an 8-byte offset
};

// One frame's place in the transfer: descriptor and frame (plus the 8-byte
// offset for the first frame when it carries one).
struct TxAggBlock {
  uint64_t offset = 0;
  uint64_t length = 0;
};

}  // namespace quarnell

struct TxAggPlan {
  std::vector<quarnell::TxAggBlock> blocks;  // a prefix of the batch, in order
  uint64_t total = 0;
  uint8_t first_offset = 0;  // 0 or 1
};

namespace quarnell {

// Plans the first frames of a batch into one transfer: 8-aligned offsets,
// within the limits, and a total that is never a whole multiple of the
// packet size (such a transfer would need a zero-length packet to end it).
// The caller sends the frames not taken in later transfers.
TxAggPlan plan_tx_agg(const size_t* frame_lengths, size_t count, const TxAggLimits& limits);

// Writes the 64-bit TSF (0x560 low, 0x564 high) and, where the counter may
// have carried between the two writes, reads it back: true when it reads
// between the value written and 100 ms later.
bool write_tsftr(RtlAdapter& adapter, uint64_t tsf);

}  // namespace quarnell
