// Asynchronous transfers on the fake bus: when they complete, in which
// order, and what becomes of cancelled, held and failing ones.

#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using sim::usb::DeviceSpec;
using sim::usb::Fault;
using sim::usb::InCompletion;
using sim::usb::Op;
using sim::usb::test::Opened;
using sim::usb::test::Transfers;
using namespace std::chrono_literals;

// Fixture with one default device already on the bus. The base class is built first, so the manual
// clock is installed and bus_ exists when id_ is initialised.
class Transfer : public sim::usb::test::FakeUsb {
 protected:
  int id_ = bus_.add(DeviceSpec{});
};

// Reduces completions to their slot numbers in callback order, so that one comparison checks both
// the order and the count.
std::vector<int> slots(std::vector<Transfers::Done> const& done) {
  std::vector<int> out;
  for (auto const& d : done) out.push_back(d.slot);
  return out;
}

// The same for statuses; 0 is LIBUSB_TRANSFER_COMPLETED.
std::vector<int> statuses(std::vector<Transfers::Done> const& done) {
  std::vector<int> out;
  for (auto const& d : done) out.push_back(d.status);
  return out;
}

TEST_F(Transfer, NothingCompletesOutsideEventHandling) {
  Opened dev(bus_, id_);
  Transfers t(dev.handle, 3, 16'384);
  // Fed before any IN transfer is posted: the bus keeps the frame until slot 2 asks for it.
  bus_.feed_frames(id_, {sim::usb::test::bytes_of(100)});
  ASSERT_EQ(t.submit(t.control(0, false, 0x0100, 4, 0x11223344)), 0);
  ASSERT_EQ(t.submit(t.out(1, 0x05, sim::usb::test::bytes_of(64))), 0);
  ASSERT_EQ(t.submit(t.in(2)), 0);
  // Time passes and synchronous calls are made: still nothing.
  clock_.advance(1s);
  EXPECT_EQ(dev.read(0x0100, 4), 0x11223344u);  // the write acted at submission
  uint8_t buf[64];
  int moved = 0;
  // Real libusb may run other transfers' callbacks while a synchronous call waits. Here such a
  // call must leave the three pending ones alone, which the next two checks confirm.
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x06, buf, 8, &moved, 100), 0);
  EXPECT_TRUE(t.done.empty());
  EXPECT_EQ(bus_.in_flight(id_), 3);

  // A single pass with a zero time-out is enough to deliver all three.
  EXPECT_EQ(dev.events(0), 0);
  EXPECT_EQ(slots(t.done), (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(statuses(t.done), (std::vector<int>{0, 0, 0}));
  // For a control transfer the count covers the data stage only, not the 8 setup bytes that
  // precede it in the buffer.
  EXPECT_EQ(t.done[0].actual, 4);
  EXPECT_EQ(t.done[1].actual, 64);
  // The 100-byte frame ends the transfer early, although the buffer has room for 16,384 bytes.
  EXPECT_EQ(t.done[2].actual, 100);
  EXPECT_EQ(bus_.in_flight(id_), 0);
}

TEST_F(Transfer, CallbacksComeInSubmissionOrderOrInTheOrderSet) {
  struct Case {
    char const* name;
    // Slots in the order their callbacks should run. Slots left out follow in posting order, so
    // {2, 0, 1} with four posted gives 2, 0, 1, 3.
    std::vector<int> order;
    std::vector<int> expect;
  } const cases[] = {
      {"as posted", {}, {0, 1, 2, 3}},
      {"chosen", {2, 0, 1}, {2, 0, 1, 3}},
      {"reversed", {3, 2, 1, 0}, {3, 2, 1, 0}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Opened dev(bus_, id_);
    // Declared after dev, so it is destroyed first, while the handle and context are still open.
    Transfers t(dev.handle, 4, 512);
    sim::usb::UsbKnobs k;
    k.callback_order = c.order;
    bus_.set_knobs(id_, k);
    t.post_in(4);
    // Data is assigned in posting order, whatever the callback order: slot 0 gets byte 1 and slot
    // 3 gets byte 4. The check on d.bytes below would catch a reordering that moved data between
    // transfers.
    bus_.feed_completions(id_, {{0, {1}}, {0, {2}}, {0, {3}}, {0, {4}}});
    dev.events(0);
    EXPECT_EQ(slots(t.done), c.expect);
    for (auto const& d : t.done) EXPECT_EQ(d.bytes, std::vector<uint8_t>{uint8_t(d.slot + 1)});
  }
}

TEST_F(Transfer, CancelledTransfersCompleteCancelledOrAreHeld) {
  struct Case {
    char const* name;
    bool hold_cancelled;
    bool never;  // the device never gives the transfer back, not even cancelled
    // Whether the cancelled callback has run after one event pass, before any release.
    bool after_pass;
    // Whether it has run once the bus was told to release what it holds.
    bool after_release;
  } const cases[] = {
      {"at the next handling", false, false, true, true},
      {"held until released", true, false, false, true},
      {"never, even when cancelled", false, true, false, true},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Opened dev(bus_, id_);
    Transfers t(dev.handle, 2, 512);
    sim::usb::UsbKnobs k;
    k.hold_cancelled = c.hold_cancelled;
    // A count of -1 never runs out. The fault acts on submission, so it has to be set before
    // post_in.
    if (c.never) k.faults.push_back(Fault{.op = Op::submit, .count = -1, .never = true});
    bus_.set_knobs(id_, k);
    t.post_in(1);
    // A second, uncancelled transfer, so the pass may have something else to complete.
    ASSERT_EQ(t.submit(t.control(1, true, 0x00FC, 1)), 0);
    EXPECT_EQ(libusb_cancel_transfer(t.transfer(0)), 0);
    EXPECT_EQ(libusb_cancel_transfer(t.transfer(0)), LIBUSB_ERROR_NOT_FOUND);  // already cancelled
    dev.events(100);
    // The control read may have completed as well, so a non-empty list proves nothing; the
    // cancelled transfer has to be the first entry.
    const bool cancelled_done = !t.done.empty() && t.done.front().slot == 0;
    EXPECT_EQ(cancelled_done, c.after_pass);
    if (cancelled_done) {
      EXPECT_EQ(t.done.front().status, LIBUSB_TRANSFER_CANCELLED);
    }
    bus_.release(id_);
    dev.events(0);
    int cancelled = 0;
    // Counts instead of stopping at the first match, so a callback that ran both in the pass and
    // after the release would give 2 and fail.
    for (auto const& d : t.done) cancelled += d.slot == 0 && d.status == LIBUSB_TRANSFER_CANCELLED ? 1 : 0;
    EXPECT_EQ(cancelled, c.after_release ? 1 : 0);
    bus_.set_knobs(id_, {});
  }
}

TEST_F(Transfer, TransfersStillHeldCompleteCancelledInsideExit) {
  // Their owners are gone; the callbacks free them (the sanitizer build
  // would report a leak otherwise).
  std::vector<int> statuses_seen;
  {
    Opened dev(bus_, id_);
    bus_.add_fault(id_, Fault{.op = Op::submit, .count = -1, .never = true});
    // On the heap so that it can be destroyed before dev, while its transfers are still in flight.
    auto t = std::make_unique<Transfers>(dev.handle, 8, 512);
    t->post_in(4);
    for (int i = 4; i < 8; ++i) ASSERT_EQ(t->submit(t->out(i, 0x05, {1, 2, 3})), 0);
    for (int i = 0; i < 8; ++i) libusb_cancel_transfer(t->transfer(i));
    dev.events(50);
    EXPECT_TRUE(t->done.empty());
    t.reset();  // hands the eight to the orphan callback
    // Destroying the owner takes nothing off the bus. Each slot now belongs to its orphan
    // callback, so its buffer stays valid until that runs.
    EXPECT_EQ(bus_.in_flight(id_), 8);
  }
  // Leaving the block ran libusb_close and libusb_exit, which must have given back all eight.
  EXPECT_EQ(bus_.in_flight(), 0);
}

TEST_F(Transfer, MisusesGetLibusbsCodes) {
  Opened dev(bus_, id_);
  Transfers t(dev.handle, 1, 512);
  EXPECT_EQ(libusb_submit_transfer(nullptr), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(libusb_cancel_transfer(nullptr), LIBUSB_ERROR_INVALID_PARAM);
  EXPECT_EQ(libusb_control_transfer(nullptr, 0xC0, 5, 0, 0, nullptr, 0, 0), LIBUSB_ERROR_INVALID_PARAM);
  // in() only fills the transfer; submitting is a separate step.
  EXPECT_EQ(libusb_cancel_transfer(t.in(0)), LIBUSB_ERROR_NOT_FOUND);  // never submitted
  EXPECT_EQ(t.submit(t.in(0)), 0);
  // Submitted directly rather than through in(), which would refill a transfer that is still in
  // flight.
  EXPECT_EQ(libusb_submit_transfer(t.transfer(0)), LIBUSB_ERROR_BUSY);
  libusb_transfer* orphan = libusb_alloc_transfer(0);
  // The null handle is what gets refused. As the transfer never flies, its null callback is never
  // called and it can be freed at once.
  libusb_fill_bulk_transfer(orphan, nullptr, 0x84, nullptr, 0, nullptr, nullptr, 0);
  EXPECT_EQ(libusb_submit_transfer(orphan), LIBUSB_ERROR_INVALID_PARAM);
  libusb_free_transfer(orphan);
}

TEST_F(Transfer, PostingBeyondTheLimitRunsOutOfMemory) {
  Opened dev(bus_, id_);
  sim::usb::UsbKnobs k;
  k.in_limit = 100;
  bus_.set_knobs(id_, k);
  Transfers t(dev.handle, 101, 64);
  t.post_in(100);
  // Slots 0 to 99 use up the limit, so the 101st is refused. Its flying flag stays false, and the
  // destructor frees it directly.
  EXPECT_EQ(t.submit(t.in(100)), LIBUSB_ERROR_NO_MEM);
  // Bulk OUT is not counted against it.
  Transfers out(dev.handle, 1, 8);
  EXPECT_EQ(out.submit(out.out(0, 0x05, {1})), 0);
}

TEST_F(Transfer, SubmitAndAllocationFailAtTheNthCall) {
  Opened dev(bus_, id_);
  // from counts calls starting at 1: from 3 with a count of 2 hits the third and fourth
  // submissions, slots 2 and 3. LIBUSB_ERROR_IO is the -1 in the results.
  bus_.add_fault(id_, Fault{.op = Op::submit, .from = 3, .count = 2, .error = LIBUSB_ERROR_IO});
  Transfers t(dev.handle, 6, 64);
  std::vector<int> results;
  for (int i = 0; i < 6; ++i) results.push_back(t.submit(t.in(i)));
  EXPECT_EQ(results, (std::vector<int>{0, 0, -1, -1, 0, 0}));

  // Counting starts when the fault is added: the six allocations made by t do not count, so b is
  // the second call and fails.
  bus_.add_process_fault(Fault{.op = Op::alloc, .from = 2, .count = 1});
  libusb_transfer* a = libusb_alloc_transfer(0);
  libusb_transfer* b = libusb_alloc_transfer(0);
  libusb_transfer* c = libusb_alloc_transfer(0);
  EXPECT_NE(a, nullptr);
  EXPECT_EQ(b, nullptr);
  EXPECT_NE(c, nullptr);
  libusb_free_transfer(a);
  libusb_free_transfer(c);
}

TEST_F(Transfer, UnplugEndsEveryPostedTransferWithNoDevice) {
  Opened dev(bus_, id_);
  // Eight are posted; the ninth slot is kept for a submission after the unplug.
  Transfers t(dev.handle, 9, 16'384);
  t.post_in(8);
  bus_.unplug(id_);
  dev.events(0);
  EXPECT_EQ(statuses(t.done), std::vector<int>(8, LIBUSB_TRANSFER_NO_DEVICE));
  EXPECT_EQ(t.submit(t.in(8)), LIBUSB_ERROR_NO_DEVICE);
  uint8_t b[4];
  EXPECT_EQ(libusb_control_transfer(dev.handle, 0xC0, 5, 0x00FC, 0, b, 1, 500), LIBUSB_ERROR_NO_DEVICE);
  int moved = 0;
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x05, b, 4, &moved, 100), LIBUSB_ERROR_NO_DEVICE);
  libusb_device** list = nullptr;
  // Zero devices is still a successful call, and the empty list has to be freed like any other.
  EXPECT_EQ(libusb_get_device_list(dev.ctx, &list), 0);
  libusb_free_device_list(list, 1);
}

TEST_F(Transfer, AsyncWritesActInOrderWithSynchronousAccess) {
  Opened dev(bus_, id_);
  Transfers t(dev.handle, 8, 4);
  // Each register is written twice in a row, so order matters: i = 6 and 7 both go to 0x020C, with
  // 0x1006 and then 0x1007.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(t.submit(t.control(i, false, 0x0200 + 4 * uint32_t(i / 2), 4, 0x1000u + i)), 0);
  // The last write of 0x020C is seen before any completion was handled.
  EXPECT_EQ(dev.read(0x020C, 4), 0x1007u);
  dev.events(0);
  EXPECT_EQ(t.done.size(), 8u);
}

TEST_F(Transfer, ControlLatencyRunsOnTheClockSeam) {
  Opened dev(bus_, id_);
  sim::usb::UsbKnobs k;
  k.control_latency_us = 5'000;
  bus_.set_knobs(id_, k);
  const auto start = clock_.now();
  // Nobody advances the manual clock here; the call itself moves it by the latency.
  dev.read(0x00FC, 1);  // a synchronous transfer takes its round trip
  EXPECT_EQ(clock_.now() - start, 5ms);

  Transfers t(dev.handle, 1, 4);
  ASSERT_EQ(t.submit(t.control(0, true, 0x00FC, 1)), 0);
  const auto submitted = clock_.now();
  // A zero time-out lets no time pass, so the 5 ms are not over and nothing may complete.
  EXPECT_EQ(dev.events(0), 0);
  EXPECT_TRUE(t.done.empty());
  EXPECT_EQ(dev.events(100), 0);  // returns once it completed
  ASSERT_EQ(t.done.size(), 1u);
  EXPECT_EQ(clock_.now() - submitted, 5ms);
  EXPECT_EQ(t.done[0].bytes, std::vector<uint8_t>{0x0A});

  // A fault is answered at once, without the latency.
  bus_.add_fault(id_, Fault{.op = Op::control_read, .addr = 0x00FC, .error = LIBUSB_ERROR_PIPE});
  const auto faulted = clock_.now();
  uint8_t b[1];
  EXPECT_EQ(libusb_control_transfer(dev.handle, 0xC0, 5, 0x00FC, 0, b, 1, 500), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(clock_.now(), faulted);
}

TEST_F(Transfer, RegisterFaultsAnswerTheirCodes) {
  Opened dev(bus_, id_);
  struct Case {
    char const* name;
    Fault fault;
    // A positive result is the number of bytes read, a negative one a libusb code: -9 pipe, -1
    // I/O, -7 time-out, -4 no device. A fault without addr matches any register, Op::control also
    // matches reads, and bytes without an error shortens the transfer.
    std::vector<int> results;  // of five 2-byte reads of 0x0123
  } const cases[] = {
      {"pipe three times", {.op = Op::control_read, .addr = 0x0123, .count = 3, .error = LIBUSB_ERROR_PIPE}, {-9, -9, -9, 2, 2}},
      {"io from the 2nd", {.op = Op::control, .addr = 0x0123, .from = 2, .count = -1, .error = LIBUSB_ERROR_IO}, {2, -1, -1, -1, -1}},
      {"time-out", {.op = Op::control_read, .count = 1, .error = LIBUSB_ERROR_TIMEOUT}, {-7, 2, 2, 2, 2}},
      {"short", {.op = Op::control_read, .addr = 0x0123, .count = 2, .bytes = 1}, {1, 1, 2, 2, 2}},
      {"no device", {.op = Op::control_read, .count = 1, .error = LIBUSB_ERROR_NO_DEVICE}, {-4, 2, 2, 2, 2}},
      {"other register", {.op = Op::control_read, .addr = 0x0124, .count = -1, .error = LIBUSB_ERROR_IO}, {2, 2, 2, 2, 2}},
      {"writes only", {.op = Op::control_write, .count = -1, .error = LIBUSB_ERROR_IO}, {2, 2, 2, 2, 2}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::UsbKnobs k;
    k.faults = {c.fault};
    bus_.set_knobs(id_, k);
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) {
      uint8_t b[2];
      results.push_back(libusb_control_transfer(dev.handle, 0xC0, 5, 0x0123, 0, b, 2, 500));
    }
    EXPECT_EQ(results, c.results);
  }
  // Asynchronous ones complete with the matching status.
  sim::usb::UsbKnobs k;
  // Each fault counts every matching write, including one that another fault answered. Write 1
  // stalls, write 2 is the second fault's second match and moves 2 bytes, and write 3 passes
  // whole.
  k.faults = {{.op = Op::control_write, .count = 1, .error = LIBUSB_ERROR_PIPE},
              {.op = Op::control_write, .from = 2, .count = 1, .bytes = 2}};
  bus_.set_knobs(id_, k);
  Transfers t(dev.handle, 3, 4);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(t.submit(t.control(i, false, 0x0300, 4, 0xAABBCCDD)), 0);
  dev.events(0);
  ASSERT_EQ(t.done.size(), 3u);
  EXPECT_EQ(t.done[0].status, LIBUSB_TRANSFER_STALL);
  EXPECT_EQ(t.done[1].status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(t.done[1].actual, 2);
  EXPECT_EQ(t.done[2].actual, 4);
}

TEST_F(Transfer, TimedOutTransfersKeepWhatArrived) {
  Opened dev(bus_, id_);
  Transfers t(dev.handle, 1, 4096);
  ASSERT_EQ(t.submit(t.in(0, 0x84, 100)), 0);
  bus_.feed_frames(id_, {std::vector<uint8_t>(2048, 7)});  // two full packets, no end yet
  // Passes of 30 ms would end at 30, 60, 90 and 120 ms. The exact 100 ms expected below means the
  // fourth pass stops at the transfer's own deadline. The 1 s bound keeps a failure from looping
  // forever.
  const auto start = clock_.now();
  while (t.done.empty() && clock_.now() - start < 1s) dev.events(30);
  ASSERT_EQ(t.done.size(), 1u);
  EXPECT_EQ(t.done[0].status, LIBUSB_TRANSFER_TIMED_OUT);
  EXPECT_EQ(t.done[0].actual, 2048);
  EXPECT_EQ(clock_.now() - start, 100ms);
}

TEST_F(Transfer, EventHandlingRecordsItsTimeOutAndFailsWhenTold) {
  Opened dev(bus_, id_);
  bus_.log_calls();
  // Both faults count all event calls, so the second call is interrupted and the third gets the
  // I/O error.
  bus_.add_process_fault(Fault{.op = Op::events, .from = 2, .count = 1, .error = LIBUSB_ERROR_INTERRUPTED});
  bus_.add_process_fault(Fault{.op = Op::events, .from = 3, .count = 1, .error = LIBUSB_ERROR_IO});
  const auto start = clock_.now();
  EXPECT_EQ(dev.events(250), 0);
  EXPECT_EQ(clock_.now() - start, 250ms);  // nothing to do: it slept its time-out
  EXPECT_EQ(dev.events(2), LIBUSB_ERROR_INTERRUPTED);
  EXPECT_EQ(dev.events(20), LIBUSB_ERROR_IO);
  // A null timeval is logged as -1, the last entry expected below.
  EXPECT_EQ(libusb_handle_events_timeout(dev.ctx, nullptr), 0);
  std::vector<int64_t> timeouts;
  for (auto const& c : bus_.calls()) {
    // A prefix match, since the calls go through two variants of the function. Calls that failed
    // are logged too.
    if (c.name.rfind("libusb_handle_events", 0) == 0) timeouts.push_back(c.timeout_us);
  }
  EXPECT_EQ(timeouts, (std::vector<int64_t>{250'000, 2'000, 20'000, -1}));
}

TEST_F(Transfer, CallLogShowsSetupsHaltsAndCompletions) {
  Opened dev(bus_, id_);
  // Switched on after the device was opened and before Transfers allocates, so the allocation is
  // entry 0.
  bus_.log_calls();
  Transfers t(dev.handle, 1, 4);
  // The address is split over the setup packet: the low 16 bits, 0x2B3C, go in value and the rest,
  // 0x1A, in index.
  ASSERT_EQ(t.submit(t.control(0, false, 0x1A2B3C, 4, 0x11223344)), 0);
  EXPECT_EQ(libusb_clear_halt(dev.handle, 0x84), 0);
  dev.events(0);
  std::vector<std::string> names;
  for (auto const& c : bus_.calls()) names.push_back(c.name);
  EXPECT_EQ(names, (std::vector<std::string>{"libusb_alloc_transfer", "libusb_submit_transfer", "libusb_clear_halt",
                                             "libusb_handle_events_timeout_completed", "callback"}));
  auto const calls = bus_.calls();
  EXPECT_EQ(calls[1].request_type, 0x40);
  EXPECT_EQ(calls[1].value, 0x2B3C);
  EXPECT_EQ(calls[1].index, 0x1A);
  EXPECT_EQ(calls[1].length, 4);
  EXPECT_EQ(calls[1].timeout_ms, 500);
  // Ties the callback entry to the submission it belongs to.
  EXPECT_EQ(calls[1].transfer, calls[4].transfer);
  EXPECT_EQ(calls[2].endpoint, 0x84);
}

TEST_F(Transfer, DeviceMemoryOrNull) {
  Opened dev(bus_, id_);
  unsigned char* p = libusb_dev_mem_alloc(dev.handle, 16'384);
  ASSERT_NE(p, nullptr);
  // Touches the last byte, so the whole requested length has to be usable.
  p[16'383] = 1;
  EXPECT_EQ(libusb_dev_mem_free(dev.handle, p, 16'384), 0);

  const int none = bus_.add(DeviceSpec{.extra = {{"dev_mem", false}}});
  Opened other(bus_, none);
  EXPECT_EQ(libusb_dev_mem_alloc(other.handle, 16'384), nullptr);
}

TEST(TransferThreads, SeveralThreadsHandlingEventsCallEachBackOnce) {
  // The steady clock: the handlers wait on the bus, not on a test's hand.
  sim::usb::Bus bus;
  const int id = bus.add(DeviceSpec{});
  Opened dev(bus, id);
  constexpr int kSenders = 4;
  constexpr int kEach = 2'000;
  std::atomic<int> callbacks{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> handlers;
  for (int i = 0; i < 2; ++i) {
    handlers.emplace_back([&] {
      while (!stop) {
        // A short time-out, so that a handler with nothing to do soon looks at stop again.
        timeval tv{0, 2'000};
        libusb_handle_events_timeout(dev.ctx, &tv);
      }
    });
  }
  // Runs on either handler thread, hence the atomic counter. It frees its own transfer, so nothing
  // may touch t after submission succeeded.
  auto cb = [](libusb_transfer* t) {
    static_cast<std::atomic<int>*>(t->user_data)->fetch_add(1);
    libusb_free_transfer(t);
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      // Static because transfers can outlive the sender thread that posted them. Sharing it is
      // fine, as OUT transfers only read it.
      static unsigned char payload[64] = {};
      for (int i = 0; i < kEach; ++i) {
        libusb_transfer* t = libusb_alloc_transfer(0);
        // Senders 0 to 3 use endpoints 0x05, 0x06, 0x07 and 0x05, so two threads also compete for
        // one endpoint.
        libusb_fill_bulk_transfer(t, dev.handle, uint8_t(0x05 + s % 3), payload, 64, cb, &callbacks, 0);
        // A failed ASSERT leaves only this lambda; the callback total then falls short and the
        // wait below runs to its deadline.
        ASSERT_EQ(libusb_submit_transfer(t), 0);
      }
    });
  }
  for (auto& s : senders) s.join();
  // Bounds the wait, so a lost callback shows up as a wrong count instead of a hang.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (callbacks < kSenders * kEach && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  // Only after the wait, since the handlers are what deliver the callbacks. They are joined before
  // dev closes the context they use.
  stop = true;
  for (auto& h : handlers) h.join();
  // Exactly 4 * 2,000 = 8,000: fewer means a lost callback, more means one that ran twice.
  EXPECT_EQ(callbacks, kSenders * kEach);
  EXPECT_EQ(bus.in_flight(id), 0);
  EXPECT_EQ(bus.out_records(id).size(), size_t(kSenders * kEach));
}

}  // namespace
