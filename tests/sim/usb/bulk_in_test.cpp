// Bulk IN on the fake bus: frames cut into packets of the endpoint's size
// and the transfers they end, scripted completions, numbered buffers, the
// chip as the source, and the endpoint's faults.

#include "tests/sim/usb/fake_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>

namespace {

using sim::usb::DeviceSpec;
using sim::usb::Fault;
using sim::usb::InCompletion;
using sim::usb::Op;
using sim::usb::test::Opened;
using sim::usb::test::Transfers;
using namespace std::chrono_literals;

using Frames = std::vector<std::vector<uint8_t>>;

std::vector<uint8_t> frame(size_t n, uint8_t seed) { return sim::usb::test::bytes_of(n, seed); }

// Keeps completion order and leaves out transfers still posted, so one vector comparison checks
// both the number of finished transfers and the size of each.
std::vector<int> lengths(std::vector<Transfers::Done> const& done) {
  std::vector<int> out;
  for (auto const& d : done) out.push_back(d.actual);
  return out;
}

class BulkIn : public sim::usb::test::FakeUsb {};

// A transfer ends when a packet shorter than the endpoint's size arrives or when its 16,384-byte
// buffer is full; a frame boundary alone does not end it. A part of 16,376 bytes is fifteen
// packets of 1,024 and one of 1,016, so it ends its own transfer 8 bytes before the buffer is
// full.
TEST_F(BulkIn, FramesEndTransfersAtShortPacketsOrWhenFull) {
  // A part of 16,376 bytes, its head sent twice, cut short, and the trailer.
  const auto part = frame(16'376, 1);
  auto head = [&](size_t n) { return std::vector<uint8_t>(part.begin(), part.begin() + long(n)); };
  // The cuts at 4,096, 8,192 and 15,360 bytes fall on whole packets, so the next frame continues
  // in the same transfer. With 8,192 bytes sent first, the part fills the other 8,192 and its last
  // 8,184 go to the second transfer. After 15,360 bytes the trailer joins for 15,552, while a
  // whole part gives up 1,024 bytes and leaves 15,352.
  struct Case {
    char const* name;
    Frames frames;
    // Three full packets alone would leave the transfer open; the empty frame after them acts as a
    // zero-length packet and ends it at 3,072.
    std::vector<int> lengths;
  } const cases[] = {
      {"four parts and a trailer", {part, part, part, part, frame(192, 9)}, {16'376, 16'376, 16'376, 16'376, 192}},
      {"first 8,192 bytes twice", {head(8'192), part}, {16'384, 8'184}},
      {"first 4,096 bytes twice", {head(4'096), part}, {16'384, 4'088}},
      {"cut to 15,360, then the trailer", {head(15'360), frame(192, 9)}, {15'552}},
      {"cut to 15,360, then the next part", {head(15'360), part}, {16'384, 15'352}},
      {"20,000 bytes", {frame(20'000, 3)}, {16'384, 3'616}},
      {"an empty frame ends a transfer", {head(1'024 * 3), {}}, {3'072}},
  };
  // Both packet sizes must give the same lengths: each cut is a multiple of 1,024 and so of 512,
  // and the last packet of every part or trailer is short at either size.
  for (int speed : {LIBUSB_SPEED_SUPER, LIBUSB_SPEED_HIGH}) {
    const int id = bus_.add(DeviceSpec{.speed = speed, .chip = nullptr});
    Opened dev(bus_, id);
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (speed == LIBUSB_SPEED_SUPER ? " at 1024" : " at 512"));
      // Eight transfers are more than the longest case needs, which is five, so no case stops for
      // want of a posted buffer.
      Transfers t(dev.handle, 8, 16'384);
      t.post_in(8);
      bus_.feed_frames(id, c.frames);
      dev.events(0);
      EXPECT_EQ(lengths(t.done), c.lengths);
      // The bytes are the frames' bytes, in order, whatever the cuts.
      std::vector<uint8_t> sent, received;
      for (auto const& f : c.frames) sent.insert(sent.end(), f.begin(), f.end());
      for (auto const& d : t.done) received.insert(received.end(), d.bytes.begin(), d.bytes.end());
      EXPECT_EQ(received, sent);
      // Transfers that have already finished just refuse the cancel, and that answer is ignored.
      // The others must end here, or the next case's frames could land in buffers left over from
      // this one.
      for (int i = 0; i < 8; ++i) libusb_cancel_transfer(t.transfer(i));
      dev.events(0);
    }
  }
}

// A buffer of 16,000 bytes is not a multiple of the packet size. Fifteen packets take 15,360 bytes
// and leave room for 640, but the part's last packet has 1,016. The transfer is filled and ends
// with an overflow, and 376 bytes are dropped rather than carried into the next transfer.
TEST_F(BulkIn, PacketLargerThanTheRoomLeftOverflows) {
  const int id = bus_.add(DeviceSpec{});
  Opened dev(bus_, id);
  Transfers t(dev.handle, 2, 16'000);
  t.post_in(2);
  bus_.feed_frames(id, {frame(16'376, 2), frame(192, 3)});
  dev.events(0);
  // Must stop the test on a mismatch, since the lines below index both entries.
  ASSERT_EQ(t.done.size(), 2u);
  EXPECT_EQ(t.done[0].status, LIBUSB_TRANSFER_OVERFLOW);
  EXPECT_EQ(t.done[0].actual, 16'000);
  EXPECT_EQ(t.done[1].status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(t.done[1].actual, 192);  // the rest of the packet is lost
}

// The blocking call follows the same packet rules as posted transfers. The first read takes 8,192
// bytes of each of the first two frames, the second takes the remaining 8,184, and the third ends
// at the short 300-byte frame.
TEST_F(BulkIn, SynchronousReadsFrameAlike) {
  const int id = bus_.add(DeviceSpec{});
  Opened dev(bus_, id);
  const auto part = frame(16'376, 4);
  bus_.feed_frames(id, {std::vector<uint8_t>(part.begin(), part.begin() + 8'192), part, frame(300, 5)});
  std::vector<uint8_t> buf(16'384);
  std::vector<int> got;
  for (int i = 0; i < 3; ++i) {
    int moved = 0;
    EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x84, buf.data(), int(buf.size()), &moved, 100), 0);
    got.push_back(moved);
  }
  EXPECT_EQ(got, (std::vector<int>{16'384, 8'184, 300}));
  // Nothing more: the time-out, with the bytes that came.
  bus_.feed_frames(id, {frame(2'048, 6)});
  int moved = 0;
  // 2,048 bytes are whole packets, so nothing ends the read and it waits out its full time-out.
  // The wait passes on the fixture's clock, which is why the elapsed time can be compared exactly.
  const auto start = clock_.now();
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x84, buf.data(), int(buf.size()), &moved, 100), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 2'048);
  EXPECT_EQ(clock_.now() - start, 100ms);
}

// An error can come with bytes already moved, so callers have to look at the count even when the
// call fails. Here the first read reports a time-out together with 100 bytes.
TEST_F(BulkIn, SynchronousReadFaults) {
  const int id = bus_.add(DeviceSpec{});
  Opened dev(bus_, id);
  // A count of 1 spends the fault on the first read, so the second one gets a whole 1,000-byte
  // buffer, which ends the read because its last packet is short.
  bus_.add_fault(id, Fault{.op = Op::bulk_in, .count = 1, .error = LIBUSB_ERROR_TIMEOUT, .bytes = 100});
  bus_.feed_numbered(id, -1, 1'000);
  std::vector<uint8_t> buf(16'384);
  int moved = 0;
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x84, buf.data(), int(buf.size()), &moved, 200), LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(moved, 100);
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x84, buf.data(), int(buf.size()), &moved, 200), 0);
  EXPECT_EQ(moved, 1'000);
  bus_.unplug(id);
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x84, buf.data(), int(buf.size()), &moved, 200), LIBUSB_ERROR_NO_DEVICE);
}

// Status and bytes go out exactly as scripted, even in pairs such as a time-out with 10 bytes or a
// completion with none. A scripted NO_DEVICE is only a status: the device stays, and the two
// entries after it are still delivered.
TEST_F(BulkIn, ScriptedCompletionsPassAsGiven) {
  const int id = bus_.add(DeviceSpec{.chip = nullptr});
  Opened dev(bus_, id);
  const std::vector<InCompletion> script = {
      {LIBUSB_TRANSFER_COMPLETED, frame(16'384, 1)}, {LIBUSB_TRANSFER_COMPLETED, {}},
      {LIBUSB_TRANSFER_TIMED_OUT, frame(10, 2)},     {LIBUSB_TRANSFER_STALL, {}},
      {LIBUSB_TRANSFER_ERROR, {}},                   {LIBUSB_TRANSFER_NO_DEVICE, {}},
      {LIBUSB_TRANSFER_CANCELLED, {}},               {LIBUSB_TRANSFER_COMPLETED, frame(999, 3)},
  };
  Transfers t(dev.handle, 8, 16'384);
  t.post_in(8);
  bus_.feed_completions(id, script);
  dev.events(0);
  ASSERT_EQ(t.done.size(), script.size());
  for (size_t i = 0; i < script.size(); ++i) {
    EXPECT_EQ(t.done[i].status, script[i].status) << i;
    EXPECT_EQ(t.done[i].bytes, script[i].bytes) << i;
  }
}

// Twenty buffers pass through eight transfers, so each finished transfer has to be posted again
// for the feed to go on.
TEST_F(BulkIn, NumberedBuffersArriveInOrder) {
  const int id = bus_.add(DeviceSpec{});
  Opened dev(bus_, id);
  bus_.feed_numbered(id, 20);
  Transfers t(dev.handle, 8, 16'384);
  t.post_in(8);
  std::vector<uint64_t> numbers;
  // The limit of ten passes keeps a stuck feed from looping forever; the comparison at the end
  // then fails on the missing numbers.
  for (int pass = 0; pass < 10 && numbers.size() < 20; ++pass) {
    // The list of finished transfers keeps growing, so each pass reads only the entries added
    // since this mark.
    const size_t before = t.done.size();
    dev.events(10);
    for (size_t i = before; i < t.done.size(); ++i) {
      auto const& d = t.done[i];
      ASSERT_EQ(d.actual, 16'384);
      uint64_t first = 0, last = 0;
      std::memcpy(&first, d.bytes.data(), 8);
      // The number stands in the first and the last eight bytes, the latter at 16,384 - 8 =
      // 16,376. Equal values show that both ends of the transfer came from the same buffer.
      std::memcpy(&last, d.bytes.data() + 16'376, 8);
      EXPECT_EQ(first, last);
      numbers.push_back(first);
      t.submit(t.in(d.slot));
    }
  }
  std::vector<uint64_t> expect(20);
  for (size_t i = 0; i < 20; ++i) expect[i] = i;
  EXPECT_EQ(numbers, expect);
}

// Three buffers of 64 bytes meet four transfers. The first takes one, the second fails and takes
// none, the third gets the second buffer cut to 16 bytes, and the fourth gets the last one.
TEST_F(BulkIn, LatencyAndStatusFaultsOfTheEndpoint) {
  const int id = bus_.add(DeviceSpec{});
  Opened dev(bus_, id);
  sim::usb::UsbKnobs k;
  k.bulk_in_latency_us = 2'000;
  // The position counts from one: 2 hits the second transfer, which is index 1 in the finished
  // list.
  k.faults = {{.op = Op::bulk_in, .from = 2, .count = 1, .status = LIBUSB_TRANSFER_ERROR},
              {.op = Op::bulk_in, .from = 3, .count = 1, .bytes = 16}};
  bus_.set_knobs(id, k);
  bus_.feed_numbered(id, 3, 64);
  Transfers t(dev.handle, 4, 512);
  // Taken before posting, because the latency runs from there. The four delays run side by side,
  // so the total is 2 ms and not 8.
  const auto start = clock_.now();
  t.post_in(4);
  while (t.done.size() < 4 && clock_.now() - start < 1s) dev.events(50);
  EXPECT_EQ(clock_.now() - start, 2ms);  // all four were due 2 ms after posting
  ASSERT_EQ(t.done.size(), 4u);
  EXPECT_EQ(t.done[1].status, LIBUSB_TRANSFER_ERROR);  // its data went to the next one
  EXPECT_EQ(lengths(t.done), (std::vector<int>{64, 0, 16, 64}));
}

// The same halt shows as a STALL status on a posted transfer and as a PIPE error from the blocking
// call. It lasts over both until the halt is cleared.
TEST_F(BulkIn, StalledEndpointUntilClearHalt) {
  const int id = bus_.add(DeviceSpec{});
  Opened dev(bus_, id);
  bus_.stall(id, 0x84);
  bus_.feed_numbered(id, -1, 100);
  Transfers t(dev.handle, 2, 512);
  t.post_in(1);
  dev.events(0);
  ASSERT_EQ(t.done.size(), 1u);
  EXPECT_EQ(t.done[0].status, LIBUSB_TRANSFER_STALL);
  int moved = 0;
  uint8_t buf[512];
  EXPECT_EQ(libusb_bulk_transfer(dev.handle, 0x84, buf, 512, &moved, 10), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(libusb_clear_halt(dev.handle, 0x84), 0);
  ASSERT_EQ(t.submit(t.in(1)), 0);
  dev.events(0);
  ASSERT_EQ(t.done.size(), 2u);
  EXPECT_EQ(t.done[1].status, LIBUSB_TRANSFER_COMPLETED);
  EXPECT_EQ(t.done[1].actual, 100);
}

// A chip that sends the frames it was given, one per posted transfer, and
// notes how many transfers it was told were posted.
class FrameChip final : public sim::chip::Function {
 public:
  void attach(sim::chip::Link const&) override {}
  void power_on() override {}
  // Every register reads as zero, whatever its address.
  int control_read(uint32_t, uint8_t* data, uint16_t len, unsigned) override {
    std::memset(data, 0, len);
    return len;
  }
  int control_write(uint32_t, uint8_t const*, uint16_t len, unsigned) override { return len; }
  int bulk_out(uint8_t, uint8_t const*, size_t len, bool) override { return int(len); }
  // Hands over at most one frame for each posted transfer. That fits because the tests queue only
  // frames that end in a short packet and fit one buffer.
  void pull_in(int posted, std::vector<std::vector<uint8_t>>& frames) override {
    // Noted before the time check, so a request that is turned away still counts.
    told.push_back(posted);
    if (due && quarnell::clock().now() < *due) return;
    for (int i = 0; i < posted && !queue.empty(); ++i) {
      frames.push_back(std::move(queue.front()));
      queue.pop_front();
    }
  }
  std::optional<quarnell::Clock::time_point> next_in_due() override { return due; }
  bool wants_unplug() const override { return unplug; }

  std::optional<quarnell::Clock::time_point> due;  // nothing before this time
  std::deque<std::vector<uint8_t>> queue;
  std::vector<int> told;
  bool unplug = false;
};

TEST_F(BulkIn, ChipFramesEnterOnlyPostedTransfers) {
  const int id = bus_.add(DeviceSpec{});
  auto chip = std::make_shared<FrameChip>();
  for (uint8_t i = 0; i < 6; ++i) chip->queue.push_back(frame(16'376, i));
  bus_.set_chip(id, chip);
  Opened dev(bus_, id);
  dev.events(0);  // nothing posted: the chip is asked and keeps its frames
  // Exactly one entry: a single event pass asks the chip once, even with nothing posted.
  EXPECT_EQ(chip->told, std::vector<int>{0});
  EXPECT_EQ(chip->queue.size(), 6u);

  Transfers t(dev.handle, 4, 16'384);
  t.post_in(4);
  dev.events(0);
  EXPECT_EQ(chip->told.back(), 4);
  // The round brackets make four copies of 16,376; braces would make a list of the two numbers.
  // Two of the six frames stay queued.
  EXPECT_EQ(lengths(t.done), std::vector<int>(4, 16'376));
  EXPECT_EQ(t.done[3].bytes, frame(16'376, 3));

  // The chip asks to leave: the device goes, what is posted ends NO_DEVICE.
  t.done.clear();
  // The two frames left over would otherwise be able to complete the new transfers before the
  // device goes.
  chip->queue.clear();
  t.post_in(2);
  chip->unplug = true;
  dev.events(0);
  ASSERT_EQ(t.done.size(), 2u);
  EXPECT_EQ(t.done[0].status, LIBUSB_TRANSFER_NO_DEVICE);
  // The time is in seconds, so this value puts the return out of reach of the test.
  EXPECT_EQ(bus_.device(id)["away_until"].get<double>(), 1e18);
}

TEST_F(BulkIn, EventHandlingWakesWhenTheChipIsDue) {
  const int id = bus_.add(DeviceSpec{});
  auto chip = std::make_shared<FrameChip>();
  chip->queue.push_back(frame(192, 1));
  // The due time is fixed before the device is opened, yet exactly 3 ms are measured from a later
  // start. Opening and posting must therefore take no time on this clock.
  chip->due = clock_.now() + 3ms;
  bus_.set_chip(id, chip);
  Opened dev(bus_, id);
  Transfers t(dev.handle, 1, 16'384);
  t.post_in(1);
  const auto start = clock_.now();
  // The wait may last 100 ms but has to end at the chip's due time, with the frame delivered in
  // the same call.
  EXPECT_EQ(dev.events(100), 0);
  ASSERT_EQ(t.done.size(), 1u);
  EXPECT_EQ(t.done[0].actual, 192);
  EXPECT_EQ(clock_.now() - start, 3ms);
}

// Twelve frames would fill twelve transfers, but the device goes after ten, so the last two
// transfers must end without data.
TEST_F(BulkIn, UnplugAfterTheChipsFrames) {
  const int id = bus_.add(DeviceSpec{});
  auto chip = std::make_shared<FrameChip>();
  for (uint8_t i = 0; i < 12; ++i) chip->queue.push_back(frame(192, i));
  bus_.set_chip(id, chip);
  Opened dev(bus_, id);
  bus_.unplug_after_frames(id, 10);  // bank 2 of a stream never comes
  Transfers t(dev.handle, 12, 16'384);
  t.post_in(12);
  dev.events(0);
  dev.events(0);
  int completed = 0, gone = 0;
  // The conditional picks one of the two counters and increments it; any status other than
  // COMPLETED counts as gone.
  for (auto const& d : t.done) (d.status == LIBUSB_TRANSFER_COMPLETED ? completed : gone) += 1;
  EXPECT_EQ(completed, 10);
  EXPECT_EQ(gone, 2);
}

}  // namespace
