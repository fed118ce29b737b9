// The in-process transport on a Jaguar3 die: registers both ways with the
// trace, the driver's read failure, latency on the clock, a PCIe bus, and
// bulk-OUT reaching the chip's record.
#include "j3_fixture.h"

#include "sim/chip/chip_transport.h"

#include <libusb-1.0/libusb.h>

#include <chrono>

namespace sim::chip::testing {
namespace {

using ChipTransportJ3 = J3Fixture;

TEST_F(ChipTransportJ3, RegistersFailuresLatencyAndBulkOut) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    Options o;
    RegisterFault f;
    f.dir = RegisterFault::Dir::read;
    f.addr = 0x0100;
    f.result = LIBUSB_ERROR_IO;
    o.faults.registers.push_back(f);
    auto chip = make(die, o);
    ChipTransport t(*chip, false);
    EXPECT_FALSE(t.is_usb());
    t.set_tracing(true);
    EXPECT_TRUE(t.write32(0x1C3C, 0x12345678));
    EXPECT_EQ(t.read16(0x1C3E), 0x1234);
    EXPECT_EQ(chip->peek(0x1C3C, 4), 0x12345678u);
    ASSERT_EQ(t.trace().size(), 2u);
    EXPECT_EQ(t.trace()[1].op, 'r');
    EXPECT_EQ(t.trace()[1].width, 2);

    t.set_latency_us(125);
    const auto t0 = clock.now();
    try {
      t.read8(0x0100);
      ADD_FAILURE() << "no throw";
    } catch (quarnell::RegisterReadError const& e) {
      EXPECT_STREQ(e.what(), "rtw_read");
    }
    EXPECT_EQ(clock.now() - t0, std::chrono::microseconds(125));

    // A reserved page reaches the chip's bulk-OUT record, decoded.
    std::vector<uint8_t> frame(48 + 16, 0);
    frame[0] = 16;
    frame[2] = 48;
    frame[5] = 0x10;
    const uint16_t sum = tx_desc_checksum_j3(frame.data());
    frame[28] = uint8_t(sum);
    frame[29] = uint8_t(sum >> 8);
    EXPECT_EQ(t.tx_sync(0x05, frame.data(), frame.size(), 1000), int(frame.size()));
    ASSERT_EQ(chip->bulk_outs().size(), 1u);
    EXPECT_TRUE(chip->bulk_outs()[0].desc.checksum_ok);
    EXPECT_EQ(chip->bulk_outs()[0].desc.queue, 0x10);
    EXPECT_EQ(t.bulk_outs(), 1u);
  }
}

}  // namespace
}  // namespace sim::chip::testing
