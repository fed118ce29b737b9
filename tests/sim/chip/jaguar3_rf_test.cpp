// The Jaguar3 RF: registers through their windows and RF 0 through
// 0x1808 / 0x4108, and what the RF answers by itself: the TX pause, the
// tables behind RF 0xEE, the thermal meter, the LCK busy bits and the
// RTL8822E's TX gain table.
#include "j3_fixture.h"

#include <chrono>

namespace sim::chip::testing {
namespace {

using Rf = J3Fixture;

TEST_F(Rf, WindowsAndTheRf0Ports) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    J3Bench b(make(die));
    // A window address is the path's base, 0x3C00 or 0x4C00, plus four times the RF register: 0x18
    // gives 0x3C60. The RF keeps 20 bits, so 0xABC12345 is stored as 0x12345 although the window
    // reads back the whole word.
    b.host.wr(0x3C60, 0xABC12345);
    EXPECT_EQ(b.host.rd(0x3C60), 0xABC12345u) << "the upper 12 bits as written";
    EXPECT_EQ(b.chip->rf(0, 0x18), 0x12345u);
    b.host.wr(0x4108, 0xFFF54321);
    EXPECT_EQ(b.chip->rf(1, 0x00), 0x54321u);
    // Written through the port at 0x4108 but read through path B's window, so both must reach the
    // same register. The mask drops the 12 bits that are not part of it.
    EXPECT_EQ(b.host.rd(0x4C00) & 0xFFFFF, 0x54321u);
    // A masked write through the window changes only its bits.
    const uint32_t before = b.chip->rf(1, 0x18);
    // 0x4C60 is path B's RF 0x18. The value saved above supplies the bits that must survive the
    // masked write.
    b.host.bb(0x4C60, 0xFF, 0x99);
    EXPECT_EQ(b.chip->rf(1, 0x18), (before & ~0xFFu) | 0x99);
    // 0x2800-0x2FFF is no RF read window on these dies.
    b.host.wr(0x2C80, 0x1234);
    EXPECT_EQ(b.host.rd(0x2C80), 0x1234u);
  }
}

TEST_F(Rf, PowerOnState) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    auto chip = make(die);
    for (int path = 0; path < 2; ++path) {
      EXPECT_EQ((chip->rf(path, 0x00) >> 16) & 0xF, 3u) << "RX mode";
      // The two checks together allow some of the bits in 0x8CC00 and no others, without fixing
      // which of them are set on each die.
      EXPECT_NE(chip->rf(path, 0x18) & 0x8CC00, 0u);
      EXPECT_EQ(chip->rf(path, 0x18) & ~0x8CC00u, 0u);
      for (int reg : {0x01, 0x08, 0x1A, 0x33, 0x58, 0xEE}) EXPECT_EQ(chip->rf(path, uint8_t(reg)), 0u) << reg;
    }
  }
}

TEST_F(Rf, TxPause) {
  struct Case {
    char const* what;
    int after_reads;
    bool stuck;
    std::vector<int> modes;  // RF 0 bits 16-19 of path A at reads 1, 2, 3 during the pause
    int after_release;
  };
  // Mode 3 is the paused answer. With a delay of 2, the first two reads still show the written
  // mode 1 and the third shows 3. The stuck case reads 2 even after the release.
  const Case cases[] = {
      {"answered", 0, false, {3, 3, 3}, 1},
      {"after 2 reads", 2, false, {1, 1, 3}, 1},
      {"stuck at 2", 0, true, {2, 2, 2}, 2},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.faults.j3.tx_pause_after_reads = c.after_reads;
    o.faults.j3.tx_pause_stuck = c.stuck;
    J3Bench b(make(Die::e, o));
    // Mode 1 differs from both the paused 3 and the stuck 2, so each reading tells which source
    // answered.
    b.host.wr(0x1808, 0x10000);  // mode 1
    b.host.wr(0x4108, 0x10000);
    b.host.wr(0x0522, 0xFF, 1);
    b.host.bb(0x1E70, 0xF, 2);
    std::vector<int> modes;
    // Every read counts towards the delay, so an extra RF 0 read of this path before or inside the
    // loop would shift the second case.
    for (int k = 0; k < 3; ++k) modes.push_back(int(b.host.rf_read(0, 0x00) >> 16));
    EXPECT_EQ(modes, c.modes);
    if (!c.stuck && c.after_reads == 0) {
      EXPECT_EQ(b.host.rf_read(1, 0x00) >> 16, 3u) << "both paths";
    }
    // Only 0x1E70 is cleared, while 0x0522 still holds 0xFF; that alone is enough to end the
    // pause.
    b.host.wr(0x1E70, 0);
    EXPECT_EQ(int(b.host.rf_read(0, 0x00) >> 16), c.after_release) << "as written once released";
  }
}

TEST_F(Rf, TablesBehindRfEe) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    J3Bench b(make(die));
    // A non-zero RF 0xEE opens the tables. While they are open, RF 0x3F reaches an entry keyed by
    // the values of RF 0xEE and RF 0x33, kept separately for each path.
    b.host.rf_write(1, 0xEE, 0xFFFFF, 0x10000);
    b.host.rf_write(1, 0x33, 0xFFFFF, 0x205);
    b.host.rf_write(1, 0x3F, 0xFFFFF, 0x1234);
    auto const t = b.chip->rf_table(1);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t.at({0x10000, 0x205}), 0x1234u);
    EXPECT_EQ(b.host.rf_read(1, 0x3F), 0x1234u) << "read back through the same key";
    // A masked write of bits 6-18, as the TX gain write-back makes it.
    b.host.rf_write(1, 0x33, 0xFFFFF, 0x206);
    b.host.rf_write(1, 0x3F, 0x7FFC0, 0x155);
    // The mask starts at bit 6, so 0x155 is stored as 0x5540. The entry is new, and the exact
    // match shows that its unwritten bits are zero.
    EXPECT_EQ(b.chip->rf_table(1).at({0x10000, 0x206}), 0x155u << 6);
    b.host.rf_write(1, 0xEE, 0xFFFFF, 0);
    b.host.rf_write(1, 0x3F, 0xFFFFF, 0x18);
    EXPECT_EQ(b.chip->rf(1, 0x3F), 0x18u) << "closed: plain storage";
    // Closing the tables keeps both entries, and the write made after closing added no third one.
    EXPECT_EQ(b.chip->rf_table(1).size(), 2u);
    EXPECT_TRUE(b.chip->rf_table(0).empty());
  }
}

TEST_F(Rf, ThermalMeterAndItsScripts) {
  Options o;
  // Each pair is a time in seconds and the reading from then on. Path A gives its default of 30
  // until 10 s, then 42, then 0 from 20 s; path B gives 33 from the start.
  o.faults.j3.thermal[0] = {{10.0, 42}, {20.0, 0}};
  o.faults.j3.thermal[1] = {{0.0, 33}};
  J3Bench b(make(Die::c, o));
  EXPECT_EQ((b.host.rf_read(0, 0x42) >> 1) & 0x3F, 0u) << "no reading before a trigger";
  // Bit 19 is the trigger, driven 1, 0, 1 here. The reading itself sits in bits 1 to 6, hence the
  // shift and the 0x3F mask.
  b.host.rf_write(0, 0x42, 0x80000, 1);
  b.host.rf_write(0, 0x42, 0x80000, 0);
  b.host.rf_write(0, 0x42, 0x80000, 1);
  EXPECT_EQ((b.host.rf_read(0, 0x42) >> 1) & 0x3F, 30u) << "the default";
  EXPECT_NE(b.host.rf_read(0, 0x42) & 0x80000, 0u) << "other bits as written";
  EXPECT_EQ((b.host.rf_read(1, 0x42) >> 1) & 0x3F, 0u) << "path B was not triggered";
  clock.advance(std::chrono::seconds(10));
  // No new trigger is sent after the clock moves: once a path has been triggered, its reading
  // follows the script at the time of the read.
  EXPECT_EQ((b.host.rf_read(0, 0x42) >> 1) & 0x3F, 42u);
  clock.advance(std::chrono::seconds(10));
  EXPECT_EQ((b.host.rf_read(0, 0x42) >> 1) & 0x3F, 0u) << "a reading of 0";
  b.host.rf_write(1, 0x42, 0x80000, 1);
  EXPECT_EQ((b.host.rf_read(1, 0x42) >> 1) & 0x3F, 33u);
}

TEST_F(Rf, LckBusyBits) {
  struct Bit {
    Die die;
    uint8_t reg;
    uint32_t bit;
  };
  const Bit bits[] = {{Die::c, 0xCA, 1u << 12}, {Die::e, 0xC9, 1u << 5}, {Die::e, 0xCE, 1u << 11}};
  for (bool stuck : {false, true}) {
    for (Bit const& b : bits) {
      SCOPED_TRACE(std::string(die_name(b.die)) + " RF " + std::to_string(b.reg) + (stuck ? " stuck" : ""));
      Options o;
      o.faults.j3.lck_stuck = stuck;
      J3Bench h(make(b.die, o));
      // All ones are written so that the busy bit is certainly set by the host. Unless stuck it
      // reads back clear: RF 0xCA on die c then gives 0xFEFFF.
      h.host.rf_write(0, b.reg, 0xFFFFF, 0xFFFFF);
      EXPECT_EQ(h.host.rf_read(0, b.reg) & b.bit, stuck ? b.bit : 0u);
      // Forcing the busy bit on in the comparison makes this check hold in both the stuck and the
      // normal round.
      EXPECT_EQ(h.host.rf_read(0, b.reg) | b.bit, 0xFFFFFu) << "other bits as written";
    }
  }
}

TEST_F(Rf, Rtl8822eGainTable) {
  // The band settings the gain table is read in: RF 0x18 bits 0-7, bit 8,
  // bits 16-18, RF 0x1A bits 0 and 16.
  struct Band {
    uint32_t ch, bit8, bits16, rf1a;
  };
  const Band bands[5] = {{1, 0, 0, 1}, {1, 1, 1, 0}, {36, 1, 3, 0}, {100, 1, 5, 0}, {149, 0, 1, 0}};
  J3Bench b(make(Die::e));
  // k is a copy, so a change takes effect only through set_knobs. The same copy is used again
  // further down, where it still carries the 0xABCDE entry.
  auto k = b.chip->knobs();
  k.gain_table[1][3][7] = 0xABCDE;
  b.chip->set_knobs(k);
  auto read_gain = [&](int path, int band, int step) {
    Band const& g = bands[band];
    b.host.rf_write(path, 0x18, 0xFF, g.ch);
    b.host.rf_write(path, 0x18, 0x70000, g.bits16);
    b.host.rf_write(path, 0x18, 0x100, g.bit8);
    b.host.rf_write(path, 0x1A, 0x1, g.rf1a);
    b.host.rf_write(path, 0x1A, 0x10000, g.rf1a);
    // The step is chosen by the low byte of RF 0, as 1 + 3 * step: step 0 writes 1, step 7 writes
    // 22 and step 10 writes 31. The mask keeps the mode bits above that byte.
    b.host.wr(path == 0 ? 0x1808 : 0x4108, (b.host.rf_read(path, 0x00) & 0xFFF00) | uint32_t(1 + 3 * step));
    return b.host.rf_read(path, 0x5F);
  };
  EXPECT_EQ(read_gain(1, 3, 7), 0xABCDEu);
  int equal_neighbours = 0;
  for (int path = 0; path < 2; ++path) {
    for (int band = 0; band < 5; ++band) {
      for (int step = 0; step < 11; ++step) {
        const uint32_t w = read_gain(path, band, step);
        EXPECT_NE(w, 0u) << path << "/" << band << "/" << step;
        // An XOR of zero under 0xFE0 means bits 5-11 agree. Reading the previous step moves the
        // selection back, which does no harm because w is already held and read_gain sets up
        // everything again on its next call.
        if (step > 0 && ((read_gain(path, band, step - 1) ^ w) & 0xFE0) == 0) ++equal_neighbours;
      }
    }
  }
  EXPECT_GT(equal_neighbours, 0) << "some neighbouring steps share bits 5-11";
  // The index is the path: path 0 reads zero for its whole table, while the same band and step on
  // path 1 still answer.
  k.gain_table_zero[0] = true;
  b.chip->set_knobs(k);
  EXPECT_EQ(read_gain(0, 2, 4), 0u) << "all zero on cue";
  EXPECT_NE(read_gain(1, 2, 4), 0u);
  // The path is still set up for channel 36 by the read above. Only the channel byte changes, to a
  // number in none of the five bands.
  b.host.rf_write(1, 0x18, 0xFF, 37);
  EXPECT_EQ(b.host.rf_read(1, 0x5F), 0u) << "no band setting";
}

}  // namespace
}  // namespace sim::chip::testing
