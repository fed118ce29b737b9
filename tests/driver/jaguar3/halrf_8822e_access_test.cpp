// The register access every RTL8822E calibration is built from: masked
// baseband access, the RF windows, the coexistence window, the verified
// AFE write and the pauses.

#include "tests/driver/jaguar3/halrf_8822e_rig.h"

#include <gtest/gtest.h>

#include <chrono>

namespace e8822 {
namespace {

using std::chrono::microseconds;

// Pins down the exact bus traffic of the RTL8822E access helpers: which registers they touch, in
// what order, with what values and how often. Most tests are tables whose rows run one helper on a
// fresh rig, with mark() called after the set-up so that the trace, the flushes and the elapsed
// time belong to that helper alone. The full sequence is compared, so one extra read fails a row
// even when the final register value is right. The polls and retries are also driven to their
// bounds, where the helpers give up without an error.
struct Op {
  char op;
  uint32_t addr;
  std::optional<uint32_t> value;  // unchecked when empty
};

// The size check returns from this helper on a mismatch, which keeps the loop inside both lists,
// but the calling test goes on to its next check.
void expect_trace(const ERig& r, const std::vector<Op>& want, const std::string& what) {
  const auto& got = r.trace();
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].op, want[i].op) << what << " access " << i;
    EXPECT_EQ(got[i].addr, want[i].addr) << what << " access " << i;
    if (want[i].value) {
      EXPECT_EQ(got[i].value, *want[i].value) << what << " access " << i;
    }
  }
}

TEST(Halrf8822eAccess, MaskedBasebandAccess) {
  struct Row {
    const char* what;
    std::function<void(jaguar3::Halrf8822e&)> call;
    std::vector<Op> trace;
    uint32_t after;
  };
  // A value is shifted to the mask's lowest bit and then cut to the mask: 0x1AB under 0xFF00
  // becomes 0xAB00, and 0x12345678 turns into 0x1234AB78. A zero mask makes a read return 0
  // without touching the bus, while a write still costs its read and write.
  const Row rows[] = {
      {"bb_get with mask 0", [](auto& e) { EXPECT_EQ(e.bb_get(0x1C3C, 0), 0u); }, {}, 0x12345678},
      {"bb_get of a field", [](auto& e) { EXPECT_EQ(e.bb_get(0x1C3C, 0xFF00), 0x56u); },
       {{'r', 0x1C3C, {}}}, 0x12345678},
      {"bb_set with mask 0 writes it back unchanged", [](auto& e) { e.bb_set(0x1C3C, 0, 0xFFFF); },
       {{'r', 0x1C3C, {}}, {'w', 0x1C3C, 0x12345678}}, 0x12345678},
      {"bb_set with the full mask still reads", [](auto& e) { e.bb_set(0x1C3C, 0xFFFFFFFF, 0xCAFE); },
       {{'r', 0x1C3C, {}}, {'w', 0x1C3C, 0xCAFE}}, 0xCAFE},
      {"bb_set shifts and masks the value", [](auto& e) { e.bb_set(0x1C3C, 0xFF00, 0x1AB); },
       {{'r', 0x1C3C, {}}, {'w', 0x1C3C, 0x1234AB78}}, 0x1234AB78},
      {"wdack is two read-write pairs", [](auto& e) { e.wdack(0x1C3C, 0xF, 0x3); },
       {{'r', 0x1C3C, {}}, {'w', 0x1C3C, 0x12345673}, {'r', 0x1C3C, {}}, {'w', 0x1C3C, 0x12345673}},
       0x12345673},
  };
  for (const Row& row : rows) {
    ERig r;
    r.poke(0x1C3C, 0x12345678);
    r.mark();
    row.call(r.e());
    expect_trace(r, row.trace, row.what);
    EXPECT_EQ(r.reg(0x1C3C), row.after) << row.what;
  }
}

TEST(Halrf8822eAccess, RfWindowsAndRfZero) {
  struct Row {
    const char* what;
    std::function<void(jaguar3::Halrf8822e&)> call;
    std::vector<Op> trace;
  };
  // The register number is cut to eight bits, so 0x1FF lands on 0x3C00 + 4 * 0xFF = 0x3FFC. RF 0
  // is written through 0x1808 or 0x4108 instead of its window: a whole write needs no read, but a
  // field takes the other bits from the window word, here 0x30000, and adds 5 << 4 to give
  // 0x30050.
  const Row rows[] = {
      {"RF 0 of B, whole: its own word only", [](auto& e) { e.rf_write(1, 0, 0xFFFFF, 0x12345); },
       {{'w', 0x4108, 0x12345}}},
      {"RF 0 of A, a field: merged with the window word", [](auto& e) { e.rf_write(0, 0, 0xF0, 5); },
       {{'r', 0x3C00, {}}, {'w', 0x1808, 0x30050}}},
      {"register 0x100 is RF 0", [](auto& e) { e.rf_write(0, 0x100, 0xFFFFF, 0x5A5A5); },
       {{'w', 0x1808, 0x5A5A5}}},
      {"the mask is cut to 20 bits", [](auto& e) { e.rf_write(1, 0, 0xFFFFFFFF, 0xFFF12345); },
       {{'w', 0x4108, 0x12345}}},
      {"register 0x1FF is the last window word", [](auto& e) { e.rf_write(0, 0x1FF, 0xFF, 0x12); },
       {{'r', 0x3FFC, {}}, {'w', 0x3FFC, {}}}},
      {"path 3 is path B", [](auto& e) { e.rf_read(3, 0x42, 0xFFFFF); }, {{'r', 0x4D08, {}}}},
  };
  for (const Row& row : rows) {
    ERig r;
    r.mark();
    row.call(r.e());
    expect_trace(r, row.trace, row.what);
  }
  ERig r;
  // Five bits from bit 5 up: 0x1F << 5 is 0x3E0, the whole field.
  r.e().rf_write(0, 0x56, 0x3E0, 0x1F);
  EXPECT_EQ(r.rf(0, 0x56) & 0x3E0, 0x3E0u);
  EXPECT_EQ(r.e().rf_read(0, 0x56, 0xFFFFFFFF), r.rf(0, 0x56)) << "20 bits, the upper 12 left out";
}

TEST(Halrf8822eAccess, CoexistenceWriteMergesAnUnmaskedValue) {
  ERig r;
  r.poke_coex(0x38, 0x12345678);
  r.mark();
  r.e().btc_write_indirect(0x38, 0, 0xFFFF);
  EXPECT_TRUE(r.trace().empty()) << "mask 0 makes no access";
  // Unlike bb_set, the shifted value is not cut to the mask: 0x177 << 8 is 0x17700, so 0x12340078
  // becomes 0x12357778. Callers must keep the value within its field. In the trace the data word
  // goes to 0x1704 before the command to 0x1700, since the command is what carries it out.
  r.e().btc_write_indirect(0x38, 0xFF00, 0x177);
  expect_trace(r,
               {{'r', 0x1700, {}},
                {'w', 0x1700, 0x800F0038},
                {'r', 0x1708, {}},
                {'r', 0x1700, {}},
                {'w', 0x1704, 0x12357778},
                {'w', 0x1700, 0xC00F0038}},
               "masked write");
  EXPECT_EQ(r.chip->coex(0x38), 0x12357778u) << "the 1 beyond the field lands in bit 16";
}

TEST(Halrf8822eAccess, CoexistenceWindowWaits) {
  struct Row {
    const char* what;
    bool ready_at_start;
    int after_reads;  // -1: never
    uint32_t waits;
  };
  // The result counts the pauses of 100 us each. Ready at the third read means 2 pauses and 200
  // us; never ready means 10 pauses and 1000 us.
  const Row rows[] = {
      {"ready", true, 0, 0},
      {"ready at the third read", false, 2, 2},
      {"never ready", false, -1, 10},
  };
  for (const Row& row : rows) {
    sim::chip::Options o;
    if (!row.ready_at_start) {
      sim::chip::DelayFault f;
      f.answer = sim::chip::Answer::coex;
      f.never = row.after_reads < 0;
      f.after_reads = row.after_reads < 0 ? 0 : row.after_reads;
      o.faults.delays.push_back(f);
    }
    ERig r({}, 36, 20, o);
    // An access the window has not answered yet leaves it busy.
    if (!row.ready_at_start) r.poke(0x1700, 0x800F0038);
    r.mark();
    EXPECT_EQ(r.e().btc_wait_indirect_ready(), row.waits) << row.what;
    // A successful wait ends on a read, one more than its pauses. At the bound the last pause has
    // no read after it, so 10 pauses go with 10 reads.
    EXPECT_EQ(r.reads(0x1700), size_t(row.waits == 10 ? 10 : row.waits + 1)) << row.what;
    EXPECT_EQ(r.elapsed(), microseconds(100 * row.waits)) << row.what;
    EXPECT_EQ(r.noting->flushes.size(), size_t(row.waits)) << row.what << ": a flush before every pause";
  }
  // The access is made anyway.
  sim::chip::Options o;
  sim::chip::DelayFault f;
  f.answer = sim::chip::Answer::coex;
  f.never = true;
  o.faults.delays.push_back(f);
  ERig r({}, 36, 20, o);
  r.poke(0x1700, 0x800F0038);
  r.mark();
  // After ten fruitless polls the read command is still issued and the data register read once, so
  // a caller gets a value and no sign of the timeout.
  r.e().btc_read_indirect(0x38);
  EXPECT_EQ(r.reads(0x1700), 10u);
  EXPECT_EQ(r.writes(0x1700), std::vector<uint32_t>{0x800F0038});
  EXPECT_EQ(r.reads(0x1708), 1u);
  EXPECT_EQ(r.elapsed(), microseconds(1000));
}

TEST(Halrf8822eAccess, VerifiedAfeWrite) {
  struct Row {
    const char* what;
    uint16_t addr;
    int zero_reads;  // -1: the check register always reads 0
    size_t attempts;
    uint16_t check;
    uint32_t repair;
  };
  constexpr uint32_t v = 0xEE30001F;
  // zero_reads sets how many checks fail before one passes: two failures make three attempts, and
  // a check that never passes stops at 100. For 0x382C and 0x392C the repair word is the value
  // with bit 17 added, 0xEE30001F to 0xEE32001F, and goes to the check register.
  const Row rows[] = {
      {"0x382C, check 0 twice", 0x382C, 2, 3, 0x3800, 0xEE32001F},
      {"0x392C, check never", 0x392C, -1, 100, 0x3900, 0xEE32001F},
      {"0x3800 repairs with its own value", 0x3800, 1, 2, 0x3800, v},
      {"0x3900 at once", 0x3900, 0, 1, 0x3900, v},
  };
  for (const Row& row : rows) {
    ERig r;
    r.faults([&](Jaguar3Faults& f) { f.afe_zero_reads = row.zero_reads; });
    r.mark();
    r.e().write_check_afe(row.addr, v);
    EXPECT_EQ(r.writes(0x2DD4), std::vector<uint32_t>(2 * row.attempts, 0)) << row.what;
    EXPECT_EQ(r.reads(row.check), row.attempts) << row.what;
    // Each failed check brings two repair writes and the passing one none: three attempts give 4,
    // and 100 failures give 200.
    const size_t repairs = 2 * (row.zero_reads < 0 ? row.attempts : row.attempts - 1);
    std::vector<uint32_t> want(2 * row.attempts, v);
    if (row.addr != row.check) {
      EXPECT_EQ(r.writes(row.addr), want) << row.what;
      EXPECT_EQ(r.writes(row.check), std::vector<uint32_t>(repairs, row.repair)) << row.what;
    } else {
      // Here the target is also the check register, so its writes and repairs add up: two attempts
      // give 4 + 2 = 6 writes of the same value.
      EXPECT_EQ(r.writes(row.addr), std::vector<uint32_t>(want.size() + repairs, v)) << row.what;
    }
    EXPECT_TRUE(r.lines().empty()) << row.what << ": gives up silently";
  }
}

TEST(Halrf8822eAccess, PausesFlushFirst) {
  ERig r;
  r.mark();
  const uint64_t sleeps = r.clock.sleeps();
  // A zero pause still flushes, so it can't be dropped as a no-op.
  r.e().delay_us(0);
  EXPECT_EQ(r.noting->flushes.size(), 1u);
  EXPECT_EQ(r.clock.sleeps(), sleeps) << "0 sleeps not at all";
  r.e().delay_us(7);
  r.e().delay_ms(3);
  EXPECT_EQ(r.noting->flushes.size(), 3u);
  EXPECT_EQ(r.clock.sleeps(), sleeps + 2);
  EXPECT_EQ(r.elapsed(), microseconds(3007));
}

}  // namespace
}  // namespace e8822
