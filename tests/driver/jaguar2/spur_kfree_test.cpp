// The spur notch and the efuse RF trims, through full channel sets on the
// emulated chip.
#include "tests/driver/jaguar2/rig.h"

#include <chrono>
#include <cstdio>

namespace j2test {
namespace {

// Each row plants PSD values in the emulated chip, runs one full channel set and then states what
// the register trace, the HAL's flag and the log must show. The measured point, the tone and the
// log line are separate columns because a channel can be measured, and even read high, without any
// tone being programmed.
struct SpurCase {
  const char* what;
  uint8_t channel, width, offset;
  uint16_t point;         // the measured point; 0: none measured
  uint16_t psd_a, psd_b;  // at the point itself
  uint32_t sys_cfg1;
  int tone;               // -1: no notch tone programmed
  const char* line;       // null: no spur line
};

TEST(Jaguar2Spur, ChannelsWithASpurAreMeasuredAndNotched) {
  const SpurCase cases[] = {
      {"151 at 40 MHz above the threshold", 151, 1, 1, 0xFC41, 200, 150, k2t2r, 7,
       "Jaguar2 spur-cal: ch151 bw1 psd A=200 B=150 — NBI+CSI notch at 5760 MHz"},
      {"at the threshold", 151, 1, 1, 0xFC41, 140, 140, k2t2r, -1,
       "Jaguar2 spur-cal: ch151 bw1 psd A=140 B=140 — below threshold, no notch"},
      {"1T1R: path B not measured", 151, 1, 1, 0xFC41, 141, 500, k1t1r, 7,
       "Jaguar2 spur-cal: ch151 bw1 psd A=141 B=0 — NBI+CSI notch at 5760 MHz"},
      {"155 at 80 MHz", 155, 2, 0, 0xFF40, 300, 60, k2t2r, 22,
       "Jaguar2 spur-cal: ch155 bw2 psd A=300 B=60 — NBI+CSI notch at 5760 MHz"},
      {"155 at 20 MHz: measured at the same point, no spur there", 155, 0, 0, 0xFF40, 300, 60, k2t2r,
       -1, nullptr},
      {"54 at 20 MHz: the 40 MHz point, no spur at 20 MHz", 54, 0, 0, 0xFC81, 300, 300, k2t2r, -1,
       nullptr},
      {"6 at 20 MHz", 6, 0, 0, 0xFC27, 300, 300, k2t2r, 4,
       "Jaguar2 spur-cal: ch6 bw0 psd A=300 B=300 — NBI+CSI notch at 2440 MHz"},
      {"149 at 80 MHz (centre 155) is not measured", 149, 2, 1, 0, 0, 0, k2t2r, -1, nullptr},
  };
  for (const SpurCase& c : cases) {
    SCOPED_TRACE(c.what);
    sim::chip::Options o;
    set_sys_cfg1(o, c.sys_cfg1);
    // The map is keyed by point and path, 0 for A and 1 for B. On path B the last point measured
    // reads 55, so a log line with B=150 shows that the largest value is reported and not the
    // latest.
    if (c.point) {
      o.faults.chip.psd[{c.point, 0}] = c.psd_a;
      o.faults.chip.psd[{c.point, 1}] = c.psd_b;
      o.faults.chip.psd[{uint16_t(c.point - 1), 0}] = 50;  // the neighbours lower
      o.faults.chip.psd[{uint16_t(c.point + 1), 1}] = 55;
    }
    Rig rig(o);
    auto hal = rig.hal();
    hal.read_chip_version();
    // The trace is read from this mark on, so the exact write counts below belong to this one
    // channel set.
    rig.mark();
    hal.set_channel_bw(c.channel, c.width, 0, c.offset);

    // Three points around the spur, three rounds each, per path.
    std::vector<uint32_t> starts_a, starts_b;
    for (const auto& a : rig.at('w', 0x0910)) {
      // Bits 16-23 tell a start from the other writes to this register: 0x40 starts path A and
      // 0x41 path B, with the point in the low 16 bits.
      if ((a.value & 0xFF0000) == 0x400000) starts_a.push_back(a.value & 0xFFFF);
      if ((a.value & 0xFF0000) == 0x410000) starts_b.push_back(a.value & 0xFFFF);
    }
    const bool measured = c.point != 0;
    const bool two = c.sys_cfg1 == k2t2r;
    std::vector<uint32_t> points;
    // For 0xFC41 this gives 0xFC40, 0xFC41 and 0xFC42, each three times in a row, so nine starts
    // per path. The vectors are compared in order, and an unmeasured channel must match an empty
    // one.
    if (measured)
      for (int p = -1; p <= 1; ++p) points.insert(points.end(), 3, uint32_t(c.point + p));
    EXPECT_EQ(starts_a, points);
    EXPECT_EQ(starts_b, two ? points : std::vector<uint32_t>{});
    // Each PSD read waits 500 us after its start.
    const auto reads = rig.at('r', 0x0F44);
    EXPECT_EQ(reads.size(), starts_a.size() + starts_b.size());

    // The comparison is strict: 140 does not count and 141 does. One path above the threshold is
    // enough, but path B is ignored on a 1T1R chip, whatever was planted for it. The flag follows
    // the measurement alone: channel 155 at 20 MHz reads 300 and sets it although no tone is
    // notched.
    const bool spur = measured && (c.psd_a > 140 || (two && c.psd_b > 140));
    EXPECT_EQ(hal.notch_active, spur);
    // After the CCA word: bits 12-19 = 0x97, then bits 12-15 = 7.
    const auto w82c = rig.at('w', 0x082C);
    // This has to be an ASSERT, since the entries at 1 and 2 are indexed below.
    ASSERT_EQ(w82c.size(), spur ? 3u : 1u);
    if (spur) {
      EXPECT_EQ((w82c[1].value >> 12) & 0xFF, 0x97u);
      // The low nibble of 0x97 is already 7, so this write leaves bits 12-15 as they were. The
      // count of three above is what shows that it took place.
      EXPECT_EQ((w82c[2].value >> 12) & 0xF, 7u);
    }
    EXPECT_EQ(rig.bits(0x087C, 13, 13), c.tone >= 0 ? 1u : 0u);
    if (c.tone >= 0) {
      EXPECT_EQ(rig.bits(0x087C, 14, 19), uint32_t(c.tone));
      EXPECT_EQ(rig.bits(0x0C20, 28, 28), 1u);
      EXPECT_EQ(rig.bits(0x0E20, 28, 28), two ? 1u : 0u);
      EXPECT_EQ(rig.bits(0x0874, 0, 0), 1u) << "CSI mask around the spur";
    } else {
      EXPECT_EQ(rig.bits(0x0874, 0, 0), 0u);
    }
    const auto lines = rig.lines_with("Jaguar2 spur-cal:");
    // Comparing whole vectors also fails on a repeated line, and on any spur line where the row
    // expects none.
    EXPECT_EQ(lines, c.line ? std::vector<std::string>{c.line} : std::vector<std::string>{});
  }
}

TEST(Jaguar2Spur, EachMeasurementWaits500UsAndRestoresTheReceivePaths) {
  sim::chip::Options o;
  Rig rig(o);
  // The point occupies the low 16 bits of this register, so a measurement overwrites bits 12-15.
  // The 0xA planted there, and the odd value in 0x0C00, show afterwards whether the old contents
  // were put back.
  rig.transport->write32(0x0910, 0x0000A000);
  rig.transport->write32(0x0C00, 0x11111107);
  auto hal = rig.hal();
  hal.read_chip_version();
  rig.mark();
  hal.set_channel_bw(153, 0, 0, 0);
  const auto starts = rig.at('w', 0x0910);
  const auto reads = rig.at('r', 0x0F44);
  size_t r = 0;
  for (const auto& s : starts) {
    // Writes without bit 22 start nothing and have no read to pair with. The n-th start is matched
    // with the n-th read, and the ASSERT keeps the index inside the list.
    if ((s.value & 0x400000) == 0) continue;
    ASSERT_LT(r, reads.size());
    EXPECT_GE(reads[r++].at - s.at, std::chrono::microseconds(500));
  }
  // Two paths, three points and three rounds make 18 pairs.
  EXPECT_EQ(r, 18u);
  EXPECT_EQ(rig.bits(0x0910, 12, 15), 0xAu);
  EXPECT_EQ(rig.bits(0x0910, 22, 22), 0u);
  EXPECT_EQ(rig.reg(0x0C00), 0x11111107u);
  EXPECT_EQ(rig.bits(0x0808, 0, 7), 0x33u);
}

TEST(Jaguar2Spur, TheNextSetClearsTheNotch) {
  sim::chip::Options o;
  o.faults.chip.psd[{0xFC41, 0}] = 400;
  Rig rig(o);
  auto hal = rig.hal();
  hal.read_chip_version();
  hal.set_channel_bw(151, 1, 0, 1);
  ASSERT_TRUE(hal.notch_active);
  // Without this check the zero checks after the second set could pass on registers that the notch
  // had never touched.
  ASSERT_NE(rig.reg(0x0880) | rig.reg(0x089C), 0u);
  hal.set_channel_bw(36, 0, 0, 0);
  EXPECT_FALSE(hal.notch_active);
  EXPECT_EQ(rig.bits(0x087C, 13, 13), 0u);
  EXPECT_EQ(rig.bits(0x0C20, 28, 28), 0u);
  EXPECT_EQ(rig.bits(0x0E20, 28, 28), 0u);
  for (uint16_t reg = 0x0880; reg <= 0x089C; reg += 4) EXPECT_EQ(rig.reg(reg), 0u) << reg;
  EXPECT_EQ(rig.bits(0x0874, 0, 0), 0u);
  // The whole word is compared because its bits 12-19 hold 0x97 here too, the value that the notch
  // writes, so that field could not tell the two states apart.
  EXPECT_EQ(rig.reg(0x082C), 0x75C97010u);
}

// ---- Trims

std::vector<uint8_t> efuse_with(std::vector<std::pair<uint16_t, uint8_t>> bytes) {
  // Bytes not listed stay 0xFF, which reads as unprogrammed. Offsets are physical and must be
  // below 1024, as the index is not checked; of two entries for one offset the later wins.
  std::vector<uint8_t> image(1024, 0xFF);
  for (auto [at, v] : bytes) image[at] = v;
  return image;
}

// What RF 0x55 of a path must hold after a set with trim t, from a start of
// all ones: the trim in bit 19 and bits 14-17, bit 18 and bits 5 and 7 clear.
uint32_t rf55_after(uint32_t t) {
  // The cleared start value is 0x03F5F. Trim 3 adds bit 19 for its lowest bit and 1 << 14 for the
  // rest, giving 0x87F5F. Trim bits above bit 4 are dropped, so 0x21 gives the same word as 1.
  return (0xFFFFF & ~0xFC000u & ~0xA0u) | (t & 1) << 19 | ((t >> 1) & 0xF) << 14;
}

TEST(Jaguar2Kfree, TrimsBySubBandGoIntoRf0x55) {
  struct Case {
    const char* profile;
    std::vector<uint8_t> image;
    uint8_t channel;
    uint32_t trim_a, trim_b;
    const char* line;
  };
  // The rows keep pointers into this string, so it must be declared before them and outlive them.
  const std::string all = "Jaguar2 kfree: power trim 2g=1 5g=1 (0x3EE=0x53)";
  const Case cases[] = {
      {"2.4 GHz only", efuse_with({{0x3EE, 0x53}}), 6, 3, 5,
       "Jaguar2 kfree: power trim 2g=1 5g=0 (0x3EE=0x53)"},
      {"2.4 GHz only, on 5 GHz", efuse_with({{0x3EE, 0x53}}), 36, 0, 0,
       "Jaguar2 kfree: power trim 2g=1 5g=0 (0x3EE=0x53)"},
      {"programmed", {}, 36, 0x21, 0x12, all.c_str()},
      {"programmed", {}, 64, 0x34, 0x43, all.c_str()},
      {"programmed", {}, 120, 0x25, 0x52, all.c_str()},
      {"programmed", {}, 122, 0x16, 0x61, all.c_str()},
      {"programmed", {}, 165, 0x37, 0x73, all.c_str()},
      {"programmed", {}, 68, 0, 0, all.c_str()},
      {"no_trims", {}, 6, 0, 0, "Jaguar2 kfree: power trim 2g=0 5g=0 (0x3EE=0xff)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.profile << " ch " << int(c.channel));
    sim::chip::Options o;
    if (c.image.empty()) {
      o.efuse = c.profile;
    } else {
      o.efuse_image = c.image;
    }
    Rig rig(o);
    auto hal = rig.hal();
    hal.read_chip_version();
    rig.mark();
    // This loads the trims from the efuse, and the channel set below applies them, so the order
    // matters.
    hal.kfree_init();
    EXPECT_EQ(rig.lines_with("Jaguar2 kfree: power trim"), std::vector<std::string>{c.line});
    for (int p = 0; p < 2; ++p) {
      // All ones make the cleared bits visible, and the other two registers start from values that
      // differ from their expected end values.
      hal.rf_write(uint8_t(p), 0x55, 0xFFFFF);
      hal.rf_write(uint8_t(p), 0xDE, 0x00001);
      hal.rf_write(uint8_t(p), 0x65, 0xA5A5A);
    }
    // A second mark keeps the seeding write to RF 0x55 out of the count of five below.
    rig.mark();
    hal.set_channel_bw(c.channel, 0, 0, 0);
    EXPECT_EQ(rig.rf(0, 0x55), rf55_after(c.trim_a));
    EXPECT_EQ(rig.rf(1, 0x55), rf55_after(c.trim_b));
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(rig.rf(p, 0xDE), 0x00010u);
      EXPECT_EQ(rig.rf(p, 0x65), 0xA9000u);
      // The trim steps, then the off sequence, every time.
      EXPECT_EQ(rig.rf_writes_of(p, 0x55).size(), 5u);
    }
  }
}

TEST(Jaguar2Kfree, OneRfPathOnA1t1rChip) {
  sim::chip::Options o;
  set_sys_cfg1(o, k1t1r);
  Rig rig(o);
  auto hal = rig.hal();
  hal.read_chip_version();
  hal.kfree_init();
  rig.mark();
  hal.set_channel_bw(6, 0, 0, 0);
  EXPECT_TRUE(rig.rf_writes_of(1, 0x55).empty());
  // Bit 19 carries the lowest bit of the trim, so a 1 shows that an odd trim reached path A.
  EXPECT_EQ(rig.rf(0, 0x55) >> 19, 1u);
}

TEST(Jaguar2Kfree, PaBiasOffsetsProgramTheBiasTable) {
  // Bits 9-12 of the RF 0x3F words carry the moved bias: 7 in 0x02FE3 and 3 in 0x027E3. In the
  // second row the offset is 7, and 5 + 7 = 12 still ends as 7, so the result is capped there.
  struct Case {
    std::vector<uint8_t> image;
    uint32_t sys_cfg1;
    std::vector<std::string> lines;
    std::vector<uint32_t> rf3f;  // per path
  };
  // RF 0x51 bits 3-6 hold 5; the offsets move it to 7 (+2) or 3 (-2).
  const Case cases[] = {
      {{}, k2t2r,
       {"Jaguar2 kfree: PA bias path 0 = 2 (r51=0x00028 r52=0x6200f rf3f=0x02fe3)",
        "Jaguar2 kfree: PA bias path 1 = -2 (r51=0x00028 r52=0x6200f rf3f=0x027e3)"},
       {0x02FE3, 0x027E3}},
      {efuse_with({{0x3D5, 0x04}, {0x3D6, 0x0F}}), k2t2r,
       {"Jaguar2 kfree: PA bias path 0 = -2 (r51=0x00028 r52=0x6200f rf3f=0x027e3)",
        "Jaguar2 kfree: PA bias path 1 = 7 (r51=0x00028 r52=0x6200f rf3f=0x02fe3)"},
       {0x027E3, 0x02FE3}},
      {{}, k1t1r, {"Jaguar2 kfree: PA bias path 0 = 2 (r51=0x00028 r52=0x6200f rf3f=0x02fe3)"}, {0x02FE3}},
      {efuse_with({{0x3D6, 0x05}}), k2t2r, {}, {}},  // no path A offset: no table at all
  };
  for (const Case& c : cases) {
    sim::chip::Options o;
    if (!c.image.empty()) o.efuse_image = c.image;
    set_sys_cfg1(o, c.sys_cfg1);
    Rig rig(o);
    auto hal = rig.hal();
    hal.read_chip_version();
    for (int p = 0; p < 2; ++p) {
      // The log lines quote both values, so they must be in place before kfree_init reads them.
      hal.rf_write(uint8_t(p), 0x51, 0x00028);
      hal.rf_write(uint8_t(p), 0x52, 0x6200F);
    }
    rig.mark();
    hal.kfree_init();
    EXPECT_EQ(rig.lines_with("Jaguar2 kfree: PA bias"), c.lines);
    for (int p = 0; p < 2; ++p) {
      SCOPED_TRACE(p);
      // A path beyond the end of the list is one that must get no table.
      if (size_t(p) < c.rf3f.size()) {
        // The same bias word goes to all four entries, with RF 0x33 stepping through the indices 0
        // to 3.
        EXPECT_EQ(rig.rf_writes_of(p, 0x3F), std::vector<uint32_t>(4, c.rf3f[size_t(p)]));
        EXPECT_EQ(rig.rf_writes_of(p, 0x33), (std::vector<uint32_t>{0, 1, 2, 3}));
        EXPECT_EQ(rig.rf(p, 0xEF) & 0x400, 0u);
      } else {
        EXPECT_TRUE(rig.rf_writes_of(p, 0x3F).empty());
      }
    }
  }
}

}  // namespace
}  // namespace j2test
