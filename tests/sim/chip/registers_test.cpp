// The chip's registers: what they hold at power-on, what each answer looks
// like at the first read after the host's action, and the same answers
// held back by faults for n reads or for good.
#include "answers.h"
#include "host.h"
#include "standin_images.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace sim::chip::testing {
namespace {

using Chip = std::unique_ptr<Rtl8822b>;

struct RegistersTest : ChipFixture {};

// In each case act is the host's action, seen reads once for its answer, and then, where given,
// carries on from there. A fresh chip per case keeps one answer from showing up in the next.
TEST_F(RegistersTest, EveryAnswerComesAtTheFirstRead) {
  for (AnswerCase const& c : answer_cases()) {
    SCOPED_TRACE(c.what);
    Chip chip = make();
    Host h(*chip);
    c.act(*chip, h);
    EXPECT_TRUE(c.seen(h));
    if (c.then) c.then(*chip, h);
  }
}

TEST_F(RegistersTest, ADelayedAnswerComesAtReadNPlusOneOrNever) {
  for (AnswerCase const& c : answer_cases()) {
    for (int n : {1, 7}) {
      SCOPED_TRACE(std::string(c.what) + " after " + std::to_string(n));
      Options o;
      // Held back for n reads and not for good; -1 sets no starting address.
      o.faults.delays.push_back({c.answer, n, false, -1, 0});
      Chip chip = make(o);
      Host h(*chip);
      c.act(*chip, h);
      // Each call of seen is one read, so with n = 7 reads 1 to 7 must miss and read 8 must hit.
      for (int k = 0; k < n; ++k) EXPECT_FALSE(c.seen(h)) << "read " << k + 1;
      EXPECT_TRUE(c.seen(h)) << "read " << n + 1;
      if (c.then) c.then(*chip, h);
    }
    SCOPED_TRACE(std::string(c.what) + " never");
    Options o;
    o.faults.delays.push_back({c.answer, 0, true, -1, 0});
    Chip chip = make(o);
    Host h(*chip);
    c.act(*chip, h);
    int seen = 0;
    // Sums the hits so that a failure is reported once and not per read.
    for (int k = 0; k < 10000; ++k) seen += c.seen(h);
    EXPECT_EQ(seen, 0);
  }
}

TEST_F(RegistersTest, EfuseDelayFromAnAddressOn) {
  Options o;
  // The delay holds from address 0x100 up: 0x0FF is ready at its first poll, 0x1A3 after 150
  // held-back polls, at poll 151.
  o.faults.delays.push_back({Answer::efuse, 150, false, 0x100, 0});
  Chip chip = make(o);
  Host h(*chip);
  EXPECT_EQ(h.efuse_read(0x0FF).polls, 1);
  const Host::EfuseByte late = h.efuse_read(0x1A3);
  EXPECT_TRUE(late.ok);
  EXPECT_EQ(late.polls, 151);
}

TEST_F(RegistersTest, PowerOnValuesAndPlainRegisters) {
  for (RegisterRow const& r : register_rows()) {
    SCOPED_TRACE(r.what);
    Chip chip = make();
    Host h(*chip);
    if (r.act) r.act(*chip, h);
    EXPECT_EQ(h.rd(r.addr, r.len), r.expected);
  }
}

TEST_F(RegistersTest, PresetsSetWhatPowerOnLeaves) {
  struct Case {
    std::map<uint16_t, uint8_t> presets;
    uint32_t addr;
    int len;
    uint32_t expected;
  };
  const Case cases[] = {
      {{{0x00FC, 0x13}}, 0x00FC, 1, 0x13},  // any chip id
      {{{0x000A, 0x10}}, 0x000A, 1, 0x10},  // from EEPROM, autoload failed
      {{{0x0080, 0x80}}, 0x0080, 1, 0x80},  // MCUFWDL bit 7
  };
  for (Case const& c : cases) {
    Options o;
    o.presets = c.presets;
    Chip chip = make(o);
    Host h(*chip);
    EXPECT_EQ(h.rd(c.addr, c.len), c.expected);
    // Presets belong to the power-on state and are no one-time write, so they must be there again
    // after this call.
    chip->power_on();
    EXPECT_EQ(h.rd(c.addr, c.len), c.expected) << "again after a power cycle";
  }
}

TEST_F(RegistersTest, RegisterFaultsFailFromTheNthAccessForM) {
  struct Case {
    const char* what;
    RegisterFault fault;
    std::vector<int> expected;  // results of six 2-byte reads of 0x0123
  };
  // Here from is the first access to fail, counted from 1, and count is how many fail, with 0
  // meaning for good.
  auto fault = [](RegisterFault::Dir dir, int64_t addr, uint64_t from, uint64_t count, int result) {
    RegisterFault f;
    f.dir = dir;
    f.addr = addr;
    f.from = from;
    f.count = count;
    f.result = result;
    return f;
  };
  using D = RegisterFault::Dir;
  // A read gives the 2 bytes asked for, 1 when short, or libusb's negative code. With IO from the
  // third for good, reads 1 and 2 pass and 3 to 6 give -1. Address -1 matches any register, while
  // the fault on 0x0200 and the write fault leave these reads alone.
  const Case cases[] = {
      {"PIPE three times from the first", fault(D::read, 0x0123, 1, 3, LIBUSB_ERROR_PIPE), {-9, -9, -9, 2, 2, 2}},
      {"IO from the third for good", fault(D::read, 0x0123, 3, 0, LIBUSB_ERROR_IO), {2, 2, -1, -1, -1, -1}},
      {"TIMEOUT once at the second", fault(D::any, 0x0123, 2, 1, LIBUSB_ERROR_TIMEOUT), {2, -7, 2, 2, 2, 2}},
      {"short twice", fault(D::read, 0x0123, 1, 2, RegisterFault::kShort), {1, 1, 2, 2, 2, 2}},
      {"NO_DEVICE", fault(D::read, -1, 5, 0, LIBUSB_ERROR_NO_DEVICE), {2, 2, 2, 2, -4, -4}},
      {"another register", fault(D::read, 0x0200, 1, 0, LIBUSB_ERROR_IO), {2, 2, 2, 2, 2, 2}},
      {"writes only", fault(D::write, 0x0123, 1, 0, LIBUSB_ERROR_IO), {2, 2, 2, 2, 2, 2}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.faults.registers.push_back(c.fault);
    Chip chip = make(o);
    std::vector<int> got;
    for (int k = 0; k < 6; ++k) {
      uint8_t b[2];
      // The raw transfer is called because its result code is what the case compares.
      got.push_back(chip->control_read(0x0123, b, 2, 500));
    }
    EXPECT_EQ(got, c.expected);
  }
}

TEST_F(RegistersTest, ARegisterFaultCanCountFromAChosenWrite) {
  Options o;
  RegisterFault f;
  f.dir = RegisterFault::Dir::read;
  f.from = 2;
  f.count = 5;
  f.result = LIBUSB_ERROR_IO;
  f.after_write = 0x1B02;  // inside a 32-bit write of 0x1B00
  o.faults.registers.push_back(f);
  Chip chip = make(o);
  Host h(*chip);
  auto reads = [&](int n) {
    std::vector<int> got;
    for (int k = 0; k < n; ++k) {
      uint8_t b[4];
      got.push_back(chip->control_read(0x0123, b, 4, 500));
    }
    return got;
  };
  EXPECT_EQ(reads(3), std::vector<int>(3, 4)) << "not armed yet";
  h.wr(0x1B04, 1, 4);
  EXPECT_EQ(reads(2), std::vector<int>(2, 4)) << "a write elsewhere does not arm it";
  h.wr(0x1B00, 1, 4);
  // The write of 0x1B00 to 0x1B03 covers 0x1B02 and arms the fault. Counting starts there: read 1
  // passes because from is 2, reads 2 to 6 fail, and then the count of 5 is used up.
  EXPECT_EQ(reads(8), (std::vector<int>{4, -1, -1, -1, -1, -1, 4, 4}));
  h.wr(0x1B00, 1, 4);
  EXPECT_EQ(reads(2), std::vector<int>(2, 4)) << "armed once only";

  Faults parsed;
  parse_faults(nlohmann::json::parse(R"([{"kind": "register", "dir": "read", "after_write": 6912}])"), parsed);
  EXPECT_EQ(parsed.registers.at(0).after_write, 6912);
}

TEST_F(RegistersTest, AWriteThatDoesNotHoldAnswersDone) {
  Options o;
  RegisterFault f;
  f.dir = RegisterFault::Dir::write;
  f.addr = 0x0C50;
  f.result = RegisterFault::kNotHeld;
  o.faults.registers.push_back(f);
  Chip chip = make(o);
  Host h(*chip);
  h.wr(0x0C50, 0x28, 1);
  // The write was dropped, so the register still reads 0; the same write to 0x0E50, which has no
  // fault, sticks.
  EXPECT_EQ(h.rd(0x0C50, 1), 0u);
  h.wr(0x0E50, 0x28, 1);
  EXPECT_EQ(h.rd(0x0E50, 1), 0x28u);
}

TEST_F(RegistersTest, ChipIdReadFailingOrShort) {
  // The int cast gives both elements one type, which the deduced initializer list needs.
  for (int result : {int(LIBUSB_ERROR_PIPE), RegisterFault::kShort}) {
    Options o;
    RegisterFault f;
    f.dir = RegisterFault::Dir::read;
    f.addr = 0x00FC;
    f.result = result;
    o.faults.registers.push_back(f);
    Chip chip = make(o);
    uint8_t id = 0;
    // Short means one byte fewer than asked, so a 1-byte read returns 0 and not an error code.
    EXPECT_EQ(chip->control_read(0x00FC, &id, 1, 500), result == RegisterFault::kShort ? 0 : result);
  }
}

TEST_F(RegistersTest, ChipFaultsShowWhereTheHostLooks) {
  Chip chip = make();
  Host h(*chip);
  ChipFaults f;
  f.iqk_fail = true;
  f.thermal = 41;
  // Keyed by the low 16 bits written to 0x0910 and by the path, which bit 16 of that write
  // selects: 0x410000 has it set, 0x400000 has it clear.
  f.psd[{0xFC27, 1}] = 210;
  chip->set_chip_faults(f);
  h.wr(0x1B00, 0xF8000019);
  EXPECT_EQ(h.rd(0x1B08) & (1u << 26), 1u << 26);
  // The thermal value sits in bits 10 to 15, so it can be 0 to 63.
  EXPECT_EQ((h.rd(0x2908) >> 10) & 0x3F, 41u);
  h.wr(0x0910, 0xFC27 | 0x410000);
  EXPECT_EQ(h.rd(0x0F44) & 0xFFFF, 210u);
  h.wr(0x0910, 0xFC27 | 0x400000);
  EXPECT_EQ(h.rd(0x0F44) & 0xFFFF, 60u) << "the other path";
}

TEST_F(RegistersTest, TheLinkSetsTheTransferLimitAndTheUsbMode) {
  Chip chip = make({}, 3);
  Host h(*chip, false);
  EXPECT_EQ(h.rd(0x00FF, 1), 0x00u);
  // 505 bytes pass whole on the first link and are refused with a pipe error once speed is 4,
  // libusb's value for SuperSpeed.
  std::vector<uint8_t> block(505, 1);
  EXPECT_EQ(chip->control_write(0x8000, block.data(), 505, 1000), 505);
  Link usb3 = chip->link();
  usb3.speed = 4;
  usb3.max_packet = 1024;
  // Attaching again swaps the link under the same chip; register 0x00FF follows it from 0x00 to
  // 0x20.
  chip->attach(usb3);
  EXPECT_EQ(h.rd(0x00FF, 1), 0x20u);
  EXPECT_EQ(chip->control_write(0x8000, block.data(), 505, 1000), LIBUSB_ERROR_PIPE);
}

TEST_F(RegistersTest, DataFramesAreRecordedAndChangeNothing) {
  Chip chip = make();
  std::vector<uint8_t> frame(48 + 100, 0);
  frame[5] = 0x02;  // a data queue
  EXPECT_EQ(chip->bulk_out(0x06, frame.data(), frame.size(), true), int(frame.size()));
  // The sender still sees all 20 bytes taken and the transfer is still recorded, hence two records
  // below.
  EXPECT_EQ(chip->bulk_out(0x07, frame.data(), 20, false), 20) << "shorter than a descriptor: dropped";
  const auto records = chip->bulk_outs();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].endpoint, 0x06);
  EXPECT_EQ(records[0].length, frame.size());
  EXPECT_TRUE(records[0].zero_packet);
  EXPECT_EQ(records[0].bytes, frame);
  EXPECT_EQ(chip->peek(0x0205, 1), 0u);
  EXPECT_TRUE(chip->h2c().empty());
}

TEST_F(RegistersTest, ChipClockCountsFifthsOfAMicrosecond) {
  Options o;
  o.pacing.mode = Pacing::realtime;
  // Starts 256 ticks before the 32-bit wrap. 100 us are 500 ticks, so the first advance already
  // passes the wrap and reads 500 - 256 = 244; the second reads 744.
  o.pacing.clock_start = 0xFFFFFF00u;
  Chip chip = make(o);
  Host h(*chip);
  EXPECT_EQ(h.rd(0x0568), 0xFFFFFF00u);
  clock.advance(std::chrono::microseconds(100));
  EXPECT_EQ(h.rd(0x0568), 0xFFFFFF00u + 500);
  clock.advance(std::chrono::microseconds(100));
  EXPECT_EQ(h.rd(0x0568), uint32_t(0xFFFFFF00u + 1000)) << "wraps at 32 bits";
}

}  // namespace
}  // namespace sim::chip::testing
