// The transport's bulk-IN receive loops on the fake bus: the ring in its
// modes, the synchronous loop, the single read, waits, records and the ways
// a loop ends.

#include "driver/libusb_transport.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using quarnell::PoolExhaust;
using quarnell::RxMode;
using testing_driver::UsbRig;

// Runs the transport's receive side against a simulated bus and checks what reaches the data
// callback, which libusb calls were made, what was logged and how the loop ends. A test builds an
// Rx, which opens a simulated adapter and creates the transport on it, then feeds buffers or
// faults to the bus and calls rx_loop or rx_raw on its own thread. The loop returns when the stop
// predicate answers true, or without its help when transfers fail, which the tests with a constant
// false predicate rely on. Fed buffers carry running numbers, so loss, duplication and reordering
// all show up in one vector comparison.
constexpr int kBuf = 16384;

// The defaults describe the plain ring: no spares, no periodic records and device memory wanted.
// Tests change only the fields they are about, and Rx hands these on to the transport's
// constructor.
struct RxOptions {
  RxMode mode = RxMode::kAsync;
  int spares = 0;
  int stats_ms = 0;
  PoolExhaust exhaust = PoolExhaust::kPark;
  bool zero_copy = true;
};

// An adapter whose bulk IN carries only what the test feeds.
struct Rx {
  UsbRig rig{UsbRig::plain(0x0BDA, 0xB812, 0x0A)};
  std::unique_ptr<quarnell::UsbTransport> t;

  explicit Rx(RxOptions o = {}, nlohmann::json extra = nlohmann::json::object()) {
    // Extra keys overwrite the device's entries of the same name and leave the others alone. This
    // has to come before the open and the transport, so that both already see the changed device.
    if (!extra.empty()) {
      rig.bus.change(rig.id, [&](nlohmann::json& d) {
        for (auto& [k, v] : extra.items()) d[k] = v;
      });
    }
    // The fatal ASSERT macros cannot be used in a constructor, so a failed open is recorded here
    // and construction goes on.
    EXPECT_TRUE(rig.open());
    t = std::make_unique<quarnell::UsbTransport>(rig.handle, rig.log.logger, rig.ctx, nullptr,
                                                  o.zero_copy, o.mode, o.spares, o.stats_ms,
                                                  o.exhaust, false);
    // Logging starts once the transport exists, so the calls a test counts are not mixed with
    // those of endpoint discovery.
    rig.bus.log_calls();
  }
  // The transport was given the rig's handle, context and logger, so it must be gone before the
  // rig's destructor closes them. The member order alone gives the same sequence; the reset spells
  // it out.
  ~Rx() { t.reset(); }

  // Results keep the order of the log, so back() on them is the newest record of that kind.
  std::vector<nlohmann::ordered_json> records(const char* ev) {
    std::vector<nlohmann::ordered_json> out;
    for (const auto& line : rig.log.events.lines()) {
      auto r = testing_driver::parse(line);
      if (r["ev"] == ev) out.push_back(r);
    }
    return out;
  }
  // Event-handling and bulk read calls of the loop.
  std::vector<sim::usb::Call> calls(const std::string& name) {
    std::vector<sim::usb::Call> out;
    for (auto& c : rig.bus.calls())
      if (c.name == name) out.push_back(c);
    return out;
  }
};

// The number a numbered buffer carries (its first 64-bit word).
uint64_t number(const uint8_t* data) {
  // Copying the bytes avoids assuming that the buffer is aligned for a 64-bit load. The length is
  // not checked here, so callers may use this only on buffers of at least 8 bytes.
  uint64_t n = 0;
  std::memcpy(&n, data, 8);
  return n;
}

// The bound itself is left out: upto(3) is 0, 1, 2 and upto(0) is empty, which matches numbered
// feeds that start at 0.
std::vector<uint64_t> upto(uint64_t n) {
  std::vector<uint64_t> v;
  for (uint64_t i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(RxLoop, RingDeliversEveryBufferOnceInOrder) {
  struct Row {
    const char* name;
    RxOptions options;
    nlohmann::json extra;
    const char* line;
  };
  RxOptions heap;
  heap.zero_copy = false;
  RxOptions reorder;
  reorder.mode = RxMode::kReorderPool;
  reorder.spares = 4;
  RxOptions fat = reorder;
  fat.mode = RxMode::kSpscFat;
  // The expected line adds ring and spare buffers together: 8 transfers with 4 spares give 12
  // zerocopy buffers. A device without device memory and a transport told not to use it must both
  // end with 8 on the heap.
  const Row rows[] = {
      {"async", {}, nlohmann::json::object(),
       "RX: async ring of 8 URBs submitted (+0 spare, 8 zerocopy DMA, 0 heap)"},
      {"no device memory", {}, {{"dev_mem", false}},
       "RX: async ring of 8 URBs submitted (+0 spare, 0 zerocopy DMA, 8 heap)"},
      {"zero copy off", heap, nlohmann::json::object(),
       "RX: async ring of 8 URBs submitted (+0 spare, 0 zerocopy DMA, 8 heap)"},
      {"reorder pool", reorder, nlohmann::json::object(),
       "RX: reorder-pool ring of 8 URBs submitted (+4 spare, 12 zerocopy DMA, 0 heap)"},
      {"spsc fat", fat, nlohmann::json::object(),
       "RX: spsc-fat ring of 8 URBs submitted (+4 spare, 12 zerocopy DMA, 0 heap)"},
  };
  for (const Row& row : rows) {
    Rx rx(row.options, row.extra);
    rx.rig.bus.feed_numbered(rx.rig.id, 20);
    // A completion without data sits between the two feeds. It must not reach the callback, yet
    // its transfer must go on serving: got has to be exactly 0 to 39, with the numbering running
    // on across the second feed.
    rx.rig.bus.feed_completions(rx.rig.id, {{LIBUSB_TRANSFER_COMPLETED, {}}});
    rx.rig.bus.feed_numbered(rx.rig.id, 20);
    // In the spsc-fat row the callback runs on a delivery thread while the stop predicate runs in
    // the loop, hence the lock and the atomic counter. The vectors are read without the lock
    // afterwards, which needs that thread to have finished when rx_loop returns.
    std::mutex m;
    std::vector<uint64_t> got;
    std::vector<int> lengths;
    std::atomic<int> n{0};
    rx.t->rx_loop(
        kBuf, 8,
        [&](const uint8_t* d, int len) {
          std::lock_guard lock(m);
          got.push_back(number(d));
          lengths.push_back(len);
          ++n;
        },
        [&] { return n.load() >= 40; });
    EXPECT_EQ(got, upto(40)) << row.name;
    for (int len : lengths) EXPECT_EQ(len, kBuf) << row.name;
    EXPECT_TRUE(rx.rig.log.has(row.line)) << row.name;
    // The loop must take back every transfer before it returns, since their buffers and callbacks
    // do not outlive it.
    EXPECT_EQ(rx.rig.bus.in_flight(rx.rig.id), 0) << row.name;
  }
}

TEST(RxLoop, ReorderPoolResubmitsBeforeTheCallback) {
  // Transfers in flight while the first callback runs: the pass that
  // completed all eight calls them back one by one, and the one being
  // handled is back out already when a spare took its place.
  struct Row {
    RxMode mode;
    int spares;
    int posted;
  };
  // Spares alone change nothing: the async ring with 4 of them still has 0 in flight. The reorder
  // pool with 4 has put one back, so 1. Without a spare it has nothing to swap in and must hand
  // over the buffer first, so 0 again.
  const Row rows[] = {{RxMode::kAsync, 4, 0}, {RxMode::kReorderPool, 4, 1},
                      {RxMode::kReorderPool, 0, 0}};
  for (const Row& row : rows) {
    RxOptions o;
    o.mode = row.mode;
    o.spares = row.spares;
    Rx rx(o);
    rx.rig.bus.feed_numbered(rx.rig.id, 16);
    std::vector<int> posted;
    rx.t->rx_loop(
        kBuf, 8, [&](const uint8_t*, int) { posted.push_back(rx.rig.bus.in_flight(rx.rig.id)); },
        [&] { return posted.size() >= 16; });
    ASSERT_EQ(posted.size(), 16u);
    // Only the first sample is compared, because later ones depend on how many transfers earlier
    // callbacks have already let back out.
    EXPECT_EQ(posted.front(), row.posted) << int(row.mode) << " " << row.spares;
  }
}

// A delivery thread held in its first callback until the loop has been
// round often enough for every fed buffer to have completed.
struct HeldDelivery {
  std::mutex m;
  std::condition_variable cv;
  // Guarded by m, like got; the two counters are atomic because the loop's thread reads them
  // without taking the lock.
  bool released = false;
  std::vector<uint64_t> got;
  std::atomic<int> delivered{0};
  std::atomic<int> stop_calls{0};

  // Blocks before it records anything, so the first buffer holds up the delivery thread while the
  // loop keeps completing transfers behind it. Once released, later calls pass straight through.
  void on_data(const uint8_t* d, int) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return released; });
    got.push_back(number(d));
    ++delivered;
  }
  // Called from the loop and used as its clock. The 200th call opens the gate and still answers
  // false; from the 201st on, the answer is true once the expected number was delivered. If fewer
  // ever arrive, it stays false and the loop does not end, so expected must be exact or lower.
  bool should_stop(int expected) {
    if (++stop_calls == 200) {
      std::lock_guard lock(m);
      // The flag is set under the mutex so that the waiting thread cannot test it, find it false
      // and then miss the notification.
      released = true;
      cv.notify_all();
    }
    return stop_calls > 200 && delivered.load() >= expected;
  }
};

TEST(RxLoop, SpscFatUnderPoolExhaustion) {
  for (const PoolExhaust policy : {PoolExhaust::kPark, PoolExhaust::kDrop}) {
    RxOptions o;
    o.mode = RxMode::kSpscFat;
    o.spares = 2;
    o.stats_ms = 100;
    o.exhaust = policy;
    Rx rx(o);
    rx.rig.bus.feed_numbered(rx.rig.id, 12);
    HeldDelivery held;
    // Two transfers and two spares meet 12 buffers while delivery is held. Parking keeps a
    // transfer back until a buffer is free, so all 12 arrive. Dropping resubmits at once and loses
    // the data, so only the 2 that found a spare arrive and 12 - 2 = 10 are counted as dropped.
    const int expected = policy == PoolExhaust::kPark ? 12 : 2;
    rx.t->rx_loop(
        kBuf, 2, [&](const uint8_t* d, int len) { held.on_data(d, len); },
        [&] { return held.should_stop(expected); });
    const auto records = rx.records("rx.ring");
    ASSERT_FALSE(records.empty());
    // The newest record is taken as the total for the run, since the stalls and drops happen
    // early, while delivery is still held.
    const auto& last = records.back();
    if (policy == PoolExhaust::kPark) {
      EXPECT_EQ(held.got, upto(12));
      // Once the two spares are used up, each of the two transfers can run dry at least once. The
      // exact number of stalls is left open.
      EXPECT_GE(last["pool_stalls"].get<int>(), 2);
      EXPECT_EQ(last["pool_dropped"].get<int>(), 0);
    } else {
      // The two buffers that had spares to swap with; the rest were lost.
      EXPECT_EQ(held.got, upto(2));
      EXPECT_EQ(last["pool_dropped"].get<int>(), 10);
      EXPECT_EQ(last["pool_stalls"].get<int>(), 0);
    }
    EXPECT_EQ(last["mode"], "spsc-fat");
  }
}

TEST(RxLoop, StopStillDeliversWhatCompletedInModes0And2) {
  for (const RxMode mode : {RxMode::kAsync, RxMode::kReorderPool}) {
    RxOptions o;
    o.mode = mode;
    o.spares = 4;
    Rx rx(o);
    rx.rig.bus.feed_numbered(rx.rig.id, 8);
    std::vector<uint64_t> got;
    // The predicate turns true inside the first callback. All eight buffers completed in the same
    // pass, so the other seven must still be delivered rather than thrown away.
    bool stop = false;
    rx.t->rx_loop(
        kBuf, 8,
        [&](const uint8_t* d, int) {
          got.push_back(number(d));
          stop = true;  // the seven completions of the same pass see it
        },
        [&] { return stop; });
    EXPECT_EQ(got, upto(8)) << int(mode);
  }

  // The delivery thread's ring: completions after the stop are not queued.
  RxOptions o;
  o.mode = RxMode::kSpscFat;
  // Eight spares for eight transfers, so a missing buffer here cannot be blamed on an empty pool.
  o.spares = 8;
  Rx rx(o);
  rx.rig.bus.feed_numbered(rx.rig.id, 16);
  std::mutex m;
  std::vector<uint64_t> got;
  int calls = 0;
  rx.t->rx_loop(
      kBuf, 8,
      [&](const uint8_t* d, int) {
        std::lock_guard lock(m);
        got.push_back(number(d));
      },
      [&] { return ++calls >= 10; });  // the loop's look after the first pass
  EXPECT_EQ(got, upto(8));
}

TEST(RxLoop, ModeFourFallsBackToTheAsyncRing) {
  RxOptions o;
  o.mode = RxMode::kUnimplemented;
  o.stats_ms = 100;
  Rx rx(o);
  rx.rig.bus.feed_numbered(rx.rig.id, 4);
  int n = 0;
  rx.t->rx_loop(kBuf, 8, [&](const uint8_t*, int) { ++n; }, [&] { return n >= 4; });
  // The warning has to appear once per run, and the ring that follows must be the ordinary one in
  // both its log line and its records, which name the mode in use and not the one asked for.
  EXPECT_EQ(rx.rig.log.count("RX: mode 4 not yet implemented — falling back to async ring"), 1);
  EXPECT_TRUE(rx.rig.log.has("RX: async ring of 8 URBs submitted (+0 spare, 8 zerocopy DMA, 0 heap)"));
  for (const auto& r : rx.records("rx.ring")) EXPECT_EQ(r["mode"], "async");
}

TEST(RxLoop, EventWaitFollowsTheMaximumWait) {
  struct Row {
    uint32_t max_wait_us;
    int64_t wait_us;
  };
  // The wait is the configured maximum capped at 100000 us, and 0 selects the cap: 150000 becomes
  // 100000, while 99999 and 1 pass unchanged.
  const Row rows[] = {{50000, 50000}, {0, 100000}, {150000, 100000}, {1, 1}, {99999, 99999}};
  for (const Row& row : rows) {
    Rx rx;
    rx.t->set_rx_max_wait_us(row.max_wait_us);
    int looks = 0;
    // Three false answers guarantee three passes with an event wait each. More waits may follow
    // while the ring winds down, so only the first three are compared.
    rx.t->rx_loop(kBuf, 8, [](const uint8_t*, int) {}, [&] { return ++looks > 3; });
    const auto waits = rx.calls("libusb_handle_events_timeout_completed");
    ASSERT_GE(waits.size(), 3u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(waits[i].timeout_us, row.wait_us) << row.max_wait_us;
  }
}

TEST(RxLoop, SynchronousLoop) {
  struct Row {
    uint32_t max_wait_us;
    int64_t timeout_ms;
  };
  // Microseconds are cut down to whole milliseconds, so 199999 gives 199. The result is kept at 1
  // or more, as 500 us would otherwise become 0, which libusb takes as no time limit. A maximum of
  // 0 selects 200 ms.
  const Row rows[] = {{150000, 150}, {500, 1}, {0, 200}, {200000, 200}, {199999, 199}};
  for (const Row& row : rows) {
    RxOptions o;
    o.mode = RxMode::kSync;
    Rx rx(o);
    rx.t->set_rx_max_wait_us(row.max_wait_us);
    rx.rig.bus.feed_numbered(rx.rig.id, 3);
    std::vector<uint64_t> got;
    int looks = 0;
    rx.t->rx_loop(kBuf, 8, [&](const uint8_t* d, int) { got.push_back(number(d)); },
                  [&] { return ++looks > 5; });
    EXPECT_EQ(got, upto(3));
    EXPECT_TRUE(rx.rig.log.has("RX: synchronous blocking-read loop (buf 16384 B)"));
    const auto reads = rx.calls("libusb_bulk_transfer");
    ASSERT_EQ(reads.size(), 5u);
    for (const auto& r : reads) {
      EXPECT_EQ(r.timeout_ms, row.timeout_ms) << row.max_wait_us;
      EXPECT_EQ(r.endpoint, 0x84);
    }
  }

  // Gone: the loop stops at the read that says so.
  RxOptions o;
  o.mode = RxMode::kSync;
  Rx rx(o);
  rx.rig.bus.feed_numbered(rx.rig.id, 2);
  // The fault hits the third read only, after both buffers were handed over. The predicate is
  // constantly false, so the loop has to end by itself.
  rx.rig.fail(sim::usb::Op::bulk_in, -1, 3, 1, LIBUSB_ERROR_NO_DEVICE);
  int n = 0;
  rx.t->rx_loop(kBuf, 8, [&](const uint8_t*, int) { ++n; }, [] { return false; });
  EXPECT_EQ(n, 2);
  EXPECT_TRUE(rx.rig.log.has("RX: device gone (sync read) — stopping"));
}

TEST(RxLoop, RingRecords) {
  const std::vector<std::string> ring_keys = {"ev",          "t",         "mode",          "n_urbs",
                                              "armed",       "min_armed", "cb_max_us",     "resubmit_fail",
                                              "completions", "empties",   "pool_free",     "qdepth",
                                              "pool_dropped", "pool_stalls"};
  // The synchronous loop has no ring or queue, so its records lack completions, empties, qdepth
  // and the two pool counters. The key lists are compared in order, so moving a field in the
  // record breaks the test as well.
  const std::vector<std::string> sync_keys = {"ev",    "t",         "mode",      "n_urbs",
                                              "armed", "min_armed", "cb_max_us", "resubmit_fail",
                                              "pool_free"};
  struct Row {
    RxMode mode;
    int period_ms;
    size_t min_records;
    const std::vector<std::string>* keys;
  };
  // A period of 0 turns the records off altogether, which a null key list stands for. The other
  // rows need at least three records from the twelve passes below.
  const Row rows[] = {{RxMode::kAsync, 0, 0, nullptr},
                      {RxMode::kAsync, 100, 3, &ring_keys},
                      {RxMode::kReorderPool, 100, 3, &ring_keys},
                      {RxMode::kSync, 0, 0, nullptr},
                      {RxMode::kSync, 100, 3, &sync_keys}};
  for (const Row& row : rows) {
    RxOptions o;
    o.mode = row.mode;
    o.spares = 2;
    o.stats_ms = row.period_ms;
    Rx rx(o);
    rx.rig.bus.feed_numbered(rx.rig.id, 3);
    int looks = 0;
    rx.t->rx_loop(kBuf, 4, [](const uint8_t*, int) {}, [&] { return ++looks > 12; });
    const auto lines = rx.rig.log.events.lines();
    if (row.keys == nullptr) {
      EXPECT_TRUE(lines.empty()) << int(row.mode);
      continue;
    }
    ASSERT_GE(lines.size(), row.min_records) << int(row.mode);
    for (const auto& line : lines) {
      const auto r = testing_driver::parse(line);
      EXPECT_EQ(testing_driver::keys(r), *row.keys) << line;
      // Records must be compact, one JSON object with no space in it.
      EXPECT_EQ(line.find(' '), std::string::npos);
    }
  }

  // What the counters say after the ring saw three buffers.
  RxOptions o;
  o.stats_ms = 100;
  Rx rx(o);
  rx.rig.bus.feed_numbered(rx.rig.id, 3);
  int looks = 0;
  rx.t->rx_loop(kBuf, 4, [](const uint8_t*, int) {}, [&] { return ++looks > 12; });
  // The record is copied out of the temporary vector, so it stays valid after this statement.
  const auto last = rx.records("rx.ring").back();
  EXPECT_EQ(last["n_urbs"], 4);
  // All four transfers are out again after three completions. The plain ring has no spare pool,
  // which is reported as -1 to tell it from an empty pool at 0.
  EXPECT_EQ(last["armed"], 4);
  EXPECT_EQ(last["completions"], 3);
  EXPECT_EQ(last["pool_free"], -1);
  EXPECT_EQ(last["qdepth"], 0);
}

TEST(RxLoop, EndsWhenTransfersRetireOrTheDeviceGoes) {
  {
    // Resubmissions failing: each transfer retires after its buffer.
    Rx rx;
    rx.rig.bus.feed_numbered(rx.rig.id, 20);
    sim::usb::Fault f;
    f.op = sim::usb::Op::submit;
    f.from = 9;  // the eight of the ring went out
    // The fault has no end: submissions 1 to 8 pass and the rest fail. Each transfer can therefore
    // deliver one buffer, so 8 of the 20 arrive, and with none left in flight the loop ends
    // although the predicate says false.
    f.count = -1;
    f.error = LIBUSB_ERROR_IO;
    rx.rig.bus.add_fault(rx.rig.id, f);
    int n = 0;
    rx.t->rx_loop(kBuf, 8, [&](const uint8_t*, int) { ++n; }, [] { return false; });
    EXPECT_EQ(n, 8);
    EXPECT_EQ(rx.rig.bus.in_flight(rx.rig.id), 0);
  }
  {
    // Nothing could be submitted: nothing delivered, the loop ends at once.
    Rx rx;
    sim::usb::Fault f;
    f.op = sim::usb::Op::submit;
    f.count = -1;
    f.error = LIBUSB_ERROR_IO;
    rx.rig.bus.add_fault(rx.rig.id, f);
    rx.t->rx_loop(kBuf, 8, [](const uint8_t*, int) { FAIL(); }, [] { return false; });
    // The buffers are allocated before anything is submitted, so the line still counts 8 of them
    // beside 0 transfers.
    EXPECT_TRUE(rx.rig.log.has("RX: async ring of 0 URBs submitted (+0 spare, 8 zerocopy DMA, 0 heap)"));
  }
  for (const RxMode mode : {RxMode::kAsync, RxMode::kReorderPool, RxMode::kSpscFat}) {
    RxOptions o;
    o.mode = mode;
    o.spares = 2;
    Rx rx(o);
    rx.rig.bus.feed_numbered(rx.rig.id, 5);
    // The device is reported gone right behind five good buffers. With a ring of four these span
    // more than one pass, and all five must be delivered before the loop ends, in the threaded
    // mode too.
    rx.rig.bus.feed_completions(rx.rig.id, {{LIBUSB_TRANSFER_NO_DEVICE, {}}});
    std::atomic<int> n{0};
    rx.t->rx_loop(kBuf, 4, [&](const uint8_t*, int) { ++n; }, [] { return false; });
    EXPECT_EQ(n.load(), 5) << int(mode);
  }
  {
    // Unplugged while streaming.
    Rx rx;
    // A count of -1 feeds without end, so only the unplugging can stop the stream.
    rx.rig.bus.feed_numbered(rx.rig.id, -1);
    int n = 0;
    rx.t->rx_loop(
        kBuf, 8,
        [&](const uint8_t*, int) {
          if (++n == 20) rx.rig.bus.unplug(rx.rig.id);
        },
        [] { return false; });
    EXPECT_GE(n, 20);
    EXPECT_LE(n, 28);  // at most the pass that was under way
  }
}

TEST(RxLoop, ArgumentsAndPendingWrites) {
  Rx rx;
  // An empty function must be rejected up front: the predicate already says stop and nothing was
  // fed, so a loop that merely started would never call it and would not throw.
  const quarnell::ITransport::RxData none;
  EXPECT_THROW(rx.t->rx_loop(kBuf, 8, none, [] { return true; }), std::bad_function_call);
  EXPECT_THROW(rx.t->rx_loop(kBuf, 8, [](const uint8_t*, int) {}, quarnell::ITransport::RxStop()),
               std::bad_function_call);

  // Sizes below 1: nothing allocated, nothing submitted.
  for (const auto& [len, count] : {std::pair{0, 8}, std::pair{kBuf, 0}, std::pair{-5, -5}}) {
    rx.rig.bus.clear_calls();
    rx.t->rx_loop(len, count, [](const uint8_t*, int) {}, [] { return false; });
    for (const auto& c : rx.rig.bus.calls()) {
      EXPECT_NE(c.name, "libusb_alloc_transfer");
      EXPECT_NE(c.name, "libusb_dev_mem_alloc");
    }
  }

  // Writes of an open batch go out before the loop or the read starts.
  for (const bool raw : {false, true}) {
    rx.rig.bus.clear_calls();
    rx.t->write_batch_begin();
    rx.t->write8(0x0522, 0xFF);
    if (raw) {
      uint8_t buf[64];
      rx.t->rx_raw(buf, sizeof buf, 5);
    } else {
      rx.t->rx_loop(kBuf, 2, [](const uint8_t*, int) {}, [] { return true; });
    }
    // The batch is closed only after the loop or read has returned, so this call cannot be what
    // sent the write in time.
    rx.t->write_batch_end();
    const auto calls = rx.rig.bus.calls();
    // The list's size stands for "not found". If the write never completed, the comparison below
    // fails, because no position is smaller than that.
    size_t write_done = calls.size(), bulk = calls.size();
    for (size_t i = 0; i < calls.size(); ++i) {
      // The entry looked for is the completion of the control transfer and not its submission, so
      // the register write must be finished before bulk traffic starts.
      if (calls[i].name == "callback" && calls[i].type == LIBUSB_TRANSFER_TYPE_CONTROL) write_done = std::min(write_done, i);
      if ((calls[i].name == "libusb_submit_transfer" && calls[i].type == LIBUSB_TRANSFER_TYPE_BULK) ||
          calls[i].name == "libusb_bulk_transfer")
        bulk = std::min(bulk, i);
    }
    EXPECT_LT(write_done, bulk) << raw;
  }
}

TEST(RxRaw, OneRead) {
  Rx rx;
  rx.rig.bus.feed_frames(rx.rig.id, {std::vector<uint8_t>(100, 7)});
  uint8_t buf[512] = {};
  EXPECT_EQ(rx.t->rx_raw(buf, sizeof buf, 50), 100);
  EXPECT_EQ(buf[99], 7);
  // Nothing there: the time-out.
  EXPECT_EQ(rx.t->rx_raw(buf, sizeof buf, 50), LIBUSB_ERROR_TIMEOUT);
  // A time-out is a time-out even when bytes came.
  rx.rig.bus.feed_frames(rx.rig.id, {std::vector<uint8_t>(100, 7)});
  // The fault reports 40 bytes along with the time-out. The caller gets the error code and not the
  // count, so a partial read cannot pass for a complete frame.
  rx.rig.fail(sim::usb::Op::bulk_in, -1, 1, 1, LIBUSB_ERROR_TIMEOUT, 40);
  EXPECT_EQ(rx.t->rx_raw(buf, sizeof buf, 50), LIBUSB_ERROR_TIMEOUT);
  rx.rig.fail(sim::usb::Op::bulk_in, -1, 1, 1, LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(rx.t->rx_raw(buf, sizeof buf, 50), LIBUSB_ERROR_NO_DEVICE);
  const auto reads = rx.calls("libusb_bulk_transfer");
  // Four calls of rx_raw made four transfers: neither the time-outs nor the missing device led to
  // a retry.
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].timeout_ms, 50);
}

}  // namespace
