// The in-process transport's write batches: a refused write is reported
// at the batch's outermost end, and writes in flight overlap on the link.
#include "host.h"

#include "sim/chip/chip_transport.h"

#include <libusb-1.0/libusb.h>

#include <chrono>

namespace sim::chip::testing {
namespace {

using namespace std::chrono_literals;

struct ChipTransportBatch : ChipFixture {};

TEST_F(ChipTransportBatch, ARefusedWriteFailsItsBatchAtTheOutermostEnd) {
  Options o;
  RegisterFault f;
  f.dir = RegisterFault::Dir::write;
  f.addr = 0x0C1C;
  f.count = 1;
  f.result = LIBUSB_ERROR_PIPE;
  o.faults.registers.push_back(f);
  auto chip = make(o);
  ChipTransport t(*chip);

  t.write_batch_begin();
  t.write_batch_begin();
  EXPECT_FALSE(t.write32(0x0C1C, 1));
  EXPECT_TRUE(t.write32(0x0C20, 2));
  EXPECT_TRUE(t.write_batch_end()) << "an inner end reports nothing";
  EXPECT_FALSE(t.write_batch_end());

  // The next batch starts clean; outside a batch there is nothing to report.
  t.write_batch_begin();
  EXPECT_TRUE(t.write32(0x0C1C, 3));
  EXPECT_TRUE(t.write_batch_end());
  EXPECT_TRUE(t.write_batch_end());
  EXPECT_EQ(chip->peek(0x0C1C, 4), 3u);
}

TEST_F(ChipTransportBatch, WritesInFlightOverlapAndAReadWaitsForThem) {
  auto chip = make();
  ChipTransport t(*chip);
  t.set_latency_us(125);
  t.set_writes_in_flight(8);

  auto t0 = clock.now();
  for (int i = 0; i < 8; ++i) t.write32(0x0C1C, i);
  EXPECT_EQ(clock.now() - t0, 1000us) << "outside a batch each write waits for itself";

  t.write_batch_begin();
  t0 = clock.now();
  for (int i = 0; i < 8; ++i) t.write32(0x0C1C, i);
  EXPECT_EQ(clock.now() - t0, 0us) << "eight slots: no write waits";
  // The last write is through 125 us + 7 x 125 / 8 us after the first; the
  // read follows it by one more slot's share.
  EXPECT_EQ(t.read32(0x0C1C), 7u);
  EXPECT_EQ(clock.now() - t0, 250us);
  t.write32(0x0C1C, 9);
  t.flush_writes();
  EXPECT_EQ(clock.now() - t0, 375us) << "the flush waits for the write";
  t.flush_writes();
  EXPECT_TRUE(t.write_batch_end());
  EXPECT_EQ(clock.now() - t0, 375us);
  // A ninth write in flight waits for the oldest slot.
  t.write_batch_begin();
  t0 = clock.now();
  for (int i = 0; i < 9; ++i) t.write32(0x0C1C, i);
  EXPECT_EQ(clock.now() - t0, 125us);
  EXPECT_TRUE(t.write_batch_end());
  EXPECT_EQ(clock.now() - t0, 125us + 8 * 15625ns);
  EXPECT_EQ(t.ctrl_xfers(), 8u + 8u + 1u + 1u + 9u);
}

}  // namespace
}  // namespace sim::chip::testing
