// The bulk paths end to end on the emulated adapter: long runs of numbered
// buffers through each ring until an unplug, and radiotap frames of random
// length out on the three endpoints while another thread handles events.

#include "driver/clock.h"
#include "driver/libusb_transport.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using quarnell::PoolExhaust;
using quarnell::RxMode;
using testing_driver::UsbRig;

// Drives a UsbTransport against an emulated USB bus and checks that buffers arrive complete and in
// order in both directions. For receive, the bus feeds numbered buffers into rx_loop, whose
// callback checks the sequence and unplugs the device once it has enough, which ends the loop. For
// transmit, one thread queues frames while another handles libusb events, and the bus's record is
// compared with what was sent. The rig is declared before the transport, which uses its handle,
// context and logger, so the transport is destroyed first.
struct Adapter {
  UsbRig rig{sim::usb::DeviceSpec{}};
  std::unique_ptr<quarnell::UsbTransport> t;
  Adapter(RxMode mode, int spares) {
    EXPECT_TRUE(rig.open());
    t = std::make_unique<quarnell::UsbTransport>(rig.handle, rig.log.logger, rig.ctx, nullptr, true,
                                                  mode, spares, 100, PoolExhaust::kPark, false);
  }
};

TEST(BulkEndToEnd, NumberedBuffersThroughEachRingUntilUnplugged) {
  struct Row {
    RxMode mode;
    int spares;
    int buffers;
    bool slow;  // the callback takes 300 us of the clock
  };
  const Row rows[] = {{RxMode::kAsync, 0, 20000, false},
                      {RxMode::kReorderPool, 4, 20000, false},
                      {RxMode::kSpscFat, 4, 2000, true}};
  for (const Row& row : rows) {
    Adapter a(row.mode, row.spares);
    a.rig.bus.feed_numbered(a.rig.id, -1);
    std::atomic<int64_t> next{0};
    std::atomic<int> gaps{0};
    std::atomic<int> after_unplug{0};
    std::atomic<bool> unplugged{false};
    // The stop predicate stays false, so the unplug inside the callback is what ends this call.
    a.t->rx_loop(
        16384, 8,
        [&](const uint8_t* d, int len) {
          if (unplugged.load()) {
            ++after_unplug;
            return;
          }
          uint64_t n = 0;
          std::memcpy(&n, d, 8);
          if (len != 16384 || int64_t(n) != next.load()) ++gaps;
          // Carrying on from the number received counts a lost buffer once: 5 followed by 7 is one
          // gap, and 8 is expected next.
          next = int64_t(n) + 1;
          if (row.slow) quarnell::clock().sleep_for(300us);
          if (next.load() == row.buffers) {
            // Set before unplug(), so that a buffer delivered meanwhile counts as late instead of
            // pushing next past row.buffers.
            unplugged = true;
            a.rig.bus.unplug(a.rig.id);
          }
        },
        [] { return false; });
    EXPECT_EQ(next.load(), row.buffers) << int(row.mode);
    EXPECT_EQ(gaps.load(), 0) << int(row.mode);
    // What was already on its way may still come; nothing after it.
    EXPECT_LE(after_unplug.load(), 8 + row.spares) << int(row.mode);
    for (const auto& line : a.rig.log.events.lines()) {
      EXPECT_NO_THROW(testing_driver::parse(line)) << line;
    }
  }
}

std::vector<uint8_t> radiotap_frame(std::mt19937& rng) {
  // Header: rate and MCS present; then a frame body of random length.
  std::vector<uint8_t> f = {0x00, 0x00, 0x0C, 0x00, 0x04, 0x00, 0x08, 0x00,
                            0x6C, 0x02, 0x00, uint8_t(rng() % 8)};
  // 24 to 1823 bytes, so with the 12 above a frame is 36 to 1835 bytes long.
  const size_t body = 24 + rng() % 1800;
  for (size_t i = 0; i < body; ++i) f.push_back(uint8_t(rng()));
  return f;
}

TEST(BulkEndToEnd, RadiotapFramesOnThreeEndpoints) {
  Adapter a(RxMode::kAsync, 0);
  std::atomic<bool> stop{false};
  std::thread events([&] {
    while (!stop.load()) {
      timeval tv{0, 0};
      libusb_handle_events_timeout_completed(a.rig.ctx, &tv, nullptr);
    }
  });
  std::mt19937 rng(17);
  std::map<uint8_t, std::vector<std::vector<uint8_t>>> sent;
  const uint8_t endpoints[3] = {0x05, 0x06, 0x07};
  for (int i = 0; i < 10000; ++i) {
    const uint8_t ep = endpoints[rng() % 3];
    std::vector<uint8_t> f = radiotap_frame(rng);
    ASSERT_TRUE(a.t->tx_async(ep, f.data(), f.size(), 0));
    sent[ep].push_back(std::move(f));
  }
  stop = true;
  events.join();
  // The event thread is gone by now, so completions still pending are left for quiesce_tx to
  // collect before the counters are read.
  a.t->quiesce_tx();
  EXPECT_EQ(a.t->tx_stats().in_flight, 0);
  EXPECT_EQ(a.t->tx_stats().failed, 0u);

  std::map<uint8_t, std::vector<std::vector<uint8_t>>> got;
  // Order is compared within each endpoint only; how the endpoints interleave is not checked.
  for (auto& r : a.rig.bus.out_records(a.rig.id)) got[r.endpoint].push_back(r.bytes);
  for (const uint8_t ep : endpoints) {
    ASSERT_EQ(got[ep].size(), sent[ep].size()) << int(ep);
    EXPECT_TRUE(got[ep] == sent[ep]) << int(ep);
  }
}

}  // namespace
