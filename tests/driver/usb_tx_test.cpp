// The transport's bulk-OUT sends on the fake bus: the asynchronous path
// with its bound, halts, failures and quiescing; the synchronous path with
// its zero-length packet; the counters under concurrent senders.

#include "driver/libusb_transport.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/usb_rig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing_driver::UsbRig;

// Exercises bulk-OUT sends against a simulated USB device and checks each outcome through the
// bytes that reached it, the log lines, the JSON events and the counters. A test builds a Tx,
// plants faults on the bus, sends, and then lets completions run, either through events(), through
// a later tx_async that reaps finished transfers first, or through quiesce_tx. Until one of these
// runs, a failure on the bus is not yet in the counters. Waits go by the rig's clock, so tests
// with a blocked sender must advance it themselves.
struct Tx {
  UsbRig rig;
  // Declared after rig, so even the implicit member destruction would drop the transport before
  // the handle, context and logger it was given.
  std::unique_ptr<quarnell::UsbTransport> t;

  // The default speed 3 is libusb's high speed, where a bulk packet holds 512 bytes; the lengths
  // in the tests below are chosen around that. ASSERT macros return from the function and so
  // cannot be used in a constructor, hence the EXPECT on open.
  explicit Tx(int speed = 3, bool no_timeout_long = false, const std::string& layout = "default") {
    sim::usb::DeviceSpec s = UsbRig::plain(0x0BDA, 0xB812, 0x0A);
    s.speed = speed;
    s.layout = layout;
    rig.add(s);
    EXPECT_TRUE(rig.open());
    t = std::make_unique<quarnell::UsbTransport>(rig.handle, rig.log.logger, rig.ctx, nullptr, true,
                                                  quarnell::RxMode::kAsync, 0, 0,
                                                  quarnell::PoolExhaust::kPark, no_timeout_long);
    // Switched on only once the transport exists, so calls made while opening and constructing
    // stay out of what count_calls sees.
    rig.bus.log_calls();
  }
  ~Tx() {
    // Whatever a test left held goes and completes, so that nothing calls
    // back into a transport that is gone.
    rig.bus.release(rig.id, -1);
    // A test may already have reset t. Otherwise the wait is bounded: 100 rounds of at most 20 ms,
    // about two seconds, so a transfer that never completes cannot hang the suite.
    if (t) {
      t->quiesce_tx();
      for (int i = 0; i < 100 && t->tx_stats().in_flight > 0; ++i) events(20);
    }
    t.reset();
  }

  void fault(sim::usb::Fault f) { rig.bus.add_fault(rig.id, f); }
  // The whole wait goes into the microseconds field, so ms must stay below 1000. With 0 the call
  // handles what is ready and returns without blocking.
  void events(int ms = 0) {
    timeval tv{0, ms * 1000};
    libusb_handle_events_timeout_completed(rig.ctx, &tv, nullptr);
  }
  std::vector<sim::usb::OutRecord> outs() { return rig.bus.out_records(rig.id); }
  std::vector<std::string> events_text() { return rig.log.events.lines(); }
  // Endpoint -2 matches calls on every endpoint. The comparison yields 0 or 1, which is what gets
  // added to n.
  int count_calls(const std::string& name, int endpoint = -2) {
    int n = 0;
    for (auto& c : rig.bus.calls()) n += c.name == name && (endpoint == -2 || c.endpoint == endpoint);
    return n;
  }
};

// Bytes count up from the seed and wrap after 255, so frame(512) is the same 256-byte run twice.
// Equal arguments give equal frames, which lets a test rebuild the expected bytes after wiping its
// own buffer.
std::vector<uint8_t> frame(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> f(n);
  for (size_t i = 0; i < n; ++i) f[i] = uint8_t(seed + i);
  return f;
}

// A fault on bulk-OUT transfers that changes nothing until the caller sets a status, error, byte
// count or hold. The default strikes one transfer; the tests pass -1 when it has to cover every
// send that follows.
sim::usb::Fault out_fault(int64_t count = 1) {
  sim::usb::Fault f;
  f.op = sim::usb::Op::bulk_out;
  f.count = count;
  return f;
}

TEST(TxAsync, SendsACopyWithTheZeroPacketFlag) {
  Tx tx;
  std::vector<uint8_t> f = frame(512);
  ASSERT_TRUE(tx.t->tx_async(0x05, f.data(), f.size(), 500));
  f.assign(f.size(), 0);  // the caller's buffer is free at once
  tx.t->quiesce_tx();
  const auto outs = tx.outs();
  ASSERT_EQ(outs.size(), 1u);
  EXPECT_EQ(outs[0].endpoint, 0x05);
  // 512 bytes fill a high-speed packet exactly, so without a zero-length packet the device could
  // not tell that the transfer has ended.
  EXPECT_TRUE(outs[0].zero_packet);
  EXPECT_FALSE(outs[0].sync);
  EXPECT_EQ(outs[0].bytes, frame(512));
  const TxStats s = tx.t->tx_stats();
  EXPECT_EQ(s.submitted, 1u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.in_flight, 0);
}

TEST(TxAsync, The257thSendWaitsForRoom) {
  Tx tx;
  sim::usb::Fault hold = out_fault(-1);
  hold.hold = true;
  tx.fault(hold);
  const std::vector<uint8_t> f = frame(100);
  // Fills the bound exactly. The hold fault keeps all 256 from completing, so no slot frees up by
  // itself.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(tx.t->tx_async(0x05, f.data(), f.size(), 0));
  EXPECT_EQ(tx.t->tx_stats().in_flight, 256);

  std::atomic<bool> done{false};
  // A plain bool is enough: the thread writes it before it ends and the test reads it only after
  // join.
  bool sent = false;
  std::thread sender([&] {
    sent = tx.t->tx_async(0x05, f.data(), f.size(), 0);
    done = true;
  });
  // Without this wait the check that done is false would prove nothing, since the thread might not
  // have reached tx_async yet.
  tx.rig.clock.wait_for_sleepers(1);  // waiting for room, on the clock
  EXPECT_FALSE(done.load());
  EXPECT_EQ(tx.rig.bus.in_flight(tx.rig.id), 256);
  // One completion makes room for one send: 256 - 1 + 1 leaves 256 in flight at the end, with 257
  // submitted.
  tx.rig.bus.release(tx.rig.id, 1);
  // The sender sleeps on the rig's clock and wakes only when that moves, so join without this loop
  // would hang.
  while (!done.load()) {
    tx.rig.clock.advance(2ms);
    std::this_thread::yield();
  }
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_EQ(tx.t->tx_stats().submitted, 257u);
  EXPECT_EQ(tx.t->tx_stats().in_flight, 256);
}

TEST(TxAsync, RefusedAfterQuiesce) {
  Tx tx;
  tx.t->quiesce_tx();
  // Dropping the calls quiesce_tx made lets the empty list below show that a refused send never
  // reaches libusb. It is not counted as submitted either.
  tx.rig.bus.clear_calls();
  const std::vector<uint8_t> f = frame(64);
  EXPECT_FALSE(tx.t->tx_async(0x05, f.data(), f.size(), 0));
  EXPECT_TRUE(tx.rig.bus.calls().empty());
  EXPECT_EQ(tx.t->tx_stats().submitted, 0u);
  // The synchronous path still works.
  EXPECT_EQ(tx.t->tx_sync(0x05, f.data(), f.size(), 20), 64);
}

TEST(TxAsync, HaltsAreClearedOncePerEndpointAndAfterAStall) {
  Tx tx;
  sim::usb::Fault stall = out_fault();
  stall.endpoint = 0x05;
  stall.status = LIBUSB_TRANSFER_STALL;
  tx.fault(stall);
  const std::vector<uint8_t> f = frame(64);
  // The first send clears the halt on 0x05 and then stalls. The send on 0x06 reaps that stall,
  // clears 0x05 again and only then clears 0x06 for its own first use. The last two sends clear
  // nothing, which makes two clears on 0x05 and one on 0x06.
  ASSERT_TRUE(tx.t->tx_async(0x05, f.data(), f.size(), 0));
  ASSERT_TRUE(tx.t->tx_async(0x06, f.data(), f.size(), 0));  // reaps the stall first
  ASSERT_TRUE(tx.t->tx_async(0x05, f.data(), f.size(), 0));
  ASSERT_TRUE(tx.t->tx_async(0x06, f.data(), f.size(), 0));
  tx.t->quiesce_tx();
  // The first clear and the clear after a stall log different texts, so each line appears once
  // although libusb_clear_halt ran twice on 0x05.
  EXPECT_EQ(tx.rig.log.count("libusb_clear_halt(EP 0x05) rc=0"), 1);
  EXPECT_EQ(tx.rig.log.count("libusb_clear_halt(EP 0x06) rc=0"), 1);
  EXPECT_EQ(tx.rig.log.count("TX EP 0x05 re-clear_halt after wedge rc=0"), 1);
  EXPECT_EQ(tx.count_calls("libusb_clear_halt", 0x05), 2);
  EXPECT_EQ(tx.count_calls("libusb_clear_halt", 0x06), 1);
  // The re-clear comes before the send that found the stall.
  const auto lines = tx.rig.log.messages();
  size_t reclear = 0, first6 = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == "TX EP 0x05 re-clear_halt after wedge rc=0") reclear = i;
    if (lines[i] == "libusb_clear_halt(EP 0x06) rc=0") first6 = i;
  }
  EXPECT_LT(reclear, first6);
  EXPECT_EQ(tx.t->tx_stats().failed, 1u);
}

TEST(TxAsync, FailuresAreCountedAndReported) {
  {
    Tx tx;
    sim::usb::Fault f;
    // This fault hits the submission itself, so tx_async returns false at once and nothing is left
    // in flight. The attempt still counts as submitted, and last_error is the libusb code.
    f.op = sim::usb::Op::submit;
    f.error = LIBUSB_ERROR_IO;
    tx.fault(f);
    const std::vector<uint8_t> d = frame(64);
    EXPECT_FALSE(tx.t->tx_async(0x05, d.data(), d.size(), 0));
    EXPECT_TRUE(tx.rig.log.has("Failed to send packet, error code: -1"));
    const auto ev = tx.events_text();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], R"({"ev":"tx.fail","rc":-1,"timeout":false})");
    EXPECT_EQ(testing_driver::parse(ev[0])["rc"], -1);
    const TxStats s = tx.t->tx_stats();
    EXPECT_EQ(s.submitted, 1u);
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.in_flight, 0);
    EXPECT_EQ(s.last_error, -1);
  }
  {
    Tx tx;
    sim::usb::Fault f = out_fault();
    f.status = LIBUSB_TRANSFER_TIMED_OUT;
    f.bytes = 0;
    tx.fault(f);
    const std::vector<uint8_t> d = frame(64);
    // The submission succeeds, so the answer is true. The time-out shows only when the completion
    // is handled, and last_error then holds the negated transfer status: 2 becomes -2.
    EXPECT_TRUE(tx.t->tx_async(0x05, d.data(), d.size(), 0));
    tx.events();  // reaped before a quiesce could cancel it
    EXPECT_TRUE(tx.rig.log.has("Failed to send packet, status: 2, actual length: 0"));
    const auto ev = tx.events_text();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0], R"({"ev":"tx.fail","status":2,"actual_len":0,"timeout":true})");
    EXPECT_TRUE(testing_driver::parse(ev[0])["timeout"].get<bool>());
    const TxStats s = tx.t->tx_stats();
    EXPECT_EQ(s.failed, 1u);
    EXPECT_EQ(s.last_error, -2);
    EXPECT_TRUE(s.last_timeout);
  }
  {
    // Short counts as failed; cancelled does not.
    Tx tx;
    sim::usb::Fault s = out_fault();
    s.bytes = 50;
    tx.fault(s);
    sim::usb::Fault c = out_fault();
    // Matching sends are numbered from 1, so the first send gets the short count and the second
    // the cancellation.
    c.from = 2;
    c.status = LIBUSB_TRANSFER_CANCELLED;
    tx.fault(c);
    const std::vector<uint8_t> d = frame(64);
    EXPECT_TRUE(tx.t->tx_async(0x05, d.data(), d.size(), 0));
    EXPECT_TRUE(tx.t->tx_async(0x05, d.data(), d.size(), 0));
    tx.events();
    EXPECT_TRUE(tx.rig.log.has("Failed to send packet, status: 0, actual length: 50"));
    const TxStats st = tx.t->tx_stats();
    EXPECT_EQ(st.submitted, 2u);
    EXPECT_EQ(st.failed, 1u);
    EXPECT_EQ(st.in_flight, 0);
    // The short transfer completed with status 0, so it counts as failed with last_error 0. The
    // cancellation after it leaves both values alone.
    EXPECT_EQ(st.last_error, 0);
  }
}

TEST(TxSync, ZeroLengthPacketAndOutcomes) {
  struct Row {
    const char* name;
    bool zlp;
    size_t length;
    std::vector<sim::usb::Fault> faults;
    int answer;
    std::vector<size_t> records;  // lengths that reached the device
    std::string line;
    int failed;
    int last_error;
    bool timeout;
  };
  // On the synchronous path the zero-length packet is a bulk transfer of its own, so it is the
  // second one after the frame. Its failure becomes the answer of tx_sync even though all 1024
  // bytes were delivered.
  sim::usb::Fault zlp_fails = out_fault();
  zlp_fails.from = 2;
  zlp_fails.error = LIBUSB_ERROR_PIPE;
  // A short send answers with the bytes sent, 100 of 200, yet counts as failed. Its last_error of
  // -1000 lies outside libusb's own codes, which keeps it apart from them.
  sim::usb::Fault half = out_fault();
  half.bytes = 100;
  sim::usb::Fault timeout = out_fault();
  timeout.error = LIBUSB_ERROR_TIMEOUT;
  timeout.bytes = 0;
  const Row rows[] = {
      {"ZLP after a packet multiple", true, 1024, {}, 1024, {1024, 0}, "bulk_send EP 5 OK 1024 bytes", 0, 0, false},
      {"no ZLP after 1000 bytes", true, 1000, {}, 1000, {1000}, "bulk_send EP 5 OK 1000 bytes", 0, 0, false},
      {"ZLP option off", false, 1024, {}, 1024, {1024}, "bulk_send EP 5 OK 1024 bytes", 0, 0, false},
      {"failing ZLP", true, 1024, {zlp_fails}, LIBUSB_ERROR_PIPE, {1024, 0},
       "bulk_send EP 5 FAIL rc=-9 on the zero-length packet ending a 1024-byte transfer", 1, -9, false},
      {"short", false, 200, {half}, 100, {200}, "bulk_send EP 5 SHORT 100/200 bytes", 1, -1000, false},
      {"time-out", false, 200, {timeout}, LIBUSB_ERROR_TIMEOUT, {200},
       "bulk_send EP 5 FAIL rc=-7 got 0/200", 1, -7, true},
      {"success", false, 200, {}, 200, {200}, "bulk_send EP 5 OK 200 bytes", 0, 0, false},
  };
  for (const Row& row : rows) {
    // A fresh transport for each row, so counters and log start empty.
    Tx tx;
    tx.t->set_tx_sync_zlp(row.zlp);
    for (const auto& f : row.faults) tx.fault(f);
    const std::vector<uint8_t> d = frame(row.length);
    EXPECT_EQ(tx.t->tx_sync(0x05, d.data(), d.size(), 20), row.answer) << row.name;
    std::vector<size_t> lengths;
    for (const auto& r : tx.outs()) {
      lengths.push_back(r.length);
      EXPECT_TRUE(r.sync);
      EXPECT_EQ(r.endpoint, 0x05);
    }
    EXPECT_EQ(lengths, row.records) << row.name;
    EXPECT_TRUE(tx.rig.log.has(row.line)) << row.name;
    const TxStats s = tx.t->tx_stats();
    // The frame and its zero-length packet count as one submission, also where two records reached
    // the device.
    EXPECT_EQ(s.submitted, 1u) << row.name;
    EXPECT_EQ(s.failed, uint64_t(row.failed)) << row.name;
    EXPECT_EQ(s.last_error, row.last_error) << row.name;
    EXPECT_EQ(s.last_timeout, row.timeout) << row.name;
  }
}

// The frame and its zero-length packet must be one unit towards other senders. If a 700-byte frame
// slipped in between, the device would take it as the continuation of the 1024 bytes.
TEST(TxSync, FrameAndItsZeroPacketStayTogether) {
  Tx tx;
  tx.t->set_tx_sync_zlp(true);
  const std::vector<uint8_t> whole = frame(1024, 1), odd = frame(700, 2);
  std::thread a([&] {
    for (int i = 0; i < 500; ++i) tx.t->tx_sync(0x05, whole.data(), whole.size(), 20);
  });
  std::thread b([&] {
    for (int i = 0; i < 500; ++i) tx.t->tx_sync(0x05, odd.data(), odd.size(), 20);
  });
  a.join();
  b.join();
  const auto outs = tx.outs();
  // 500 frames of 1024 bytes bring a zero-length packet each, while 700 is no multiple of 512 and
  // brings none: 500 * 2 + 500 = 1500.
  ASSERT_EQ(outs.size(), 1500u);
  for (size_t i = 0; i < outs.size(); ++i) {
    if (outs[i].length == 1024) {
      ASSERT_LT(i + 1, outs.size());
      EXPECT_EQ(outs[i + 1].length, 0u) << i;
    }
    if (outs[i].length == 0) {
      ASSERT_GT(i, 0u);
      EXPECT_EQ(outs[i - 1].length, 1024u) << i;
    }
  }
}

// With the option on, a frame longer than one packet gets timeout 0, which libusb takes as no
// limit. A frame of exactly one packet keeps the caller's 20 ms, so 512 keeps it and 513 does not.
TEST(TxSync, LongDataFramesWaitWithoutLimit) {
  struct Row {
    const char* layout;
    bool option;
    size_t length;
    int64_t timeout_ms;
  };
  const Row rows[] = {
      {"no_out", true, 65, 0},       // no packet size known: 64 stands in
      {"no_out", true, 64, 20},
      {"default", true, 513, 0},     // high speed: 512
      {"default", true, 512, 20},
      {"default", false, 4000, 20},
  };
  for (const Row& row : rows) {
    Tx tx(3, row.option, row.layout);
    const std::vector<uint8_t> d = frame(row.length);
    tx.t->tx_sync_data(0x05, d.data(), d.size(), 20);
    // Starts at -1 because 0 is an expected value here; a send that never reached libusb must not
    // look like an unlimited one.
    int64_t seen = -1;
    for (auto& c : tx.rig.bus.calls())
      if (c.name == "libusb_bulk_transfer") seen = c.timeout_ms;
    EXPECT_EQ(seen, row.timeout_ms) << row.layout << " " << row.length;
  }
}

TEST(TxQuiesce, TimesOutOnTransfersThatNeverComplete) {
  Tx tx;
  sim::usb::Fault never = out_fault(-1);
  // These transfers stay in flight through everything quiesce_tx does, so only its own time limit
  // can end the wait.
  never.never = true;
  tx.fault(never);
  const std::vector<uint8_t> d = frame(64);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.t->tx_async(0x05, d.data(), d.size(), 0));
  const auto t0 = tx.rig.clock.now();
  tx.t->quiesce_tx();
  // Two seconds on the rig's clock is the limit; the extra 100 ms leaves room for the last step of
  // the wait.
  EXPECT_GE(tx.rig.clock.now() - t0, 2s);
  EXPECT_LT(tx.rig.clock.now() - t0, 2s + 100ms);
  EXPECT_TRUE(tx.rig.log.has(
      "TX quiesce timed out with 3 transfer(s) still in flight — the USB close that follows is "
      "unsafe"));
  const auto ev = tx.events_text();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], R"({"ev":"tx.quiesce_timeout","inflight":3})");
  EXPECT_EQ(testing_driver::parse(ev[0])["inflight"], 3);

  // Once is enough.
  tx.rig.bus.clear_calls();
  tx.t->quiesce_tx();
  EXPECT_TRUE(tx.rig.bus.calls().empty());
  EXPECT_EQ(tx.events_text().size(), 1u);

  // The stuck transfers have to complete while the transport still exists, since their completions
  // lead back into it.
  tx.rig.bus.release(tx.rig.id, -1);
  while (tx.t->tx_stats().in_flight > 0) tx.events(20);
}

TEST(TxQuiesce, DestroyedWithSendsInFlight) {
  Tx tx;
  const std::vector<uint8_t> d = frame(64);
  ASSERT_TRUE(tx.t->tx_async(0x05, d.data(), d.size(), 0));
  ASSERT_TRUE(tx.t->tx_async(0x06, d.data(), d.size(), 0));
  // Destroying without a quiesce is reported as an error, but the destructor still drains both
  // sends: the bus ends with none in flight and no time-out is logged.
  tx.t.reset();
  const auto lines = tx.rig.log.messages();
  const std::string destroyed =
      "USB transport destroyed with TX in flight — the owner should quiesce (IRadio::Stop) and "
      "release the device BEFORE libusb_close/libusb_exit; see the teardown order of the device "
      "session";
  EXPECT_TRUE(tx.rig.log.has(destroyed));
  EXPECT_FALSE(tx.rig.log.has(
      "TX quiesce timed out with 2 transfer(s) still in flight — the USB close that follows is "
      "unsafe"));
  EXPECT_EQ(tx.rig.bus.in_flight(tx.rig.id), 0);

  // Quiesced first: no error line.
  Tx quiet;
  ASSERT_TRUE(quiet.t->tx_async(0x05, d.data(), d.size(), 0));
  quiet.t->quiesce_tx();
  quiet.t.reset();
  EXPECT_FALSE(quiet.rig.log.has(destroyed));
}

TEST(TxAsync, ConcurrentSendersAndAnEventThread) {
  Tx tx;
  std::atomic<bool> stop_events{false};
  std::atomic<int> senders_done{0};
  // Completions are handled here while the senders may also reap them inside tx_async, so the
  // counters are updated from several threads at once.
  std::thread events([&] {
    while (!stop_events.load()) tx.events(0);
  });
  std::vector<std::thread> senders;
  for (int s = 0; s < 4; ++s) {
    senders.emplace_back([&, s] {
      const std::vector<uint8_t> d = frame(100 + size_t(s), uint8_t(s));
      // The endpoints are 0x05, 0x06, 0x07 and 0x05 again, so two senders share one endpoint while
      // the others have their own.
      for (int i = 0; i < 10000; ++i) tx.t->tx_async(uint8_t(0x05 + s % 3), d.data(), d.size(), 0);
      ++senders_done;
    });
  }
  // A sender waiting for room sleeps on the clock: keep it moving.
  while (senders_done.load() < 4) {
    tx.rig.clock.advance(2ms);
    std::this_thread::yield();
  }
  for (auto& s : senders) s.join();
  // The event thread keeps running until the last sender has returned, so senders short of room
  // still see completions.
  stop_events = true;
  events.join();
  tx.t->quiesce_tx();
  const TxStats s = tx.t->tx_stats();
  EXPECT_EQ(s.submitted, 40000u);
  EXPECT_EQ(s.failed, 0u);
  EXPECT_EQ(s.in_flight, 0);
  // 4 * 10000 sends, each recorded once: none was lost or doubled while waiting for room.
  EXPECT_EQ(tx.outs().size(), 40000u);
  EXPECT_FALSE(tx.rig.log.has(
      "TX quiesce timed out with 0 transfer(s) still in flight — the USB close that follows is "
      "unsafe"));
}

}  // namespace
