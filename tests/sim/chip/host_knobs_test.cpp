// Knobs a host's tests steer the chip with: frames scripted in place of the
// stream image's banks, and a flip that stays in a ring.
#include "host.h"

#include <cstring>

namespace sim::chip::testing {
namespace {

struct HostKnobsTest : ChipFixture {};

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
