// Pipelined register writes inside write batches, on the fake bus.

#include "driver/libusb_transport.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using sim::usb::Op;
using testing_driver::UsbRig;

// Exercises register writes that are queued as asynchronous control transfers between
// write_batch_begin and write_batch_end, where the outermost end waits for them and returns one
// verdict for the batch. Batch opens a simulated device, takes its transport and offers counters
// over the recorded libusb calls plus a way to plant faults. The tests cover nesting, reuse of
// transfer slots, failed and refused transfers with their synchronous fallback, an adapter that
// stops answering, and completions handled on a second thread.
struct Batch : UsbRig {
  std::unique_ptr<quarnell::UsbTransport> t;
  size_t discovery_lines = 0;

  Batch() {
    add(sim::usb::DeviceSpec{});
    EXPECT_TRUE(open());
    t = transport();
    // Opening the device logs lines of its own; remembering how many lets lines return just what a
    // test caused.
    discovery_lines = log.messages().size();
    // Call recording starts after the open, so the counters leave out discovery traffic.
    bus.log_calls();
  }
  std::vector<std::string> lines() {
    auto all = log.messages();
    return std::vector<std::string>(all.begin() + long(discovery_lines), all.end());
  }
  size_t count(const char* name, int type = -1) {
    size_t n = 0;
    // The comparison adds 0 or 1 per call, and a negative type matches any transfer type.
    for (const auto& c : bus.calls()) n += c.name == name && (type < 0 || c.type == type);
    return n;
  }
  size_t submits() { return count("libusb_submit_transfer", LIBUSB_TRANSFER_TYPE_CONTROL); }
  size_t syncs() { return count("libusb_control_transfer"); }
  // An address of -1 matches any address and a count of -1 never runs out, while -1 for status or
  // bytes leaves that part of the completion alone.
  void fault(Op op, int64_t addr, int64_t count, int status, int bytes = -1, bool never = false,
             int error = 0) {
    sim::usb::Fault f;
    f.op = op;
    f.addr = addr;
    f.count = count;
    f.status = status;
    f.bytes = bytes;
    f.never = never;
    f.error = error;
    bus.add_fault(id, f);
  }
};

TEST(UsbBatch, NestedEndDoesNotDrainOuterDoes) {
  Batch b;
  // An end without a begin has nothing to report and returns true.
  EXPECT_TRUE(b.t->write_batch_end()) << "no batch open";
  b.t->write_batch_begin();
  b.t->write_batch_begin();
  for (uint16_t a = 0; a < 3; ++a) EXPECT_TRUE(b.t->write32(uint16_t(0x0100 + 4 * a), a + 1u));
  EXPECT_TRUE(b.t->write_batch_end());
  EXPECT_EQ(b.bus.in_flight(b.id), 3) << "the inner end must not drain";
  EXPECT_TRUE(b.t->write_batch_end());
  EXPECT_EQ(b.bus.in_flight(b.id), 0);
  EXPECT_EQ(b.submits(), 3u);
  EXPECT_EQ(b.syncs(), 0u);
  // Transfers sent through the queue are included in the transport's own counter.
  EXPECT_EQ(b.t->ctrl_xfers(), 3u);
  // The read comes last because it is a transfer itself and would disturb the counts above.
  EXPECT_EQ(b.t->read32(0x0108), 3u);
  EXPECT_TRUE(b.lines().empty());
}

TEST(UsbBatch, NinthWriteReusesTheSlotFreedLast) {
  Batch b;
  auto knobs = b.bus.knobs(b.id);
  // A latency of 5 ms keeps the first eight writes in flight, so the ninth finds no free slot.
  knobs.control_latency_us = 5000;
  b.bus.set_knobs(b.id, knobs);
  b.t->write_batch_begin();
  for (uint32_t i = 0; i < 9; ++i) EXPECT_TRUE(b.t->write32(0x0100, i));
  EXPECT_TRUE(b.t->write_batch_end());
  const auto calls = b.bus.calls();
  std::vector<uint64_t> submitted;
  uint64_t last_freed = 0;
  uint64_t freed_before_ninth = 0;
  for (const auto& c : calls) {
    // Calls are recorded in order, so the callback seen last before the ninth submission names the
    // slot that had just been freed.
    if (c.name == "callback") last_freed = c.transfer;
    if (c.name == "libusb_submit_transfer") {
      submitted.push_back(c.transfer);
      if (submitted.size() == 9) freed_before_ninth = last_freed;
    }
  }
  ASSERT_EQ(submitted.size(), 9u);
  EXPECT_NE(freed_before_ninth, 0u) << "the ninth write must wait for a completion";
  EXPECT_EQ(submitted[8], freed_before_ninth);
  // All nine writes go to one register, and the value 8 shows that the last one also arrived last.
  EXPECT_EQ(b.t->read32(0x0100), 8u);
}

TEST(UsbBatch, FailedWritesMakeTheVerdictFalseOnce) {
  struct Row {
    const char* name;
    bool wide;
    int status;  // completion status of the failing transfer; -1: none
    int bytes;
    bool sync;   // submission refused, then the synchronous write fails too
  };
  const Row rows[] = {
      {"stall", false, LIBUSB_TRANSFER_STALL, -1, false},
      {"short", false, -1, 0, false},
      {"wide stall", true, LIBUSB_TRANSFER_STALL, -1, false},
      {"synchronous", false, -1, -1, true},
  };
  for (const auto& row : rows) {
    Batch b;
    b.t->write_batch_begin();
    EXPECT_TRUE(b.t->write32(0x0100, 1));
    if (row.sync) {
      // Two faults are needed here: the first refuses the submission, and the second breaks the
      // synchronous write that takes its place. Both are planted after the first good write, so
      // they hit the second.
      b.fault(Op::submit, -1, 1, -1, -1, false, LIBUSB_ERROR_IO);
      b.fault(Op::control_write, 0x0104, 1, -1, -1, false, LIBUSB_ERROR_PIPE);
    } else {
      b.fault(Op::control_write, row.wide ? 0x10104 : 0x0104, 1, row.status, row.bytes);
    }
    // The return value is not checked, because the fate of a queued write is known only once it
    // completes; the verdict carries it.
    if (row.wide) {
      b.t->write32_wide(0x10104, 2);
    } else {
      b.t->write32(0x0104, 2);
    }
    // A failure does not close the batch, and later writes are still accepted.
    EXPECT_TRUE(b.t->write32(0x0108, 3));
    EXPECT_FALSE(b.t->write_batch_end()) << row.name;
    EXPECT_EQ(b.lines().back(), "USB: 1 pipelined register write(s) failed in this batch")
        << row.name;
    b.t->write_batch_begin();
    EXPECT_TRUE(b.t->write32(0x0100, 4));
    EXPECT_TRUE(b.t->write_batch_end()) << row.name << ": the next batch starts clean";
  }
}

TEST(UsbBatch, FailedPipelinedReadFallsBackToASynchronousRead) {
  Batch b;
  // This write is made outside the batch, so it is synchronous and leaves a known value for the
  // read to find.
  ASSERT_TRUE(b.t->write16(0x0123, 0x4321));
  b.t->write_batch_begin();
  // A count of 1 spends the fault on the queued read, so the synchronous retry succeeds.
  b.fault(Op::control_read, 0x0123, 1, LIBUSB_TRANSFER_STALL);
  EXPECT_EQ(b.t->read16(0x0123), 0x4321);
  // A read that was recovered does not count against the verdict on the writes.
  EXPECT_TRUE(b.t->write_batch_end());
  EXPECT_EQ(b.lines(), (std::vector<std::string>{
                           "rtw_read(0123) pipelined failed; reading synchronously"}));
  // The one submission is the queued read.
  EXPECT_EQ(b.submits(), 1u);
}

TEST(UsbBatch, AllocationAndSubmitFailuresFallBackAndRecover) {
  {
    Batch b;
    sim::usb::Fault f;
    f.op = Op::alloc;
    f.from = 3;
    f.error = LIBUSB_ERROR_NO_MEM;
    b.bus.add_process_fault(f);
    b.t->write_batch_begin();
    EXPECT_TRUE(b.t->write32(0x0100, 7));
    EXPECT_TRUE(b.t->write_batch_end());
    EXPECT_EQ(b.lines(), (std::vector<std::string>{
                             "USB: libusb_alloc_transfer failed; register writes stay synchronous "
                             "(the batch verdict still applies)"}));
    // The write still reached the device, by one synchronous transfer, which is why the verdict
    // was true.
    EXPECT_EQ(b.syncs(), 1u);
    EXPECT_EQ(b.submits(), 0u);
    b.t->write_batch_begin();
    EXPECT_TRUE(b.t->write32(0x0100, 8));
    EXPECT_TRUE(b.t->write_batch_end());
    EXPECT_EQ(b.submits(), 1u) << "a later batch tries again";
    EXPECT_EQ(b.t->read32(0x0100), 8u);
  }
  {
    Batch b;
    b.t->write_batch_begin();
    // The refusal hits the first write alone. That one goes out synchronously while the second is
    // queued as usual, and the batch still succeeds.
    b.fault(Op::submit, -1, 1, -1, -1, false, LIBUSB_ERROR_IO);
    EXPECT_TRUE(b.t->write32(0x0100, 9));
    EXPECT_TRUE(b.t->write32(0x0104, 10));
    EXPECT_TRUE(b.t->write_batch_end());
    EXPECT_EQ(b.lines(), (std::vector<std::string>{"USB: libusb_submit_transfer rc=-1",
                                                   "USB: pipelined write submit failed"}));
    EXPECT_EQ(b.syncs(), 1u);
    EXPECT_EQ(b.t->read32(0x0100), 9u);
  }
}

TEST(UsbBatch, SilentAdapterRetiresTheSlots) {
  Batch b;
  b.fault(Op::control, -1, -1, -1, -1, /*never=*/true);
  b.t->write_batch_begin();
  // Eight writes fill the slots exactly, so none has to wait before the batch ends.
  for (uint32_t i = 0; i < 8; ++i) EXPECT_TRUE(b.t->write32(uint16_t(0x0100 + 4 * i), i));
  const auto start = b.clock.now();
  EXPECT_FALSE(b.t->write_batch_end());
  const auto took = b.clock.now() - start;
  // The drain limit of two seconds accounts for half of this; the rest passes in the attempt to
  // get the stuck transfers back. It is measured on the rig's clock.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LE(took, std::chrono::milliseconds(4500));
  EXPECT_EQ(b.lines(), (std::vector<std::string>{
                           "USB: pipelined write drain timed out (8 in flight)",
                           "USB: 8 pipelined transfer(s) could not be reaped; their slots are "
                           "retired for this session",
                           "USB: 8 pipelined register write(s) failed in this batch"}));

  // Everything after is synchronous.
  b.bus.set_knobs(b.id, {});
  // The count is taken afresh because the eight stuck writes were submissions too; from here it
  // must not grow.
  const size_t submits = b.submits();
  b.t->write_batch_begin();
  EXPECT_TRUE(b.t->write32(0x0100, 1));
  EXPECT_TRUE(b.t->write_batch_end());
  EXPECT_EQ(b.submits(), submits);

  // The stuck transfers outlive the transport; the fake completes them at
  // the end of the context and they must free themselves.
  b.t.reset();
  EXPECT_EQ(b.lines().back(), "USB: leaked 8 unreaped pipelined transfer slot(s)");
  b.close();
}

TEST(UsbBatch, CompletionsReapedOnAnotherThread) {
  Batch b;
  // Two threads handle events here. On the manual clock the transport's own
  // waits for progress would move time on at once while the reaper holds a
  // completion, and its two-second drain limit would pass in microseconds:
  // this case runs on the steady clock (the rig puts it back either way).
  quarnell::set_clock(nullptr);
  std::atomic<bool> stop{false};
  std::thread reaper([&] {
    while (!stop.load()) {
      // The zero timeout makes the call return at once, so the loop notices stop quickly.
      timeval tv{0, 0};
      libusb_handle_events_timeout_completed(b.ctx, &tv, nullptr);
    }
  });
  for (int round = 0; round < 20; ++round) {
    b.t->write_batch_begin();
    // Good and failing rounds alternate, so a failure carried over into the next batch would show.
    const bool fail = round % 2;
    if (fail) b.fault(Op::control_write, 0x0110, 1, LIBUSB_TRANSFER_STALL);
    // Each of the eight registers is written three times, so 24 writes have to reuse slots that
    // either thread may free. The fault has a count of 1 and spoils one of the three writes to
    // 0x0110.
    for (uint32_t i = 0; i < 24; ++i) b.t->write32(uint16_t(0x0100 + 4 * (i % 8)), i);
    EXPECT_EQ(b.t->write_batch_end(), !fail) << round << ::testing::PrintToString(b.lines());
    // 0x011C is written when i % 8 is 7, last with 23, and the fault never touches it.
    EXPECT_EQ(b.t->read32(0x011C), 23u);
  }
  stop = true;
  // The reaper uses the rig's context, so it must be finished before b goes away; destroying a
  // thread that is still joinable would also end the program.
  reaper.join();
}

}  // namespace
