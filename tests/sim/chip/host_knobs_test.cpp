// Knobs a host's tests steer the chip with: the logic analyser's one-shot
// capture, frames scripted in place of the stream image's banks, and a flip
// that stays in a ring.
#include "host.h"

#include <cstring>

namespace sim::chip::testing {
namespace {

struct HostKnobsTest : ChipFixture {};

uint64_t ring_word(Rtl8822b const& chip, uint32_t j) {
  const std::vector<uint8_t> b = chip.memory(0x187A0000 + 8 * j, 8);
  uint64_t w = 0;
  std::memcpy(&w, b.data(), 8);
  return w;
}

TEST_F(HostKnobsTest, TheLogicAnalyserCapturesOnceArmedAndReportsItsPointerWhenDone) {
  struct Case {
    const char* name;
    LaCaptureKnobs knobs;
    bool armed;
    int busy_reads_seen;      // of 0x07C0 before bit 1 clears (-1: it never does in 50)
    uint32_t status_high;     // bits 16-31 once done
  };
  const Case cases[] = {
      {"done at once", {0, 0x4000, false}, true, 0, 0x4000},
      {"busy for three reads, wrapped", {3, 0x1234, true}, true, 3, 0x9234},
      {"never done", {-1, 0x10, false}, true, -1, 0},
      {"0xEB without 0xCB first", {0, 0x4000, false}, false, 0, 0},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    auto chip = make();
    chip->set_la_capture(c.knobs);
    Host h(*chip);
    if (c.armed) h.wr(0x07C0, 0xCB, 1);
    h.wr(0x07C0, 0xEB, 1);
    int busy = 0;
    while (busy < 50 && (h.rd(0x07C0, 1) & 0x02) != 0) ++busy;
    if (!c.armed) {
      EXPECT_EQ(ring_word(*chip, 5), 0u) << "nothing captured";
      continue;
    }
    EXPECT_EQ(busy, c.busy_reads_seen < 0 ? 50 : c.busy_reads_seen);
    EXPECT_EQ(h.rd(0x07C0, 4) >> 16, c.status_high);
    EXPECT_EQ(ring_word(*chip, 0), 0x4C41000100000000ull);
    EXPECT_EQ(ring_word(*chip, 16383), 0x4C41000100003FFFull) << "both rings, as one";
  }
}

TEST_F(HostKnobsTest, ScriptedFramesReplaceTheBanksOfTheirImageStartOnly) {
  auto chip = make();
  chip->preset_brought_up(36, 20);
  // 16,384 bytes fill a transfer, 15,360 (whole packets) run on into the
  // next frame, an empty frame is a zero-length packet.
  chip->script_in(2, {std::vector<uint8_t>(300, 1), std::vector<uint8_t>(16384, 2), std::vector<uint8_t>(15360, 3),
                      std::vector<uint8_t>(16376, 4), std::vector<uint8_t>()});
  Host h(*chip);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(h, s), 1);
  {
    BulkIn in(*chip, clock);
    Bank b;
    ASSERT_TRUE(read_bank(in, b)) << "the first start streams banks as ever";
  }
  h.cpu_halt();
  ASSERT_EQ(start_stream(h, s), 1) << "a scripted start still answers 0x07C0";
  BulkIn in(*chip, clock);
  std::vector<int> lengths;
  std::vector<uint8_t> firsts;
  while (auto t = in.next()) {
    if (t->status != 0 || lengths.size() > 10) break;
    lengths.push_back(int(t->bytes.size()));
    firsts.push_back(t->bytes.empty() ? 0 : t->bytes.front());
  }
  EXPECT_EQ(lengths, (std::vector<int>{300, 16384, 16384, 15352, 0}));
  EXPECT_EQ(firsts, (std::vector<uint8_t>{1, 2, 3, 4, 0}));
  EXPECT_FALSE(chip->stream().running) << "nothing more after the script";
}

TEST_F(HostKnobsTest, ARingFlipStaysForEveryLaterSendOfThatRing) {
  Options o;
  StreamFault f;
  f.kind = StreamFault::Kind::flip_ring;
  f.bank = 3;
  f.value = 40000;
  f.form = "ring";
  o.faults.stream.push_back(f);
  auto chip = make(o);
  chip->preset_brought_up(36, 20);
  Host h(*chip);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(h, s), 1);
  BulkIn in(*chip, clock);
  Bank b;
  for (uint32_t k = 0; k < 8; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    const int ring = int(k & 1);
    const bool flipped = ring == 1 && k >= 3;
    EXPECT_EQ(b.bytes[40000] != pattern_byte(ring, 40000), flipped) << k;
    EXPECT_EQ(b.bytes[40001], pattern_byte(ring, 40001)) << k;
  }
}

}  // namespace
}  // namespace sim::chip::testing
