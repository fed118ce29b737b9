// The stream on the clock seam read over libusb: banks captured on time and
// sent at the link's rate into the transfers the host keeps posted; banks
// skipped or late when the host posts nothing for a while; a path that
// wedges when a frame waits 100 ms with nothing posted.

#include "tests/sim/emu/emu.h"

namespace sim::emu::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint32_t kPeriod = 1024;  // rate shift 1, fifths of a microsecond
constexpr auto kPeriodNs = std::chrono::nanoseconds(204'800);

class Realtime : public EmuTest {
 protected:
  Adapter realtime() {
    return brought_up(json{{"model", "rtl8822b"}, {"pacing", {{"mode", "realtime"}, {"render_ahead", false}}}});
  }
};

TEST_F(Realtime, APromptReaderGetsPartZeroOfEveryBankAtItsDueTime) {
  Adapter a = realtime();
  InOrderReader reader(a.handle(), a.ctx(), 256);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
  Bank b;
  uint32_t last_due = 0;
  for (uint32_t k = 0; k < 200; ++k) {
    ASSERT_TRUE(read_bank(reader, b)) << k << ": " << b.error;
    ASSERT_EQ(b.stamp[0], k);
    EXPECT_EQ(b.stamp[2], b.stamp[1]) << "part 0 leaves at due, bank " << k;
    if (k > 0) {
      EXPECT_EQ(b.stamp[1] - last_due, kPeriod) << k;
    }
    last_due = b.stamp[1];
    // One part after another at 400 MB/s: 16,376 bytes in 41 us.
    EXPECT_NEAR(double(b.stamp[5] - b.stamp[2]), 16376 / 400e6 * 5e6, 2.0) << k;
    EXPECT_LE(int32_t(b.stamp[3] - b.stamp[1]), 1928);
  }
  EXPECT_EQ(a.chip->stream().skipped, 0u);
}

// Five banks read promptly with ten transfers posted, two more without
// posting again, then nothing posted for three periods, then six more.
std::vector<Bank> with_a_gap(quarnell::ManualClock& clock, Adapter& a, StreamSetup s) {
  InOrderReader reader(a.handle(), a.ctx(), 10);
  s.test_pattern = true;
  EXPECT_EQ(start_stream(*a.reg, reader, s), 1);
  std::vector<Bank> banks(13);
  for (size_t k = 0; k < banks.size(); ++k) {
    const bool repost = k < 5 || k >= 7;
    if (k == 7) {
      EXPECT_EQ(reader.held(), 10u) << "every transfer used";
      InOrderReader::Done d;
      EXPECT_FALSE(reader.next(d, 0)) << "an event pass with nothing posted";
      clock.advance(3 * kPeriodNs);
      reader.repost_held();
    }
    EXPECT_TRUE(read_bank(reader, banks[k], 200, repost)) << k << ": " << banks[k].error;
  }
  return banks;
}

TEST_F(Realtime, NothingPostedForThreePeriodsSkipsBanksWithTheSkipWord) {
  Adapter a = realtime();
  StreamSetup s;
  ASSERT_EQ(skip_word(s), 179u);
  const auto banks = with_a_gap(clock_, a, s);
  uint32_t skips = 0;
  for (size_t k = 1; k < banks.size(); ++k) {
    const uint32_t jump = banks[k].stamp[0] - banks[k - 1].stamp[0] - 1;
    EXPECT_EQ(banks[k].stamp[9] - banks[k - 1].stamp[9], jump) << "skips counted as the sequence jumps, " << k;
    skips += jump;
  }
  EXPECT_GE(skips, 2u);
  EXPECT_LE(skips, 4u);
  for (Bank const& b : banks) {
    EXPECT_LE(int32_t(b.stamp[2] - b.stamp[1]), 179) << "part 0 of a bank sent starts by due + the skip word";
  }
}

TEST_F(Realtime, WithoutTheSkipWordTheSameGapGivesLateStamps) {
  Adapter a = realtime();
  StreamSetup s;
  s.skip_late = false;
  const auto banks = with_a_gap(clock_, a, s);
  int late = 0;
  for (size_t k = 0; k < banks.size(); ++k) {
    EXPECT_EQ(banks[k].stamp[0], uint32_t(k));
    EXPECT_EQ(banks[k].stamp[9], 0u);
    late += int32_t(banks[k].stamp[2] - banks[k].stamp[1]) > 905;
  }
  EXPECT_GE(late, 2);
}

TEST_F(Realtime, AFrameHeld100MsWithNothingPostedWedgesThePathUntilAPulse) {
  struct Case {
    const char* what;
    uint32_t wedge_us;
    bool host_pulse;
    uint32_t pulses;  // the image's own, in the next trailer
  } const cases[] = {{"the host pulses the receive DMA", 0, true, 0}, {"the image pulses after wedge_us", 5000, false, 1}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Adapter a = realtime();
    InOrderReader reader(a.handle(), a.ctx(), 5);
    StreamSetup s;
    s.test_pattern = true;
    s.wedge_us = c.wedge_us;
    ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
    Bank b;
    ASSERT_TRUE(read_bank(reader, b, 200, false)) << b.error;
    InOrderReader::Done d;
    EXPECT_FALSE(reader.next(d, 0));
    clock_.advance(99ms);
    EXPECT_EQ(a.reg->rd(0x0294, 4) & 0x10000u, 0u);
    clock_.advance(2ms);
    EXPECT_EQ(a.reg->rd(0x0294, 4) & 0x10000u, 0x10000u) << "wedged";
    reader.repost_held();
    if (c.host_pulse) {
      Packet p;
      EXPECT_FALSE(take(reader, p, 20)) << "a wedged path sends nothing";
      const uint32_t v = a.reg->rd(0x0100, 2);
      a.reg->wr(0x0100, v & 0xFFF5, 2);
      a.reg->wr(0x0100, v, 2);
    }
    ASSERT_TRUE(read_bank(reader, b)) << "bank 1, held in the FIFO: " << b.error;
    EXPECT_EQ(b.stamp[0], 1u);
    EXPECT_EQ(a.reg->rd(0x0294, 4) & 0x10000u, 0u);
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    EXPECT_EQ(b.stamp[4], c.pulses);
  }
}

}  // namespace
}  // namespace sim::emu::test
