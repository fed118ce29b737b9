// The bank assembler fed packets no link should send: lengths libusb never
// gives, stamps half the counter away, and long runs of bytes decoded into
// completions, with the rules that must hold whatever comes.
#include "tests/sampler/assembler_drive.h"
#include "tests/sampler/stream_script.h"

#include "sampler/bank_assembler.h"

#include <gtest/gtest.h>

namespace wsdr::test {
namespace {

TEST(AssemblerTest, LengthsLibusbNeverGivesAreStrays) {
  StreamResult r;
  BankAssembler a({}, r, {}, nullptr);
  std::vector<uint8_t> big(20000, 0);
  Script::descriptor(big.data(), 0x3FE0);
  for (int len : {16385, 20000, -1, -16384}) {
    EXPECT_EQ(a.feed(0, len > 0 ? big.data() : nullptr, len), BankAssembler::Fed::more) << len;
  }
  EXPECT_EQ(r.strays, 4u);
  EXPECT_EQ(a.m(), 0);
}

TEST(AssemblerTest, AStampHalfTheCounterAwayIsNoTime) {
  for (uint32_t off : {0x80000000u, 0x7FFFFFFFu, 5'000'001u, uint32_t(-5'000'001)}) {
    SCOPED_TRACE(off);
    StreamResult r;
    BankAssembler a({}, r, {}, nullptr);
    Script s;
    WireBank b = s.bank(0);
    b.set(kStart1, b.get(kDue) + off);
    for (auto const& p : b.part) ASSERT_EQ(a.feed(0, p.data(), int(p.size())), BankAssembler::Fed::more);
    EXPECT_EQ(a.feed(0, b.trailer.data(), int(b.trailer.size())), BankAssembler::Fed::dropped);
    EXPECT_EQ(r.no_time, 1u);
    EXPECT_EQ(r.start_drops + r.drops, 0u) << "outside the drop counts";
  }
  StreamResult r;
  BankAssembler a({}, r, {}, nullptr);
  Script s;
  WireBank b = s.bank(0);
  b.set(kEnded, b.get(kDue) + 5'000'000);  // a second exactly: still time, if late
  for (auto const& p : b.part) a.feed(0, p.data(), int(p.size()));
  a.feed(0, b.trailer.data(), int(b.trailer.size()));
  EXPECT_EQ(r.no_time, 0u);
  EXPECT_EQ(r.start_drops, 1u);
}

TEST(AssemblerTest, AnyCompletionsKeepTheBankNumberingWhole) {
  DriveStats all;
  uint32_t x = 0x2545F491u;
  std::vector<uint8_t> input(6000);
  for (int run = 0; run < 300; ++run) {
    for (auto& b : input) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = uint8_t(x);
    }
    const DriveStats s = drive_assembler(input.data(), input.size());
    ASSERT_TRUE(s.problems.empty()) << "run " << run << ": " << s.problems.front();
    all.completions += s.completions;
    all.delivered += s.delivered;
    all.dropped += s.dropped;
    all.errors += s.errors;
  }
  // The inputs reach every ending a bank or a run can have.
  EXPECT_GT(all.delivered, 0u);
  EXPECT_GT(all.dropped, 0u);
  EXPECT_GT(all.errors, 0u);
}

}  // namespace
}  // namespace wsdr::test
