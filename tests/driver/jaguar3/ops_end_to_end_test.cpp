// A Jaguar3 adapter on the fake bus with the real USB transport: brought
// up for injection with reports on, its receive loop on a second thread,
// a batch of frames out in aggregated transfers and the chip's reports of
// them back through the loop.

#include "driver/libusb_transport.h"
#include "driver/wifi_driver.h"
#include "sim/chip/rtl8822c.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/radiotap_frames.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using testing_driver::UsbRig;

// The main thread plays two parts: it sends the batch and it drives the fake clock while the
// receive loop runs on its own thread. Both chip models go through the same steps.
TEST(Jaguar3OpsEndToEnd, ReportsOfAnAggregatedBatchComeBackThroughTheLoop) {
  for (const bool e : {false, true}) {
    UsbRig rig;
    sim::usb::DeviceSpec s;
    s.pid = e ? 0xA81A : 0xC812;
    s.speed = 4;
    s.out_endpoints = 3;
    s.chip = {{"model", e ? "rtl8822e" : "rtl8822c"}, {"strict", false}};
    rig.add(s);
    ASSERT_TRUE(rig.open());
    ASSERT_EQ(libusb_claim_interface(rig.handle, 0), 0);
    quarnell::DeviceConfig config;
    config.usb.lock_dir = rig.bus.folder();
    config.tx.report = 1;
    config.tx.agg_max = 8;
    // InitWrite brings the radio up for sending. The reports arrive on the receive side, so this
    // option has to be on for the loop to have anything to deliver.
    config.rx.enable_with_tx = true;
    WiFiDriver driver(rig.log.logger);
    auto radio = driver.CreateRadio(rig.handle, rig.ctx, nullptr, config);
    ASSERT_NE(radio, nullptr);
    radio->InitWrite({149, 0, CHANNEL_WIDTH_20, 0});

    std::mutex m;
    std::vector<uint8_t> tags;
    std::atomic<int> c2h{0};
    std::atomic<bool> done{false};
    // An exception that leaves a thread's function ends the whole program. It is kept here and
    // thrown again on the main thread, after the join.
    std::exception_ptr failure;
    std::thread loop([&] {
      try {
        radio->StartRxLoop([&](const Packet& p) {
          if (p.kind == 4) ++c2h;
        });
      } catch (...) {
        failure = std::current_exception();
      }
      done = true;
    });

    std::vector<std::vector<uint8_t>> frames;
    for (size_t n = 0; n < 5; ++n) frames.push_back(rtfix::Radiotap().rate(12).frame(rtfix::dot11(100 + n, 0x08)));
    // The views hold pointers into frames, so frames must be complete before this loop and stay
    // alive until send_packets returns.
    std::vector<TxPacketView> views;
    for (const auto& f : frames) views.push_back({f.data(), f.size()});
    EXPECT_EQ(radio->send_packets(views.data(), views.size()), 5u);

    // The wait is bounded: after 100000 turns without five reports the test goes on and fails at
    // the count below instead of hanging.
    for (int i = 0; i < 100000 && c2h < 5; ++i) {
      rig.clock.advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
    }
    radio->StopRxLoop();
    // The clock must keep moving until the loop has really ended. A join right after StopRxLoop
    // would leave nobody to advance it.
    while (!done) {
      rig.clock.advance(std::chrono::milliseconds(1));
      std::this_thread::yield();
    }
    loop.join();
    if (failure) std::rethrow_exception(failure);
    EXPECT_EQ(c2h.load(), 5);
    for (const auto& line : rig.log.events.lines()) {
      const auto rec = testing_driver::parse(line);
      if (rec["ev"] == "tx.report") {
        std::lock_guard lock(m);
        tags.push_back(uint8_t(rec["tag"].get<int>()));
        EXPECT_EQ(rec["fmt"], "halmac");
      }
    }
    // The tags come back in sending order, one for each frame, which also rules out a lost or
    // doubled report.
    EXPECT_EQ(tags, (std::vector<uint8_t>{0, 1, 2, 3, 4}));
    int agg = 0;
    for (const auto& line : rig.log.events.lines()) agg += testing_driver::parse(line)["ev"] == "tx.agg";
    // Five frames go out in two aggregated transfers, although the limit of 8 would hold them all.
    EXPECT_EQ(agg, 2);

    auto* chip = rig.bus.chip_as<sim::chip::Rtl8822c>(rig.id);
    // Read before the reset: destroying the radio must not send the chip a single control
    // transfer.
    const uint64_t before = chip->control_transfers();
    radio.reset();
    EXPECT_EQ(chip->control_transfers(), before);
    libusb_release_interface(rig.handle, 0);
  }
}

}  // namespace
