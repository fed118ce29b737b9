// The Jaguar2 receive loop with what runs beside it: the DIG thread while
// the loop runs on a thread of its own, the crystal trim closing its loop
// with the emulated chip's air, and TX-status reports of sent frames
// coming back through bulk IN.
#include "driver/jaguar2/tx_path.h"
#include "driver/radiotap.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/jaguar2/radiotap_frames.h"
#include "tests/driver/jaguar2/rx_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

namespace j2rx {
namespace {

using namespace std::chrono_literals;

sim::usb::DeviceSpec chip_device() {
  sim::usb::DeviceSpec s;
  s.chip = nlohmann::json{{"model", "rtl8822b"}, {"strict", false}};
  return s;
}

TEST(Jaguar2RxLoop, DigThreadRunsBesideTheLoopAndIsJoinedAtItsEnd) {
  RxRig rig([](quarnell::DeviceConfig& c) { c.tuning.no_dig = false; });
  std::vector<std::vector<uint8_t>> transfers;
  for (int i = 0; i < 5; ++i) transfers.push_back(j2fix::transfer({j2fix::ofdm({})}));
  std::vector<sim::usb::InCompletion> fed;
  for (auto& t : transfers) fed.push_back({LIBUSB_TRANSFER_COMPLETED, t});
  rig.usb.bus.feed_completions(rig.usb.id, fed);

  // The loop on a thread of its own: its DIG thread and the bus wait on
  // the clock, which this thread moves on.
  std::atomic<int> frames{0};
  std::atomic<bool> done{false};
  std::thread loop([&] {
    rig.loop->start([&](const Packet&) { ++frames; }, true);
    done = true;
  });
  while (rig.dig.get().igi_valid == false) {
    rig.usb.clock.advance(10ms);
    std::this_thread::yield();
  }
  rig.loop->request_stop();
  while (!done) {
    rig.usb.clock.advance(10ms);
    std::this_thread::yield();
  }
  loop.join();
  EXPECT_EQ(frames.load(), 5);
  EXPECT_TRUE(rig.usb.log.has("RtlJaguar2Device: DIG thread started"));
  EXPECT_FALSE(rig.loop->dig().joinable());
  EXPECT_FALSE(rig.loop->running());
  const auto lines = rig.usb.log.messages();
  const auto started = std::find(lines.begin(), lines.end(), "RtlJaguar2Device: DIG thread started");
  const auto entering = std::find(lines.begin(), lines.end(), "RtlJaguar2Device: entering RX loop (ch=36)");
  EXPECT_LT(started, entering);
}

TEST(Jaguar2RxLoop, CrystalTrimClosesTheLoopWithTheAir) {
  RxRig rig([](quarnell::DeviceConfig& c) { c.cfo.track = true; }, chip_device());
  auto* chip = rig.usb.bus.chip_as<sim::chip::Rtl8822b>(rig.usb.id);
  ASSERT_NE(chip, nullptr);
  rig.adapter->rtw_write<uint32_t>(0x0024, 32u << 25);  // the cap the tracker starts from
  sim::chip::AirFrameKnobs air;
  air.enabled = true;
  air.period_us = 10000;
  air.xtal_target = 40;
  air.cfo_per_step = 3;  // 7.5 of the tracker's offset per step
  chip->set_air_frames(air);

  const auto end = rig.usb.clock.now() + 40s;
  rig.loop->start(
      [&](const Packet&) {
        if (rig.usb.clock.now() >= end) rig.loop->request_stop();
      },
      true);
  const auto steps = rig.lines_with("Jaguar2 cfo.track: cfo~");
  ASSERT_EQ(steps.size(), 7u);
  EXPECT_EQ(steps.front(), "Jaguar2 cfo.track: cfo~60 (raw*2.5) xtal_cap=0x21");
  EXPECT_TRUE(steps.back().ends_with("xtal_cap=0x27")) << steps.back();
  EXPECT_EQ(rig.xtal.value.load(), 39);
  EXPECT_EQ(int(chip->peek(0x0024, 4) >> 25), 39);
  EXPECT_FALSE(rig.rx->cfo().active) << "the offset is inside the band";
  EXPECT_GT(chip->air_frames(), 3000u);
}

TEST(Jaguar2RxLoop, ReportsOfSentFramesComeBackWithTheirTags) {
  RxRig rig({}, chip_device());
  rig.config.tx.report = 1;  // every frame asks
  jaguar2::TxHooks hooks;
  hooks.channel = [&] { return rig.channel; };
  jaguar2::TxPath tx(*rig.adapter, rig.usb.log.logger, rig.config, jaguar2::ChipVariant::kRtl8822b, hooks);
  for (int i = 0; i < 3; ++i) {
    const auto f = j2fix::Radiotap().rate(0x8C).frame(j2fix::dot11(60));
    ASSERT_TRUE(tx.send_packet(f.data(), f.size()));
  }
  int c2h = 0;
  rig.loop->start(
      [&](const Packet& p) {
        c2h += p.kind == 4;
        if (c2h == 3) rig.loop->request_stop();
      },
      true);
  ASSERT_EQ(rig.reports.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rig.reports[size_t(i)].tag, i);
    EXPECT_EQ(rig.reports[size_t(i)].state, 0);
    EXPECT_EQ(rig.reports[size_t(i)].macid, 1);
    EXPECT_EQ(rig.reports[size_t(i)].queue, 0x12);
    EXPECT_EQ(rig.reports[size_t(i)].final_rate, MRateToHwRate(0x8C));
  }
  EXPECT_EQ(rig.events("tx.report").size(), 3u);
}

}  // namespace
}  // namespace j2rx
