// RTL8822E TX gain calibration on the emulated chip: the gain table read
// once, the band whose entries a channel rewrites, the measured offsets and
// their accumulation, the skips, and what is put back.

#include "tests/driver/jaguar3/halrf_8822e_rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>

namespace e8822 {
namespace {

using Table = std::map<std::pair<uint32_t, uint32_t>, uint32_t>;

// The RF gain entries a path's write-back left, by RF 0x33.
std::map<uint32_t, uint32_t> entries(const ERig& r, int path) {
  // The chip's RF table is keyed by a pair. Only keys whose first half is 0x10000 are kept, and
  // the result is re-keyed by the second half, so a path that was never written back yields an
  // empty map.
  std::map<uint32_t, uint32_t> out;
  for (const auto& [key, value] : r.chip->rf_table(path)) {
    if (key.first == 0x10000) out[key.second] = value;
  }
  return out;
}

TEST(Halrf8822eTxgapk, TheGainTableIsReadOnceAndSentEveryRun) {
  quarnell::DeviceConfig c;
  c.debug.gain_tables = true;
  ERig r(c);
  const auto knobs = r.chip->knobs();
  const uint32_t rf18[2] = {r.rf(0, 0x18), r.rf(1, 0x18)};
  r.mark();
  r.e().do_txgapk(36);
  // 5 bands, 2 paths and 11 steps make 110 entries, each read back once through the path's own
  // register: 0x3D7C for path A, 0x4D7C for path B.
  EXPECT_EQ(r.reads(0x3D7C) + r.reads(0x4D7C), 110u);
  // RF 0x18 holds the tuned channel, so it must come out of the readback as it went in on both
  // paths.
  EXPECT_EQ(r.rf(0, 0x18), rf18[0]);
  EXPECT_EQ(r.rf(1, 0x18), rf18[1]);
  std::vector<std::string> want;
  for (int b = 0; b < 5; ++b) {
    std::string line = "Jaguar3(8822e): gaintab band" + std::to_string(b) + " p0 =";
    for (int k = 0; k < 11; ++k) {
      // A space, three digits and the terminator need 5 bytes. The 0xFFF mask on the value keeps
      // it to three digits, so nothing is cut.
      char hex[8];
      std::snprintf(hex, sizeof hex, " %03x", knobs.gain_table[0][size_t(b)][size_t(k)] & 0xFFF);
      line += hex;
    }
    want.push_back(line);
  }
  // Comparing the whole list also proves that no path B line carries this prefix: the gain table
  // log covers p0 only.
  EXPECT_EQ(r.lines_with("Jaguar3(8822e): gaintab"), want);

  // The second run uses the same object, which still holds the table. It therefore reads nothing
  // back and logs no table, although gain_tables is still on.
  r.mark();
  r.e().do_txgapk(36);
  EXPECT_EQ(r.reads(0x3D7C) + r.reads(0x4D7C), 0u);
  EXPECT_TRUE(r.lines_with("Jaguar3(8822e): gaintab").empty());
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): TXGAPK done (ch=36)"});
  // Every entry is latched (bit 15) with its low 12 bits: band by band,
  // path A then B, step by step.
  std::vector<uint32_t> sent, kept;
  for (uint32_t w : r.writes(0x1B98)) {
    // Writes to 0x1B98 without bit 15 are other uses of the register and are left out of the
    // comparison.
    if (w & 0x8000) sent.push_back(w & 0xFFF);
  }
  for (size_t b = 0; b < 5; ++b) {
    for (size_t p = 0; p < 2; ++p) {
      for (size_t k = 0; k < 11; ++k) kept.push_back(knobs.gain_table[p][b][k] & 0xFFF);
    }
  }
  EXPECT_EQ(sent, kept);
}

TEST(Halrf8822eTxgapk, EachChannelRewritesItsBand) {
  struct Row {
    int channel;
    // The write-back fills 11 consecutive indexes from here, so base 0x200 covers 0x200 to 0x20A.
    int base;  // RF 0x33 of the first entry; -1 none
  };
  // The rows sit on both sides of each band edge: 64 and 65, 99 and 100, 144 and 145, 148 and 149.
  // Channel 0 is treated like the 2.4 GHz channels.
  const Row rows[] = {{0, 0x20},    {6, 0x20},    {14, 0x20},   {36, 0x200},  {64, 0x200},
                      {65, -1},     {80, -1},     {99, -1},     {100, 0x280}, {120, 0x280},
                      {144, 0x280}, {145, -1},    {148, -1},    {149, 0x300}, {165, 0x300}};
  for (const Row& row : rows) {
    ERig r;
    r.mark();
    r.e().do_txgapk(uint8_t(row.channel));
    for (int p = 0; p < 2; ++p) {
      std::vector<uint32_t> indexes;
      for (const auto& [index, value] : entries(r, p)) indexes.push_back(index);
      std::vector<uint32_t> want;
      // With base -1 the loop ends at once, so the expected list is empty and any stray entry
      // fails the comparison.
      for (int k = 0; row.base >= 0 && k < 11; ++k) want.push_back(uint32_t(row.base + k));
      EXPECT_EQ(indexes, want) << "channel " << row.channel << " path " << p;
    }
    const std::string skip = "Jaguar3(8822e): TXGAPK skip write-back ch" + std::to_string(row.channel) +
                             " (no gain band for this channel — keeping radioa gains)";
    // Checked in both directions: the skip line must appear for a channel without a band and must
    // be absent for one that has it.
    EXPECT_EQ(r.logged(skip), row.base < 0) << row.channel;
    if (row.base < 0) {
      EXPECT_TRUE(r.writes(0x3CFC).empty() && r.writes(0x4CFC).empty()) << row.channel;
    }
    // A skipped write-back is not a failed calibration, so the closing line appears in both cases.
    EXPECT_TRUE(r.logged("Jaguar3(8822e): TXGAPK done (ch=" + std::to_string(row.channel) + ")"));
  }
}

TEST(Halrf8822eTxgapk, MeasuredNibblesAreSigned) {
  ERig r;
  // The nibbles are 4-bit two's complement: 0x7 is 7, 0x8 is -8 and 0xF is -1. The list includes
  // both extremes, which a missing sign extension would turn into 8 and 15.
  r.knobs([](Jaguar3Knobs& k) { k.tx_gain_nibbles[1] = {0x8, 0x7, 0xF, 0x0, 0x1, 0x9, 0xE, 0x3, 0x8, 0x7}; });
  r.e().do_txgapk(36);
  std::vector<int> got;
  // The offsets are indexed by step first and path second, the reverse of the knobs, so [j][1]
  // reads back what tx_gain_nibbles[1] supplied.
  for (size_t j = 0; j < 10; ++j) got.push_back(A::txgapk_offset(r.e())[j][1]);
  EXPECT_EQ(got, (std::vector<int>{-8, 7, -1, 0, 1, -7, -2, 3, -8, 7}));
}

// Offsets are summed from the top step down, and step 10 itself stays unchanged. In the mix, step
// 9 gives -1 and steps 8 to 4 inherit it, step 3 adds 2 and reaches 1, steps 2 and 1 inherit that,
// and step 0 adds 1 and reaches 2, which is one whole step up.
TEST(Halrf8822eTxgapk, OffsetsAccumulateOverUnequalSteps) {
  struct Row {
    const char* what;
    std::array<uint8_t, 10> nibbles;
    bool last_two_equal;  // steps 9 and 10 share bits 5-11
    std::array<uint32_t, 11> added;
  };
  constexpr uint32_t up = 0x1000, down = 0x0FFF;  // a half step up; one down and a half up
  const Row rows[] = {
      {"+3 at step 9", {0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, false,
       {1 + up, 1 + up, 1 + up, 1 + up, 1 + up, 1 + up, 1 + up, 1 + up, 1 + up, 1 + up, 0}},
      {"+3 at step 9, equal to step 10", {0, 0, 0, 0, 0, 0, 0, 0, 0, 3}, true, {}},
      {"a mix", {1, 0, 0, 2, 0, 0, 0, 0, 0, 0xF}, false,
       {1, up, up, up, down, down, down, down, down, down, 0}},
  };
  for (const Row& row : rows) {
    ERig r;
    std::array<uint32_t, 11> gains{};
    // Bits 5-11 hold k + 16, so neighbouring steps differ there and their offsets count. The low
    // five bits differ as well, which keeps each entry recognisable.
    for (uint32_t k = 0; k < 11; ++k) gains[k] = 3u << 12 | (k + 16) << 5 | k;
    // Step 10 now shares bits 5-11 with step 9 and differs only in its low bits. That is enough
    // for the +3 to be dropped, so no step changes.
    if (row.last_two_equal) gains[10] = 3u << 12 | (9 + 16) << 5 | 10;
    r.knobs([&](Jaguar3Knobs& k) {
      for (size_t p = 0; p < 2; ++p) {
        for (size_t s = 0; s < 11; ++s) k.gain_table[p][2][s] = gains[s];
        k.tx_gain_nibbles[p] = row.nibbles;
      }
    });
    r.e().do_txgapk(36);
    for (int p = 0; p < 2; ++p) {
      const auto got = entries(r, p);
      ASSERT_EQ(got.size(), 11u) << row.what;
      for (uint32_t k = 0; k < 11; ++k) {
        // The sum is cut to 13 bits and stored from bit 6 up. For step 0 with +3, 0x3200 + 0x1001
        // is 0x4201, cut to 0x0201 and stored as 0x8040.
        EXPECT_EQ(got.at(0x200 + k), ((gains[k] + row.added[k]) & 0x1FFF) << 6) << row.what << " path " << p << " step " << k;
      }
    }
  }
}

// The offset counts half steps: bit 12 carries the odd half, and the rest is halved rounding down.
// So 3 gives +1 and the half (0x1401), while -3 gives -2 and the half (0x13FE), not -1.
TEST(Halrf8822eTxgapk, HalfStepArithmetic) {
  struct Row {
    int8_t offset;
    uint32_t result;  // for a gain of 0x400
  };
  const Row rows[] = {{3, 0x1401}, {-3, 0x13FE}, {2, 0x401}, {-2, 0x3FF},
                      {1, 0x1400}, {-1, 0x13FF}, {0, 0x400}, {-8, 0x3FC}};
  for (const Row row : rows) {
    EXPECT_EQ(jaguar3::Halrf8822e::txgapk_calc_tx_gain(0x400, row.offset), row.result) << int(row.offset);
  }
}

TEST(Halrf8822eTxgapk, AnAllZeroReadbackKeepsThatPathsGains) {
  ERig r;
  // Only path B reads back zeros. Path A must still get its full write-back, so the check for an
  // empty readback works per path and not per run.
  r.knobs([](Jaguar3Knobs& k) { k.gain_table_zero[1] = true; });
  r.mark();
  r.e().do_txgapk(36);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "Jaguar3(8822e): TXGAPK skip write-back band2 path1 (gain readback all-zero — "
                           "keeping radioa gains)",
                           "Jaguar3(8822e): TXGAPK done (ch=36)"}));
  EXPECT_EQ(entries(r, 0).size(), 11u);
  EXPECT_TRUE(entries(r, 1).empty());
  EXPECT_TRUE(r.writes(0x4CFC).empty());
}

TEST(Halrf8822eTxgapk, SkippedByTheConfiguration) {
  ERig r(no_txgapk());
  r.mark();
  // The gain calibration is reached here through the IQ calibration, which still has to finish:
  // its own closing line comes before the skip line.
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{kDone, "Jaguar3(8822e): TXGAPK SKIPPED (debug)"}));
  EXPECT_EQ(r.reads(0x3D7C) + r.reads(0x4D7C), 0u);
  EXPECT_TRUE(r.writes(0x1B98).empty());
  EXPECT_TRUE(r.chip->rf_table(0).empty());
  // Bits 8-11 of a one-shot word tell which calibration it starts, and 0xD is the code the gain
  // calibration uses.
  for (uint32_t w : r.one_shots()) EXPECT_NE((w >> 8) & 0xF, 0xDu) << std::hex << w;
}

TEST(Halrf8822eTxgapk, PollsThatNeverAnswerEndAfterThirtyReads) {
  ERig r;
  r.faults([](Jaguar3Faults& f) {
    f.one_shots.push_back({Jaguar3Faults::OneShot::What::never_55, 0xD, -1, 0});
    f.one_shots.push_back({Jaguar3Faults::OneShot::What::never_done, 0xD, -1, 0});
  });
  r.knobs([](Jaguar3Knobs& k) { k.tx_gain_nibbles[0] = {1, 2, 3, 4, 5, 6, 7, 0xF, 0xE, 0xD}; });
  r.mark();
  r.e().do_txgapk(36);
  const auto polls = r.at('r', 0x2D9C);
  // Both paths run into the limit of 30 reads, so a stuck poll on path A does not keep path B from
  // being tried.
  ASSERT_EQ(polls.size(), 60u);
  for (size_t k = 1; k < polls.size(); ++k) {
    // The gap before this read also contains the end of path A's work and the start of path B's,
    // so it is not a poll interval.
    if (k == 30) continue;  // path B's first
    EXPECT_EQ(polls[k].at - polls[k - 1].at, std::chrono::microseconds(100)) << k;
  }
  // 64 reads in all: on each path 30 that wait for an answer and 2 more afterwards.
  EXPECT_EQ(r.reads(0x1BFC), 2 * (30 + 2u)) << "and the offsets read in any case";
  std::vector<int> got;
  for (size_t j = 0; j < 10; ++j) got.push_back(A::txgapk_offset(r.e())[j][0]);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, -1, -2, -3}));
  // Running out of polls is silent: neither a warning nor an early return, just the usual closing
  // line.
  EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): TXGAPK done (ch=36)"});
}

TEST(Halrf8822eTxgapk, WhatItChangesIsPutBack) {
  for (int channel : {6, 36}) {
    ERig r({}, channel);
    // The IQ calibration keeps the coexistence word the gap measurement
    // puts back on 2.4 GHz.
    r.poke_coex(0x38, 0x1234ABCD);
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(channel));
    const std::pair<uint16_t, uint32_t> words[] = {
        {0x0520, 0x11223344}, {0x1E70, 0x5A5A5A50}, {0x1B00, 0x00000002}, {0x1B38, 0x2468ACE0},
        {0x1B20, 0x0F0F0F0F}, {0x001C, 0x80000001}, {0x00EC, 0x40000002}};
    // Poked after the IQ calibration, so the values to be restored are the ones the gain
    // calibration itself finds on entry.
    for (auto [a, v] : words) r.poke(a, v);
    r.mark();
    r.e().do_txgapk(uint8_t(channel));
    for (auto [a, v] : words) {
      // Of 0x001C and 0x00EC only the top two bits are compared; the other words must come back
      // whole.
      const uint32_t mask = (a == 0x001C || a == 0x00EC) ? 0xC0000000 : 0xFFFFFFFF;
      EXPECT_EQ(r.reg(a) & mask, v & mask) << channel << " " << std::hex << a;
    }
    for (int p = 0; p < 2; ++p) {
      // 0x1B38 and 0x1B20 are written per path, so a single readback could hide a path that was
      // left changed. The last write on each path has to be the old value.
      EXPECT_EQ(r.last_write_on_path(0x1B38, p), 0x2468ACE0u) << channel << " path " << p;
      EXPECT_EQ(r.last_write_on_path(0x1B20, p), 0x0F0F0F0Fu) << channel << " path " << p;
    }
    EXPECT_EQ(r.chip->coex(0x38), 0x1234ABCDu) << channel;
  }
}

}  // namespace
}  // namespace e8822
