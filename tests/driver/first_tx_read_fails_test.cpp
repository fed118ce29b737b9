// The process's first asynchronous send when the transmit registers cannot
// be read: a warning with the failure, and the frame still goes out. A
// process of its own: the snapshot is taken once per process.

#include "driver/libusb_transport.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using testing_driver::UsbRig;

TEST(FirstTx, FailingSnapshotReadIsAWarningAndTheSendGoesOn) {
  UsbRig rig(sim::usb::DeviceSpec{});
  ASSERT_TRUE(rig.open());
  auto t = rig.transport();
  rig.fail(sim::usb::Op::control_read, 0x0522, 1, -1, LIBUSB_ERROR_IO);
  const std::vector<uint8_t> frame(100, 0x5A);
  EXPECT_TRUE(t->tx_async(0x05, frame.data(), frame.size(), 0));
  t->quiesce_tx();
  EXPECT_TRUE(rig.log.has("pre-1st-TX: register snapshot failed (rtw_read)"));
  const auto outs = rig.bus.out_records(rig.id);
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].bytes, frame);
  const TxStats s = t->tx_stats();
  EXPECT_EQ(s.submitted, 1u);
  EXPECT_EQ(s.failed, 0u);
}

}  // namespace
