// Transfer planning with frame lengths and limits from the input: offsets
// 8-aligned and increasing, the total within the maximum and (unless every
// frame is empty) never a multiple of a packet size above 8, the plan a
// prefix of the batch.

#include "driver/tx_agg.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint64_t take64(const uint8_t*& p, size_t& left) {
  uint64_t v = 0;
  const size_t n = left < 8 ? left : 8;
  std::memcpy(&v, p, n);
  p += n;
  left -= n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t* p = data;
  size_t left = size;
  quarnell::TxAggLimits lim;
  lim.desc_bytes = take64(p, left) % 4096;
  lim.packet_size = take64(p, left);
  lim.max_bytes = take64(p, left);
  lim.max_frames = uint32_t(take64(p, left));
  lim.max_frames_per_span = uint32_t(take64(p, left) % 8);
  lim.first_offset = uint8_t(take64(p, left) & 1);
  std::vector<size_t> lengths;
  while (left > 0 && lengths.size() < 64) lengths.push_back(size_t(take64(p, left)));

  const TxAggPlan plan = quarnell::plan_tx_agg(lengths.data(), lengths.size(), lim);
  if (plan.blocks.size() > lengths.size()) std::abort();
  if (plan.blocks.empty()) {
    if (plan.total != 0) std::abort();
    return 0;
  }
  if (plan.total > lim.max_bytes) std::abort();
  if (lim.packet_size > 8 && plan.total != 0 && plan.total % lim.packet_size == 0) std::abort();
  if (plan.blocks[0].offset != 0) std::abort();
  if (plan.blocks[0].length != lengths[0] + lim.desc_bytes + 8u * plan.first_offset) std::abort();
  for (size_t i = 1; i < plan.blocks.size(); ++i) {
    const auto& b = plan.blocks[i];
    const auto& prev = plan.blocks[i - 1];
    if (b.offset % 8 != 0 || b.offset < prev.offset + prev.length) std::abort();
    if (b.length != lengths[i] + lim.desc_bytes) std::abort();
  }
  if (plan.total != plan.blocks.back().offset + plan.blocks.back().length) std::abort();
  return 0;
}
