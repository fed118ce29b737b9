// The chip as the driver reaches it without the bus: the in-process
// transport, and the behaviours the Jaguar2 code waits for that only it
// shows (the PCIe PHY's MDIO port, a firmware that comes up late, a table
// batch replayed wrong).
#include "host.h"
#include "standin_images.h"

#include "sim/chip/chip_transport.h"

#include <libusb-1.0/libusb.h>

#include <chrono>

namespace sim::chip::testing {
namespace {

struct ChipTransportTest : ChipFixture {};

// Accesses of mixed width check the byte order: 0x0C1E is the upper half of the word at 0x0C1C,
// and the 8-bit write replaces its lowest byte, so 0x12345678 becomes 0x123456AB.
TEST_F(ChipTransportTest, RegistersRoundTripAndTheTraceShowsWhatReachedTheChip) {
  auto chip = make();
  ChipTransport t(*chip);
  t.set_tracing(true);
  EXPECT_TRUE(t.write32(0x0C1C, 0x12345678));
  EXPECT_EQ(t.read16(0x0C1E), 0x1234);
  EXPECT_TRUE(t.write8(0x0C1C, 0xAB));
  // peek goes to the chip directly, so the trace and the transfer count below stay at three.
  EXPECT_EQ(chip->peek(0x0C1C, 4), 0x123456ABu);
  ASSERT_EQ(t.trace().size(), 3u);
  EXPECT_EQ(t.trace()[0].op, 'w');
  EXPECT_EQ(t.trace()[1].op, 'r');
  EXPECT_EQ(t.trace()[1].addr, 0x0C1Eu);
  EXPECT_EQ(t.trace()[1].width, 2);
  EXPECT_EQ(t.trace()[1].value, 0x1234u);
  EXPECT_EQ(t.ctrl_xfers(), 3u);
  EXPECT_TRUE(t.is_usb());
  t.set_usb(false);
  EXPECT_FALSE(t.is_usb());
  EXPECT_EQ(t.usb_info().bulk_out, (std::vector<uint8_t>{0x05, 0x06, 0x07}));
}

TEST_F(ChipTransportTest, AFailedReadThrowsTheDriversReadFailureAndLatencyRunsOnTheClock) {
  Options o;
  RegisterFault f;
  f.dir = RegisterFault::Dir::read;
  f.addr = 0x0100;
  f.result = LIBUSB_ERROR_IO;
  o.faults.registers.push_back(f);
  auto chip = make(o);
  ChipTransport t(*chip);
  t.set_latency_us(125);
  const auto t0 = clock.now();
  try {
    t.read8(0x0100);
    ADD_FAILURE() << "no throw";
  } catch (quarnell::RegisterReadError const& e) {
    EXPECT_STREQ(e.what(), "rtw_read");
  }
  EXPECT_TRUE(t.write8(0x0101, 1));
  // The failed read takes its 125 us as well, which with the write makes 250.
  EXPECT_EQ(clock.now() - t0, std::chrono::microseconds(250));
}

TEST_F(ChipTransportTest, BulkOutReachesTheChipsQueues) {
  auto chip = make();
  ChipTransport t(*chip);
  // 48 descriptor bytes and 32 of payload; 32 is also the 0x20 in byte 0.
  std::vector<uint8_t> packet(80, 0);
  packet[0] = 0x20;
  packet[5] = 0x13;  // the H2C queue
  // Bytes 28 and 29 are the XOR of the descriptor's 16-bit words, 0x0020 ^ 0x1300 = 0x1320, low
  // byte first. A change to byte 0 or 5 has to be carried over here.
  packet[28] = 0x20;
  packet[29] = 0x13;
  packet[48] = 0x01;
  EXPECT_EQ(t.tx_sync(0x05, packet.data(), packet.size(), 1000), 80);
  ASSERT_EQ(chip->h2c().size(), 1u);
  // The queue entry starts after the descriptor, so this is packet[48].
  EXPECT_EQ(chip->h2c()[0].packet[0], 0x01);
  EXPECT_EQ(t.bulk_outs(), 1u);
}

TEST_F(ChipTransportTest, PcieMdioWritesCompleteUnlessStuck) {
  for (bool stuck : {false, true}) {
    SCOPED_TRACE(stuck);
    Options o;
    o.faults.chip.mdio_stuck = stuck;
    auto chip = make(o);
    Host h(*chip);
    h.wr(0x03F4, 0x94FF, 2);
    h.wr(0x03F8, 0x00, 1);  // address 0x20: bits 0-4 here ...
    h.wr(0x03FB, 0x03, 1);  // ... bit 5 in bit 0 here; bit 1: generation 2
    // Bit 5 starts the write, so data and address must be in place by now. Reading the word first
    // keeps the 0x03 in its top byte, 0x03FB.
    h.wr(0x03F8, h.rd(0x03F8) | 0x20);
    EXPECT_EQ((h.rd(0x03F8, 1) & 0x20) != 0, stuck);
    // The write is recorded even when stuck; only the busy bit fails to clear.
    ASSERT_EQ(chip->mdio().size(), 1u);
    EXPECT_EQ(chip->mdio()[0].address, 0x20);
    EXPECT_EQ(chip->mdio()[0].data, 0x94FF);
    EXPECT_EQ(chip->mdio()[0].gen, 2);
  }
}

TEST_F(ChipTransportTest, TheFirmwareComesUpOnlyFromTheNthDownload) {
  Options o;
  o.faults.chip.fw_ready_from = 3;
  auto chip = make(o);
  Host h(*chip);
  EXPECT_FALSE(h.download_firmware(firmware()));
  EXPECT_EQ(chip->firmware().program, Program::other);
  EXPECT_FALSE(h.download_firmware(firmware()));
  EXPECT_TRUE(h.download_firmware(firmware()));
  EXPECT_EQ(chip->firmware().program, Program::maker);
  // The two downloads that did not come up count as boots too.
  EXPECT_EQ(chip->firmware().boots, 3u);
}

TEST_F(ChipTransportTest, AWrongValueReplayFlipsBitZeroOfEveryEntry) {
  auto chip = make();
  Host h(*chip);
  h.init_queues();
  ASSERT_TRUE(h.download_firmware(firmware()));
  // Set only after the download, so the firmware that replays the batch is already running.
  ChipFaults f;
  f.offload_wrong_value = true;
  chip->set_chip_faults(f);
  // The first twelve bytes hold the address 0x0C1C at offset 2 and the value 0x12345678 at offset
  // 4, low byte first. Replayed with bit 0 flipped, it ends in 79.
  const uint8_t batch[24] = {0x0C, 0x0A, 0x1C, 0x0C, 0x78, 0x56, 0x34, 0x12, 0, 0, 0, 0,
                             0x0C, 0xFF, 0,    0,    0,    0,    0,    0,    0, 0, 0, 0};
  ASSERT_TRUE(h.send_page(1938 + 16, batch, sizeof batch, 1938));
  ASSERT_TRUE(h.send_h2c({0x01, 0xFF, 0x08, 0x00, 0x0C, 0x00, 0, 0, 1, 0, 0, 16}));
  EXPECT_EQ(h.rd(0x0C1C), 0x12345679u);
}

}  // namespace
}  // namespace sim::chip::testing
