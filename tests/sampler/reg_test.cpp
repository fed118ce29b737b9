// Register access over USB on the emulated chip: the transfers it makes,
// the window and DDMA sequences, and how failures read.
#include "tests/sampler/sampler_fixture.h"

#include "sim/usb/record.h"

#include <chrono>
#include <numeric>

namespace wsdr::test {
namespace {

using namespace std::chrono_literals;

// Bytes step by 7, so that term alone would repeat every 256 bytes. The i / 251 term shifts each
// repeat, so byte 256 is 1 where byte 0 is 0, and byte 4096 is 16. Data written to the wrong
// offset or page then fails the comparison.
std::vector<uint8_t> ramp(size_t n) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + i / 251);
  return b;
}

// Writes as "w ADDR/LEN" without values: the shape of a window walk.
std::vector<std::string> shape(std::vector<Ctl> const& cs) {
  std::vector<std::string> out;
  for (Ctl const& c : cs) {
    char b[32];
    // These two registers place the window, so their values matter and are kept. For other
    // addresses the length is what shows how a transfer was split.
    if (c.addr == 0x0106 || c.addr == 0x0140) {
      std::snprintf(b, sizeof b, "%c %04x=%x", c.write ? 'w' : 'r', c.addr, c.value);
    } else {
      std::snprintf(b, sizeof b, "%c %04x/%u", c.write ? 'w' : 'r', c.addr, c.len);
    }
    out.push_back(b);
  }
  return out;
}

using RegTest = SamplerTest;

// The 4200 bytes cross one 4096-byte page boundary. With a cap of 504, the first page takes eight
// full transfers (4032 bytes) and one of 64, since no transfer may run past the window. The
// remaining 104 bytes start again at 8000 once 0140 has moved from 781 to 782. With a cap of 4096,
// each page needs one transfer.
TEST_F(RegTest, SramWritesWalkTheWindowAPageAtATimeWithinTheLinksCap) {
  struct Case {
    int speed;
    std::vector<std::string> transfers;
  };
  const Case cases[] = {
      {4,
       {"w 0106=69", "w 0140=781", "w 8000/504", "w 81f8/504", "w 83f0/504", "w 85e8/504", "w 87e0/504", "w 89d8/504",
        "w 8bd0/504", "w 8dc8/504", "w 8fc0/64", "w 0140=782", "w 8000/104"}},
      {3, {"w 0106=69", "w 0140=781", "w 8000/4096", "w 0140=782", "w 8000/104"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.speed);
    open(c.speed);
    const std::vector<uint8_t> data = ramp(4200);
    log();
    reg().sram_write(0x18781000, data.data(), data.size());
    EXPECT_EQ(shape(controls()), c.transfers);
    // The shapes carry no data, so the chip's memory is compared separately to prove that each
    // piece landed at its own address.
    EXPECT_EQ(chip->memory(0x18781000, data.size()), data);
    session.reset();
  }
}

// Starting 8 bytes before a page end with a cap of 4 gives two reads on each side of the boundary.
// The page is selected once for each pair, not once for each read.
TEST_F(RegTest, SramReadsSelectEachPageOnceAndReadBackWhatTheChipHolds) {
  open();
  reg().set_cap(4);
  const std::vector<uint8_t> data = ramp(16);
  reg().sram_write(0x18781FF8, data.data(), data.size());
  // Logging starts after the write, so the expected list holds the reads' transfers alone.
  log();
  std::vector<uint8_t> back(16);
  reg().sram_read(0x18781FF8, back.data(), back.size());
  EXPECT_EQ(back, data);
  EXPECT_EQ(shape(controls()), (std::vector<std::string>{"w 0106=69", "w 0140=781", "r 8ff8/4", "r 8ffc/4",
                                                         "w 0140=782", "r 8000/4", "r 8004/4"}));
}

TEST_F(RegTest, RegistersComposeLittleEndianAcrossWidths) {
  open();
  reg().wr(0x0610, 0x11223344, 4);
  // The first write stores 44 33 22 11 from 0610 upwards. This one replaces the 33 at 0611, so the
  // 4-byte read gives 1122AB44 and the upper two bytes stay as they were.
  reg().wr(0x0611, 0xAB, 1);
  EXPECT_EQ(reg().rd(0x0610, 4), 0x1122AB44u);
  EXPECT_EQ(reg().rd(0x0612, 2), 0x1122u);
  EXPECT_EQ(reg().rd(0x0613, 1), 0x11u);
}

TEST_F(RegTest, ArgumentsRefusedBeforeAnyTransfer) {
  struct Case {
    const char* name;
    int speed;
    std::function<void(Reg&)> call;
    const char* what;  // nullptr: allowed
  };
  // One byte above the larger cap, so the buffer covers the longest length that any case passes.
  std::vector<uint8_t> big(4097);
  const Case cases[] = {
      {"block_write over the USB 3 cap", 4, [&](Reg& r) { r.block_write(0x8000, big.data(), 505); },
       "block_write beyond EP0 cap"},
      {"block_read over the USB 3 cap", 4, [&](Reg& r) { r.block_read(0x8000, big.data(), 505); },
       "block_read beyond EP0 cap"},
      {"block_write of 4096 on USB 2", 3, [&](Reg& r) { r.block_write(0x8000, big.data(), 4096); }, nullptr},
      {"block_write of 4097 on USB 2", 3, [&](Reg& r) { r.block_write(0x8000, big.data(), 4097); },
       "block_write beyond EP0 cap"},
      {"ddma of 6 bytes", 4, [](Reg& r) { r.ddma(0x18781000, 0, 6, 20); }, "ddma length"},
      {"ddma of 16 MiB", 4, [](Reg& r) { r.ddma(0x18781000, 0, 0x01000000, 20); }, "ddma length"},
      {"a 3-byte read", 4, [](Reg& r) { r.rd(0x0100, 3); }, "register width must be 1, 2 or 4 bytes"},
      {"an 8-byte write", 4, [](Reg& r) { r.wr(0x0100, 1, 8); }, "register width must be 1, 2 or 4 bytes"},
      {"a write of width 0", 4, [](Reg& r) { r.wr(0x0100, 1, 0); }, "register width must be 1, 2 or 4 bytes"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open(c.speed);
    log();
    const uint64_t before = reg().transfers();
    if (c.what == nullptr) {
      EXPECT_NO_THROW(c.call(reg()));
      // A block exactly at the cap must go out whole, as a single transfer.
      EXPECT_EQ(controls().size(), 1u);
    } else {
      try {
        c.call(reg());
        ADD_FAILURE() << "not refused";
      } catch (std::invalid_argument const& e) {
        EXPECT_STREQ(e.what(), c.what);
      }
      EXPECT_TRUE(controls().empty());
      // A refused call must leave the counter alone, unlike a transfer that was tried and failed,
      // which counts.
      EXPECT_EQ(reg().transfers(), before);
    }
    session.reset();
  }
}

// The three registers are adjacent, so a cap of 504 lets them go as one 12-byte block, while a cap
// of 4 forces three writes with control last. Control 80000040 is bit 31 plus the length, 64
// (0x40).
TEST_F(RegTest, DdmaWritesItsBlockOrItsThreeRegistersAndWaitsForTheChannel) {
  struct Case {
    size_t cap;
    std::vector<std::string> start;
  };
  const Case cases[] = {
      {504, {"w 1200/12=18781000"}},
      {4, {"w 1200/4=18781000", "w 1204/4=200100", "w 1208/4=80000040"}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.cap);
    open();
    reg().set_cap(c.cap);
    const std::vector<uint8_t> data = ramp(64);
    reg().sram_write(0x18781000, data.data(), data.size());
    sim::chip::DelayFault busy;
    busy.answer = sim::chip::Answer::ddma;
    // Two reads still show bit 31 set and the third shows it clear, which gives the three polls
    // expected below.
    busy.after_reads = 2;
    chip->add_fault(busy);
    log();
    reg().ddma(0x18781000, 0x200100, 64, 20);
    std::vector<std::string> got = control_texts();
    // The polls are copied out first because the resize below drops everything after the start
    // writes.
    const std::vector<std::string> polls(got.begin() + long(c.start.size()), got.end());
    got.resize(c.start.size());
    EXPECT_EQ(got, c.start);
    EXPECT_EQ(polls, (std::vector<std::string>{"r 1208/4=80000040", "r 1208/4=80000040", "r 1208/4=40"}))
        << "polled until bit 31 cleared";
    // The text of the 12-byte write shows just its first value, so the copied data is what proves
    // the destination and length in that case.
    EXPECT_EQ(chip->memory(0x200100, 64), data);
    session.reset();
  }
}

TEST_F(RegTest, AStuckDdmaNamesTheLastValueReadAfterTheTimeOut) {
  open();
  sim::chip::DelayFault stuck;
  stuck.answer = sim::chip::Answer::ddma;
  stuck.never = true;
  chip->add_fault(stuck);
  const auto began = clock.now();
  try {
    reg().ddma(0x18781000, 0x000000, 1072, 20);
    ADD_FAILURE() << "no error";
  } catch (UsbError const& e) {
    // The control value is bit 31 plus the length: 1072 is 0x430.
    EXPECT_STREQ(e.what(), "DDMA ch0 stuck busy, ctrl=0x80000430 src=0x18781000 dst=0x00000000");
  }
  // The wait must last the full 20 ms passed to ddma, and the upper bound keeps it from
  // overrunning by 5 ms or more.
  EXPECT_GE(clock.now() - began, 20ms);
  EXPECT_LT(clock.now() - began, 25ms);
}

// A removed device makes alive() return false rather than throw. All ones and zero are readings
// that arrive without a transfer error, yet they must also count as not alive.
TEST_F(RegTest, AliveOnlyWhileTheSystemConfigRegisterReadsSanely) {
  struct Case {
    const char* name;
    nlohmann::json registers;  // 0x00F0 at power-on
    bool unplug;
    bool alive;
  };
  const Case cases[] = {
      {"a chip that answers", nlohmann::json::object(), false, true},
      {"removed", nlohmann::json::object(), true, false},
      {"reads all ones", {{"0x00f0", 255}, {"0x00f1", 255}, {"0x00f2", 255}, {"0x00f3", 255}}, false, false},
      {"reads zero", {{"0x00f0", 0}, {"0x00f1", 0}, {"0x00f2", 0}, {"0x00f3", 0}}, false, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open(4, {{"model", "rtl8822b"}, {"registers", c.registers}}, false);
    // Unplugging comes after open, so it is the read in alive() that meets the missing device.
    if (c.unplug) bus.unplug(id);
    EXPECT_EQ(reg().alive(), c.alive);
    session.reset();
  }
}

TEST_F(RegTest, AFailedTransferNamesTheRegisterAndLibusbsErrorAndStillCounts) {
  open();
  sim::usb::Fault f;
  f.op = sim::usb::Op::control_read;
  f.addr = 0x00F0;
  f.error = LIBUSB_ERROR_PIPE;
  bus.add_fault(id, f);
  const uint64_t before = reg().transfers();
  try {
    reg().rd(0x00F0, 4);
    ADD_FAILURE() << "no error";
  } catch (UsbError const& e) {
    EXPECT_STREQ(e.what(), "read 0x000000f0 failed: LIBUSB_ERROR_PIPE");
  }
  EXPECT_EQ(reg().transfers(), before + 1);

  // The same fault object is changed and added again, now for a write to another register.
  f.op = sim::usb::Op::control_write;
  f.addr = 0x0100;
  f.error = LIBUSB_ERROR_IO;
  bus.add_fault(id, f);
  try {
    reg().wr(0x0100, 0x12, 1);
    ADD_FAILURE() << "no error";
  } catch (UsbError const& e) {
    EXPECT_STREQ(e.what(), "write 0x00000100 failed: LIBUSB_ERROR_IO");
  }
  // Still measured from the count taken before the read, so both failed transfers are included.
  EXPECT_EQ(reg().transfers(), before + 2);
}

}  // namespace
}  // namespace wsdr::test
