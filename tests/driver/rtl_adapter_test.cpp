// The register-access value over a register file.

#include "driver/clock.h"
#include "driver/rtl_adapter.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

using testing_driver::LogCapture;
using test::MemTransport;

// Set up t and config before calling make(): constructing the adapter already reads the endpoint
// list and register 0x000A and logs a boot line.
struct Fixture {
  LogCapture log;
  std::shared_ptr<MemTransport> t = std::make_shared<MemTransport>();
  quarnell::DeviceConfig config;

  RtlAdapter make() { return RtlAdapter(t, log.logger, config); }
};

TEST(RtlAdapter, MaskedBasebandWrite) {
  struct Row {
    uint32_t mask;
    uint32_t value;
    uint32_t want;
    size_t reads;
  };
  // The value is shifted up to the mask's lowest set bit: 0x12 under 0x0000FF00 replaces just the
  // 0xCC byte. A full mask needs no read because no old bits are kept. An empty mask still reads
  // once and writes the old value back.
  const Row rows[] = {
      {0x0000FF00, 0x12, 0xAABB12DD, 1},
      {0xFFFFFFFF, 0x01020304, 0x01020304, 0},
      {0x00000000, 0x77, 0xAABBCCDD, 1},
      {0x80000000, 1, 0xAABBCCDD | 0x80000000, 1},
  };
  for (const auto& row : rows) {
    Fixture f;
    RtlAdapter a = f.make();
    f.t->poke(0x0824, 0xAABBCCDD, 4);
    // Constructing the adapter reads registers as well, so the log is emptied to count just the
    // masked write.
    f.t->log.clear();
    EXPECT_TRUE(a.phy_set_bb_reg(0x0824, row.mask, row.value));
    EXPECT_EQ(f.t->peek(0x0824, 4), row.want) << std::hex << row.mask;
    EXPECT_EQ(f.t->reads(), row.reads) << std::hex << row.mask;
    EXPECT_EQ(f.t->writes(), 1u) << std::hex << row.mask;
  }
}

TEST(RtlAdapter, TracedWriteEmitsItsRecordFirst) {
  Fixture f;
  f.config.debug.trace_writes = true;
  RtlAdapter a = f.make();
  f.t->log.clear();
  EXPECT_TRUE(a.rtw_write<uint8_t>(0x0522, 0x5A));
  EXPECT_TRUE(a.rtw_write<uint16_t>(0x0100, 0x00FF));
  EXPECT_TRUE(a.rtw_write<uint32_t>(0x0040, 0x12));
  const auto lines = f.log.events.lines();
  ASSERT_EQ(lines.size(), 3u);
  // The width is in bytes and the value is zero-padded to it, so 0x12 written as 32 bits appears
  // as 0x00000012.
  EXPECT_EQ(lines[0], R"({"ev":"debug.wreg","addr":"0x0522","width":1,"val":"0x5a"})");
  EXPECT_EQ(lines[1], R"({"ev":"debug.wreg","addr":"0x0100","width":2,"val":"0x00ff"})");
  EXPECT_EQ(lines[2], R"({"ev":"debug.wreg","addr":"0x0040","width":4,"val":"0x00000012"})");
  // Tracing must not replace the write: the value still reaches the register.
  EXPECT_EQ(f.t->peek(0x0522, 1), 0x5Au);

  Fixture quiet;
  RtlAdapter b = quiet.make();
  b.rtw_write<uint8_t>(0x0522, 0x5A);
  EXPECT_TRUE(quiet.log.events.lines().empty());
}

TEST(RtlAdapter, OutEndpointCountsAndBootLine) {
  struct Row {
    int outs;
    bool valid;
    uint8_t boot;
    const char* ep_line;  // null: none
    const char* boot_line;
  };
  // Bit 4 of the boot byte selects EEPROM over EFUSE, and bit 5 reports a good autoload. So 0x10
  // is EEPROM with a failed autoload, and 0x30 is EEPROM with a good one. Five endpoints are
  // treated like none, and invalid device info drops the endpoint line even though three endpoints
  // are listed.
  const Row rows[] = {
      {1, true, 0x20, "OutEpQueueSel(1), OutEpNumber(1)", "Boot from EFUSE, Autoload OK !"},
      {2, true, 0x20, "OutEpQueueSel(5), OutEpNumber(2)", "Boot from EFUSE, Autoload OK !"},
      {3, true, 0x20, "OutEpQueueSel(7), OutEpNumber(3)", "Boot from EFUSE, Autoload OK !"},
      {4, true, 0x10, "OutEpQueueSel(15), OutEpNumber(4)", "Boot from EEPROM, Autoload Fail !"},
      {5, true, 0x30, "OutEpQueueSel(0), OutEpNumber(0)", "Boot from EEPROM, Autoload OK !"},
      {0, true, 0x00, "OutEpQueueSel(0), OutEpNumber(0)", "Boot from EFUSE, Autoload Fail !"},
      {3, false, 0x20, nullptr, "Boot from EFUSE, Autoload OK !"},
  };
  for (const auto& row : rows) {
    Fixture f;
    f.t->info.valid = row.valid;
    for (int i = 0; i < row.outs; ++i) f.t->info.bulk_out.push_back(uint8_t(0x02 + i));
    // This has to come before make(), since the constructor reads the boot byte.
    f.t->poke(0x000A, row.boot, 1);
    RtlAdapter a = f.make();
    std::vector<std::string> want;
    if (row.ep_line) want.push_back(row.ep_line);
    want.push_back(row.boot_line);
    // Comparing the whole list checks the order too, endpoint line before boot line, and that
    // nothing else was logged.
    EXPECT_EQ(f.log.messages(), want) << row.outs;
    EXPECT_EQ(a.boot_from_eeprom, (row.boot & 0x10) != 0);
    EXPECT_EQ(a.autoload_failed, (row.boot & 0x20) == 0);
  }
}

TEST(RtlAdapter, SendEndpointAndTimeout) {
  const uint8_t frame[10] = {};
  Fixture none;
  none.t->info.valid = true;
  RtlAdapter a = none.make();
  EXPECT_TRUE(a.send_packet(frame, sizeof frame));
  ASSERT_EQ(none.t->sends.size(), 1u);
  // With no bulk-out endpoint listed, sending falls back to endpoint 2, and the default timeout is
  // 500 ms.
  EXPECT_EQ(none.t->sends[0].endpoint, 2);
  EXPECT_EQ(none.t->sends[0].timeout_ms, 500u);

  Fixture some;
  some.t->info.valid = true;
  some.t->info.bulk_out = {0x05, 0x06};
  some.config.tx.timeout_ms = 40;
  RtlAdapter b = some.make();
  b.send_packet(frame, sizeof frame);
  b.send_packet_ep(0x06, frame, sizeof frame);
  // Without an explicit endpoint the first one listed is used; send_packet_ep picks its own, and
  // both take the timeout from the config.
  EXPECT_EQ(some.t->sends[0].endpoint, 0x05);
  EXPECT_EQ(some.t->sends[1].endpoint, 0x06);
  EXPECT_EQ(some.t->sends[1].timeout_ms, 40u);

  Fixture over;
  over.t->info.bulk_out = {0x05};
  over.config.tx.queue_select = 0x07;
  RtlAdapter c = over.make();
  c.send_packet(frame, sizeof frame);
  c.send_packet_ep(0x06, frame, sizeof frame);
  EXPECT_EQ(over.t->sends[0].endpoint, 0x07);
  // A nonzero queue_select overrides even the endpoint that the caller named.
  EXPECT_EQ(over.t->sends[1].endpoint, 0x07);
}

// Makes 0x0033 report ready after `polls` reads of it (never when negative).
void efuse_ready_after(MemTransport& t, int polls) {
  // The counter is shared because the hook outlives this function. The hook holds t by reference
  // and is stored in t itself.
  auto seen = std::make_shared<int>(0);
  t.on_read = [seen, polls, &t](uint16_t a, int width) -> std::optional<uint32_t> {
    if (a == 0x0033 && width == 1) {
      // The comparison is strict: with polls = 151, reads 1 to 151 answer not ready and read 152
      // answers ready.
      const bool ready = polls >= 0 && ++*seen > polls;
      // The low seven bits come from the register file, and bit 7 is made up by the hook, so a
      // stored 0x80 does not count as ready.
      return (t.peek(0x0033, 1) & 0x7F) | (ready ? 0x80 : 0);
    }
    return std::nullopt;
  };
}

TEST(RtlAdapter, EfuseReadyAfterPollsSucceeds) {
  quarnell::ManualClock clock;
  // The driver's waits advance the manual clock, so timeouts can be measured exactly and cost no
  // real time.
  quarnell::ScopedClock scoped(clock);
  Fixture f;
  RtlAdapter a = f.make();
  f.t->poke(0x0030, 0x5C, 1);
  f.t->poke(0x0032, 0xFD, 1);  // bits 2-7 are not the address's
  f.t->poke(0x0033, 0x80, 1);
  efuse_ready_after(*f.t, 151);  // the first read plus 150 polls
  const auto start = clock.now();
  uint8_t out = 0;
  EXPECT_TRUE(a.efuse_OneByteRead(0xFFA3, &out));  // bits above 9 are not an address
  EXPECT_EQ(out, 0x5C);
  // 150 polls that found nothing took 150 ms, so the wait is 1 ms per poll.
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(150));
  EXPECT_EQ(f.t->peek(0x0031, 1), 0xA3u);
  // Of 0xFFA3 just 0x3A3 is the address. Its low byte goes to 0x0031 and its top two bits, 3, into
  // bits 0-1 here: (0xFD & 0xFC) | 3 = 0xFF.
  EXPECT_EQ(f.t->peek(0x0032, 1), 0xFFu);  // 0xFC kept, address bits 8-9 = 3
  EXPECT_EQ(f.t->peek(0x0033, 1) & 0x80, 0u);
  EXPECT_TRUE(f.log.messages().size() == 1);  // the boot line only
}

TEST(RtlAdapter, EfuseNeverReadyAnswersFalseWithFF) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  Fixture f;
  RtlAdapter a = f.make();
  // The bytes from 0x0030 up are 11, 22, 33 and 44. Address 0x1A3 turns 22 into A3 and 33 into
  // (0x33 & 0xFC) | 1 = 0x31, which gives the 0x4431a311 expected in the log below.
  f.t->poke(0x0030, 0x44332211, 4);
  efuse_ready_after(*f.t, -1);
  const auto start = clock.now();
  uint8_t out = 0;
  EXPECT_FALSE(a.efuse_OneByteRead(0x01A3, &out));
  EXPECT_EQ(out, 0xFF);
  EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(f.t->peek(0x0032, 1) & 0x03, 0x01u);
  EXPECT_TRUE(f.log.has("addr=0x1a3 bResult=0 time out 1s !!!"));
  // The whole control word as it stands after the address was set up.
  EXPECT_TRUE(f.log.has("EFUSE_CTRL =0x4431a311 !!!"));
}

TEST(RtlAdapter, ReadEFuseByteIsBoundedAndStoresWhatItRead) {
  Fixture f;
  RtlAdapter a = f.make();
  // A nonzero start value makes it visible that the call clears 0x0034.
  f.t->poke(0x0034, 0xBEEF, 2);
  f.t->poke(0x0030, 0x000000AB, 4);  // bit 31 never comes up
  f.t->log.clear();
  uint8_t out = 0;
  a.ReadEFuseByte(0x0123, &out);
  EXPECT_EQ(out, 0xAB);
  EXPECT_EQ(f.t->peek(0x0034, 2), 0u);
  size_t ctrl_reads = 0;
  for (const auto& x : f.t->log) ctrl_reads += x.op == 'r' && x.address == 0x0030 && x.width == 4;
  // A chip that is ready takes two reads of this register, as the second half shows. One that
  // stays busy gets 10000 more, after which the low data byte is stored anyway.
  EXPECT_EQ(ctrl_reads, 10002u);
  EXPECT_EQ(f.log.messages().size(), 1u) << "nothing reported beyond the boot line";

  Fixture ready;
  RtlAdapter b = ready.make();
  ready.t->poke(0x0030, 0x42, 1);
  ready.t->on_read = [&](uint16_t addr, int width) -> std::optional<uint32_t> {
    // Bit 31 is set just in the answer to the 32-bit read; the register file keeps its stored
    // value.
    if (addr == 0x0030 && width == 4) return ready.t->peek(0x0030, 4) | 0x80000000u;
    return std::nullopt;
  };
  ready.t->log.clear();
  b.ReadEFuseByte(0x0001, &out);
  EXPECT_EQ(out, 0x42);
  size_t n = 0;
  for (const auto& x : ready.t->log) n += x.op == 'r' && x.address == 0x0030 && x.width == 4;
  EXPECT_EQ(n, 2u);
}

TEST(RtlAdapter, CpuResetSequence) {
  Fixture f;
  RtlAdapter a = f.make();
  f.t->poke(0x001C, 0xFF, 1);
  f.t->poke(0x001D, 0x00, 1);
  f.t->poke(0x0003, 0xF3, 1);
  f.t->log.clear();
  a._8051Reset8812();
  std::vector<MemTransport::Access> writes;
  for (const auto& x : f.t->log)
    if (x.op == 'w') writes.push_back(x);
  // Each half touches the same three registers in the same order. Bit 2 of 0x0003 is low in the
  // first half and set in the second, 0xF3 becoming 0xF7, while 0x001D gains bit 3. Bit 1 of
  // 0x001C is cleared both times.
  const std::vector<MemTransport::Access> want = {
      {'w', 0x001C, 1, 0xFD}, {'w', 0x001D, 1, 0x00}, {'w', 0x0003, 1, 0xF3 & ~0x04},
      {'w', 0x001C, 1, 0xFD}, {'w', 0x001D, 1, 0x08}, {'w', 0x0003, 1, 0xF7},
  };
  EXPECT_EQ(writes, want);
  EXPECT_TRUE(f.log.has("=====> _8051Reset8812(): 8051 reset success ."));
}

TEST(RtlAdapter, ChipResetSequence) {
  quarnell::ManualClock clock;
  quarnell::ScopedClock scoped(clock);
  struct Row {
    const char* name;
    uint8_t mcufwdl;
    int clears_after;  // reads of 0x0005 until bit 1 clears; -1 never
    bool want_finish;
  };
  const Row rows[] = {
      {"firmware not running", 0x00, 0, false},
      {"clears after 3 reads", 0x80, 3, true},
      {"never clears", 0x80, -1, false},
  };
  for (const auto& row : rows) {
    Fixture f;
    RtlAdapter a = f.make();
    f.t->poke(0x0080, row.mcufwdl, 1);
    f.t->poke(0x0003, 0x00, 1);
    f.t->poke(0x0100, 0x1234, 2);
    auto reads = std::make_shared<int>(0);
    f.t->on_read = [&, reads](uint16_t addr, int) -> std::optional<uint32_t> {
      if (addr != 0x0005) return std::nullopt;
      const uint8_t v = uint8_t(f.t->peek(0x0005, 1));
      // The first read is the read-modify-write that sets the bit.
      if (++*reads == 1) return v;
      // The first read is not a poll, so polls are reads minus one. With clears_after = 3, polls 1
      // and 2 still see the bit and poll 3 sees it clear.
      const bool cleared = row.clears_after >= 0 && *reads - 1 >= row.clears_after;
      return cleared ? uint8_t(v & ~0x02) : uint8_t(v | 0x02);
    };
    f.t->log.clear();
    const auto start = clock.now();
    a.rtl8812au_hw_reset();
    if (row.mcufwdl == 0) {
      // With 0x0080 at 0 the reset returns before any write.
      EXPECT_EQ(f.t->writes(), 0u) << row.name;
      continue;
    }
    // These three changes are made before the poll, so they hold whether the bit clears or the
    // reset gives up.
    EXPECT_EQ(f.t->peek(0x0080, 1), 0u) << row.name;
    EXPECT_EQ(f.t->peek(0x0100, 2), 0u) << row.name;
    EXPECT_EQ(f.t->peek(0x08B4, 4) & 0x40, 0x40u) << row.name;
    const bool gave_up =
        f.log.has("rtl8812au_hw_reset: 0x0005 bit 1 still set after 1000 ms — giving up");
    EXPECT_EQ(gave_up, !row.want_finish) << row.name;
    if (row.want_finish) {
      EXPECT_EQ(f.t->peek(0x0005, 1) & 0x01, 0x01u);
      EXPECT_EQ(f.t->peek(0x0003, 1) & 0x90, 0x90u);
      // Each poll costs 1 ms, the successful one included: 3 polls take 3 ms.
      EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(row.clears_after));
    } else {
      EXPECT_EQ(*reads - 1, 1000) << row.name;
      EXPECT_EQ(clock.now() - start, std::chrono::milliseconds(1000));
      // The last access is a poll, so no register was written after giving up.
      EXPECT_EQ(f.t->log.back().op, 'r') << "steps 8-9 skipped";
    }
  }
}

}  // namespace
