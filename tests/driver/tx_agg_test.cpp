// Aggregated transfer planning and the TSF write.

#include "driver/tx_agg.h"
#include "tests/driver/reg_chip.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using quarnell::plan_tx_agg;
using quarnell::TxAggBlock;
using quarnell::TxAggLimits;

// The limits the Jaguar3 family passes on USB 2 high speed.
constexpr TxAggLimits kHighSpeed{48, 512, 20480, 3, 0, 0};

// Each row gives frame lengths and limits and expects the (offset, length) blocks, the transfer
// total and the first-frame offset the planner settled on, which can differ from the one
// requested.
TEST(PlanTxAgg, Cases) {
  struct Row {
    const char* name;
    std::vector<size_t> lengths;
    TxAggLimits limits;
    std::vector<std::pair<uint64_t, uint64_t>> blocks;
    uint64_t total;
    uint8_t offset;
  };
  // The frame limit is raised to 10 so that the limit per packet span is what stops the plan.
  TxAggLimits span_limit = kHighSpeed;
  span_limit.max_frames = 10;
  span_limit.max_frames_per_span = 2;
  TxAggLimits with_offset = kHighSpeed;
  with_offset.first_offset = 1;
  TxAggLimits no_packet = kHighSpeed;
  no_packet.packet_size = 0;
  // A block is the frame plus 48 descriptor bytes, and the next starts at a multiple of 8: 100 +
  // 48 = 148, so the second is at 152. 464 + 48 = 512 would end on a packet boundary, so 8 bytes
  // of offset go in; with the offset already given, 456 + 48 + 8 = 512 is cured by taking it out.
  // A first frame of 20473 bytes is refused under 20480 because 8 more would not fit.
  const Row rows[] = {
      {"two small frames", {100, 100}, kHighSpeed, {{0, 148}, {152, 148}}, 300, 0},
      {"one frame of a packet", {464}, kHighSpeed, {{0, 520}}, 520, 1},
      {"offset given, dropped at a packet multiple", {456}, with_offset, {{0, 504}}, 504, 0},
      {"offset given and kept", {100}, with_offset, {{0, 156}}, 156, 1},
      {"first frame over the limit", {20480 - 48 - 7}, kHighSpeed, {}, 0, 0},
      {"ten frames, three taken", std::vector<size_t>(10, 10), kHighSpeed,
       {{0, 58}, {64, 58}, {128, 58}}, 186, 0},
      {"the second frame would pass the limit", {10000, 10500}, kHighSpeed, {{0, 10048}}, 10048, 0},
      {"two frames per packet span", std::vector<size_t>(6, 10), span_limit, {{0, 58}, {64, 58}},
       122, 0},
      {"no packet size", {100}, no_packet, {}, 0, 0},
      {"no frames", {}, kHighSpeed, {}, 0, 0},
  };
  for (const Row& row : rows) {
    const TxAggPlan p = plan_tx_agg(row.lengths.data(), row.lengths.size(), row.limits);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const TxAggBlock& b : p.blocks) got.emplace_back(b.offset, b.length);
    EXPECT_EQ(got, row.blocks) << row.name;
    EXPECT_EQ(p.total, row.total) << row.name;
    EXPECT_EQ(p.first_offset, row.offset) << row.name;
  }
}

TEST(PlanTxAgg, SumsThatWouldWrapAreOverTheLimit) {
  // With a 64-bit size_t, adding the 48 descriptor bytes to this length would wrap round to 37 and
  // look like a tiny frame.
  const size_t huge = std::numeric_limits<size_t>::max() - 10;
  TxAggLimits unlimited{48, 512, std::numeric_limits<uint64_t>::max(), 8, 0, 1};
  const std::vector<size_t> first_huge = {huge, 10};
  EXPECT_TRUE(plan_tx_agg(first_huge.data(), 2, unlimited).blocks.empty());
  const std::vector<size_t> second_huge = {10, huge};
  // An oversized second frame ends the plan but leaves the first block in place, with its 8 offset
  // bytes.
  const TxAggPlan p = plan_tx_agg(second_huge.data(), 2, unlimited);
  ASSERT_EQ(p.blocks.size(), 1u);
  EXPECT_EQ(p.total, 10u + 48 + 8);
}

// Whatever the batch and the limits: 8-aligned increasing offsets, a total
// within the maximum and, unless the frames are all empty, never a multiple
// of a packet size above 8; the frames taken are the batch's first ones,
// each with its descriptor.
TEST(PlanTxAgg, PropertiesOverRandomBatches) {
  // The fixed seed yields the same batches on each run, so a failure can be repeated.
  std::mt19937_64 rng(5);
  for (int n = 0; n < 200000; ++n) {
    const size_t count = rng() % 40;
    std::vector<size_t> lengths(count);
    // Three quarters of the frames are below 300 bytes so that many fit in one transfer; the rest
    // reach 2999, and a length of 0 can occur.
    for (auto& l : lengths) l = rng() % 4 == 0 ? rng() % 3000 : rng() % 300;
    TxAggLimits lim;
    lim.desc_bytes = rng() % 64;
    lim.packet_size = std::vector<uint64_t>{0, 1, 8, 16, 64, 512, 1024, 100}[rng() % 8];
    lim.max_bytes = rng() % 25000;
    lim.max_frames = uint32_t(rng() % 40);
    lim.max_frames_per_span = uint32_t(rng() % 4);
    lim.first_offset = uint8_t(rng() % 2);
    const TxAggPlan p = plan_tx_agg(lengths.data(), count, lim);
    ASSERT_LE(p.blocks.size(), count);
    // An empty plan must have a total of 0, and there is no blocks[0] for the checks below.
    if (p.blocks.empty()) {
      ASSERT_EQ(p.total, 0u);
      continue;
    }
    ASSERT_LE(p.total, lim.max_bytes);
    // With a packet size of 1 or 8, adding or removing 8 bytes cannot move the total off a
    // multiple, so those sizes are left out.
    if (lim.packet_size > 8 && p.total != 0) {
      ASSERT_NE(p.total % lim.packet_size, 0u);
    }
    // A max_frames of 0 is not a bound of zero frames, so there is nothing to compare with.
    if (lim.max_frames != 0) {
      ASSERT_LE(p.blocks.size(), lim.max_frames);
    }
    ASSERT_EQ(p.blocks[0].offset, 0u);
    // The planner's own first_offset counts here, not the requested one, and just the first block
    // carries those 8 bytes.
    ASSERT_EQ(p.blocks[0].length, lengths[0] + lim.desc_bytes + 8u * p.first_offset);
    for (size_t i = 1; i < p.blocks.size(); ++i) {
      ASSERT_EQ(p.blocks[i].offset % 8, 0u);
      ASSERT_GE(p.blocks[i].offset, p.blocks[i - 1].offset + p.blocks[i - 1].length);
      ASSERT_EQ(p.blocks[i].length, lengths[i] + lim.desc_bytes);
    }
    // Padding goes between blocks and not after the last one.
    ASSERT_EQ(p.total, p.blocks.back().offset + p.blocks.back().length);
  }
}

using Chip = test::RegChip;

TEST(WriteTsf, ReadsBackOnlyNearAWrap) {
  Chip usb;
  // The low word is 16 microseconds short of wrapping, so it could carry into the high word
  // between the two register writes. The value is therefore read back, in three reads.
  EXPECT_TRUE(quarnell::write_tsftr(usb.adapter, 0x00000005FFFFFFF0ull));
  EXPECT_EQ(usb.t->peek(0x0560, 4), 0xFFFFFFF0u);
  EXPECT_EQ(usb.t->peek(0x0564, 4), 5u);
  EXPECT_EQ(usb.t->reads(), 3u);

  Chip early;
  EXPECT_TRUE(quarnell::write_tsftr(early.adapter, 0x0000000500000100ull));
  EXPECT_EQ(early.t->reads(), 0u);

  Chip pcie;
  // Off USB the read-back happens even with a low word far from the wrap.
  pcie.t->usb = false;
  EXPECT_TRUE(quarnell::write_tsftr(pcie.adapter, 0x100));
  EXPECT_EQ(pcie.t->reads(), 3u);

  // A refused write of either half must make the result false.
  for (const uint16_t reg : {uint16_t(0x0560), uint16_t(0x0564)}) {
    Chip refused;
    refused.t->refuse_write = {reg};
    EXPECT_FALSE(quarnell::write_tsftr(refused.adapter, 0x100));
  }

  Chip unreadable;
  // The value is near the wrap so that the read-back takes place; a check that cannot be read
  // counts as a failure.
  unreadable.t->fail_read = {0x0564};
  EXPECT_FALSE(quarnell::write_tsftr(unreadable.adapter, 0xFFFFFFF0ull));
}

TEST(WriteTsf, AcceptsOnlyACounterThatRanOnLessThan100ms) {
  struct Row {
    uint64_t read_back;
    bool ok;
  };
  const uint64_t written = 0x00000007FFFFFFF0ull;
  // The counter may have moved on by 0 to 99999 microseconds but never back. The last row is 32
  // microseconds later and across the wrap, so it passes only if both words are joined before
  // comparing.
  const Row rows[] = {{written, true},          {written + 99999, true}, {written + 100000, false},
                      {written - 1, false},     {0x0000000800000010ull, true}};
  for (const Row& row : rows) {
    Chip c;
    c.t->on_read = [&](uint16_t a, int) -> std::optional<uint32_t> {
      if (a == 0x0560) return uint32_t(row.read_back);
      if (a == 0x0564) return uint32_t(row.read_back >> 32);
      return std::nullopt;
    };
    EXPECT_EQ(quarnell::write_tsftr(c.adapter, written), row.ok) << std::hex << row.read_back;
  }

  // The high word moved between the two reads: both are read once more.
  Chip carry;
  int high_reads = 0;
  // The reads see high 7, low 0xFFFFFFFF, then high 8. Joining that low word with 8 would put the
  // counter over an hour ahead, so another pair is read, giving 0x800000010 after five reads in
  // all.
  carry.t->on_read = [&](uint16_t a, int) -> std::optional<uint32_t> {
    if (a == 0x0564) return ++high_reads == 1 ? 7u : 8u;
    if (a == 0x0560) return high_reads == 1 ? 0xFFFFFFFFu : 0x10u;
    return std::nullopt;
  };
  EXPECT_TRUE(quarnell::write_tsftr(carry.adapter, written));
  EXPECT_EQ(carry.t->reads(), 5u);
}

}  // namespace
