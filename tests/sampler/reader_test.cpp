// The in-order bulk reader on the fake bus with scripted completions:
// posting, in-order hand-out whatever the completion order, waits, event
// failures, draining and letting go.
#include "tests/sampler/sampler_fixture.h"

#include "sampler/inorder_reader.h"
#include "sim/usb/record.h"

#include <chrono>

namespace wsdr::test {
namespace {

using namespace std::chrono_literals;

// Each byte carries the tag, so a buffer handed out by the reader tells which completion filled
// it.
sim::usb::InCompletion completion(uint8_t tag, size_t n = 100, int status = 0) {
  return {status, std::vector<uint8_t>(n, tag)};
}

// Each test starts with an open session but no transfers posted, since reader() only constructs;
// start() does the posting.
class ReaderTest : public SamplerTest {
 protected:
  void SetUp() override { open(); }
  std::unique_ptr<InOrderReader> reader(size_t count) {
    return std::make_unique<InOrderReader>(session->handle(), session->context(), count);
  }
  // Transfers in the order they were submitted, from the call log.
  std::vector<uint64_t> submitted() {
    // A transfer is known by its pointer as a number. Re-submissions are successful submits too,
    // so a test that wants one entry per slot has to call this before anything is posted again.
    std::vector<uint64_t> out;
    for (auto const& c : bus.calls()) {
      if (c.name == "libusb_submit_transfer" && c.result == 0) out.push_back(c.transfer);
    }
    return out;
  }
  int count_calls(char const* name) {
    int n = 0;
    for (auto const& c : bus.calls()) n += c.name == name;
    return n;
  }
};

// Running out of memory is accepted with 100 transfers up but not with 50, while another error
// ends the start at once. Four posted when the fifth allocation fails shows that each transfer is
// allocated and submitted before the next is allocated.
TEST_F(ReaderTest, PostsWhatItCanOnceEnoughAreUpAndFailsOtherwise) {
  struct Case {
    const char* name;
    int in_limit;          // NO_MEM with this many posted (-1: none)
    uint64_t fail_submit;  // this submission fails with IO (0: none)
    uint64_t fail_alloc;   // this allocation fails (0: none)
    const char* what;      // nullptr: start returns
    size_t posted;
  };
  const Case cases[] = {
      {"300 asked, 100 allowed", 100, 0, 0, nullptr, 100},
      {"300 asked, 50 allowed", 50, 0, 0, "bulk-IN submit: LIBUSB_ERROR_NO_MEM", 50},
      {"the 10th submission fails", -1, 10, 0, "bulk-IN submit: LIBUSB_ERROR_IO", 9},
      {"the 5th allocation fails", -1, 0, 5, "libusb_alloc_transfer", 4},
      {"all 300", -1, 0, 0, nullptr, 300},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.fail_alloc > 0) {
      sim::usb::Fault f;
      f.op = sim::usb::Op::alloc;
      f.from = c.fail_alloc;
      bus.add_process_fault(f);
    }
    sim::usb::UsbKnobs k;
    k.in_limit = c.in_limit;
    if (c.fail_submit > 0) {
      sim::usb::Fault f;
      f.op = sim::usb::Op::submit;
      f.from = c.fail_submit;
      f.error = LIBUSB_ERROR_IO;
      k.faults.push_back(f);
    }
    bus.set_knobs(id, k);
    auto r = reader(300);
    if (c.what == nullptr) {
      EXPECT_NO_THROW(r->start());
      // The reader shrinks to the slots it could post. Were it to keep 300, the hand-out would
      // come to slot 100 and wait for a transfer that isn't there.
      EXPECT_EQ(r->slots(), c.posted);
    } else {
      try {
        r->start();
        ADD_FAILURE() << "started";
      } catch (std::runtime_error const& e) {
        EXPECT_STREQ(e.what(), c.what);
      }
    }
    // A failed start leaves its posted transfers in flight, and it is the destructor below that
    // cancels and frees them.
    EXPECT_EQ(r->posted(), c.posted);
    EXPECT_EQ(bus.in_flight(id), int(c.posted));
    r.reset();
    EXPECT_EQ(bus.in_flight(id), 0) << "all cancelled and freed";
  }
}

TEST_F(ReaderTest, HandsOutInPostingOrderWhateverOrderTheyComplete) {
  auto r = reader(3);
  log();
  r->start();
  const std::vector<uint64_t> posted = submitted();
  ASSERT_EQ(posted.size(), 3u);
  sim::usb::UsbKnobs k = bus.knobs(id);
  // Slot i still receives completion i; only the callbacks run in the order 2, 0, 1. The reader
  // must therefore hold back slot 2 until slots 0 and 1 have been handed out.
  k.callback_order = {2, 0, 1};
  bus.set_knobs(id, k);
  bus.feed_completions(id, {completion(10, 100), completion(11, 200), completion(12, 300)});
  for (size_t i = 0; i < 3; ++i) {
    InOrderReader::Done d;
    ASSERT_TRUE(r->next(d, 50));
    EXPECT_EQ(r->head(), i);
    EXPECT_EQ(d.length, int(100 * (i + 1)));
    EXPECT_EQ(d.data[0], 10 + i);
    EXPECT_EQ(d.status, 0);
    // The buffer belongs to the caller until it submits the slot again. Popping moves the head on
    // to the next slot, and submit(i) puts the emptied one at the tail.
    r->pop();
    r->submit(i);
  }
  std::vector<uint64_t> called;
  for (auto const& c : bus.calls()) {
    if (c.name == "callback") called.push_back(c.transfer);
  }
  EXPECT_EQ(called, (std::vector<uint64_t>{posted[2], posted[0], posted[1]})) << "the stack's order";
}

TEST_F(ReaderTest, WaitsEndOnTheClockAndAZeroWaitMakesOneNonBlockingPass) {
  auto r = reader(2);
  InOrderReader::Done d;
  // With no transfer posted nothing could ever complete, so the call returns false instead of
  // failing.
  EXPECT_FALSE(r->next(d, 100)) << "nothing posted";
  r->start();
  log();
  const auto t0 = clock.now();
  EXPECT_FALSE(r->next(d, 0));
  EXPECT_EQ(clock.now(), t0);
  int passes = 0;
  for (auto const& c : bus.calls()) {
    // The prefix matches each variant of the libusb event call, so a second pass through another
    // one would be counted too.
    if (c.name.rfind("libusb_handle_events", 0) == 0) {
      ++passes;
      EXPECT_EQ(c.timeout_us, 0);
    }
  }
  EXPECT_EQ(passes, 1);
  EXPECT_FALSE(r->next(d, 30));
  EXPECT_GE(clock.now() - t0, 30ms);
  // The wait may run over by at most 2 ms of the manual clock.
  EXPECT_LE(clock.now() - t0, 32ms);
}

TEST_F(ReaderTest, EventFailuresEndTheWaitButAnInterruptionDoesNot) {
  auto r = reader(2);
  r->start();
  sim::usb::Fault f;
  f.op = sim::usb::Op::events;
  f.error = LIBUSB_ERROR_INTERRUPTED;
  // The interruption hits the event call that should bring in the completion, so next() has to try
  // again within its 20 ms to return true.
  bus.add_process_fault(f);
  bus.feed_completions(id, {completion(1)});
  InOrderReader::Done d;
  EXPECT_TRUE(r->next(d, 20));

  f.error = LIBUSB_ERROR_IO;
  bus.add_process_fault(f);
  InOrderReader::Done e;
  // The completed slot goes back and the head moves to slot 1, which is still busy. Without this
  // next() could return the finished slot and not reach the failing event call.
  r->pop();
  r->submit(0);
  try {
    r->next(e, 20);
    ADD_FAILURE() << "no error";
  } catch (std::runtime_error const& x) {
    EXPECT_STREQ(x.what(), "libusb events: LIBUSB_ERROR_IO");
  }
}

// Three of four slots are emptied and posted again, so the head ends on the fourth. The next
// completion has to arrive there, which the tag 9 confirms.
TEST_F(ReaderTest, DrainDropsWhatComesAndPostsItAgain) {
  auto r = reader(4);
  r->start();
  bus.feed_completions(id, {completion(1), completion(2), completion(3)});
  r->drain(10);
  EXPECT_EQ(r->posted(), 4u);
  EXPECT_EQ(bus.in_flight(id), 4);
  bus.feed_completions(id, {completion(9)});
  InOrderReader::Done d;
  ASSERT_TRUE(r->next(d, 20));
  EXPECT_EQ(d.data[0], 9);
}

// The chip can keep sending while the reader drains (a run that ended by
// an error leaves its CPU running); the drain still ends by its clock,
// also on a clock that moves only while the draining thread sleeps on it.
TEST_F(ReaderTest, ADrainFedWithoutEndEndsOnItsClock) {
  auto r = reader(8);
  r->start();
  // Completions keep coming without limit, so a drain that went on until nothing is left would not
  // return.
  bus.feed_numbered(id, -1);
  const auto t0 = clock.now();
  EXPECT_TRUE(ends_on_worker([&] { r->drain(10); }, [&] { bus.use_chip_in(id); }));
  EXPECT_GE(clock.now() - t0, 10ms);
  EXPECT_LE(clock.now() - t0, 12ms);
  EXPECT_EQ(r->posted(), 8u);
}

// Slots 0, 1, 2 and 4 complete while 3 stays busy. Counting all finished slots would give 4, but
// only those in an unbroken row from the head can be handed out, which is 3.
TEST_F(ReaderTest, CompletedAtTheHeadCountsUpToTheFirstBusyOne) {
  auto r = reader(5);
  log();
  r->start();
  const std::vector<uint64_t> posted = submitted();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(r->completed_at_head(), 0u);
  bus.feed_completions(id, {completion(1), completion(2), completion(3)});
  // The stack gives the last one back out of turn (a cancel completes at
  // once); the fourth stays busy.
  libusb_cancel_transfer(reinterpret_cast<libusb_transfer*>(posted[4]));
  InOrderReader::Done d;
  // next() does not pop, so the head stays at slot 0. The zero-timeout pass after it brings in
  // callbacks that are still waiting.
  ASSERT_TRUE(r->next(d, 20));
  timeval zero{0, 0};
  libusb_handle_events_timeout_completed(session->context(), &zero, nullptr);
  EXPECT_EQ(r->completed_at_head(), 3u);
}

TEST_F(ReaderTest, StopLetsGoOfTransfersTheStackNeverReturnsAfterASecond) {
  sim::usb::UsbKnobs k = bus.knobs(id);
  k.hold_cancelled = true;
  bus.set_knobs(id, k);
  auto r = reader(3);
  r->start();
  log();
  const auto t0 = clock.now();
  r->stop();
  EXPECT_GE(clock.now() - t0, 990ms);
  EXPECT_LE(clock.now() - t0, 1100ms);
  // The stack still owns the three transfers when the second is over. Freeing them now would leave
  // it with dangling pointers for its later callbacks.
  EXPECT_EQ(count_calls("libusb_free_transfer"), 0);
  r->stop();  // again: nothing left to do
  // The reader goes before its transfers do, so the late callbacks must not touch it; they free
  // the transfers themselves in the event pass below.
  r.reset();
  EXPECT_EQ(bus.release(id), 3);
  timeval zero{0, 0};
  libusb_handle_events_timeout_completed(session->context(), &zero, nullptr);
  EXPECT_EQ(count_calls("libusb_free_transfer"), 3) << "freed once the stack let go";
  EXPECT_EQ(bus.in_flight(id), 0);
}

}  // namespace
}  // namespace wsdr::test
