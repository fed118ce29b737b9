// Bulk OUT on the fake bus: what reaches the device and is recorded, and
// completions held, chosen or never given back.

#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>

namespace {

using sim::usb::DeviceSpec;
using sim::usb::Fault;
using sim::usb::Op;
using sim::usb::test::bytes_of;
using sim::usb::test::Opened;
using sim::usb::test::Transfers;
using namespace std::chrono_literals;

class BulkOut : public sim::usb::test::FakeUsb {
 protected:
  // Set in an initializer, so the device is on the bus before the body of any test runs. This
  // relies on the base class having its bus ready once it is constructed.
  int id_ = bus_.add(DeviceSpec{});
};

// A chip that keeps what reaches it.
class SinkChip final : public sim::chip::Function {
 public:
  void attach(sim::chip::Link const&) override {}
  void power_on() override {}
  int control_read(uint32_t, uint8_t*, uint16_t len, unsigned) override { return len; }
  int control_write(uint32_t, uint8_t const*, uint16_t len, unsigned) override { return len; }
  int bulk_out(uint8_t endpoint, uint8_t const* data, size_t len, bool zero_packet) override {
    // The bytes are copied because the pointer is only lent for the call. With a length of zero
    // the copy is empty, even for a null pointer.
    got.push_back({endpoint, zero_packet, std::vector<uint8_t>(data, data + len)});
    return int(len);
  }
  void pull_in(int, std::vector<std::vector<uint8_t>>&) override {}
  std::optional<quarnell::Clock::time_point> next_in_due() override { return std::nullopt; }
  bool wants_unplug() const override { return false; }

  struct Got {
    uint8_t endpoint;
    bool zero_packet;
    std::vector<uint8_t> bytes;
  };
  std::vector<Got> got;
};

// Submitting hands the bytes to the chip at once, while the completion waits for event handling.
// The two halves are checked separately, before and after the call to events.
TEST_F(BulkOut, ReachesTheChipAtSubmissionAndIsRecorded) {
  auto chip = std::make_shared<SinkChip>();
  bus_.set_chip(id_, chip);
  Opened dev(bus_, id_);
  Transfers t(dev.handle, 3, 0);
  // The flag is passed on and recorded as given, although 100 bytes already end in a short packet.
  ASSERT_EQ(t.submit(t.out(0, 0x05, bytes_of(100, 1), LIBUSB_TRANSFER_ADD_ZERO_PACKET)), 0);
  ASSERT_EQ(t.submit(t.out(1, 0x06, bytes_of(1'024, 2))), 0);
  ASSERT_EQ(t.submit(t.out(2, 0x07, bytes_of(48, 3))), 0);
  ASSERT_EQ(chip->got.size(), 3u);  // before any event handling
  EXPECT_EQ(chip->got[1].bytes, bytes_of(1'024, 2));
  EXPECT_TRUE(chip->got[0].zero_packet);
  // Starts at -1 so that a zero written by the call can be told from a value never written.
  int moved = -1;
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x05, nullptr, 0, &moved, 100), 0);  // a zero-length packet
  EXPECT_EQ(moved, 0);

  auto const r = bus_.out_records(id_);
  // Three posted transfers and the blocking one share a single record in order of sending; the
  // sync mark tells them apart.
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0].endpoint, 0x05);
  EXPECT_EQ(r[0].length, 100u);
  EXPECT_TRUE(r[0].zero_packet);
  EXPECT_FALSE(r[1].zero_packet);
  EXPECT_EQ(r[1].bytes, bytes_of(1'024, 2));
  EXPECT_EQ(r[2].endpoint, 0x07);
  EXPECT_TRUE(r[3].sync);
  EXPECT_EQ(r[3].length, 0u);
  dev.events(0);
  // The blocking send leaves no entry here, so the count stays at three.
  EXPECT_EQ(t.done.size(), 3u);
}

// Each case posts two transfers of 200 bytes, handles events once, then releases what is held and
// handles events again. The two lists show in which of the passes the completions came.
TEST_F(BulkOut, CompletionsHeldChosenOrNeverGivenBack) {
  struct Case {
    char const* name;
    // A count of 0 stands for no fault at all, -1 for every transfer, and 1 for the first only,
    // which is why the stalled case gives one stall and one completion.
    Fault fault;
    // These are libusb's transfer status values: 0 completed, 2 timed out, 3 cancelled, 4 stalled.
    std::vector<int> first_pass;  // statuses of the first handling
    std::vector<int> after_release;
    // Compared with the first completion of the first pass only, so the value is not used where
    // that pass is empty.
    int actual;
  } const cases[] = {
      {"plain", {.op = Op::bulk_out, .count = 0}, {0, 0}, {}, 200},
      {"held until released", {.op = Op::bulk_out, .count = -1, .hold = true}, {}, {0, 0}, 200},
      {"timed out", {.op = Op::bulk_out, .count = -1, .status = LIBUSB_TRANSFER_TIMED_OUT}, {2, 2}, {}, 0},
      {"stalled", {.op = Op::bulk_out, .count = 1, .status = LIBUSB_TRANSFER_STALL}, {4, 0}, {}, 0},
      {"short", {.op = Op::bulk_out, .count = -1, .bytes = 100}, {0, 0}, {}, 100},
      {"never, even when cancelled", {.op = Op::bulk_out, .count = -1, .never = true}, {}, {3, 3}, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    Opened dev(bus_, id_);
    sim::usb::UsbKnobs k;
    if (c.fault.count != 0) k.faults = {c.fault};
    bus_.set_knobs(id_, k);
    Transfers t(dev.handle, 2, 0);
    ASSERT_EQ(t.submit(t.out(0, 0x05, bytes_of(200))), 0);
    ASSERT_EQ(t.submit(t.out(1, 0x05, bytes_of(200))), 0);
    // Cancelling is not enough to get these back: the first pass must still be empty, and only the
    // release lets them end as cancelled.
    if (c.fault.never) {
      libusb_cancel_transfer(t.transfer(0));
      libusb_cancel_transfer(t.transfer(1));
    }
    dev.events(10);
    std::vector<int> first;
    for (auto const& d : t.done) first.push_back(d.status);
    EXPECT_EQ(first, c.first_pass);
    if (!t.done.empty()) {
      EXPECT_EQ(t.done.front().actual, c.actual);
    }
    // Emptied so that the second list holds only what came after the release.
    t.done.clear();
    bus_.release(id_);
    dev.events(0);
    std::vector<int> later;
    for (auto const& d : t.done) later.push_back(d.status);
    EXPECT_EQ(later, c.after_release);
  }
}

// A short send is a success with a smaller count, so the result alone does not show that bytes are
// missing. A fault bound to endpoint 0x06 must leave a send on 0x05 untouched.
TEST_F(BulkOut, SynchronousSendsShortOrFailing) {
  struct Case {
    char const* name;
    Fault fault;
    int result;
    int moved;
  } const cases[] = {
      {"whole", {.op = Op::bulk_out, .count = 0}, 0, 200},
      {"short", {.op = Op::bulk_out, .bytes = 100}, 0, 100},
      {"time-out", {.op = Op::bulk_out, .error = LIBUSB_ERROR_TIMEOUT}, LIBUSB_ERROR_TIMEOUT, 0},
      {"stall", {.op = Op::bulk_out, .error = LIBUSB_ERROR_PIPE}, LIBUSB_ERROR_PIPE, 0},
      {"other endpoint", {.op = Op::bulk_out, .endpoint = 0x06, .error = LIBUSB_ERROR_IO}, 0, 200},
  };
  Opened dev(bus_, id_);
  auto payload = bytes_of(200);
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    sim::usb::UsbKnobs k;
    if (c.fault.count != 0) k.faults = {c.fault};
    bus_.set_knobs(id_, k);
    int moved = -1;
    EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x05, payload.data(), 200, &moved, 1000), c.result);
    EXPECT_EQ(moved, c.moved);
  }
  // A halted endpoint refuses until its halt is cleared.
  bus_.set_knobs(id_, {});
  bus_.stall(id_, 0x05);
  int moved = -1;
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x05, payload.data(), 200, &moved, 1000), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(dev.handle, 0x05), 0);
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x05, payload.data(), 200, &moved, 1000), 0);
}

// A pass without waiting must not deliver early. The next pass may wait 10 ms but moves the clock
// only to the due time, 125 microseconds after the submission.
TEST_F(BulkOut, LatencyDelaysCompletionOnTheClockSeam) {
  Opened dev(bus_, id_);
  sim::usb::UsbKnobs k;
  k.bulk_out_latency_us = 125;
  bus_.set_knobs(id_, k);
  Transfers t(dev.handle, 1, 0);
  const auto start = clock_.now();
  ASSERT_EQ(t.submit(t.out(0, 0x05, bytes_of(64))), 0);
  dev.events(0);
  EXPECT_TRUE(t.done.empty());
  dev.events(10);
  EXPECT_EQ(t.done.size(), 1u);
  EXPECT_EQ(clock_.now() - start, 125us);
}

}  // namespace
