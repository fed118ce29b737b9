// What the process's first asynchronous send writes, once, however many
// senders race for it: the frame's first bytes, and the transmit registers
// of the emulated chip before it. A process of its own: the record is
// process-wide.

#include "driver/libusb_transport.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using testing_driver::UsbRig;

TEST(FirstTx, DumpAndRegisterSnapshotOnceForTheProcess) {
  sim::usb::DeviceSpec spec;
  spec.chip = {{"model", "rtl8822b"},
               {"registers",
                {{"0x0100", 0xFF}, {"0x0101", 0x06},
                 {"0x0522", 0x0F},
                 {"0x020c", 0x78}, {"0x020d", 0x56}, {"0x020e", 0x34}, {"0x020f", 0x12},
                 {"0x0420", 0xEE}, {"0x0421", 0xFF}, {"0x0422", 0xC0}, {"0x0423", 0x00},
                 {"0x0080", 0x78}, {"0x0081", 0xC0},
                 {"0xfe10", 0x01}, {"0xfe11", 0x00}, {"0xfe12", 0x0A}, {"0xfe13", 0x80}}}};
  UsbRig rig(spec);
  ASSERT_TRUE(rig.open());
  auto t = rig.transport();

  std::vector<uint8_t> frame(100);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = uint8_t(0xA0 + i);
  // Four senders start together; whichever comes first writes the lines.
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      ++ready;
      while (ready.load() < 4) std::this_thread::yield();
      EXPECT_TRUE(t->tx_async(uint8_t(0x05 + s % 3), frame.data(), frame.size(), 0));
    });
  }
  for (auto& s : senders) s.join();
  t->quiesce_tx();

  std::string hex;
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < 64; ++i) {
    hex += kHex[frame[i] >> 4];
    hex += kHex[frame[i] & 0xF];
  }
  EXPECT_EQ(hex.size(), 128u);
  EXPECT_EQ(rig.log.count("first TX bulk-OUT len=100 bytes: " + hex), 1);
  EXPECT_EQ(rig.log.count("pre-1st-TX: CR=0x06ff TXPAUSE=0x0f TXDMA_OFFC=0x12345678"), 1);
  EXPECT_EQ(rig.log.count("pre-1st-TX: FWHW_TXQ=0x00c0ffee MCUFWDL=0x0000c078 HCIPWR=0x800a0001"), 1);
  int first_lines = 0;
  for (const auto& m : rig.log.messages()) first_lines += m.rfind("first TX", 0) == 0 || m.rfind("pre-1st-TX", 0) == 0;
  EXPECT_EQ(first_lines, 3);

  // Later sends, on this or another transport, write nothing of it.
  auto other = rig.transport();
  EXPECT_TRUE(other->tx_async(0x05, frame.data(), frame.size(), 0));
  other->quiesce_tx();
  first_lines = 0;
  for (const auto& m : rig.log.messages()) first_lines += m.rfind("first TX", 0) == 0 || m.rfind("pre-1st-TX", 0) == 0;
  EXPECT_EQ(first_lines, 3);
}

}  // namespace
