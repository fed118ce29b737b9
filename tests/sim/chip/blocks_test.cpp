// The chip's measurement and capture blocks as a host drives them: the
// channel-load and histogram block at either layout, the logic analyser,
// the TSF, the CSI tone table, and a write that drops a byte.
#include "host.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace sim::chip::testing {
namespace {

using namespace std::chrono_literals;

struct BlocksTest : ChipFixture {};

// Programs thresholds and a period, then the two rising edges, the way the
// driver's measurement code does.
void start_ccx(Host& h, CcxRegs const& r, uint16_t period) {
  h.wr(r.period, uint32_t(period) << 16 | period);
  h.wr(r.th0_3, 0x0C080400);
  h.wr(r.th4_7, 0x1C181410);
  h.wr(r.th8, uint32_t(32) << r.th8_shift);
  h.wr(r.control, (h.rd(r.control) & 0x0000FFFF) | 36u << 16 | 40u << 24);
  h.wr(r.control, h.rd(r.control) & ~3u);
  h.wr(r.control, h.rd(r.control) | 1u);
  h.wr(r.control, h.rd(r.control) | 2u);
}

TEST_F(BlocksTest, MeasurementBlockAtEitherLayout) {
  for (CcxRegs const& r : {kCcxJaguar2, kCcxJaguar3}) {
    auto chip = make();
    Host h(*chip);
    CcxKnobs k;
    k.regs = r;
    k.nhm_after_reads = 2;
    k.clm_after_reads = 0;
    k.busy_ticks = 321;
    k.bins = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    k.duration = 500;
    chip->set_ccx(k);
    // Nothing started: nothing done.
    EXPECT_EQ(h.rd(r.nhm_status) & 0x10000, 0u);
    EXPECT_EQ(h.rd(r.clm_result) & 0x10000, 0u);

    start_ccx(h, r, 500);
    const CcxState s = chip->ccx();
    EXPECT_EQ(s.clm_starts, 1u);
    EXPECT_EQ(s.nhm_starts, 1u);
    EXPECT_EQ(s.clm_period, 500);
    EXPECT_EQ(s.nhm_period, 500);
    const std::array<uint8_t, 11> th = {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40};
    EXPECT_EQ(s.thresholds, th);

    EXPECT_EQ(h.rd(r.nhm_status), 500u);
    EXPECT_EQ(h.rd(r.nhm_status), 500u);
    EXPECT_EQ(h.rd(r.nhm_status), 0x10000u | 500);
    EXPECT_EQ(h.rd(r.clm_result), 0x10000u | 321);
    EXPECT_EQ(h.rd(r.nhm_counts[0]), 0x04030201u);
    EXPECT_EQ(h.rd(r.nhm_counts[2]), 0x0C0B0A09u);

    // A bit that stays 1 is no new start; 1 -> 0 -> 1 is.
    h.wr(r.control, h.rd(r.control) | 1u);
    EXPECT_EQ(chip->ccx().clm_starts, 1u);
    h.wr(r.control, h.rd(r.control) & ~1u);
    h.wr(r.control, h.rd(r.control) | 1u);
    EXPECT_EQ(chip->ccx().clm_starts, 2u);
  }

  auto chip = make();
  Host h(*chip);
  CcxKnobs never;
  never.nhm_after_reads = -1;
  never.clm_after_reads = -1;
  chip->set_ccx(never);
  start_ccx(h, kCcxJaguar2, 500);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(h.rd(kCcxJaguar2.nhm_status) & 0x10000, 0u);
  EXPECT_EQ(h.rd(kCcxJaguar2.clm_result) & 0x10000, 0u);
}

TEST_F(BlocksTest, LogicAnalyser) {
  auto chip = make();
  Host h(*chip);
  // Off: 0x07C0 is a plain register.
  h.wr(0x07C0, 0x00000003);
  EXPECT_EQ(h.rd(0x07C0), 3u);
  h.wr(0x07C0, 0);

  LaKnobs la;
  la.enabled = true;
  la.busy_polls = 3;
  la.write_pointer = 0x4123;
  la.wrapped = true;
  chip->set_la(la);
  h.wr(0x07C0, 0x01, 1);
  h.wr(0x07C0, 0x03, 1);  // armed
  EXPECT_EQ(h.rd(0x07C0), 0x80000000u | 0x4123u << 16 | 0x03);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(h.rd(0x07C0, 1) & 0x02, 0x02u) << i;
  EXPECT_EQ(h.rd(0x07C0, 1), 0x01u);

  la.busy_polls = -1;
  chip->set_la(la);
  h.wr(0x07C0, 0x00, 1);
  h.wr(0x07C0, 0x05, 1);  // MAC arm
  for (int i = 0; i < 50; ++i) EXPECT_EQ(h.rd(0x07C0, 1) & 0x04, 0x04u);

  la.latches = false;
  chip->set_la(la);
  h.wr(0x07C0, 0x00, 1);
  h.wr(0x07C0, 0x0B, 1);
  EXPECT_EQ(h.rd(0x07C0, 1), 0x08u);

  // The recording through the window while 0x0106 is 0x69.
  h.wr(0x0106, 0x69, 1);
  h.wr(0x0140, 0x780 + 0x21, 2);
  EXPECT_EQ(h.rd(0x8000), 0x21000u / 8);
  EXPECT_EQ(h.rd(0x8FF8), (0x21000u + 0xFF8) / 8);
  EXPECT_EQ(h.rd(0x8FFC), (0x21000u + 0xFFC) / 8);
  h.wr(0x0106, 0x00, 1);
  EXPECT_EQ(h.rd(0x8000), chip->peek(0x8000, 4));  // the SRAM again

  chip->set_sys_cfg(0xFFFFFFFF);
  EXPECT_EQ(h.rd(0x00F0), 0xFFFFFFFFu);
  chip->set_sys_cfg(0);
  EXPECT_EQ(h.rd(0x00F0), 0u);
}

TEST_F(BlocksTest, TsfCountsOnTheClockAndLoadsOnWrite) {
  auto chip = make();
  Host h(*chip);
  clock.advance(1500us);
  EXPECT_EQ(h.rd(0x0560), 1500u);
  EXPECT_EQ(h.rd(0x0564), 0u);
  h.wr(0x0564, 7);
  EXPECT_EQ(chip->tsf(), 7ull << 32 | 1500);
  h.wr(0x0560, 0xFFFFFFF0u);
  clock.advance(20us);
  EXPECT_EQ(chip->tsf(), (7ull << 32 | 0xFFFFFFF0u) + 20);
  EXPECT_EQ(h.rd(0x0560), 4u);
  EXPECT_EQ(h.rd(0x0564), 8u);
}

TEST_F(BlocksTest, ToneTableWhileTheAccessBitsAreSet) {
  auto chip = make();
  Host h(*chip);
  h.wr(0x1D94, 0x00050077);  // access closed: not a table write
  h.wr(0x1EE8, 0x3);
  h.wr(0x1D94, 0x40000000 | 0x00050000 | 0x00);
  h.wr(0x1D94, 0x40000000 | 0x00050000 | 0xBB);
  h.wr(0x1D94, 0x40000000 | 0x00060000 | 0xBB);
  h.wr(0x1D94, 0x40000000 | 0x00060000 | 0x0B);
  h.wr(0x1EE8, 0x0);
  h.wr(0x1D94, 0x00070011);
  const std::map<int, uint8_t> want = {{5, 0xBB}, {6, 0x0B}};
  EXPECT_EQ(chip->tone_table(), want);
}

TEST_F(BlocksTest, WriteThatDropsItsLastByte) {
  Options o;
  RegisterFault f;
  f.dir = RegisterFault::Dir::write;
  f.addr = 0x0614;
  f.result = RegisterFault::kDropByte;
  o.faults.registers.push_back(f);
  auto chip = make(o);
  Host h(*chip);
  h.wr(0x0614, 0x5544, 2);  // answered whole
  EXPECT_EQ(h.rd(0x0614, 2), 0x0044u);
  h.wr(0x0610, 0x33221100);  // other registers keep every byte
  EXPECT_EQ(h.rd(0x0610), 0x33221100u);

  Faults parsed;
  parse_faults(nlohmann::json::parse(
                   R"([{"kind": "register", "dir": "write", "addr": 1556, "error": "drop_byte"}])"),
               parsed);
  ASSERT_EQ(parsed.registers.size(), 1u);
  EXPECT_EQ(parsed.registers[0].result, RegisterFault::kDropByte);
}

}  // namespace
}  // namespace sim::chip::testing
