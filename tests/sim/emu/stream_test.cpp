// The chip's sample stream read over libusb as the host reads it: the start
// sequence, 256 bulk-IN transfers of 16,384 bytes kept posted, banks put
// together from four parts and a trailer, on the chip's consumed pacing.

#include "tests/sim/emu/emu.h"

#include "sim/air/air.h"
#include "sim/standin/digests.h"

#include <cmath>
#include <cstring>

namespace sim::emu::test {
namespace {

using nlohmann::json;

constexpr const char* kScene = R"({
  "seed": 11, "noise_db": -60,
  "emitters": [{"type": "cw", "mhz": 5771.5, "level_db": -50}]})";

class Stream : public EmuTest {
 protected:
  // Channel 154 at 40 MHz with the scene's air.
  Adapter live(const char* scene = kScene) {
    Adapter a = brought_up(json{{"model", "rtl8822b"}}, 154, 40);
    a.chip->set_scene(sim::Scene::parse(json::parse(scene)));
    return a;
  }
};

uint64_t word(std::vector<uint8_t> const& bank, int i) {
  uint64_t w;
  std::memcpy(&w, bank.data() + 8 * size_t(i), 8);
  return w;
}

// Compares just the low 48 bits, the four 12-bit fields. The top 16 bits carry the air's running
// count, which the live test checks on its own.
int samples_differing(std::vector<uint8_t> const& got, std::vector<uint8_t> const& want) {
  int n = 0;
  for (int i = 0; i < sim::kBankSamples; ++i) n += (word(got, i) & 0xFFFFFFFFFFFFull) != (word(want, i) & 0xFFFFFFFFFFFFull);
  return n;
}

TEST_F(Stream, BanksComeInOrderWithStampsWithinTheirDeadlines) {
  // The latest start of part p and end of a bank after its due time, in
  // fifths of a microsecond, that the host still takes at each rate.
  struct Case {
    int rate_sel, guard_us;
    int32_t part[4];
    // Both limits are in the stamps' own unit, so no conversion is needed when comparing. At rate
    // 1 the first part may start 905 / 5 = 181 us late, and each later limit adds about 256
    // fifths, or 51.2 us. At rate 2 the step is about 511, twice as long.
    int32_t end;
  } const cases[] = {{1, 4, {905, 1161, 1416, 1672}, 1928}, {2, 20, {1851, 2362, 2873, 3384}, 3896}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.rate_sel);
    Adapter a = brought_up();
    InOrderReader reader(a.handle(), a.ctx(), 256);
    StreamSetup s;
    s.rate_sel = c.rate_sel;
    s.guard_us = c.guard_us;
    s.test_pattern = true;
    EXPECT_EQ(start_stream(*a.reg, reader, s), 1) << "0x07C0 reads 0xCB at the first read";
    EXPECT_EQ(reader.posted(), 256u);
    Bank b;
    uint32_t last_due = 0;
    for (uint32_t k = 0; k < 1000; ++k) {
      ASSERT_TRUE(read_bank(reader, b)) << k << ": " << b.error;
      ASSERT_EQ(b.stamp[0], k);
      const uint32_t due = b.stamp[1];
      // The part starts are not contiguous in the stamp: part 0 is word 2, but parts 1 to 3 are
      // words 5 to 7, with the bank's end in word 3 between them.
      const uint32_t starts[4] = {b.stamp[2], b.stamp[5], b.stamp[6], b.stamp[7]};
      for (int p = 0; p < 4; ++p) {
        // The unsigned difference is read as signed, so a start before the due time shows as
        // negative, and the check still holds when the 32-bit stamp counter wraps.
        ASSERT_GE(int32_t(starts[p] - due), 0) << k << " " << p;
        ASSERT_LE(int32_t(starts[p] - due), c.part[p]) << k << " " << p;
      }
      ASSERT_LE(int32_t(b.stamp[3] - due), c.end) << k;
      if (k > 0) {
        ASSERT_EQ(due - last_due, period_of(s)) << k;
      }
      last_due = due;
      ASSERT_EQ(b.stamp[4], 0u) << "no pulses";
      ASSERT_EQ(b.stamp[9], 0u) << "no skips";
    }
  }
}

// A second Air, given the same scene, start tick, centre and gain as the chip's, must produce the
// same samples. Banks are rendered in the order they are read, because each render moves the air
// on by one bank; a skipped bank would shift every later comparison.
TEST_F(Stream, LiveBanksAreTheAirsOwnRenderingAtTheirAirTime) {
  Adapter a = live();
  InOrderReader reader(a.handle(), a.ctx(), 256);
  ASSERT_EQ(start_stream(*a.reg, reader, StreamSetup{}), 1);
  sim::Air air(sim::Scene::parse(json::parse(kScene)));
  // The start tick comes from the chip, so it can be read only after start_stream. Channel 154 is
  // centred on 5000 + 5 x 154 = 5770 MHz.
  air.begin_run_at(a.chip->stream().air_tick_start, 5770e6, 1);
  air.set_gain_db((80 - 64) * 0.95);  // 15.2 dB
  std::vector<uint8_t> expected(sim::kBankBytes);
  Bank b;
  uint64_t top = 0;
  for (int k = 0; k < 8; ++k) {
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    air.render_bank(expected.data());
    EXPECT_EQ(samples_differing(b.bytes, expected), 0) << k;
    for (int i = 0; i < sim::kBankSamples; ++i) {
      const uint64_t t = word(b.bytes, i) >> 48;
      // The very first word has no predecessor, so its count is taken as the starting point. From
      // then on the count must also run on across bank boundaries, wrapping from 0xFFFF to 0.
      if (k > 0 || i > 0) {
        ASSERT_EQ(t, (top + 1) & 0xFFFF) << "the air's running count, bank " << k << " word " << i;
      }
      top = t;
    }
  }
}

double rms_a(std::vector<uint8_t> const& bank) {
  double s = 0;
  for (int i = 0; i < sim::kBankSamples; ++i) {
    const uint64_t w = word(bank, i);
    // Sign-extends the 12-bit field: the left shift by 20 drops the bits above it and puts its
    // sign in bit 31, and the arithmetic right shift brings it back. 0xFFF becomes 0xFFF00000,
    // then -1.
    const double re = double(int32_t(uint32_t(w) << 20) >> 20);
    const double im = double(int32_t(uint32_t(w >> 12) << 20) >> 20);
    s += re * re + im * im;
  }
  return std::sqrt(s / sim::kBankSamples);
}

TEST_F(Stream, AGainWrittenWhileStreamingRaisesExactlyTheBanksCapturedAfterIt) {
  Adapter a = live();
  InOrderReader reader(a.handle(), a.ctx(), 256);
  ASSERT_EQ(start_stream(*a.reg, reader, StreamSetup{}), 1);
  std::vector<std::vector<uint8_t>> banks;
  Bank b;
  for (int k = 0; k <= 20; ++k) {
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    banks.push_back(b.bytes);
  }
  // The boundary is the chip's own count, taken before the gain writes. Banks already captured but
  // not yet read keep the old gain, so the number of banks read so far would be the wrong place to
  // split.
  const uint64_t captured = a.chip->stream().banks;
  a.reg->wr(0x0C50, 40, 1);
  a.reg->wr(0x0E50, 40, 1);
  while (banks.size() < captured + 3) {
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    banks.push_back(b.bytes);
  }
  sim::Air air(sim::Scene::parse(json::parse(kScene)));
  air.begin_run_at(a.chip->stream().air_tick_start, 5770e6, 1);
  sim::AirWindow w;
  std::vector<uint8_t> expected(sim::kBankBytes);
  for (size_t k = 0; k < banks.size(); ++k) {
    const double gain = (80 - (k < captured ? 64 : 40)) * 0.95;
    // The window is rendered before the gain is applied, so one air can serve both gain settings
    // without being restarted. Both paths get the same gain because both registers were written
    // with 40.
    air.render_window(w);
    air.apply_model(w, gain, gain, expected.data());
    EXPECT_EQ(samples_differing(banks[k], expected), 0) << k;
  }
  // A step from 64 to 40 is 24 x 0.95 = 22.8 dB. The loop above read up to bank captured + 2, so
  // both indexes exist.
  EXPECT_NEAR(20 * std::log10(rms_a(banks[captured + 1]) / rms_a(banks[captured - 1])), 22.8, 0.5);
}

TEST_F(Stream, TestPatternRingsComeBackAsWrittenOutsideTheDescriptorWindows) {
  Adapter a = brought_up();
  InOrderReader reader(a.handle(), a.ctx(), 256);
  StreamSetup s;
  s.test_pattern = true;
  ASSERT_EQ(start_stream(*a.reg, reader, s), 1);
  Bank b;
  for (int k = 0; k < 6; ++k) {
    ASSERT_TRUE(read_bank(reader, b)) << b.error;
    const int ring = int(b.stamp[0] & 1);
    for (uint32_t i = 0; i < kBankBytes; ++i) {
      // The descriptor windows are bytes 104 to 127 of each of the four parts, repeating every
      // kPartData bytes. The lower bound is tested first because i is unsigned and i - 104 would
      // wrap below it.
      const bool window = i >= 104 && (i - 104) % kPartData < 24 && (i - 104) / kPartData < 4;
      if (!window) {
        ASSERT_EQ(b.bytes[i], pattern_byte(ring, i)) << k << " " << i;
      }
    }
  }
}

TEST_F(Stream, AConfigPeriodOtherThanTheCaptureRateSendsNothing) {
  Adapter a = brought_up();
  InOrderReader reader(a.handle(), a.ctx(), 16);
  StreamSetup s;
  s.test_pattern = true;
  s.set_rate = false;  // 0x095C says 80 MS/s, the config block 40
  EXPECT_EQ(start_stream(*a.reg, reader, s), 0);
  Packet p;
  EXPECT_FALSE(take(reader, p, 50));
  // The chip's own frame count shows that nothing was sent, which an empty read at the host could
  // not prove alone.
  EXPECT_EQ(a.chip->stream().frames, 0u);
}

// A digest of the first transfers of a live run read with `depth` transfers
// posted, the reader taking its time now and then.
uint64_t run_digest(quarnell::ManualClock& clock, Adapter a, size_t depth, int transfers) {
  InOrderReader reader(a.handle(), a.ctx(), depth);
  EXPECT_EQ(start_stream(*a.reg, reader, StreamSetup{.transfers = depth}), 1);
  uint64_t h = 14695981039346656037ull;
  Packet p;
  for (int k = 0; k < transfers; ++k) {
    // ASSERT_TRUE cannot be used in a function that returns a value, so a missing transfer is
    // recorded by hand and the run ends.
    if (!take(reader, p)) {
      ADD_FAILURE() << "transfer " << k;
      return 0;
    }
    // The hash so far is passed back in as the start value, so the digest depends on the bytes and
    // their order but not on when they were read.
    h = sim::standin::fnv1a(p.bytes.data(), p.bytes.size(), h);
    // Every fifth transfer, from the third on, the reader falls behind by 137 us per posted
    // transfer: 959 us at depth 7, about 35 ms at depth 256.
    if (k % 5 == 2) clock.advance(std::chrono::microseconds(137 * long(depth)));
  }
  return h;
}

TEST_F(Stream, TheSameSeedGivesTheSameBytesWhateverTheReadersBursts) {
  constexpr int kTransfers = 60;
  const uint64_t first = run_digest(clock_, live(), 256, kTransfers);
  EXPECT_EQ(run_digest(clock_, live(), 256, kTransfers), first) << "a second run";
  EXPECT_EQ(run_digest(clock_, live(), 1, kTransfers), first) << "one transfer at a time";
  EXPECT_EQ(run_digest(clock_, live(), 7, kTransfers), first) << "bursts of 7";
  // Without a run that must differ, the equalities above would also pass if the digest ignored the
  // air.
  const uint64_t other = run_digest(clock_, live(R"({
    "seed": 12, "noise_db": -60, "emitters": [{"type": "cw", "mhz": 5771.5, "level_db": -50}]})"), 7, kTransfers);
  EXPECT_NE(other, first) << "another seed";
}

}  // namespace
}  // namespace sim::emu::test
