// Ten million frames through the receive path's data callback: the quality
// sums must not overflow before a reading.
#include "driver/jaguar2/rx_path.h"
#include "tests/driver/jaguar2/rx_frames.h"
#include "tests/driver/log_capture.h"
#include "tests/driver/mem_transport.h"

#include <gtest/gtest.h>

namespace {

// Feeds one prebuilt transfer of 250 frames straight to on_transfer 40,000 times, without bus or
// loop, then reads the means. The frames are identical, so each mean must equal its input value
// exactly, and a sum that wrapped shows at once.
TEST(Jaguar2RxLong, TenMillionFramesGiveTheExactMeanPower) {
  testing_driver::LogCapture log;
  log.logger->level = 5;
  quarnell::DeviceConfig config;
  auto transport = std::make_shared<test::MemTransport>();
  RtlAdapter adapter(transport, log.logger, config);
  jaguar2::XtalCap xtal;
  jaguar2::RxPath rx(adapter, log.logger, 2, xtal, nullptr);
  uint64_t delivered = 0;
  rx.set_callback([&](const Packet&) { ++delivered; });

  j2fix::Phy phy;
  // 250 * 10,000,000 is 2.5e9, more than the 2,147,483,647 a signed 32-bit sum can hold. Both
  // paths get the same power, which makes the active mask 0x3.
  phy.power = {250, 250, 0, 0};
  phy.snr[0] = 100;
  phy.evm[0] = -100;
  std::vector<j2fix::RxFrame> frames(250, j2fix::ofdm(phy, 12, 8));
  const auto t = j2fix::transfer(frames);
  constexpr int kTransfers = 40000;  // 10,000,000 frames
  for (int i = 0; i < kTransfers; ++i) rx.on_transfer(t.data(), int(t.size()));

  ASSERT_EQ(delivered, 10'000'000u);
  const auto q = rx.take_quality();
  EXPECT_EQ(q.frames, 10'000'000);
  EXPECT_EQ(q.rssi_avg_raw, 250);
  EXPECT_EQ(q.snr_avg_hdb, 100);
  EXPECT_EQ(q.evm_avg_hdb, -100);
  EXPECT_DOUBLE_EQ(q.noise_dbm, 250 - 110 - 50.0);
  const auto paths = rx.active_paths();
  EXPECT_EQ(paths.rssi_dbm[0], 140);
  EXPECT_EQ(paths.active_mask, 0x3);
}

}  // namespace
