// Chip memory through the register window and the DMA engine, the limits
// of one transfer, and the bounds of every memory.
#include "host.h"

#include <libusb-1.0/libusb.h>

#include <numeric>

namespace sim::chip::testing {
namespace {

struct MemoryTest : ChipFixture {};

std::vector<uint8_t> counting(size_t n, uint8_t from = 1) {
  std::vector<uint8_t> v(n);
  // The bytes wrap from 255 to 0, so the pattern repeats every 256. Starting at 1 makes the first
  // byte differ from untouched memory, which reads zero.
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST_F(MemoryTest, AWindowedWriteOfFortyTwoHundredBytesLandsByteExact) {
  auto chip = make();
  Host h(*chip);
  const auto data = counting(4200);
  // 4200 bytes is more than one 4096-byte page, so the window has to be moved on during the write
  // and again during the read back.
  h.sram_write(0x18781000, data.data(), data.size());
  // Memory is checked directly before the read through the window, so an error made the same way
  // in both directions cannot hide.
  EXPECT_EQ(chip->memory(0x18781000, 4200), data);
  EXPECT_EQ(chip->memory(0xB8781000, 4200), data) << "the uncached alias";
  EXPECT_EQ(chip->memory(0x18781000 + 4200, 8), std::vector<uint8_t>(8, 0));
  std::vector<uint8_t> back(4200);
  h.sram_read(0x18781000, back.data(), back.size());
  EXPECT_EQ(back, data);
}

TEST_F(MemoryTest, TransfersOverTheLinksLimitStall) {
  struct Case {
    int speed;
    uint16_t len;
    int expected;
  };
  // Each speed is tried at its limit and at one byte more: 504 and 505 at speed 4, 4096 and 4097
  // at speed 3.
  const Case cases[] = {{4, 504, 504}, {4, 505, LIBUSB_ERROR_PIPE}, {3, 4096, 4096}, {3, 4097, LIBUSB_ERROR_PIPE}};
  for (Case const& c : cases) {
    auto chip = make({}, c.speed);
    std::vector<uint8_t> buf(c.len, 0x5A);
    EXPECT_EQ(chip->control_write(0x8000, buf.data(), c.len, 1000), c.expected) << c.speed << " " << c.len;
    EXPECT_EQ(chip->control_read(0x8000, buf.data(), c.len, 1000), c.expected) << c.speed << " " << c.len;
    if (c.expected < 0) {
      // With the page register untouched, the window at 0x8000 shows the start of SRAM, so a
      // stored 0x5A would appear here.
      EXPECT_EQ(chip->memory(0x18000000, 1)[0], 0) << "nothing stored";
    }
  }
}

TEST_F(MemoryTest, DdmaCopiesWithinAndBetweenMemories) {
  struct Case {
    const char* what;
    uint32_t src, dst;
  };
  const Case cases[] = {
      {"SRAM to IMEM", 0x18781000, 0x00000100},
      {"SRAM to DMEM", 0x18781000, 0x00201000},
      {"alias to SRAM", 0xB8781000, 0x18790000},
  };
  for (Case const& c : cases) {
    auto chip = make();
    Host h(*chip);
    const auto data = counting(1072);
    h.sram_write(0x18781000, data.data(), data.size());
    // The helper returns a positive number when the busy bit clears and -1 when it does not.
    EXPECT_EQ(h.ddma(c.src, c.dst, 1072), 1) << c.what;
    EXPECT_EQ(chip->memory(c.dst, 1072), data) << c.what;
    EXPECT_EQ(h.rd(0x1208), 1072u) << "bit 31 cleared, length kept";
  }
}

TEST_F(MemoryTest, DdmaOutsideTheMemoriesStaysBusyAndCopiesNothing) {
  struct Case {
    const char* what;
    uint32_t src, dst, len;
  };
  // The end is checked, not just the start: 0x0003FFF0 + 32 passes the IMEM end at 0x00040000. In
  // the last row the destination stays inside SRAM, ending at 0x18FFFFFC, while the source would
  // run to 0x197FFFFC.
  const Case cases[] = {
      {"to 0x00100000", 0x18781000, 0x00100000, 64},
      {"past the end of IMEM", 0x18781000, 0x0003FFF0, 32},
      {"past the end of SRAM", 0x18FFFFF0, 0x00201000, 32},
      {"from nowhere", 0x40000000, 0x18781000, 4},
      {"a 24-bit length past the end of SRAM", 0x18800000, 0x18000000, 0xFFFFFC},
  };
  for (Case const& c : cases) {
    auto chip = make();
    Host h(*chip);
    EXPECT_EQ(h.ddma(c.src, c.dst, c.len, 10000), -1) << c.what;
    EXPECT_NE(h.rd(0x1208) & 0x80000000u, 0u) << c.what;
    EXPECT_NE(chip->events().back().find("left busy"), std::string::npos) << c.what;
  }
}

TEST_F(MemoryTest, TheDriversIddmaFormTakesEighteenBitsAndMayReportAChecksumError) {
  auto chip = make();
  Host h(*chip);
  const auto data = counting(256);
  h.sram_write(0x18780030, data.data(), data.size());
  // Bits 24-30 set: the length is bits 0-17 (bit 18 here is not length).
  h.wr(0x1200, 0x18780030);
  h.wr(0x1204, 0x00000000);
  // The control word goes last because writing it starts the copy from the addresses already set.
  // Bit 31 clears on completion, while bits 18 and 29 read back as written.
  h.wr(0x1208, 0xA0000000u | 0x40000u | 256);
  EXPECT_EQ(h.rd(0x1208), 0x20000000u | 0x40000u | 256);
  EXPECT_EQ(chip->memory(0, 256), data);

  ChipFaults f;
  f.iddma_checksum = true;
  chip->set_chip_faults(f);
  h.wr(0x1208, 0xA1000000u | 256);
  // The mask takes the busy bit and the error bit together: the copy must have finished, with bit
  // 31 clear, and still report the error in bit 27.
  EXPECT_EQ(h.rd(0x1208) & 0x88000000u, 0x08000000u);
}

TEST_F(MemoryTest, StrictModeKeepsDmaOutOfARunningCpusImem) {
  for (bool strict : {true, false}) {
    Options o;
    o.strict = strict;
    auto chip = make(o);
    Host h(*chip);
    h.wr(0x001D, 0x01, 1);
    h.wr(0x0003, 0x04, 1);  // the CPU runs (nothing known in IMEM)
    // One comparison serves both rounds: the copy into IMEM must fail when strict is true and
    // complete when it is false.
    EXPECT_EQ(h.ddma(0x18781000, 0x100, 64, 100) < 0, strict);
  }
}

TEST_F(MemoryTest, AFlippedByteInTheNextCopyOutOfImem) {
  auto chip = make();
  Host h(*chip);
  const auto data = counting(64);
  h.sram_write(0x18781000, data.data(), 64);
  // IMEM is filled before the fault is set, so the flip can only touch a copy that reads from it.
  ASSERT_GT(h.ddma(0x18781000, 0, 64), 0);
  ChipFaults f;
  f.imem_flip = 5;
  chip->set_chip_faults(f);
  ASSERT_GT(h.ddma(0, 0x18788000, 64), 0);
  auto back = chip->memory(0x18788000, 64);
  // Byte 5 holds 6 and arrives as 0xF9. It is then put back so that one comparison covers the
  // other 63 bytes.
  EXPECT_EQ(back[5], uint8_t(data[5] ^ 0xFF));
  back[5] = data[5];
  EXPECT_EQ(back, data);
  ASSERT_GT(h.ddma(0, 0x18789000, 64), 0);
  EXPECT_EQ(chip->memory(0x18789000, 64), data) << "only the next copy";
}

TEST_F(MemoryTest, TheWindowReachesEveryPageAndNoFurther) {
  auto chip = make();
  Host h(*chip);
  // 0xFFFF selects page 0xFFF, which starts at 0x18FFF000, so 0x8FF8 is the last eight bytes of
  // SRAM.
  h.wr(0x0140, 0xFFFF, 2);  // only the low 12 bits select the page
  const auto data = counting(16);
  h.block_write(0x8FF8, data.data(), 16);  // runs past the window into plain registers
  EXPECT_EQ(chip->memory(0x18FFFFF8, 8), std::vector<uint8_t>(data.begin(), data.begin() + 8));
  // The second half, bytes 9 to 16, lands in ordinary registers and not in a following page; the
  // first four read as a little-endian word.
  EXPECT_EQ(h.rd(0x9000), 0x0C0B0A09u);
}

TEST_F(MemoryTest, AddressesAboveTheRegisterSpaceAreAPlainStore) {
  auto chip = make();
  Host h(*chip);
  // The low half, 0xC3D4, falls on the last two register addresses and the high half, 0xA1B2, on
  // the first two above them. An address never written reads zero.
  h.wr(0xFFFE, 0xA1B2C3D4);  // straddles the top of the register space
  EXPECT_EQ(h.rd(0xFFFE, 2), 0xC3D4u);
  EXPECT_EQ(h.rd(0x10000, 2), 0xA1B2u);
  EXPECT_EQ(h.rd(0x00120000, 4), 0u);
}

}  // namespace
}  // namespace sim::chip::testing
