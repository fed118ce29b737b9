// The chip's receive-side models as a driver meets them: the gain
// control's false-alarm counters (script and model, held by their resets),
// the noise probe, TX-status reports of sent frames, frames of the air that
// follow the crystal, an efuse byte that reads differently once, and the
// RTL8821C profile.
#include "host.h"

#include <nlohmann/json.hpp>

#include <chrono>

namespace sim::chip::testing {
namespace {

using namespace std::chrono_literals;

struct ReceiveModelsTest : ChipFixture {};

// One reading of the three counters. The defaulted equality lets a test compare a whole period at
// once; cca stays packed, two counts in one word.
struct Counters {
  uint32_t ofdm_fa, cck_fa, cca;
  bool operator==(const Counters&) const = default;
};

// The two false-alarm counts sit in the low halves, so the masks drop whatever the upper halves
// hold. Reading does not move the script on; the reset pulses do.
Counters read_counters(Host& h) {
  return {h.rd(0x0F48) & 0xFFFF, h.rd(0x0A5C) & 0xFFFF, h.rd(0x0F08)};
}

// The driver's reset pulses of one period.
void pulse_resets(Host& h) {
  // OFDM resets while bit 17 is high, CCK while bit 15 is low and CCA while bit 0 is high, hence
  // the reversed order of the middle pair. Each write starts from a fresh read so the register's
  // other bits stay. The three pulses together count as one period.
  h.wr(0x09A4, h.rd(0x09A4) | 1u << 17);
  h.wr(0x09A4, h.rd(0x09A4) & ~(1u << 17));
  h.wr(0x0A2C, h.rd(0x0A2C) & ~(1u << 15));
  h.wr(0x0A2C, h.rd(0x0A2C) | 1u << 15);
  h.wr(0x0B58, h.rd(0x0B58) | 1u);
  h.wr(0x0B58, h.rd(0x0B58) & ~1u);
}

TEST_F(ReceiveModelsTest, FalseAlarmScriptOnePeriodPerResetTheLastRepeating) {
  auto chip = make();
  Host h(*chip);
  h.wr(0x0A2C, 1u << 15);  // the CCK counter runs
  h.wr(0x0F48, 0xABCD0000);  // the upper halves stay as written
  DigKnobs k;
  // Each row is one period: OFDM alarms, CCK alarms, then the two CCA halves. The first row packs
  // to 0x30 << 16 | 0x10 = 0x300010.
  k.script = {{600, 200, 0x30, 0x10}, {100, 50, 0x3, 0x1}};
  chip->set_dig(k);

  EXPECT_EQ(read_counters(h), (Counters{600, 200, 0x300010}));
  EXPECT_EQ(h.rd(0x0F48) >> 16, 0xABCDu);
  pulse_resets(h);
  EXPECT_EQ(chip->dig_periods(), 1u);
  EXPECT_EQ(read_counters(h), (Counters{100, 50, 0x30001}));
  pulse_resets(h);
  EXPECT_EQ(read_counters(h), (Counters{100, 50, 0x30001}));
}

TEST_F(ReceiveModelsTest, ACounterReadsZeroWhileItsResetIsHeld) {
  struct Row {
    const char* what;
    uint16_t reg;
    uint32_t value;  // written to reg
    Counters expect;
  };
  // A held reset zeroes its own counter and leaves the other two. The CCK row's 0 clears the bit
  // 15 that the loop has just set.
  const Row rows[] = {
      {"OFDM held", 0x09A4, 1u << 17, {0, 200, 0x300010}},
      {"CCK held (low)", 0x0A2C, 0, {600, 0, 0x300010}},
      {"CCA held", 0x0B58, 1, {600, 200, 0}},
  };
  for (const Row& row : rows) {
    auto chip = make();
    Host h(*chip);
    // Without this bit CCK would be in reset in all three rows, not just in its own.
    h.wr(0x0A2C, 1u << 15);
    DigKnobs k;
    k.script = {{600, 200, 0x30, 0x10}};
    chip->set_dig(k);
    h.wr(row.reg, row.value);
    EXPECT_EQ(read_counters(h), row.expect) << row.what;
  }
}

TEST_F(ReceiveModelsTest, FalseAlarmModelFallsAsTheGainRises) {
  auto chip = make();
  Host h(*chip);
  h.wr(0x0A2C, 1u << 15);
  DigKnobs k;
  k.model = true;
  k.at_floor = 1500;
  k.per_step = 40;
  chip->set_dig(k);
  // The total is 1500 less 40 for each step above 0x1C, kept between 0 and 1500. 0x20 is 4 steps
  // up: 1500 - 160 = 1340; 0x3E is 34 steps: 1500 - 1360 = 140; 0x7F would go negative and reads
  // 0.
  const struct {
    uint8_t igi;
    uint32_t total;
  } rows[] = {{0x1C, 1500}, {0x10, 1500}, {0x20, 1340}, {0x3E, 140}, {0x7F, 0}};
  for (const auto& row : rows) {
    h.wr(0x0C50, 0x80 | row.igi, 1);  // bit 7 is not the gain
    const Counters c = read_counters(h);
    EXPECT_EQ(c.ofdm_fa + c.cck_fa, row.total) << int(row.igi);
    // CCK gets a quarter of the total and OFDM the rest, so 1340 splits into 335 and 1005.
    EXPECT_EQ(c.cck_fa, row.total / 4) << int(row.igi);
  }
}

TEST_F(ReceiveModelsTest, NoiseProbeReadsItsScriptOnlyWhileSwitchedOn) {
  auto chip = make();
  Host h(*chip);
  h.wr(0x0FF0, 0x11223344);
  NoiseKnobs k;
  k.script = {0x0000A8A8, 0x0000D4D4};
  chip->set_noise(k);
  // While bit 30 of 0x09E4 is off the register gives back what was written; this read uses up no
  // script entry and is not counted in noise_reads().
  EXPECT_EQ(h.rd(0x0FF0), 0x11223344u);
  h.wr(0x09E4, 1u << 30);
  EXPECT_EQ(h.rd(0x0FF0), 0xA8A8u);
  EXPECT_EQ(h.rd(0x0FF0), 0xD4D4u);
  EXPECT_EQ(h.rd(0x0FF0), 0xD4D4u);
  EXPECT_EQ(chip->noise_reads(), 3u);
  h.wr(0x0210, 0x00C0FFEE);
  EXPECT_EQ(h.rd(0x0210), 0x00C0FFEEu);
}

// A 48-byte descriptor and a short frame: queue in word 1, the report
// request in word 2 bit 19, the rate in word 4, the tag in word 6.
std::vector<uint8_t> tx_frame(uint8_t queue, bool report, uint8_t tag) {
  std::vector<uint8_t> b(48 + 24, 0);
  // Stores a word low byte first, whatever the host's byte order.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
  };
  put(0, 24 | 0x30u << 16 | 1u << 24 | 1u << 26 | 1u << 31);
  put(4, 5u | uint32_t(queue) << 8);
  put(8, report ? 1u << 19 : 0);
  put(16, 0x0C);
  put(24, tag);
  return b;
}

TEST_F(ReceiveModelsTest, AFrameThatAsksForAReportGetsOneOnBulkIn) {
  Options o;
  o.strict = false;
  auto chip = make(o);
  Host h(*chip);
  BulkIn in(*chip, clock);
  const auto asked = tx_frame(0x12, true, 0x44);
  const auto not_asked = tx_frame(0x12, false, 0x45);
  const auto page = tx_frame(0x10, true, 0x46);  // a reserved page is no frame
  // The two frames that must stay silent go first, so a report wrongly made for either would
  // arrive ahead of the one tagged 0x44.
  ASSERT_EQ(h.bulk_out(not_asked.data(), not_asked.size()), int(not_asked.size()));
  ASSERT_EQ(h.bulk_out(page.data(), page.size()), int(page.size()));
  ASSERT_EQ(h.bulk_out(asked.data(), asked.size()), int(asked.size()));
  auto t = in.next();
  ASSERT_TRUE(t);
  ASSERT_EQ(t->bytes.size(), 40u);
  const uint8_t* d = t->bytes.data();
  EXPECT_EQ(d[0] | d[1] << 8, 16);  // packet length
  EXPECT_EQ(d[11] & 0x10, 0x10);    // chip-to-host
  const uint8_t* c = d + 24;
  EXPECT_EQ(c[0], 0xFF);
  EXPECT_EQ(c[2], 0x0F);
  EXPECT_EQ(c[5] & 0x1F, 0x12);  // queue
  EXPECT_EQ(c[6] & 0x7F, 5);     // MAC ID
  EXPECT_EQ(c[10], 0x44);        // tag
  EXPECT_EQ(c[11] >> 6, 0);      // delivered
  EXPECT_EQ(c[13] & 0x7F, 0x0C);  // rate
  EXPECT_FALSE(in.next());
}

TEST_F(ReceiveModelsTest, AirFramesComeOnTimeWithAnOffsetThatFollowsTheCrystal) {
  Options o;
  o.strict = false;
  auto chip = make(o);
  Host h(*chip);
  AirFrameKnobs k;
  k.enabled = true;
  k.period_us = 1000;
  k.xtal_target = 40;
  k.cfo_per_step = 3;
  chip->set_air_frames(k);
  BulkIn in(*chip, clock);
  in.pull();
  EXPECT_EQ(chip->air_frames(), 0u) << "nothing before its time";

  struct Row {
    int cap;
    int8_t cfo;
  };
  // The offset is (40 - cap) * 3: cap 32 gives 24, 63 gives -69, 0 gives 120. All four fit the
  // signed byte that carries them.
  for (const Row row : {Row{32, 24}, Row{40, 0}, Row{63, -69}, Row{0, 120}}) {
    h.wr(0x0024, uint32_t(row.cap) << 25 | 0x00000123);
    clock.advance(1ms);
    auto t = in.next();
    ASSERT_TRUE(t);
    const uint8_t* d = t->bytes.data();
    // A 24-byte descriptor, 32 bytes of PHY status with the offset at its byte 20, and 64 bytes of
    // frame.
    ASSERT_EQ(t->bytes.size(), 24u + 32 + 64);
    EXPECT_EQ(d[3] & 0x04, 0x04) << "PHY status";
    EXPECT_EQ(d[12], 12) << "rate";
    EXPECT_EQ(int8_t(d[24 + 20]), row.cfo) << row.cap;
  }
  EXPECT_EQ(chip->air_frames(), 4u);
}

TEST_F(ReceiveModelsTest, EfuseFlipShowsOnceAtItsRead) {
  Options o;
  o.faults.chip.efuse_flip_addr = 0x10;
  o.faults.chip.efuse_flip_read = 2;
  auto chip = make(o);
  Host h(*chip);
  const uint8_t stored = chip->efuse()[0x10];
  EXPECT_EQ(h.efuse_read(0x10).value, stored);
  // A read of another address does not count towards the flip, which comes at the second read of
  // 0x10.
  EXPECT_EQ(h.efuse_read(0x11).value, chip->efuse()[0x11]);
  // The ~ works on int, so the cast is needed to compare just the inverted byte.
  EXPECT_EQ(h.efuse_read(0x10).value, uint8_t(~stored));
  EXPECT_EQ(h.efuse_read(0x10).value, stored);

  // The same from a bus record.
  Faults f;
  parse_faults(nlohmann::json::parse(R"([{"kind": "efuse_flip", "addr": 69, "read": 3}])"), f);
  EXPECT_EQ(f.chip.efuse_flip_addr, 69);
  EXPECT_EQ(f.chip.efuse_flip_read, 3);
  EXPECT_THROW(parse_faults(nlohmann::json::parse(R"([{"kind": "efuse_flip", "addr": 1024}])"), f),
               std::invalid_argument);
}

TEST_F(ReceiveModelsTest, Rtl8821cProfile) {
  Link link;
  auto chip = std::make_unique<Rtl8822b>(Options{}, link, kRtl8821c);
  Host h(*chip);
  EXPECT_EQ(h.rd(0x00FC, 1), 0x09u);
  EXPECT_EQ(h.rd(0x00F0) & (1u << 27), 0u) << "1T1R";
  EXPECT_EQ(h.rd(0x0A24), 0x384F6577u);
  EXPECT_EQ(h.rd(0x0A28) & 0xFFFF, 0x1525u);
  EXPECT_EQ(h.rd(0x0AAC), 0x00003669u);

  auto from_block = make_chip(nlohmann::json{{"model", "rtl8821c"}, {"efuse", "rfe2"}}, link);
  auto* c = dynamic_cast<Rtl8822b*>(from_block.get());
  // Stops here if the model string built another type, as the next line dereferences the pointer.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->peek(0x00FC, 1), 0x09u);

  // The number after rfe lands in logical byte 0xCA. 254 is still accepted, while 255 is refused
  // below.
  for (const int rfe : {0, 2, 4, 7, 34, 254}) {
    const std::string name = "rfe" + std::to_string(rfe);
    ASSERT_TRUE(is_efuse_profile(name)) << name;
    EXPECT_EQ(efuse_profile(name, 0x0BDA, 0xC811, 1024).logical[0xCA], rfe) << name;
  }
  for (const char* bad : {"rfe", "rfe255", "rfe-1", "rfex", "rfe1234"}) EXPECT_FALSE(is_efuse_profile(bad)) << bad;
}

}  // namespace
}  // namespace sim::chip::testing
