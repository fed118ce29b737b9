// The stream on the clock seam: banks captured on time, parts leaving at
// the link's rate into the transfers the host keeps posted, banks skipped
// or late when the host falls behind, a path that wedges when a frame waits
// with nothing posted.
#include "host.h"

#include "sim/standin/digests.h"

#include <cstring>

namespace sim::chip::testing {
namespace {

struct RealtimeTest : ChipFixture {
  std::unique_ptr<Rtl8822b> started(Host*& host, StreamSetup s = {}, Options o = {}) {
    o.pacing.mode = Pacing::realtime;
    o.pacing.render_ahead = false;
    auto chip = make(std::move(o));
    chip->preset_brought_up(36, 20);
    host_ = std::make_unique<Host>(*chip);
    host = host_.get();
    s.test_pattern = true;
    EXPECT_EQ(start_stream(*host, s), 1);
    return chip;
  }
  std::unique_ptr<Host> host_;
};

constexpr uint32_t kPeriod = 1024;  // rate shift 1, fifths of a microsecond
constexpr auto kPeriodNs = std::chrono::nanoseconds(204800);

TEST_F(RealtimeTest, APromptReaderGetsPartZeroOfEveryBankAtItsDueTime) {
  Host* h = nullptr;
  auto chip = started(h);
  BulkIn in(*chip, clock);
  Bank b;
  uint32_t last_due = 0;
  for (uint32_t k = 0; k < 200; ++k) {
    ASSERT_TRUE(read_bank(in, b)) << k;
    EXPECT_EQ(b.stamp[0], k);
    EXPECT_EQ(b.stamp[2], b.stamp[1]) << "part 0 at due, bank " << k;
    if (k > 0) {
      EXPECT_EQ(b.stamp[1] - last_due, kPeriod) << k;
    }
    last_due = b.stamp[1];
    // The parts follow one another at 400 MB/s: 16,376 bytes in 41 us.
    EXPECT_NEAR(double(b.stamp[5] - b.stamp[2]), 16376 / 400e6 * 5e6, 2.0) << k;
    EXPECT_LE(int32_t(b.stamp[3] - b.stamp[1]), 1928);
  }
  EXPECT_EQ(chip->stream().skipped, 0u);
}

// Reads 5 banks promptly, posts nothing for three periods, then reads on.
std::vector<Bank> with_a_gap(RealtimeTest& t, StreamSetup s, int after) {
  Host* h = nullptr;
  auto chip = t.started(h, s);
  BulkIn in(*chip, t.clock);
  std::vector<Bank> banks(size_t(5 + after));
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(read_bank(in, banks[size_t(k)]));
  in.set_depth(0);
  in.pull();  // the host's transfers are all used: nothing is posted
  t.clock.advance(3 * kPeriodNs);
  in.set_depth(256);
  for (size_t k = 5; k < banks.size(); ++k) EXPECT_TRUE(read_bank(in, banks[k]));
  return banks;
}

TEST_F(RealtimeTest, AfterAGapThePartWaitingInTheFifoIsDueOnceThroughTheLink) {
  Host* h = nullptr;
  auto chip = started(h);
  BulkIn in(*chip, clock, 5);
  Bank b;
  ASSERT_TRUE(read_bank(in, b));
  in.set_depth(0);
  in.pull();
  clock.advance(3 * kPeriodNs);  // the next bank's parts wait in the FIFO
  in.set_depth(5);
  in.pull();
  // Nothing handed over at this pull: then nothing is due before the first
  // frame is through the link, or a host waiting for the due time would
  // find nothing there and wait on past it.
  ASSERT_EQ(in.waiting(), 0u);
  const auto due = chip->next_in_due();
  ASSERT_TRUE(due.has_value());
  EXPECT_EQ(*due - clock.now(), std::chrono::nanoseconds(int64_t(16376 / 400e6 * 1e9))) << "part 0 at the link's rate";
  in.pull();
  EXPECT_EQ(in.waiting(), 0u);
  clock.advance_to(*due);
  in.pull();
  EXPECT_EQ(in.waiting(), 1u);
}

TEST_F(RealtimeTest, NothingPostedForThreePeriodsSkipsBanksWithTheSkipWord) {
  StreamSetup s;  // skip word 179
  const auto banks = with_a_gap(*this, s, 6);
  uint32_t skips = 0;
  for (size_t k = 1; k < banks.size(); ++k) {
    const uint32_t jump = banks[k].stamp[0] - banks[k - 1].stamp[0] - 1;
    EXPECT_EQ(banks[k].stamp[9] - banks[k - 1].stamp[9], jump) << "skips counted as the sequence jumps, " << k;
    skips += jump;
  }
  EXPECT_GE(skips, 2u);
  EXPECT_LE(skips, 4u);
  for (Bank const& b : banks) {
    EXPECT_LE(int32_t(b.stamp[2] - b.stamp[1]), 179) << "part 0 of a sent bank starts by due + the skip word";
  }
}

TEST_F(RealtimeTest, WithoutTheSkipWordTheSameGapGivesLateStamps) {
  StreamSetup s;
  s.skip_late = false;
  const auto banks = with_a_gap(*this, s, 6);
  int late = 0;
  for (size_t k = 0; k < banks.size(); ++k) {
    EXPECT_EQ(banks[k].stamp[0], uint32_t(k));
    EXPECT_EQ(banks[k].stamp[9], 0u);
    late += int32_t(banks[k].stamp[2] - banks[k].stamp[1]) > 905;
  }
  EXPECT_GE(late, 2);
}

TEST_F(RealtimeTest, AFrameHeld100MsWithNothingPostedWedgesThePath) {
  struct Case {
    const char* what;
    uint32_t wedge_us;
    bool host_pulse;
    uint32_t pulses;
  };
  const Case cases[] = {{"the host pulses", 0, true, 0}, {"the image pulses after wedge_us", 5000, false, 1}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Host* h = nullptr;
    StreamSetup s;
    s.wedge_us = c.wedge_us;
    auto chip = started(h, s);
    BulkIn in(*chip, clock);
    Bank b;
    ASSERT_TRUE(read_bank(in, b));
    in.set_depth(0);
    in.pull();
    clock.advance(std::chrono::milliseconds(99));
    EXPECT_EQ(h->rd(0x0294) & 0x10000u, 0u);
    clock.advance(std::chrono::milliseconds(2));
    EXPECT_EQ(h->rd(0x0294) & 0x10000u, 0x10000u);
    in.set_depth(256);
    if (c.host_pulse) {
      in.pull();
      EXPECT_EQ(in.waiting(), 0u) << "a wedged path sends nothing";
      const uint32_t v = h->rd(0x0100, 2);
      h->wr(0x0100, v & 0xFFF5, 2);
      h->wr(0x0100, v, 2);
    }
    for (int k = 0; k < 5; ++k) ASSERT_TRUE(in.next().has_value()) << "the rest of bank 1, " << k;
    EXPECT_EQ(h->rd(0x0294) & 0x10000u, 0u);
    Bank next;
    ASSERT_TRUE(read_bank(in, next));
    EXPECT_EQ(next.stamp[4], c.pulses);
  }
}

// The wedge is the receive path's: a halt and a new image leave it as it
// was, frames of the old image still in the FIFO behind it, until the host
// pulses the RX DMA. Then the old frames come first, the new image's after.
TEST_F(RealtimeTest, AWedgeOutlivesAHaltAndTheNextImageUntilTheHostPulses) {
  Host* h = nullptr;
  auto chip = started(h);
  BulkIn in(*chip, clock);
  Bank b;
  ASSERT_TRUE(read_bank(in, b));
  in.set_depth(0);
  in.pull();
  clock.advance(std::chrono::milliseconds(101));
  in.pull();  // nothing posted: the next bank's parts wait in the FIFO
  ASSERT_EQ(h->rd(0x0294) & 0x10000u, 0x10000u);
  const size_t held = chip->stream().fifo_frames;
  h->cpu_halt();
  StreamSetup s;
  ASSERT_EQ(start_stream(*h, s), 1) << "the new image runs";
  in.set_depth(256);
  in.pull();
  clock.advance(std::chrono::milliseconds(5));
  in.pull();
  EXPECT_EQ(in.waiting(), 0u) << "a wedged path sends nothing, old or new";
  EXPECT_EQ(h->rd(0x0294) & 0x10000u, 0x10000u);
  const uint32_t v = h->rd(0x0100, 2);
  h->wr(0x0100, v & 0xFFF5, 2);
  h->wr(0x0100, v, 2);
  EXPECT_EQ(h->rd(0x0294) & 0x10000u, 0u);
  ASSERT_EQ(held, 4u) << "four parts of the old bank; its trailer found no room";
  for (size_t k = 0; k < held; ++k) {
    auto t = in.next();
    ASSERT_TRUE(t.has_value()) << k;
    EXPECT_EQ(t->bytes.size(), 16376u) << k;
  }
  ASSERT_TRUE(read_bank(in, b));
  EXPECT_EQ(b.stamp[0], b.stamp[9]) << "the new image's: every bank before it skipped while wedged";
  EXPECT_GT(b.stamp[0], 0u);
  EXPECT_EQ(b.stamp[4], 0u) << "the host's pulse is not the image's";
}

TEST_F(RealtimeTest, GappedBanksComeOneAtATimeInRingZero) {
  Options o;
  o.pacing.mode = Pacing::realtime;
  o.pacing.render_ahead = false;
  auto chip = make(o);
  chip->preset_brought_up(154, 40);
  chip->set_scene(Scene::parse(nlohmann::json::parse(R"({"noise_db": -60})")));
  Host h(*chip);
  StreamSetup s;
  s.gapped = true;
  s.rate_sel = 0;
  ASSERT_EQ(start_stream(h, s), 1);
  BulkIn in(*chip, clock);
  Bank b;
  uint32_t last_due = 0;
  for (int k = 0; k < 5; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    // The next capture begins when the last bank has been sent: its four
    // parts at the link's rate, 4 x 204.7 fifths.
    if (k > 0) {
      EXPECT_NEAR(double(b.stamp[1] - last_due), 512 + 4 * 204.7, 1.0) << k;
    }
    last_due = b.stamp[1];
  }
  EXPECT_EQ(chip->memory(0xB87B0000, 16), std::vector<uint8_t>(16, 0)) << "ring 1 unused";
}

TEST_F(RealtimeTest, AirRenderedAheadOnAChipThreadGivesTheSameBanks) {
  uint64_t hash[2] = {0, 0};
  for (int ahead = 0; ahead < 2; ++ahead) {
    Options o;
    o.pacing.mode = Pacing::realtime;
    o.pacing.render_ahead = ahead == 1;
    auto chip = make(o);
    chip->preset_brought_up(154, 40);
    chip->set_scene(Scene::parse(nlohmann::json::parse(
        R"({"noise_db": -60, "emitters": [{"type": "cw", "mhz": 5771.5, "level_db": -50}]})")));
    Host h(*chip);
    ASSERT_EQ(start_stream(h, StreamSetup{}), 1);
    BulkIn in(*chip, clock);
    Bank b;
    hash[ahead] = 14695981039346656037ull;
    for (int k = 0; k < 30; ++k) {
      // The manual clock outruns the chip's thread, which renders in real
      // time: let it get a bank ahead first (a wait for its work, bounded).
      for (int spins = 0; ahead == 1 && chip->stream().rendered_ahead == 0 && spins < 50'000'000; ++spins) {
        std::this_thread::yield();
      }
      ASSERT_TRUE(read_bank(in, b));
      hash[ahead] = standin::fnv1a(b.bytes.data(), b.bytes.size(), hash[ahead]);
    }
    if (ahead == 1) {
      EXPECT_EQ(chip->stream().late_renders, 0u);
    }
  }
  EXPECT_EQ(hash[0], hash[1]);
}

}  // namespace
}  // namespace sim::chip::testing
