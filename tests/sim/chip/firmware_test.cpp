// The CPU and what runs on it: the maker's firmware after a download (and
// what it does with H2C packets, table batches and mailbox commands), the
// stream image, anything else.
#include "host.h"
#include "standin_images.h"

#include <libusb-1.0/libusb.h>

namespace sim::chip::testing {
namespace {

struct FirmwareTest : ChipFixture {
  // A chip whose firmware runs, its queues set as MAC initialisation
  // leaves them.
  std::unique_ptr<Rtl8822b> booted(Options o = {}) {
    auto chip = make(std::move(o));
    Host h(*chip);
    h.init_queues();
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(h.download_firmware(firmware()));
    return chip;
  }
};

// A table batch as the offload writer downloads it: 12-byte entries and
// the end entry.
struct Batch {
  std::vector<uint8_t> bytes;
  void entry(uint8_t cmd, uint16_t addr, uint32_t value) {
    // Byte 0 is the entry's own length, 12; address and value follow in little-endian order, and
    // the last four bytes stay 0.
    const uint8_t e[12] = {0x0C,          cmd,
                           uint8_t(addr), uint8_t(addr >> 8),
                           uint8_t(value), uint8_t(value >> 8),
                           uint8_t(value >> 16), uint8_t(value >> 24),
                           0,             0,
                           0,             0};
    bytes.insert(bytes.end(), e, e + 12);
  }
  // An RF entry packs its target into the address field, path in the high byte and register in the
  // low one: path 1, register 0x18 gives 0x0118. RF registers take 20 bits.
  void rf(uint8_t path, uint8_t reg, uint32_t value) { entry(0x07, uint16_t(reg | path << 8), value & 0xFFFFF); }
  // Counts the end entry too once end() has run, so callers that use it afterwards subtract 1.
  uint16_t count() const { return uint16_t(bytes.size() / 12); }
  void end() { entry(0xFF, 0, 0); }
};

std::array<uint8_t, 32> offload_h2c(uint16_t count, uint8_t seq) {
  // The count is little-endian at bytes 8 and 9. The 16 in byte 11 is the batch's distance in
  // pages from the one in 0x0424, which is why the tests download to 1938 + 16.
  return {0x01, 0xFF, 0x08, 0x00, 0x0C, 0x00, seq, 0x00, uint8_t(count), uint8_t(count >> 8), 0x00, 16};
}

TEST_F(FirmwareTest, TheDownloadBootsTheMakersFirmware) {
  auto chip = make();
  Host h(*chip);
  EXPECT_TRUE(h.download_firmware(firmware()));
  EXPECT_EQ(h.rd(0x0080, 2), 0xC078u);
  EXPECT_EQ(chip->firmware().program, Program::maker);
  EXPECT_EQ(chip->firmware().boots, 1u);
}

TEST_F(FirmwareTest, AFlippedByteAnywhereMeansNothingKnownRuns) {
  for (size_t at : {size_t(64 + 100), size_t(32832 + 5000), size_t(161239)}) {
    auto chip = make();
    Host h(*chip);
    std::vector<uint8_t> fw = firmware();
    // One wrong bit is enough. The download must report failure, and the program counts as other,
    // not as none.
    fw[at] ^= 0x01;
    EXPECT_FALSE(h.download_firmware(fw)) << at;
    EXPECT_EQ(chip->firmware().program, Program::other) << at;
  }
}

TEST_F(FirmwareTest, AnIllegalKeyKeepsTheFirmwareFromStarting) {
  Options o;
  o.faults.chip.illegal_key = true;
  auto chip = make(o);
  Host h(*chip);
  EXPECT_FALSE(h.download_firmware(firmware()));
  EXPECT_EQ(h.rd(0x10FC) & 0xFFFFFF00u, 0xFAAAAA00u);
}

TEST_F(FirmwareTest, HaltsStopTheCpu) {
  struct Case {
    const char* what;
    uint32_t addr;
    uint32_t value;
  };
  // 0xD8 has bit 2 clear, the bit that download_firmware sets last to start the CPU.
  const Case cases[] = {{"0x0003 bit 2 cleared", 0x0003, 0xD8}, {"card disable", 0x0005, 0x02}};
  for (Case const& c : cases) {
    auto chip = booted();
    Host h(*chip);
    h.wr(c.addr, c.value, 1);
    EXPECT_EQ(chip->firmware().program, Program::none) << c.what;
    ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x0D, 0x00}));
    // The chip still accepts the transfer and records the packet; with the CPU stopped nothing
    // takes it.
    EXPECT_FALSE(chip->h2c().back().consumed) << c.what;
  }
}

TEST_F(FirmwareTest, RunningFirmwareConsumesH2cPacketsAndLogsTheInformationOnes) {
  auto chip = make();
  Host h(*chip);
  h.init_queues();
  ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x0D, 0x00, 0x0C, 0x00, 0x00}));
  // 0x0244 moves as the chip accepts a packet and 0x024C as the firmware takes it; each packet
  // counts 32 bytes, and the address is in the low 18 bits.
  EXPECT_EQ(h.rd(0x0244) & 0x3FFFF, 0x3E100u + 32);
  EXPECT_EQ(h.rd(0x024C) & 0x3FFFF, 0x3E100u) << "nothing runs to take it";

  ASSERT_TRUE(h.download_firmware(firmware()));
  ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x0D, 0x00, 0x0C, 0x00, 0x01, 0x00, 0x00, 0x00, 0x38}));
  ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x11, 0x00, 0x10, 0x00, 0x02, 0x00, 0x00, 0x02, 0x02, 0x33, 0x00, 0x07}));
  EXPECT_EQ(h.rd(0x0244) & 0x3FFFF, 0x3E100u + 96);
  // The firmware's pointer passes all three packets, the one sent before the boot included, yet
  // that one's record stays unconsumed.
  EXPECT_EQ(h.rd(0x024C) & 0x3FFFF, 0x3E100u + 96);
  const auto records = chip->h2c();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_FALSE(records[0].consumed);
  EXPECT_TRUE(records[1].consumed);
  EXPECT_EQ(records[2].packet[13], 7);
  const auto events = chip->events();
  // The number after seq is the packet's byte 6.
  EXPECT_NE(std::find(events.begin(), events.end(), "H2C GENERAL_INFO seq 1"), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), "H2C PHYDM_INFO seq 2 rfe 0 cut 2"), events.end());
}

TEST_F(FirmwareTest, TheH2cHeadWrapsAtTheQueuesEnd) {
  auto chip = booted();
  Host h(*chip);
  // 32 packets of 32 bytes reach the end that init_queues sets, 0x3E100 + 0x400, where both
  // pointers go back to the start.
  for (int k = 0; k < 32; ++k) ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x0D, 0x00}));
  EXPECT_EQ(h.rd(0x0244) & 0x3FFFF, 0x3E100u) << "0x400 bytes are 32 packets";
  EXPECT_EQ(h.rd(0x024C) & 0x3FFFF, 0x3E100u);
}

TEST_F(FirmwareTest, ABatchOf160BasebandWritesIsReplayedBeforeTheTransferReturns) {
  auto chip = booted();
  Host h(*chip);
  Batch b;
  // The addresses repeat after 64 entries, so 0x1D00 to 0x1DFC are written more than once.
  // Multiplying by 0x01010101 puts k into each byte of the value.
  for (uint16_t k = 0; k < 160; ++k) b.entry(0x0A, uint16_t(0x1D00 + 4 * (k % 64)), 0x01010101u * k);
  b.end();
  // 160 entries and the end entry, 161 * 12 bytes.
  ASSERT_EQ(b.bytes.size(), 1932u);
  // The batch has to be in its page before the H2C packet goes out, because that packet makes the
  // firmware replay what the page holds.
  ASSERT_TRUE(h.send_page(1938 + 16, b.bytes.data(), b.bytes.size(), 1938));
  ASSERT_TRUE(h.send_h2c(offload_h2c(160, 9)));
  EXPECT_EQ(h.rd(0x1D00 + 4 * (159 % 64)), 0x01010101u * 159);
  // Register 32 is written by k = 32 and again by k = 96; the next would be k = 160, past the
  // batch.
  EXPECT_EQ(h.rd(0x1D00 + 4 * 32), 0x01010101u * 96) << "a register written again keeps the later value";
  EXPECT_EQ(h.rd(0x0244) & 0x3FFFF, h.rd(0x024C) & 0x3FFFF);
}

TEST_F(FirmwareTest, BatchEntriesGoThroughTheSameWritePaths) {
  auto chip = booted();
  Host h(*chip);
  Batch b;
  // The bits above the entry's width must not land: here 0x7F goes to 0x0522 alone, so the word at
  // 0x0520 reads 0x007F0000.
  b.entry(0x04, 0x0522, 0xAABBCC7F);  // 8 bits
  b.entry(0x05, 0x0502, 0xAABB0186);  // 16 bits
  b.entry(0x06, 0x0514, 0x10100E0A);  // 32 bits
  b.rf(0, 0x33, 0x12345678);
  b.rf(1, 0x18, 0x10124);
  // Bits 20 and up name the register and the low 20 bits the value, so this writes 0x23456 to
  // register 4 of path 0.
  b.entry(0x0A, 0x0C90, 0x00423456);  // a baseband write that is itself an RF write
  b.end();
  ASSERT_TRUE(h.send_page(1938 + 16, b.bytes.data(), b.bytes.size(), 1938));
  ASSERT_TRUE(h.send_h2c(offload_h2c(b.count() - 1, 1)));
  EXPECT_EQ(h.rd(0x0520), 0x007F0000u);
  EXPECT_EQ(h.rd(0x0500), 0x01860000u);
  EXPECT_EQ(h.rd(0x0514), 0x10100E0Au);
  EXPECT_EQ(h.rf_read(0, 0x33), 0x45678u);
  EXPECT_EQ(h.rf_read(1, 0x18), 0x10124u);
  EXPECT_EQ(h.rf_read(0, 0x04), 0x23456u);
}

TEST_F(FirmwareTest, ABadEntryStopsTheBatch) {
  struct Case {
    const char* what;
    uint8_t length, cmd, path;
  };
  const Case cases[] = {{"length", 0x0B, 0x0A, 0}, {"command", 0x0C, 0x33, 0}, {"RF path", 0x0C, 0x07, 2}};
  for (Case const& c : cases) {
    auto chip = booted();
    Host h(*chip);
    Batch b;
    b.entry(0x06, 0x0678, 1);
    b.entry(c.cmd, uint16_t(0x0010 | c.path << 8), 2);
    // Byte 12 is the length byte of the second entry; in the two other cases this stores the 0x0C
    // that is already there.
    b.bytes[12] = c.length;
    b.entry(0x06, 0x067C, 3);
    b.end();
    ASSERT_TRUE(h.send_page(1938 + 16, b.bytes.data(), b.bytes.size(), 1938));
    ASSERT_TRUE(h.send_h2c(offload_h2c(3, 1)));
    // What came before the bad entry stays written, and nothing behind it is replayed.
    EXPECT_EQ(h.rd(0x0678), 1u) << c.what;
    EXPECT_EQ(h.rd(0x067C), 0u) << c.what;
  }
}

TEST_F(FirmwareTest, ABatchOfAnyCountStaysInsideTheTxBuffer) {
  auto chip = booted();
  Host h(*chip);
  Batch b;
  for (int k = 0; k < 20; ++k) b.entry(0x06, 0x0678, uint32_t(k));  // no end entry
  // 80 of the 240 bytes are sent, six whole entries and part of a seventh; with the 48-byte
  // descriptor the transfer is 128 bytes.
  ASSERT_TRUE(h.send_page(2047, b.bytes.data(), 80, 1938));          // the buffer's last page
  // The command adds 16 pages to this register, which leads the replay to page 2047.
  h.wr(0x0424, 2047 - 16, 2);
  // The count claims far more entries than the page can hold, so the buffer's end has to stop the
  // replay.
  ASSERT_TRUE(h.send_h2c(offload_h2c(0xFFFF, 1)));
  // The entries write 0 to 19, so a larger value would have come from bytes that are no part of
  // them.
  EXPECT_LE(h.rd(0x0678), 19u);
  h.wr(0x0424, 0x0FFF, 2);  // a page far past the buffer
  ASSERT_TRUE(h.send_h2c(offload_h2c(0xFFFF, 2)));
  EXPECT_NE(chip->events().back().find("past the TX buffer"), std::string::npos);
}

TEST_F(FirmwareTest, TableReplayFaults) {
  struct Case {
    const char* what;
    ChipFaults faults;
    int page_result;
    int h2c_result;
    bool replayed;
    bool consumed;
  };
  // Takes a pointer to member, so that each row switches on a single fault.
  auto with = [](bool ChipFaults::*flag) {
    ChipFaults f;
    f.*flag = true;
    return f;
  };
  // The results are whole transfers with their 48-byte descriptors: 1980 is 48 + 1932 and 80 is 48
  // + 32.
  const Case cases[] = {
      {"none", {}, 1980, 80, true, true},
      {"not replayed", with(&ChipFaults::offload_not_replayed), 1980, 80, false, true},
      {"wrong value", with(&ChipFaults::offload_wrong_value), 1980, 80, false, true},
      {"H2C ignored", with(&ChipFaults::h2c_ignored), 1980, 80, false, false},
      {"page refused", with(&ChipFaults::page_refused), LIBUSB_ERROR_PIPE, 80, false, true},
      {"H2C refused", with(&ChipFaults::h2c_refused), 1980, LIBUSB_ERROR_PIPE, false, false},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    auto chip = booted();
    Host h(*chip);
    chip->set_chip_faults(c.faults);
    Batch b;
    for (uint16_t k = 0; k < 160; ++k) b.entry(0x0A, 0x0C1C, k);
    b.end();
    // The transfers are built by hand because send_page and send_h2c reduce the result to a bool,
    // while this test compares the exact return value.
    std::vector<uint8_t> page(48 + b.bytes.size(), 0);
    page[0] = uint8_t(b.bytes.size());
    page[1] = uint8_t(b.bytes.size() >> 8);
    page[2] = 48;
    page[5] = 0x10;
    // The checksum field is still 0 at this point, as the sum requires.
    uint16_t x = 0;
    for (int k = 0; k < 16; ++k) x ^= uint16_t(page[2 * k] | page[2 * k + 1] << 8);
    page[28] = uint8_t(x);
    page[29] = uint8_t(x >> 8);
    std::copy(b.bytes.begin(), b.bytes.end(), page.begin() + 48);
    h.wr(0x0204, (1938 + 16) | 0x8000, 2);
    EXPECT_EQ(chip->bulk_out(0x05, page.data(), page.size(), false), c.page_result);
    // The boundary goes back in place before the H2C packet, as send_page would do it.
    h.wr(0x0204, 1938 | 0x8000, 2);
    std::vector<uint8_t> h2c(80, 0);
    h2c[0] = 0x20;
    h2c[5] = 0x13;
    // The checksum of the two fields above: 0x0020 ^ 0x1300 = 0x1320.
    h2c[28] = 0x20;
    h2c[29] = 0x13;
    const auto packet = offload_h2c(160, 4);
    std::copy(packet.begin(), packet.end(), h2c.begin() + 48);
    EXPECT_EQ(chip->bulk_out(0x05, h2c.data(), h2c.size(), false), c.h2c_result);
    // All entries write the same register, so 159 shows that the replay got to the last one with
    // its value intact.
    EXPECT_EQ(h.rd(0x0C1C) == 159, c.replayed);
    EXPECT_EQ((h.rd(0x024C) & 0x3FFFF) == 0x3E100u + 32, c.consumed);
  }
}

TEST_F(FirmwareTest, MailboxCommandsAreLoggedAndTheChannelSwitchLands) {
  for (bool lands : {true, false}) {
    auto chip = booted();
    Host h(*chip);
    h.rf_write(0, 0x18, 0x10124);
    if (!lands) {
      ChipFaults f;
      f.mailbox_not_landing = true;
      chip->set_chip_faults(f);
    }
    // 0x01F4 goes first, because the write to 0x01D4 hands over the command.
    h.wr(0x01F4, 0);
    h.wr(0x01D4, 0x0200011D);
    EXPECT_EQ(h.rd(0x01CC, 1) & 0x0F, 0u);
    // The low byte of RF register 0x18 takes the command's second byte, 0x01, and the bits above
    // it stay. When the switch does not land, the command is logged all the same.
    EXPECT_EQ(h.rf_read(0, 0x18), lands ? 0x10101u : 0x10124u);
    ASSERT_EQ(chip->mailbox().size(), 1u);
    EXPECT_EQ(chip->mailbox()[0].box, 1);
    EXPECT_EQ(chip->mailbox()[0].word, 0x0200011Du);
  }
}

TEST_F(FirmwareTest, TheStreamImageRunsBehindTheFirmwaresPrologue) {
  auto chip = booted();
  Host h(*chip);
  ASSERT_TRUE(h.load_image(stream_image().data(), stream_image().size()));
  EXPECT_EQ(chip->firmware().program, Program::none) << "the loader holds the CPU";
  h.cpu_start();
  EXPECT_EQ(chip->firmware().program, Program::stream);

  std::vector<uint8_t> changed = stream_image();
  changed[100] ^= 0x40;
  // Loading checks that the bytes arrived, not what they are, so the changed image loads; the
  // difference shows once the CPU starts.
  ASSERT_TRUE(h.load_image(changed.data(), changed.size()));
  h.cpu_start();
  EXPECT_EQ(chip->firmware().program, Program::other);
  // 0xCB is the value start_stream waits for as the sign that the stream runs.
  EXPECT_NE(h.rd(0x07C0, 1), 0xCBu);
}

}  // namespace
}  // namespace sim::chip::testing
