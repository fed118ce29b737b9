// Logic-analyser capture over a register file with an analyser model.

#include "driver/clock.h"
#include "driver/la_capture.h"
#include "tests/driver/fault_transport.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using quarnell::LaCapture;
using quarnell::LaParams;
using quarnell::LaRegs;
using quarnell::LaResult;

// The buffer runs from 0x20000 up to but not including 0x40000: 128 KiB, or 16384 recorded words
// of 8 bytes.
constexpr LaRegs k8822b{false, 0x20000, 0x40000, true, false, false, 18};
constexpr LaRegs kJaguar3{true, 0x20000, 0x40000, false, false, true, 16};
// A small buffer keeps the read-backs short.
constexpr LaRegs kSmall{false, 0x21000, 0x22000, true, false, false, 18};

// The analyser as the chip shows it: 0x7C0 latches the arm bits (or not),
// its busy bits clear after a number of 8-bit polls (or never), the write
// pointer and wrap bit are set by the test; each 32-bit word of the packet
// buffer at byte address a holds a / 8; SYS_CFG reads as told.
struct Analyser {
  bool latches = true;
  int busy_polls = 2;  // polls that still see busy; -1: always busy
  uint32_t write_pointer = 0;
  bool wrapped = false;
  uint32_t sys_cfg = 0x0001C0DE;
  // Counts on across runs, so a second run on the same analyser finds it idle at its first poll.
  int polls = 0;
  std::vector<uint32_t> window_reads;  // packet buffer byte addresses

  std::optional<uint32_t> read(const test::MemTransport& t, uint16_t a, int width) {
    if (a == 0x00F0) return sys_cfg;
    // The width tells the two uses of this register apart: byte reads are busy polls, wider ones
    // fetch the arm bits and the recording's state.
    if (a == 0x07C0 && width == 1) {
      ++polls;
      // With busy_polls = 2 the first two polls see busy and the third does not.
      const bool busy = busy_polls < 0 || polls <= busy_polls;
      return (t.peek(0x07C0, 1) & ~0x06u) | (busy ? 0x06u : 0u);
    }
    if (a == 0x07C0) {
      // Only the low half is what the driver wrote; the pointer and the wrap bit take the upper
      // half.
      uint32_t v = t.peek(0x07C0, 4) & 0xFFFF;
      if (!latches) v &= ~0x3u;
      // The recording's state shows while the analyser is enabled.
      if (v & 1) v |= (write_pointer & 0x7FFF) << 16 | (wrapped ? 0x80000000u : 0u);
      return v;
    }
    if (a >= 0x8000 && a <= 0x8FFF) {
      // A read must not run over the end of the 4096-byte window, since the next bytes belong to
      // another page.
      EXPECT_LE(a + width, 0x9000);
      // 0x0140 selects the page shown in the window: 0x7A1 - 0x780 = 0x21, so window offset 0x20
      // is buffer byte 0x21020.
      const uint32_t page = t.peek(0x0140, 2) - 0x780;
      const uint32_t at = page * 4096 + (a - 0x8000);
      window_reads.push_back(at);
      // Both 32-bit halves of an 8-byte word give the same number, its index: 0x21000 and 0x21004
      // both read 0x4200.
      return at / 8;
    }
    return std::nullopt;
  }
};

struct Chip {
  testing_driver::LogCapture log;
  std::shared_ptr<test::FaultTransport> t = std::make_shared<test::FaultTransport>();
  Analyser la;
  // Members are built in the order they are declared, so t and log have to stand above the adapter
  // that uses them, and the clock above the ScopedClock that installs it.
  RtlAdapter adapter{t, log.logger, {}};
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};

  Chip() {
    // The hook keeps this object's address, so a Chip must stay where it was built.
    t->on_read = [this](uint16_t a, int w) { return la.read(*t, a, w); };
    // Drops whatever building the adapter put in the log, so that tests see only the capture's own
    // accesses.
    t->log.clear();
  }
  LaCapture capture(LaRegs regs = kSmall) { return LaCapture(adapter, log.logger, regs); }
};

LaParams params(int poll_count = 5, uint32_t max_words = 0) {
  LaParams p;
  p.mode = 1;
  p.poll_count = poll_count;
  p.poll_interval_ms = 10;
  // 0 means no limit: the whole recording is returned.
  p.max_words = max_words;
  p.trig_time = 300;
  return p;
}

// Registers a run saves, with values of their own.
const std::map<uint16_t, uint32_t> kSaved11ac = {
    {0x07C0, 0x00000000}, {0x07C4, 0x11111111}, {0x07C8, 0x22222222}, {0x07CC, 0x33333333},
    {0x0140, 0x00000781}, {0x00F4, 0x44444444}, {0x0038, 0x55555555}, {0x095C, 0x66666666},
    {0x08B4, 0x77777777}, {0x08FC, 0x88888888}, {0x08F8, 0x99999999}, {0x198C, 0xAAAAAAAA}};

TEST(LaCapture, CapturesAndLeavesTheSavedRegistersAsTheyWere) {
  Chip c;
  for (const auto& [reg, value] : kSaved11ac) c.t->poke(reg, value, 4);
  // The pointer counts 8-byte words from address 0, not from the start of the buffer.
  c.la.write_pointer = 0x21000 / 8 + 40;  // 40 words recorded
  LaCapture cap = c.capture();
  const LaResult r = cap.run(params());
  EXPECT_TRUE(r.captured);
  EXPECT_FALSE(r.wedged || r.poll_timeout || r.no_la_block || r.wrapped);
  ASSERT_EQ(r.words.size(), 40u);
  for (size_t i = 0; i < r.words.size(); ++i) {
    const uint64_t at = 0x21000 + 8 * i;
    // Shifts bind more loosely than the division, so this is ((at + 4) / 8) << 32 | (at / 8): the
    // half at the lower address is the low half of the word.
    EXPECT_EQ(r.words[i], (at + 4) / 8 << 32 | at / 8) << i;
  }
  for (const auto& [reg, value] : kSaved11ac) {
    EXPECT_EQ(c.t->peek(reg, 4), value) << std::hex << reg;
  }
  EXPECT_EQ(c.t->peek(0x0106, 1), 0u);
  // Three polls, 10 ms apart after each busy one.
  EXPECT_EQ(c.la.polls, 3);
}

TEST(LaCapture, WedgedChipIsNeverTouchedAgain) {
  // Both a read of all ones and a read of all zeros count as a wedged chip.
  for (const uint32_t sys_cfg : {0xFFFFFFFFu, 0u}) {
    Chip c;
    for (const auto& [reg, value] : kSaved11ac) c.t->poke(reg, value, 4);
    c.la.sys_cfg = sys_cfg;
    LaCapture cap = c.capture();
    const LaResult r = cap.run(params());
    EXPECT_TRUE(r.wedged);
    EXPECT_FALSE(r.captured);
    EXPECT_TRUE(cap.wedged());
    EXPECT_TRUE(c.log.has("LaCapture: SYS_CFG read 0x" +
                          std::string(sys_cfg ? "ffffffff" : "00000000") +
                          " — chip wedged. Recovery: libusb_reset_device, usbreset, power-cycle."));
    // The values were not just put back: SYS_CFG is looked at before the capture changes any of
    // them.
    for (const auto& [reg, value] : kSaved11ac) EXPECT_EQ(c.t->peek(reg, 4), value);

    c.t->log.clear();
    // A healthy value now, to show that the state is remembered: the same object refuses without
    // even reading SYS_CFG again, as the empty log proves.
    c.la.sys_cfg = 0x1234;
    const LaResult again = cap.run(params());
    EXPECT_TRUE(again.wedged);
    EXPECT_TRUE(c.t->log.empty());
  }
}

TEST(LaCapture, PollTimeoutAndMissingBlock) {
  Chip c;
  LaCapture cap = c.capture();
  // No polls allowed means a timeout at once, even though this analyser would have finished.
  const LaResult timeout = cap.run(params(0));
  EXPECT_TRUE(timeout.poll_timeout);
  EXPECT_FALSE(timeout.captured);
  EXPECT_TRUE(c.log.has("LaCapture: polling timeout after 0 x 10 ms — trigger never fired or no "
                        "LA block on this die"));
  EXPECT_EQ(c.t->peek(0x07C0, 4), 0u);

  Chip busy;
  busy.la.busy_polls = -1;
  LaCapture cap2 = busy.capture();
  const auto t0 = busy.clock.now();
  EXPECT_TRUE(cap2.run(params(4)).poll_timeout);
  // Four polls of 10 ms: the wait follows each busy poll, the last one included. The manual clock
  // makes the sum exact.
  EXPECT_EQ(busy.clock.now() - t0, std::chrono::milliseconds(40));

  Chip none;
  none.la.latches = false;
  LaCapture cap3 = none.capture();
  const LaResult r = cap3.run(params());
  EXPECT_TRUE(r.no_la_block);
  // The missing block is found by reading the arm bits back, before any time is spent on polling.
  EXPECT_EQ(none.la.polls, 0);
  EXPECT_TRUE(none.log.has(
      "LaCapture: 0x7c0 did not latch the arm bits — no LA capture block on this die"));
  // A die without the block is no wedged chip, so the object is not locked.
  EXPECT_FALSE(cap3.wedged());
}

TEST(LaCapture, WrappedRecordingStartsPastTheWritePointer) {
  Chip c;
  c.la.wrapped = true;
  // The last word of the buffer, 0x3FFF8 / 8 = 0x7FFF, which is also the largest value the 15-bit
  // pointer can hold.
  c.la.write_pointer = (0x40000 - 8) / 8;
  LaCapture cap = c.capture(k8822b);
  const LaResult r = cap.run(params());
  EXPECT_TRUE(r.wrapped);
  ASSERT_EQ(r.words.size(), (0x40000u - 0x20000u) / 8);
  // A wrapped recording starts two words past the pointer: 0x3FFF8 + 16 = 0x40008, which wraps to
  // 0x20008. The word at 0x20000 therefore comes last.
  EXPECT_EQ(uint32_t(r.words.front()), (0x20000u + 8) / 8);
  EXPECT_EQ(uint32_t(r.words.back()), 0x20000u / 8);
  // Every page of the buffer is shown once, in order.
  std::vector<uint32_t> pages;
  for (const auto& a : c.t->log)
    if (a.op == 'w' && a.address == 0x0140 && a.width == 2) pages.push_back(a.value);
  // 128 KiB is 32 pages of 4096 bytes, and the first one is selected a second time for the last
  // word.
  ASSERT_EQ(pages.size(), 32u + 1u);  // 0x20008 starts on the first page, which comes back last
  EXPECT_EQ(pages.front(), 0x780u + 0x20);
  EXPECT_EQ(pages.back(), 0x780u + 0x20);
}

TEST(LaCapture, MaximumWordsKeepsTheNewest) {
  struct Row {
    bool wrapped;
    uint32_t write_pointer;
    uint32_t first_at;  // byte address of the first word returned
  };
  // 300 words with a limit of 100 skip the oldest 200. In the wrapped row the oldest word has
  // index 10 + 2 = 12, and skipping 512 - 100 = 412 gives index 424: 88 words up to the end of the
  // buffer, then 12 from its start.
  const Row rows[] = {
      {false, 0x21000 / 8 + 300, 0x21000 + 200 * 8},
      {true, 0x21000 / 8 + 10, 0x21000 + 10 * 8 + 16 + (512 - 100) * 8},
  };
  for (const Row& row : rows) {
    Chip c;
    c.la.wrapped = row.wrapped;
    c.la.write_pointer = row.write_pointer;
    LaCapture cap = c.capture();
    const LaResult r = cap.run(params(5, 100));
    ASSERT_EQ(r.words.size(), 100u);
    EXPECT_EQ(uint32_t(r.words.front()), row.first_at / 8);
    for (size_t i = 1; i < r.words.size(); ++i) {
      const uint32_t prev = uint32_t(r.words[i - 1]), now = uint32_t(r.words[i]);
      // The step from the last word of the buffer to the first is the one jump allowed.
      EXPECT_TRUE(now == prev + 1 || (prev == 0x22000 / 8 - 1 && now == 0x21000 / 8));
    }
  }
}

TEST(LaCapture, TriggerTimeUnits) {
  struct Row {
    uint32_t t;
    uint32_t shift;
    uint32_t field;
  };
  // The shift is the smallest that brings the time down to seven bits: 300 >> 2 = 75. It stops at
  // 6, and the field then keeps only the low seven bits: 100000 >> 6 = 1562, which leaves 26.
  const Row rows[] = {{0, 0, 0},     {127, 0, 127}, {128, 1, 64},  {300, 2, 75},
                      {1023, 3, 127}, {4095, 5, 127}, {4096, 6, 64}, {100000, 6, 0x7F & (100000 >> 6)}};
  for (const Row& row : rows) {
    for (const LaRegs& regs : {k8822b, kJaguar3}) {
      Chip c;
      LaCapture cap = c.capture(regs);
      LaParams p;
      p.trig_time = row.t;
      cap.setup_trigger_time(p);
      // The shift's place in 0x07CC differs between the two register sets, while the time field in
      // 0x07C0 is the same for both.
      EXPECT_EQ((c.t->peek(0x07CC, 4) >> regs.trig_unit_pos) & 7, row.shift) << row.t;
      EXPECT_EQ((c.t->peek(0x07C0, 4) >> 8) & 0x7F, row.field) << row.t;
    }
  }
}

TEST(LaCapture, ReadFailureRestoresThenPassesOn) {
  Chip c;
  for (const auto& [reg, value] : kSaved11ac) c.t->poke(reg, value, 4);
  c.la.write_pointer = 0x21000 / 8 + 40;
  // Byte 0x20 of the window is the fifth word, so the failure comes in the middle of the
  // read-back, with the registers still changed.
  c.t->fail_read = {0x8000 + 0x20};
  LaCapture cap = c.capture();
  EXPECT_THROW(cap.run(params()), quarnell::RegisterReadError);
  for (const auto& [reg, value] : kSaved11ac) EXPECT_EQ(c.t->peek(reg, 4), value);
  EXPECT_EQ(c.t->peek(0x0106, 1), 0u);
  // A failed read does not lock the object as a wedged chip does, so the run below can succeed.
  EXPECT_FALSE(cap.wedged());
  c.t->fail_read.clear();
  EXPECT_TRUE(cap.run(params()).captured);
}

TEST(LaCapture, AnyWritePointerStaysInsideTheBuffer) {
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937 rng(3);
  for (const LaRegs& regs : {kSmall, k8822b}) {
    const uint32_t capacity = (regs.buf_end - regs.buf_start) / 8;
    for (int n = 0; n < 20; ++n) {
      Chip c;
      c.la.wrapped = rng() & 1;
      // Most of these values point outside the small buffer, whose words have the indices 0x4200
      // to 0x43FF.
      c.la.write_pointer = rng() & 0x7FFF;
      LaCapture cap = c.capture(regs);
      // About one round in three passes a limit. It can be 0, meaning none, or well above the 512
      // words of the small buffer.
      LaParams p = params(5, rng() % 3 == 0 ? rng() % 5000 : 0);
      LaResult r;
      // readback is called without run, so the arm bits are set by hand: the model shows the
      // pointer and the wrap bit only while bit 0 is set.
      c.t->poke(0x07C0, 0x03, 1);
      cap.readback(p, r);
      EXPECT_LE(r.words.size(), capacity);
      for (const uint32_t at : c.la.window_reads) {
        ASSERT_GE(at, regs.buf_start);
        ASSERT_LT(at, regs.buf_end);
      }
    }
  }
}

}  // namespace
