// The noise histogram and channel-load measurements, and the radio
// interface's channel-busy operations on a fixture radio.

#include "driver/channel_busy.h"
#include "driver/clock.h"
#include "tests/driver/fixture_radio.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarnell::NhmRegs;
using test::kJaguar2Ccx;
using test::kJaguar3Ccx;

// The measurement block as a register model: results after a number of
// reads of the status registers (or never), busy ticks, bins, duration.
struct CcxBlock {
  NhmRegs regs = kJaguar2Ccx;
  int nhm_ready_after = 1;  // status reads; 0: never
  int clm_ready_after = 1;  // result reads; 0: never
  uint16_t busy_ticks = 0;
  std::array<uint8_t, 12> bins{};
  uint16_t duration = 0;
  // Reads add up over the block's life and nothing resets them, so the ready_after limits count
  // from the block's creation, not from each measurement.
  int status_reads = 0;
  int clm_reads = 0;

  // An address outside the block gives nullopt: reader() turns that into 0, while the hook in
  // Radio hands it on to the transport.
  std::optional<uint32_t> read(uint16_t a) {
    if (a == regs.nhm_status) {
      ++status_reads;
      const bool done = nhm_ready_after != 0 && status_reads >= nhm_ready_after;
      // Bit 16 is the done flag and the low 16 bits hold the value, which is returned even before
      // the flag is set.
      return (done ? 0x10000u : 0u) | duration;
    }
    if (a == regs.clm_result) {
      ++clm_reads;
      const bool done = clm_ready_after != 0 && clm_reads >= clm_ready_after;
      return (done ? 0x10000u : 0u) | busy_ticks;
    }
    const uint16_t counts[3] = {regs.nhm_cnt0_3, regs.nhm_cnt4_7, regs.nhm_cnt8_11};
    for (int r = 0; r < 3; ++r) {
      if (a == counts[r]) {
        uint32_t v = 0;
        // Four bins share a register, the lowest numbered in the lowest byte: bins 100, 50, 0, 0
        // read as 0x00003264.
        for (int b = 0; b < 4; ++b) v |= uint32_t(bins[size_t(r * 4 + b)]) << (8 * b);
        return v;
      }
    }
    return std::nullopt;
  }
  quarnell::CcxRead reader() {
    return [this](uint16_t a) { return read(a).value_or(0); };
  }
};

using Write = std::tuple<uint16_t, uint32_t, uint32_t>;

// Values are recorded before being shifted into their mask: 500 for the upper half of the period
// register appears as plain 500. IGI 10 gives the thresholds 0, 4, ... 40, spread over four
// writes. Bits 0 and 1 of control are lowered and then raised at the very end, once periods and
// thresholds are in place.
TEST(ReadNhm, ProgramsTheBlockInOrder) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  for (const NhmRegs& regs : {kJaguar2Ccx, kJaguar3Ccx}) {
    CcxBlock block;
    block.regs = regs;
    std::vector<Write> writes;
    RxEnergy e;
    quarnell::read_nhm(regs, 10, block.reader(),
                       [&](uint16_t a, uint32_t m, uint32_t v) { writes.emplace_back(a, m, v); }, e,
                       500, 0);
    const std::vector<Write> want = {
        {regs.control, 0x00000F00, 3},
        {regs.period, 0xFFFF0000, 500},
        {regs.period, 0x0000FFFF, 500},
        {regs.th0_3, 0xFFFFFFFF, 0x0C080400},
        {regs.th4_7, 0xFFFFFFFF, 0x1C181410},
        {regs.th8, 0xFFu << regs.th8_shift, 32},
        {regs.control, 0xFFFF0000, 36 | 40 << 8},
        {regs.control, 0x1, 0},
        {regs.control, 0x2, 0},
        {regs.control, 0x1, 1},
        {regs.control, 0x2, 1},
    };
    EXPECT_EQ(writes, want) << std::hex << regs.control;
  }
}

// The rows fit a first threshold of 2 * IGI - 28, floored at 0 before the steps of 4 are added,
// with each sum capped at 255. IGI 40 starts at 52; IGI 10 would start at -8 and starts at 0
// instead; IGI 140 starts at 252, and the next step, 256, already meets the cap.
TEST(ReadNhm, ThresholdsFollowTheGain) {
  struct Row {
    uint8_t igi;
    std::array<uint8_t, 11> want;
  };
  const Row rows[] = {
      {10, {0, 4, 8, 12, 16, 20, 24, 28, 32, 36, 40}},
      {40, {52, 56, 60, 64, 68, 72, 76, 80, 84, 88, 92}},
      {140, {252, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}},
  };
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  for (const Row& row : rows) {
    CcxBlock block;
    block.bins[0] = 10;
    RxEnergy e;
    quarnell::read_nhm(block.regs, row.igi, block.reader(), [](uint16_t, uint32_t, uint32_t) {}, e,
                       500, 0);
    EXPECT_EQ(e.nhm_thresholds, row.want) << int(row.igi);
  }
}

TEST(ReadNhm, PollsAtMostFifteenTimesOnTheClock) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  CcxBlock block;
  block.nhm_ready_after = 0;
  // 125 busy ticks of 250 make 50 percent; a histogram that never finishes does not hold back the
  // channel load.
  block.busy_ticks = 125;
  RxEnergy e;
  const auto t0 = clock.now();
  quarnell::read_nhm(block.regs, 40, block.reader(), [](uint16_t, uint32_t, uint32_t) {}, e, 250,
                     1);
  EXPECT_EQ(block.status_reads, 15);
  EXPECT_EQ(clock.now() - t0, 15ms);
  EXPECT_FALSE(e.nhm_valid);
  EXPECT_TRUE(e.clm_valid);
  EXPECT_EQ(e.clm_count, 125);
  EXPECT_EQ(e.clm_period, 250);
  EXPECT_EQ(e.clm_busy, 50);
  EXPECT_EQ(e.tick_us, 8);

  // Done at the third poll: three polls, then one more status read for the
  // duration.
  CcxBlock quick;
  quick.nhm_ready_after = 3;
  // A histogram of zeros would be refused, so nhm_valid needs at least one filled bin.
  quick.bins[0] = 200;
  quick.duration = 0x1F4;
  RxEnergy q;
  quarnell::read_nhm(quick.regs, 40, quick.reader(), [](uint16_t, uint32_t, uint32_t) {}, q, 500,
                     0);
  EXPECT_EQ(quick.status_reads, 4);
  EXPECT_TRUE(q.nhm_valid);
  EXPECT_EQ(q.nhm_duration, 0x1F4);
}

// Bins adding up to 0 or 300 are refused and 155 is accepted, yet the channel load is reported in
// all three rows. 600 busy ticks of 500 come out as 120 percent here, whereas GetChannelBusy
// limits an armed reading to 100.
TEST(ReadNhm, UnusableHistogramKeepsTheChannelLoad) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed(clock);
  struct Row {
    std::array<uint8_t, 12> bins;
    bool nhm_valid;
  };
  const Row rows[] = {
      {{}, false},
      {{100, 100, 100}, false},
      {{100, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5}, true},
  };
  for (const Row& row : rows) {
    CcxBlock block;
    block.bins = row.bins;
    block.busy_ticks = 600;  // more than the period: capped by nothing but 255
    RxEnergy e;
    quarnell::read_nhm(block.regs, 40, block.reader(), [](uint16_t, uint32_t, uint32_t) {}, e, 500,
                       0);
    EXPECT_EQ(e.nhm_valid, row.nhm_valid);
    EXPECT_EQ(e.nhm_bins, row.bins);
    EXPECT_TRUE(e.clm_valid);
    EXPECT_EQ(e.clm_busy, 120);
    if (row.nhm_valid) {
      EXPECT_EQ(e.nhm_ratio, 22);
      EXPECT_EQ(e.nhm_utility, 2);
    }
  }
}

// Shares are taken of 255, not of the total, and rounded to nearest. With IGI 40, ratio counts
// everything above bin 0: (55 * 100 + 127) / 255 = 22. Utility leaves out bin 1 as noise too and
// keeps only the 5 in the last bin: (500 + 127) / 255 = 2.
TEST(NhmUtility, NoiseFloorBinsAreNotBusy) {
  // Thresholds of IGI 40: 52, 56, ... 92.
  uint8_t th[11];
  for (int i = 0; i < 11; ++i) th[i] = uint8_t(52 + 4 * i);
  const uint8_t bins[12] = {100, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
  const quarnell::NhmUtility u = quarnell::nhm_utility(bins, th);
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.total, 155);
  EXPECT_EQ(u.ratio, 22);
  EXPECT_EQ(u.utility, 2);

  // Thresholds high above the floor: bin 0 alone is noise, the rest busy.
  uint8_t high[11];
  for (int i = 0; i < 11; ++i) high[i] = uint8_t(100 + 4 * i);
  const uint8_t spread[12] = {50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 51};
  const quarnell::NhmUtility v = quarnell::nhm_utility(spread, high);
  EXPECT_EQ(v.total, 101);
  EXPECT_EQ(v.utility, (51 * 100 + 127) / 255);

  const uint8_t empty[12] = {};
  EXPECT_FALSE(quarnell::nhm_utility(empty, th).ok);
}

// A fixture radio over a register file whose measurement block is the
// model above.
struct Radio {
  testing_driver::LogCapture log;
  std::shared_ptr<test::MemTransport> t = std::make_shared<test::MemTransport>();
  CcxBlock block;
  std::unique_ptr<test::FixtureRadio> radio;
  quarnell::ManualClock clock;
  // Declared after clock, so it is released while clock still exists; both are ready before the
  // constructor body builds the radio.
  quarnell::ScopedClock installed{clock};

  Radio() {
    t->on_read = [this](uint16_t a, int) { return block.read(a); };
    radio = std::make_unique<test::FixtureRadio>(RtlAdapter(t, log.logger, {}));
    // Drops the accesses made during construction, so tests see only those of the operations they
    // call.
    t->log.clear();
  }
};

// A tick lasts 4, 8 or 16 us at 20, 10 or 5 MHz, and the answer is the period really armed. 100 us
// would be 25 ticks and is raised to 250, or 1000 us; 1,000,000 us would be 250,000 ticks and is
// lowered to 60,000. A zero period or a radio that is down answers 0 and arms nothing.
TEST(ChannelBusy, ArmingPeriods) {
  struct Row {
    ChannelWidth_t width;
    uint32_t period_us;
    uint32_t ticks;
    uint32_t tick_us;
    uint32_t answer;
  };
  const Row rows[] = {
      {CHANNEL_WIDTH_20, 100, 250, 4, 1000},
      {CHANNEL_WIDTH_20, 1000000, 60000, 4, 240000},
      {CHANNEL_WIDTH_10, 100000, 12500, 8, 100000},
      {CHANNEL_WIDTH_5, 100000, 6250, 16, 100000},
  };
  for (const Row& row : rows) {
    Radio r;
    r.radio->width = row.width;
    EXPECT_EQ(r.radio->ArmChannelBusy(row.period_us), row.answer) << row.period_us;
    EXPECT_EQ(r.t->peek(kJaguar2Ccx.period, 4) & 0xFFFF, row.ticks) << row.period_us;
    EXPECT_EQ((r.t->peek(kJaguar2Ccx.control, 4) >> 8) & 0xF, 3u);
    EXPECT_EQ(r.t->peek(kJaguar2Ccx.control, 4) & 1, 1u);
    const quarnell::ChannelBusyArm arm = r.radio->arm_state();
    EXPECT_TRUE(arm.armed);
    EXPECT_EQ(arm.period_ticks, row.ticks);
    EXPECT_EQ(arm.tick_us, row.tick_us);
  }

  Radio zero;
  EXPECT_EQ(zero.radio->ArmChannelBusy(0), 0u);
  EXPECT_FALSE(zero.radio->arm_state().armed);
  EXPECT_EQ(zero.t->writes(), 0u);

  Radio down;
  down.radio->up = false;
  EXPECT_EQ(down.radio->ArmChannelBusy(1000), 0u);
  EXPECT_EQ(down.t->log.size(), 0u);
}

// Each GetChannelBusy call here reads the result register once, so with clm_ready_after at 2 the
// first finds it unfinished and keeps the arm for another try, and the second takes it and
// disarms. 625 of 2,500 ticks are 25 percent. own_frames is the growth of tx_submitted since
// arming: 47 - 40 = 7.
TEST(ChannelBusy, ReadsTheArmedMeasurement) {
  Radio r;
  r.radio->tx_submitted = 40;
  ASSERT_EQ(r.radio->ArmChannelBusy(10000), 10000u);  // 2,500 ticks
  r.radio->tx_submitted = 47;

  // Not finished: status 3, still armed.
  r.block.clm_ready_after = 2;
  r.block.busy_ticks = 625;
  const ChannelBusy running = r.radio->GetChannelBusy();
  EXPECT_EQ(running.status, 3);
  EXPECT_FALSE(running.valid);
  EXPECT_TRUE(r.radio->arm_state().armed);
  EXPECT_EQ(r.radio->arm_state().last_status, 3);

  const ChannelBusy done = r.radio->GetChannelBusy();
  EXPECT_EQ(done.status, 0);
  EXPECT_TRUE(done.valid);
  EXPECT_TRUE(done.period_valid);
  EXPECT_TRUE(done.clm_valid);
  EXPECT_EQ(done.period_us, 10000u);
  EXPECT_EQ(done.clm_busy, 25);
  EXPECT_TRUE(done.own_tx);
  EXPECT_EQ(done.own_frames, 7u);
  EXPECT_FALSE(done.nhm_valid);
  EXPECT_FALSE(r.radio->arm_state().armed);

  // A count above the armed ticks is a full channel.
  Radio full;
  full.block.busy_ticks = 0xFFFF;
  full.radio->ArmChannelBusy(1000);
  const ChannelBusy f = full.radio->GetChannelBusy();
  EXPECT_EQ(f.clm_busy, 100);
  EXPECT_FALSE(f.own_tx);
  EXPECT_EQ(f.own_frames, 0u);
}

// A retune leads to status 2 and an energy read with histogram to status 1; after both, in this
// order, the retune's code stays. Reading such a code also disarms, unlike status 3, which leaves
// the measurement to be read later.
TEST(ChannelBusy, DisturbedMeasurementsAreAbandoned) {
  struct Row {
    const char* name;
    std::function<void(test::FixtureRadio&)> between;
    uint8_t status;
  };
  const Row rows[] = {
      {"retune", [](test::FixtureRadio& r) { r.SetMonitorChannel({36, 0, CHANNEL_WIDTH_20, 0}); }, 2},
      {"energy read", [](test::FixtureRadio& r) { r.GetRxEnergy(true); }, 1},
      {"retune, then energy read",
       [](test::FixtureRadio& r) {
         r.SetMonitorChannel({40, 0, CHANNEL_WIDTH_20, 0});
         r.GetRxEnergy(true);
       },
       2},
      {"energy read without histogram", [](test::FixtureRadio& r) { r.GetRxEnergy(false); }, 0},
  };
  for (const Row& row : rows) {
    Radio r;
    r.block.busy_ticks = 100;
    r.block.bins[0] = 10;
    r.radio->ArmChannelBusy(1000);
    row.between(*r.radio);
    const ChannelBusy b = r.radio->GetChannelBusy();
    EXPECT_EQ(b.status, row.status) << row.name;
    EXPECT_EQ(b.valid, row.status == 0) << row.name;
    EXPECT_FALSE(r.radio->arm_state().armed) << row.name;
  }

  // Arming again clears the mark.
  Radio again;
  again.radio->ArmChannelBusy(1000);
  again.radio->SetMonitorChannel({36, 0, CHANNEL_WIDTH_20, 0});
  again.radio->ArmChannelBusy(1000);
  EXPECT_EQ(again.radio->GetChannelBusy().status, 0);

  // Nothing armed: a retune leaves no mark for a later arm.
  Radio idle;
  idle.radio->SetMonitorChannel({36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_EQ(idle.radio->arm_state().abort_code, 0);
}

// With nothing armed, GetChannelBusy runs a whole measurement itself, histogram included, and does
// so even when up is false, where arming refuses. The 2000 us match 500 ticks of 4 us, of which
// 250 busy ones are 50 percent.
TEST(ChannelBusy, WithoutAnArmedMeasurementMeasuresAtOnce) {
  for (const bool up : {true, false}) {
    Radio r;
    r.radio->up = up;
    r.block.busy_ticks = 250;
    r.block.bins = {100, 50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5};
    // IGI 40 puts the first thresholds at 52 and 56, so bin 1 counts as noise and the utility is
    // 2.
    r.radio->igi = 40;
    const ChannelBusy b = r.radio->GetChannelBusy();
    EXPECT_TRUE(b.valid) << up;
    EXPECT_EQ(b.status, 0) << up;
    EXPECT_EQ(b.period_us, 2000u) << up;
    EXPECT_EQ(b.clm_busy, 50) << up;
    EXPECT_TRUE(b.nhm_valid) << up;
    EXPECT_EQ(b.nhm_utility, 2) << up;
  }

  Radio no_result;
  no_result.block.clm_ready_after = 0;
  const ChannelBusy none = no_result.radio->GetChannelBusy();
  EXPECT_FALSE(none.valid);
  EXPECT_EQ(none.period_us, 0u);
}

}  // namespace
