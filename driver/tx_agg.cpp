#include "driver/tx_agg.h"

#include <exception>
#include <limits>

namespace quarnell {

namespace {

constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();

// A sum that would wrap saturates and is marked: such a frame is over any
// byte limit, however large.
uint64_t add_sat(uint64_t a, uint64_t b, bool& wrapped) {
  uint64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    wrapped = true;
    return kNever;
  }
  return r;
}

constexpr uint16_t kTsfLow = 0x0560;
constexpr uint16_t kTsfHigh = 0x0564;
// A low word this close to wrapping may carry into the high word between
// the two register writes.
constexpr uint64_t kWrapMargin = 100000;

}  // namespace

TxAggPlan plan_tx_agg(const size_t* lengths, size_t count, const TxAggLimits& lim) {
  TxAggPlan plan;
  if (count == 0 || lengths == nullptr || lim.packet_size == 0) return plan;

  uint8_t flag = lim.first_offset != 0 ? 1 : 0;
  // Without the offset, keep room to add it later.
  const uint64_t limit = flag ? lim.max_bytes : (lim.max_bytes >= 8 ? lim.max_bytes - 8 : 0);

  bool wrapped = false;
  uint64_t offset = 0;
  uint64_t length = add_sat(add_sat(lengths[0], lim.desc_bytes, wrapped), 8u * flag, wrapped);
  uint64_t total = length;
  uint64_t before = 0;
  uint64_t boundary = lim.packet_size;
  uint32_t in_span = 0;
  for (size_t i = 0;; ++i) {
    if (wrapped || total > limit) {
      total = before;
      break;
    }
    plan.blocks.push_back({offset, length});
    if (plan.blocks.size() == lim.max_frames) break;
    const uint64_t next = add_sat(total, 7, wrapped) & ~uint64_t(7);
    if (next < boundary) {
      ++in_span;
      if (lim.max_frames_per_span != 0 && in_span >= lim.max_frames_per_span) break;
    } else {
      const uint64_t packets = next / lim.packet_size + 1;
      boundary = packets > kNever / lim.packet_size ? kNever : packets * lim.packet_size;
      in_span = 0;
    }
    if (i + 1 == count) break;
    before = total;
    offset = next;
    length = add_sat(lengths[i + 1], lim.desc_bytes, wrapped);
    total = add_sat(next, length, wrapped);
  }
  plan.total = total;

  if (total != 0 && total % lim.packet_size == 0) {
    // Moving everything behind the first descriptor by 8 bytes keeps the
    // frames aligned and takes the total off the packet multiple.
    flag ^= 1;
    if (flag) {
      plan.blocks.front().length += 8;
      for (size_t i = 1; i < plan.blocks.size(); ++i) plan.blocks[i].offset += 8;
      plan.total += 8;
    } else {
      plan.blocks.front().length -= 8;
      for (size_t i = 1; i < plan.blocks.size(); ++i) plan.blocks[i].offset -= 8;
      plan.total -= 8;
    }
  }
  plan.first_offset = flag;
  return plan;
}

bool write_tsftr(RtlAdapter& a, uint64_t tsf) {
  const uint32_t low = uint32_t(tsf);
  if (!a.rtw_write<uint32_t>(kTsfLow, low)) return false;
  if (!a.rtw_write<uint32_t>(kTsfHigh, uint32_t(tsf >> 32))) return false;
  if (a.transport->is_usb() && low < (uint64_t(1) << 32) - kWrapMargin) return true;
  try {
    uint32_t high = a.transport->read32(kTsfHigh);
    uint32_t read_low = a.transport->read32(kTsfLow);
    if (a.transport->read32(kTsfHigh) != high) {
      high = a.transport->read32(kTsfHigh);
      read_low = a.transport->read32(kTsfLow);
    }
    const uint64_t now = uint64_t(high) << 32 | read_low;
    return now >= tsf && now - tsf <= kWrapMargin - 1;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace quarnell
