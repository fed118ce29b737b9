// The stream image on consumed pacing, read the way the sampler's stream
// reads it: four parts and a trailer per bank in 16 KiB transfers, the
// trailer's sequence and stamps, the rings' bytes.
#include "host.h"

#include "sim/standin/digests.h"

#include <cmath>
#include <cstring>

namespace sim::chip::testing {
namespace {

constexpr const char* kScene = R"({
  "seed": 11, "noise_db": -60,
  "emitters": [{"type": "cw", "mhz": 5771.5, "level_db": -50}]})";

// The chip starts in the state preset_brought_up leaves, so no test here runs the real bring-up.
// The scene is set after the preset and before the stream starts; Options is moved into make.
struct StreamTest : ChipFixture {
  std::unique_ptr<Rtl8822b> live_chip(int channel, int width_mhz, const char* scene = kScene, Options o = {}) {
    auto chip = make(std::move(o));
    chip->preset_brought_up(channel, width_mhz);
    chip->set_scene(Scene::parse(nlohmann::json::parse(scene)));
    return chip;
  }
};

// Fetches the i-th 8-byte word in host byte order. The memcpy avoids an unaligned or aliased read
// of the byte vector; i must stay below the bank's size divided by 8.
uint64_t word(std::vector<uint8_t> const& bank, int i) {
  uint64_t w;
  std::memcpy(&w, bank.data() + 8 * size_t(i), 8);
  return w;
}

TEST_F(StreamTest, BanksComeInOrderWithStampsInsideTheirDeadlines) {
  struct Case {
    int rate_sel, guard_us;
    int32_t part[4];
    int32_t end;
  };
  // Stamps count fifths of a microsecond. The part limits lie about a quarter of a period apart:
  // at rate_sel 1 they go 905, 1161, 1416, 1672 and then 1928 for the end, in steps of 255 or 256
  // within a period of 1024.
  const Case cases[] = {{1, 4, {905, 1161, 1416, 1672}, 1928}, {2, 20, {1851, 2362, 2873, 3384}, 3896}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.rate_sel);
    auto chip = make();
    chip->preset_brought_up(36, 20);
    Host h(*chip);
    StreamSetup s;
    s.rate_sel = c.rate_sel;
    s.guard_us = c.guard_us;
    s.test_pattern = true;
    EXPECT_EQ(start_stream(h, s), 1) << "0x07C0 reads 0xCB at once";
    BulkIn in(*chip, clock);
    Bank b;
    uint32_t last_due = 0;
    for (uint32_t k = 0; k < 1000; ++k) {
      ASSERT_TRUE(read_bank(in, b)) << k;
      ASSERT_EQ(b.stamp[0], k);
      const uint32_t due = b.stamp[1];
      // The subtraction is done unsigned and only then read as signed, so a counter that wraps
      // past 2^32 still gives a small difference, and a part that started before its due time
      // shows up as negative.
      const int32_t starts[4] = {int32_t(b.stamp[2] - due), int32_t(b.stamp[5] - due), int32_t(b.stamp[6] - due),
                                 int32_t(b.stamp[7] - due)};
      for (int p = 0; p < 4; ++p) {
        ASSERT_GE(starts[p], 0) << k << " " << p;
        ASSERT_LE(starts[p], c.part[p]) << k << " " << p;
      }
      ASSERT_LE(int32_t(b.stamp[3] - due), c.end) << k;
      if (k > 0) {
        // 8192 samples at 40 MS/s last 204.8 us, which is 1024 fifths, or 512 shifted left by 1.
        // At rate_sel 2 the period doubles to 2048.
        ASSERT_EQ(due - last_due, 512u << c.rate_sel) << k;
      }
      last_due = due;
      ASSERT_EQ(b.stamp[4], 0u);
      ASSERT_EQ(b.stamp[9], 0u);
    }
    const StreamState st = chip->stream();
    EXPECT_EQ(st.requests[0][0], 0x01016068u) << "request words kept as written";
    EXPECT_EQ(st.requests[1][3], 0x01012008u);
  }
}

TEST_F(StreamTest, TestPatternRingsComeBackAsWrittenOutsideTheWindows) {
  auto chip = make();
  chip->preset_brought_up(36, 20);
  Host h(*chip);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(h, s), 1);
  BulkIn in(*chip, clock);
  Bank b;
  int window_bytes_differing = 0;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    // The low bit of the sequence number picks the ring, so six consecutive banks visit both rings
    // three times and show what an earlier send left in them.
    const int ring = int(b.stamp[0] & 1);
    for (uint32_t i = 0; i < 65536; ++i) {
      // The windows are 24 bytes long and begin at 104, 16456, 32808 and 49160. Without the last
      // condition a fifth would match at 65512, where the pattern must be intact.
      const bool window = i >= 104 && (i - 104) % 16352 < 24 && (i - 104) / 16352 < 4;
      if (window) {
        window_bytes_differing += b.bytes[i] != pattern_byte(ring, i);
      } else {
        ASSERT_EQ(b.bytes[i], pattern_byte(ring, i)) << k << " " << i;
      }
    }
  }
  EXPECT_GT(window_bytes_differing, 0) << "a ring used again shows the descriptors of its earlier send";
}

TEST_F(StreamTest, APeriodOtherThanTheCaptureRatesSendsNothing) {
  auto chip = make();
  chip->preset_brought_up(36, 20);
  Host h(*chip);
  StreamSetup s;
  s.test_pattern = true;
  s.set_095c = false;  // 0x095C says 80 MS/s, the config block 40
  EXPECT_EQ(start_stream(h, s), 0);
  BulkIn in(*chip, clock);
  EXPECT_FALSE(in.next().has_value());
}

TEST_F(StreamTest, LiveBanksAreTheAirsOwnRenderingAtTheBanksAirTime) {
  auto chip = live_chip(154, 40);
  Host h(*chip);
  ASSERT_EQ(start_stream(h, StreamSetup{}), 1);
  BulkIn in(*chip, clock);
  Air air(Scene::parse(nlohmann::json::parse(kScene)));
  // The reference air has to start at the chip's own start tick and centre, or no sample would
  // match. Channel 154 is 5000 + 5 * 154 = 5770 MHz.
  air.begin_run_at(chip->stream().air_tick_start, 5770e6, 1);
  // The gain follows the register value 64: (80 - 64) * 0.95 = 15.2 dB.
  air.set_gain_db((80 - 64) * 0.95);
  std::vector<uint8_t> expected(kBankBytes);
  Bank b;
  uint64_t top = 0;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    air.render_bank(expected.data());
    int differing = 0;
    for (int i = 0; i < kBankSamples; ++i) {
      // Only the low 48 bits hold samples. The top 16 are a running counter that is checked
      // separately below, so the mask keeps it out of the comparison.
      differing += (word(b.bytes, i) & 0xFFFFFFFFFFFFull) != (word(expected, i) & 0xFFFFFFFFFFFFull);
      const uint64_t t = word(b.bytes, i) >> 48;
      // The counter must run on across bank borders and wrap at 65536, which shows that no word
      // was lost or repeated. The very first word has no predecessor, and any start value is
      // accepted.
      if (k > 0 || i > 0) {
        ASSERT_EQ(t, (top + 1) & 0xFFFF) << k << " " << i;
      }
      top = t;
    }
    EXPECT_EQ(differing, 0) << k;
  }
}

TEST_F(StreamTest, ARetuneStartsANewRunOfTheAirAtTheNextCapture) {
  auto chip = live_chip(154, 40);
  Host h(*chip);
  ASSERT_EQ(start_stream(h, StreamSetup{}), 1);
  // A bank is five transfers, four parts and a trailer, so bursts of five end on a bank's end. The
  // test relies on this: it takes the next bank read after the retune to be the first one captured
  // after it.
  BulkIn in(*chip, clock, 5);
  Bank b;
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(read_bank(in, b));
  const uint64_t captured = chip->stream().banks;
  h.rf_write(0, 0x18, (h.rf_read(0, 0x18) & ~0xFFu) | 157);  // 5785 MHz
  // The banks captured from here on: the air at the new centre, its DC
  // filter from rest, from the air time the virtual clock reached.
  Air air(Scene::parse(nlohmann::json::parse(kScene)));
  // One 40 MS/s sample is two air ticks and a bank is 8192 samples, so three captured banks put
  // the new run 49152 ticks after the first start.
  air.begin_run_at(chip->stream().air_tick_start + int64_t(captured) * 8192 * 2, 5785e6, 1);
  air.set_gain_db((80 - 64) * 0.95);
  std::vector<uint8_t> expected(kBankBytes);
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    air.render_bank(expected.data());
    int differing = 0;
    for (int i = 0; i < kBankSamples; ++i) {
      differing += (word(b.bytes, i) & 0xFFFFFFFFFFFFull) != (word(expected, i) & 0xFFFFFFFFFFFFull);
    }
    EXPECT_EQ(differing, 0) << k;
  }
}

// RMS of the first path, whose real and imaginary parts are the lowest two 12-bit fields of each
// word.
double rms_a(std::vector<uint8_t> const& bank) {
  double s = 0;
  for (int i = 0; i < kBankSamples; ++i) {
    const uint64_t w = word(bank, i);
    // Moving the 12-bit field to the top of a 32-bit integer and shifting it back copies its sign
    // bit down: 0xFFF becomes 0xFFF00000 and then -1.
    const double re = double(int32_t(uint32_t(w) << 20) >> 20);
    const double im = double(int32_t(uint32_t(w >> 12) << 20) >> 20);
    s += re * re + im * im;
  }
  return std::sqrt(s / kBankSamples);
}

TEST_F(StreamTest, AGainWrittenWhileStreamingHoldsFromTheNextCapturedBank) {
  auto chip = live_chip(154, 40);
  Host h(*chip);
  ASSERT_EQ(start_stream(h, StreamSetup{}), 1);
  BulkIn in(*chip, clock);
  std::vector<std::vector<uint8_t>> banks;
  Bank b;
  for (int k = 0; k <= 20; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    banks.push_back(b.bytes);
  }
  // Taken before the gain writes. Banks captured by now but not yet read must still carry the old
  // gain, so the border is the capture count and not the number of banks read.
  const uint64_t captured = chip->stream().banks;
  h.wr(0x0C50, 40, 1);
  h.wr(0x0E50, 40, 1);
  // Reading on to captured + 3 makes sure that the banks on both sides of the change, captured - 1
  // and captured + 1, are in the list.
  while (banks.size() < captured + 3) {
    ASSERT_TRUE(read_bank(in, b));
    banks.push_back(b.bytes);
  }
  Air air(Scene::parse(nlohmann::json::parse(kScene)));
  air.begin_run_at(chip->stream().air_tick_start, 5770e6, 1);
  AirWindow w;
  std::vector<uint8_t> expected(kBankBytes);
  for (size_t k = 0; k < banks.size(); ++k) {
    // The register falls from 64 to 40, so the gain rises from 15.2 to 38 dB. The air is rendered
    // on without a new run; only the gain given to apply_model changes at the border.
    const double gain = (80 - (k < captured ? 64 : 40)) * 0.95;
    air.render_window(w);
    air.apply_model(w, gain, gain, expected.data());
    int differing = 0;
    for (int i = 0; i < kBankSamples; ++i) {
      differing += (word(banks[k], i) & 0xFFFFFFFFFFFFull) != (word(expected, i) & 0xFFFFFFFFFFFFull);
    }
    EXPECT_EQ(differing, 0) << k;
  }
  // The expected step is (64 - 40) * 0.95 = 22.8 dB, measured on the chip's bytes alone as a check
  // independent of the model.
  const double step_db = 20 * std::log10(rms_a(banks[captured + 1]) / rms_a(banks[captured - 1]));
  EXPECT_NEAR(step_db, 22.8, 0.5);
}

// A hash of the first n transfers of a live run read in bursts of `depth`.
uint64_t run_hash(StreamTest& t, int depth, int transfers, const char* scene) {
  auto chip = t.live_chip(154, 40, scene);
  Host h(*chip);
  EXPECT_EQ(start_stream(h, StreamSetup{}), 1);
  BulkIn in(*chip, t.clock, depth);
  // The hash is carried from one transfer into the next, so the order of the bytes counts as well
  // as their values.
  uint64_t hash = 14695981039346656037ull;
  for (int k = 0; k < transfers; ++k) {
    auto x = in.next();
    // ASSERT macros need a void function, so the failure is recorded by hand and 0 returned.
    if (!x) {
      ADD_FAILURE() << "transfer " << k;
      return 0;
    }
    hash = standin::fnv1a(x->bytes.data(), x->bytes.size(), hash);
    // Pauses after transfers 2, 7, 12 and so on. The length grows with the depth, 137 us at depth
    // 1 and 35,072 us at 256, so the compared runs differ in timing as well as in burst size.
    if (k % 5 == 2) t.clock.advance(std::chrono::microseconds(137 * depth));  // the reader's own pace
  }
  return hash;
}

TEST_F(StreamTest, TheSameSeedGivesTheSameBytesWhateverTheReadersPace) {
  const uint64_t a = run_hash(*this, 256, 60, kScene);
  EXPECT_EQ(run_hash(*this, 1, 60, kScene), a);
  EXPECT_EQ(run_hash(*this, 7, 60, kScene), a);
  const uint64_t other = run_hash(*this, 7, 60, R"({
    "seed": 12, "noise_db": -60, "emitters": [{"type": "cw", "mhz": 5771.5, "level_db": -50}]})");
  EXPECT_NE(other, a);
}

TEST_F(StreamTest, AHaltStopsTheImageBetweenFramesAndTheFifoKeepsWhatItHolds) {
  // With 0 no fault is set and nothing may arrive after the halt. With 3 the fault leaves three
  // frames in the FIFO, and exactly those must still come out.
  for (int left : {0, 3}) {
    SCOPED_TRACE(left);
    Options o;
    if (left > 0) {
      StreamFault f;
      f.kind = StreamFault::Kind::fifo_at_halt;
      f.count = left;
      o.faults.stream.push_back(f);
    }
    auto chip = make(o);
    chip->preset_brought_up(36, 20);
    Host h(*chip);
    StreamSetup s;
    s.test_pattern = true;
    ASSERT_EQ(start_stream(h, s), 1);
    BulkIn in(*chip, clock, 2);
    in.keep_frames = true;
    // One burst of two takes parts 0 and 1 of the first bank, so the halt falls in the middle of a
    // bank.
    in.pull();
    ASSERT_EQ(in.frames.size(), 2u);
    h.wr(0x0003, h.rd(0x0003, 1) & 0xFB, 1);
    in.frames.clear();
    for (int k = 0; k < 4; ++k) {
      // Depths 2, 7, 12 and 17 ask for far more than three frames, so any frame sent after the
      // halt would be counted.
      in.set_depth(2 + 5 * k);
      in.pull();
    }
    ASSERT_EQ(in.frames.size(), size_t(left));
    if (left == 3) {
      EXPECT_EQ(in.frames[0].size(), 16376u);
      // A bank's 65,696 bytes are four frames of 16,376 and a last one of 192.
      EXPECT_EQ(in.frames[2].size(), 192u) << "part 2, part 3 and the trailer";
    }
  }
}

TEST_F(StreamTest, GappedBanksUseRingZeroAndTheClockRunsOnWhileTheyTravel) {
  auto chip = live_chip(154, 40);
  Host h(*chip);
  StreamSetup s;
  s.gapped = true;
  s.rate_sel = 0;
  ASSERT_EQ(start_stream(h, s), 1);
  BulkIn in(*chip, clock);
  Bank b;
  uint32_t last_due = 0;
  for (int k = 0; k < 4; ++k) {
    ASSERT_TRUE(read_bank(in, b));
    // 65,696 bytes at 400 MB/s take 821.2 fifths of a microsecond.
    if (k > 0) {
      // Capture takes 512 fifths at this rate and the sending, 821.2 rounded up, 822, so due times
      // lie 1334 apart. Capture and sending do not overlap here.
      EXPECT_EQ(b.stamp[1] - last_due, 512u + 822u);
    }
    last_due = b.stamp[1];
  }
  EXPECT_EQ(chip->memory(0xB87B0000, 16), std::vector<uint8_t>(16, 0)) << "ring 1 unused";
}

TEST_F(StreamTest, StrictModeSendsOnlyWhileTheReceivePathIsSet) {
  for (bool strict : {true, false}) {
    Options o;
    o.strict = strict;
    auto chip = make(o);
    chip->preset_brought_up(36, 20);
    Host h(*chip);
    StreamSetup s;
    s.test_pattern = true;
    ASSERT_EQ(start_stream(h, s), 1);
    // Written after start_stream, so that it replaces the mode the running stream was started
    // with. Only the strict chip may hold its transfers back for it.
    h.wr(0x0290, 0x2E, 1);  // another receive DMA mode
    BulkIn in(*chip, clock);
    EXPECT_EQ(in.next().has_value(), !strict);
  }
}

TEST_F(StreamTest, ACapKeepsTheVirtualClockWithinAMultipleOfRealTime) {
  Options o;
  o.pacing.cap = 2;
  auto chip = make(o);
  chip->preset_brought_up(36, 20);
  Host h(*chip);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(h, s), 1);
  BulkIn in(*chip, clock);
  const auto t0 = clock.now();
  Bank b;
  for (int k = 0; k < 100; ++k) ASSERT_TRUE(read_bank(in, b));
  const double real_us = std::chrono::duration<double, std::micro>(clock.now() - t0).count();
  // A bank lasts 204.8 us of chip time. At a cap of 2, a hundred of them need at least 10,240 us
  // on the test's clock, and one bank's length is allowed as error.
  EXPECT_NEAR(real_us, 100 * 204.8 / 2, 204.8);
}

TEST_F(StreamTest, SendSramHandsOneFrameOfChipMemory) {
  Options none;
  // This chip was never brought up, so strict mode is turned off for the send.
  none.strict = false;
  auto loose = make(none);
  Host lh(*loose);
  std::vector<uint8_t> packet(24 + 300, 0x42);
  lh.sram_write(0x187A0000, packet.data(), packet.size());
  ASSERT_TRUE(loose->send_sram(0x187A0000, packet.size()));
  // The range would end at 0x19000030, and the refused call must leave no frame behind: the first
  // transfer read below is the packet.
  EXPECT_FALSE(loose->send_sram(0x18FFFFF0, 64));
  BulkIn in(*loose, clock);
  auto t = in.next();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->bytes, packet);
}

}  // namespace
}  // namespace sim::chip::testing
