// The Jaguar3 calibration engines: the IQK engine's one-shots and its
// read-backs through 0x1BFC, the RTL8822E DACK status words, the RTL8822C
// ADC / DAC offsets that a correct calibration cancels.
#include "j3_fixture.h"

#include <cmath>
#include <cstdlib>

namespace sim::chip::testing {
namespace {

using Engines = J3Fixture;

// A shot starts when bit 0 of 0x1B00 goes from 0 to 1: 0x18 has it clear, 0x19 sets it. Going from
// 0x19 to 0x1B changes the path select but leaves bit 0 set, so neither path's shot count moves.
TEST_F(Engines, OneShots) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    J3Bench b(make(die));
    b.host.wr(0x1B00, 0x18);
    b.host.wr(0x1B00, 0x19);
    EXPECT_EQ(b.host.rd(0x2D9C) & 0xFF, 0x55u);
    EXPECT_EQ(b.host.rd(0x1BFC) & 0xFFFF, 0x8000u);
    EXPECT_EQ(b.host.rf_read(0, 0x58), 0x8A800u);
    EXPECT_EQ(b.host.rd(0x1B08) & (1u << 26), 0u) << "passed";
    EXPECT_EQ(b.chip->one_shots(0, 0), 1);
    b.host.wr(0x1B00, 0x1B);  // a path select: nothing starts
    EXPECT_EQ(b.chip->one_shots(0, 0), 1);
    EXPECT_EQ(b.chip->one_shots(0, 1), 0);
    // Writing 0x1B10 clears the 0x55 status byte. With it at 0, a 0x55 after the repeated 0x1B
    // below would betray a shot that should not have started.
    b.host.wr(0x1B10, 0);
    EXPECT_EQ(b.host.rd(0x2D9C) & 0xFF, 0u);
    b.host.wr(0x1B00, 0x1B);  // the same value again: nothing
    EXPECT_EQ(b.host.rd(0x2D9C) & 0xFF, 0u);
  }
  Options o;
  // The fields are the fault, the command nibble (bits 8-11 of 0x1B00), the path and the
  // occurrence. With 0 as the occurrence, the fault already hits the first matching shot.
  o.faults.j3.one_shots.push_back({Jaguar3Faults::OneShot::What::fail, 4, 1, 0});
  J3Bench f(make(Die::c, o));
  f.host.wr(0x1B00, 0x418);  // path A, TXK
  f.host.wr(0x1B00, 0x419);
  EXPECT_EQ(f.host.rd(0x1B08) & (1u << 26), 0u) << "path A passes";
  // Bit 5 marks path B in both writes. The second write puts the select bits 1-2 back to 0, and
  // the fault of path 1 must fire all the same.
  f.host.wr(0x1B00, 0x42A);
  f.host.wr(0x1B00, 0x429);
  EXPECT_NE(f.host.rd(0x1B08) & (1u << 26), 0u) << "nibble 4, path B fails";
  f.host.bb(0x1B08, 1u << 26, 0);
  EXPECT_EQ(f.host.rd(0x1B08) & (1u << 26), 0u) << "the host clears it";
}

TEST_F(Engines, OneShotFaultsByNibblePathAndOccurrence) {
  using What = Jaguar3Faults::OneShot::What;
  Options o;
  // Occurrences count from 1, and a nibble of -1 matches whatever command runs on that path. So
  // the second 0xA on path A fails, the third shot on path A does not finish, and the 0x7 on path
  // B misses its 0x55.
  o.faults.j3.one_shots = {{What::fail, 0xA, 0, 2}, {What::never_55, 0x7, 1, 0}, {What::never_done, -1, 0, 3}};
  J3Bench b(make(Die::c, o));
  struct Shot {
    uint32_t cmd;
    bool fail, got_55, done;
  };
  // Path A RXK2 (0xA) three times, then path B RXK1 (0x7).
  const Shot shots[] = {{0xA18, false, true, true},
                        {0xA18, true, true, true},
                        {0xA18, false, true, false},
                        {0x72A, false, false, true}};
  for (size_t i = 0; i < std::size(shots); ++i) {
    SCOPED_TRACE(i);
    Shot const& s = shots[i];
    // Each command value is even and its successor odd, so this pair also lowers bit 0 after the
    // previous shot before raising it again.
    b.host.wr(0x1B00, s.cmd);
    b.host.wr(0x1B00, s.cmd + 1);
    EXPECT_EQ((b.host.rd(0x1B08) >> 26) & 1, s.fail ? 1u : 0u);
    EXPECT_EQ((b.host.rd(0x2D9C) & 0xFF) == 0x55, s.got_55);
    EXPECT_EQ((b.host.rd(0x1BFC) & 0xFFFF) == 0x8000, s.done);
    // Clear the 0x55 byte and the failure bit, so that the next round sees what its own shot left
    // and not a result of this one.
    b.host.wr(0x1B10, 0);
    b.host.bb(0x1B08, 1u << 26, 0);
  }
}

TEST_F(Engines, LokWordsByPathAndGain) {
  Options o;
  // An entry is path, gain and word, with -1 standing for all gains of the path. Gain 6 on path A
  // matches both of its entries and must get 0x84220, the one that names it; path B at gain 5
  // matches none and falls back to the default 0x8A800.
  o.faults.j3.lok_words = {{0, -1, 0xFFFFF}, {0, 6, 0x84220}, {1, 4, 0x7F000}};
  J3Bench b(make(Die::c, o));
  struct Case {
    int path, gain;
    uint32_t want;
  };
  for (Case const& c : {Case{0, 4, 0xFFFFF}, Case{0, 6, 0x84220}, Case{1, 4, 0x7F000}, Case{1, 5, 0x8A800}}) {
    // The gain goes into bits 4-6 of RF register 0x08 before the shot, because the word that the
    // shot leaves in RF 0x58 depends on it.
    b.host.rf_write(c.path, 0x08, 0x70, uint32_t(c.gain));
    // The command carries the path twice, as a one-hot bit from bit 4 up and as a number in bits
    // 1-2: 0x18 for path A, 0x2A for path B.
    const uint32_t base = 0x10u << c.path | uint32_t(c.path) * 2 | 0x08;
    b.host.wr(0x1B00, base);
    b.host.wr(0x1B00, base + 1);
    EXPECT_EQ(b.host.rf_read(c.path, 0x58), c.want) << c.path << "/" << c.gain;
  }
}

// Three kinds of result share the one register 0x1BFC, and the latest event decides which of them
// a read returns. The settings of the earlier kinds stay in place throughout, so a model that
// looked at register contents alone would answer wrongly.
TEST_F(Engines, ReadBackEventsAnswerInTheirOrder) {
  J3Bench b(make(Die::e));
  auto k = b.chip->knobs();
  // The key is path, the value of 0x1B20 bits 30-31, and tap. The two 12-bit halves come back as
  // the high and low 16 bits of 0x1BFC, hence 0x01230FED below.
  k.taps[{0, 3, 5}] = {0x123, 0xFED};
  k.tx_gain_nibbles[0] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xA};
  b.chip->set_knobs(k);
  // A CFIR tap read-back: path A, TX, tap 5.
  b.host.bb(0x1B00, 0x6, 0);
  b.host.bb(0x1B20, 0xC0000000, 3);
  b.host.bb(0x1BD8, 0xFFFFFFFF, 0x71);
  b.host.bb(0x1BD4, 0x200000, 1);
  b.host.bb(0x1BD4, 0x1F0000, 0x12);  // also the TX gain read-back's setting
  b.host.bb(0x1BD8, 0x1F00000, 5);
  EXPECT_EQ(b.host.rd(0x1BFC), 0x01230FEDu);
  // A one-shot: done, though 0x1BD4 and 0x1B9C hold their TX-gain values.
  b.host.bb(0x1B9C, 0xF00, 4);
  b.host.wr(0x1B00, 0x18);
  b.host.wr(0x1B00, 0x19);
  EXPECT_EQ(b.host.rd(0x1BFC) & 0xFFFF, 0x8000u);
  // Offsets 0-7 of the TX gain measurement, a nibble each.
  b.host.bb(0x1B00, 0x6, 0);
  // Setting 3 packs offsets 0-7 with offset 0 in the lowest nibble, so 1 to 8 read as 0x87654321.
  // Setting 4 below gives the two that remain, 9 and 0xA, as 0xA9.
  b.host.bb(0x1B9C, 0xF00, 3);
  EXPECT_EQ(b.host.rd(0x1BFC), 0x87654321u);
  b.host.bb(0x1B9C, 0xF00, 4);
  EXPECT_EQ(b.host.rd(0x1BFC), 0xA9u);
  auto const events = b.chip->engine_events();
  std::vector<EngineEvent::Kind> kinds;
  for (auto const& e : events) kinds.push_back(e.kind);
  EXPECT_EQ(kinds.back(), EngineEvent::Kind::tx_gain);
}

TEST_F(Engines, CfirTapsOfTheRtl8822c) {
  J3Bench b(make(Die::c));
  auto k = b.chip->knobs();
  // Values that differ for each tap and each half let the loop below catch a wrong index as well
  // as swapped halves.
  for (int tap = 0; tap <= 16; ++tap) k.taps[{1, 1, tap}] = {uint16_t(0x100 + tap), uint16_t(0x800 + tap)};
  b.chip->set_knobs(k);
  b.host.wr(0x1B00, 0x0A);  // path B
  b.host.bb(0x1B20, 0xC0000000, 1);  // RX
  for (int tap : {0, 9, 16}) {
    // On this die the tap number sits from bit 2 of 0x1BD8 upwards: tap 9 is written as 0xE0000025
    // and must read back as 0x01090809.
    b.host.wr(0x1BD8, 0xE0000001u + 4u * uint32_t(tap));
    const uint32_t w = b.host.rd(0x1BFC);
    EXPECT_EQ((w >> 16) & 0xFFF, uint32_t(0x100 + tap));
    EXPECT_EQ(w & 0xFFF, uint32_t(0x800 + tap));
  }
  b.host.wr(0x1BD8, 0xE0000001u + 4u * 17);
  EXPECT_EQ(b.host.rd(0x1BFC), 0u) << "tap 17 does not exist";
  auto const events = b.chip->events();
  EXPECT_NE(std::find(events.begin(), events.end(), "CFIR read-back of tap 17 (taps 0-16): answered 0"), events.end());
}

// A gain search takes its result from the fault script, and the test reads it from bits 5-9 of RF
// 0. A queued sequence value goes before the entry for the selector, and the default of 5 applies
// when neither exists.
TEST_F(Engines, GainScripts) {
  struct Case {
    char const* what;
    Die die;
    int selector;
    std::function<void(Jaguar3Faults&)> script;
    uint32_t cmd;
    uint32_t want_h;
  };
  const Case cases[] = {
      {"8822C, step 36 answers 1", Die::c, 36, [](Jaguar3Faults& f) { f.gain[0].by_selector[36] = 1; }, 0x318, 1},
      {"8822C, no script", Die::c, 18, [](Jaguar3Faults&) {}, 0x318, 5},
      {"8822C, the sequence first", Die::c, 36,
       [](Jaguar3Faults& f) {
         f.gain[0].by_selector[36] = 1;
         f.gain[0].sequence = {12};
       },
       0x318, 12},
      {"8822E, setting 6", Die::e, 6, [](Jaguar3Faults& f) { f.gain[0].by_selector[6] = 9; }, 0xF18, 9},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    c.script(o.faults.j3);
    J3Bench b(make(c.die, o));
    // The selector must be in place before the shot. The RTL8822C takes it from the byte at
    // 0x1BCC, the RTL8822E from bits 10-12 of 0x1B24.
    if (c.die == Die::c) {
      b.host.wr(0x1BCC, uint32_t(c.selector), 1);
    } else {
      b.host.bb(0x1B24, 0x1C00, uint32_t(c.selector));
    }
    b.host.wr(0x1B00, c.cmd);
    b.host.wr(0x1B00, c.cmd + 1);
    const uint32_t rf0 = b.host.rf_read(0, 0x00);
    EXPECT_EQ((rf0 >> 5) & 0x1F, c.want_h);
    if (c.die == Die::e) {
      EXPECT_EQ((rf0 >> 10) & 7, uint32_t(c.selector)) << "the setting copied into RF 0";
    }
  }
  // A selector outside 9 / 18 / 27 / 36 gets the default, and says so.
  J3Bench b(make(Die::c));
  b.host.wr(0x1BCC, 20, 1);
  b.host.wr(0x1B00, 0x318);
  b.host.wr(0x1B00, 0x319);
  EXPECT_EQ((b.host.rf_read(0, 0x00) >> 5) & 0x1F, 5u);
  EXPECT_EQ(b.chip->events().back(), "IQK gain search with selector 20 (not 9, 18, 27, 36): default gain");
}

// The offset model of the RTL8822C, measured as a calibration measures it.
struct Offsets {
  J3Host& h;
  // 0x2DBC's fields for path A with the given loop-back select.
  std::pair<uint32_t, uint32_t> read(uint32_t select) {
    h.wr(0x1C3C, select);
    const uint32_t v = h.rd(0x2DBC);
    return {(v >> 12) & 0x3FF, v & 0x3FF};
  }
};

TEST_F(Engines, Rtl8822cOffsetsCancelUnderACorrectCalibration) {
  J3Bench b(make(Die::c));
  auto k = b.chip->knobs();
  k.adc_offset[0] = {37, 1004};
  k.dac_offset[0] = {10, 0};
  b.chip->set_knobs(k);
  Offsets m{b.host};
  EXPECT_EQ(m.read(0x88003), std::make_pair(37u, 1004u)) << "loop-back 1: the raw ADC offsets";
  // The compensation holds the negated offsets, 987 and 20, in two 10-bit fields. Bit 8 of the
  // select (0x88103 against 0x88003) brings it into the reading: 37 + 987 = 1024, which wraps to
  // 0.
  b.host.wr(0x1868, 0x53DB);  // (1024 - 37) | (1024 - 1004) << 10
  EXPECT_EQ(m.read(0x88103), std::make_pair(0u, 0u)) << "loop-back 2 with the compensation";
  // The DAC: code I 103 (0x18BC bits 28-31 = 7, 0x18C0 bits 0-3 = 6) cancels
  // an offset of 10, with the DAC in the loop.
  b.host.wr(0x1810, 0x02D508C5);
  // An 8-bit code is split over two registers, low nibble first: 7 and 6 make 0x67, which is 103.
  // Code 128 shifts nothing, so 103 is 25 steps below the centre, and 25 steps of about 0.4 cancel
  // the offset of 10.
  b.host.wr(0x18BC, 0x7008FF81);
  b.host.wr(0x18C0, 0x0003D206);
  b.host.wr(0x18D8, 0x0008FF81);
  b.host.wr(0x18DC, 0x0003D208);  // code Q 128: no residual
  const auto [f1, f2] = m.read(0x88103);
  // Distance to 0 on the 10-bit circle: a residual of -1 reads as 1023 and still counts as 1.
  EXPECT_LE(std::min(f1, 1024 - f1), 1u) << f1;
  EXPECT_EQ(f2, 0u);
  EXPECT_EQ(b.host.rd(0x2824), 103u << 19);
  EXPECT_EQ(b.host.rd(0x2850), 128u << 19);
  // Bits 7-22 are the busy field, which reads 0 once the DAC calibration is idle; the stuck-busy
  // fault in the next test sets all of them.
  EXPECT_EQ(b.host.rd(0x2808) & 0x7FFF80, 0u);
  EXPECT_EQ(b.host.rd(0x2834) & 0x7FFF80, 0u);
  // Path B is read when 0x1C3C bit 17 is set.
  k.adc_offset[1] = {3, 1021};
  b.chip->set_knobs(k);
  EXPECT_EQ(m.read(0xA8003), std::make_pair(3u, 1021u));
}

TEST_F(Engines, Rtl8822cOffsetNoiseAndFaults) {
  Options o;
  J3Bench b(make(Die::c, o));
  auto k = b.chip->knobs();
  // With noise of at most 2 the readings stay within 3-7 and 1017-1021. Neither range crosses the
  // wrap at 1024, so the loop can subtract plainly after converting to int.
  k.adc_offset[0] = {5, 1019};
  k.offset_noise = 2;
  b.chip->set_knobs(k);
  Offsets m{b.host};
  int spread = 0;
  for (int i = 0; i < 200; ++i) {
    const auto [f1, f2] = m.read(0x88003);
    const int d1 = int(f1) - 5, d2 = int(f2) - 1019;
    EXPECT_LE(std::abs(d1), 2);
    EXPECT_LE(std::abs(d2), 2);
    spread = std::max(spread, std::abs(d1));
  }
  EXPECT_EQ(spread, 2) << "the noise reaches its bound";

  Options f;
  f.faults.j3.offsets_unsettled = true;
  // Index 1 is path B. Its control registers start at 0x4100 where path A's start at 0x1800, and
  // its status words at 0x4500 where path A's start at 0x2800.
  f.faults.j3.dack_busy_stuck[1] = true;
  f.faults.j3.dack_result_stuck[1] = true;
  J3Bench s(make(Die::c, f));
  Offsets n{s.host};
  const auto [u1, u2] = n.read(0x88003);
  EXPECT_GT(std::min(u1, 1024 - u1), 100u) << "never settles";
  EXPECT_GT(std::min(u2, 1024 - u2), 100u);
  EXPECT_EQ(s.host.rd(0x4508) & 0x7FFF80, 0x7FFF80u);
  EXPECT_EQ(s.host.rd(0x2808) & 0x7FFF80, 0u) << "path A is not faulted";
  // Both paths get the same code 103, so the 0 read for path B can come from nothing but the stuck
  // result.
  for (uint32_t base : {0x1800u, 0x4100u}) {
    s.host.wr(base + 0xBC, 0x7008FF81);
    s.host.wr(base + 0xC0, 0x0003D206);
  }
  EXPECT_EQ(s.host.rd(0x4524), 0u);
  EXPECT_EQ(s.host.rd(0x2824), 103u << 19) << "path A is not faulted";

  Options g;
  g.faults.j3.adc_comp_ignored[0] = true;
  J3Bench c(make(Die::c, g));
  k = c.chip->knobs();
  // Equal offsets and equal compensation on both paths leave the fault as the sole difference
  // between the two readings.
  k.adc_offset = {{{37, 1004}, {37, 1004}}};
  c.chip->set_knobs(k);
  Offsets a{c.host};
  for (uint32_t base : {0x1800u, 0x4100u}) c.host.wr(base + 0x68, 0x53DB);
  EXPECT_EQ(a.read(0x88103), std::make_pair(37u, 1004u)) << "path A's compensation is not applied";
  EXPECT_EQ(a.read(0xA8103), std::make_pair(0u, 0u)) << "path B's is";
}

TEST_F(Engines, Rtl8822cNarrowWidthWords) {
  J3Bench b(make(Die::c));
  auto k = b.chip->knobs();
  k.narrow_words[1] = {0x11112222, 0x33334444};
  b.chip->set_knobs(k);
  b.host.wr(0x1B38, 0x40000000);
  b.host.wr(0x1B3C, 0x40000000);
  struct Shot {
    uint32_t cmd;
    uint32_t r1b38, r1b3c;
  };
  // The expected values carry over from row to row, since the registers are not reset between
  // shots. Nibble 1 on path B loads the first word into 0x1B38, and nibble 3 loads the second into
  // 0x1B3C.
  const Shot shots[] = {
      {0x118, 0x40000000, 0x40000000},  // path A has no words: left alone
      {0x12A, 0x11112222, 0x40000000},  // path B's TXK
      {0x72A, 0x11112222, 0x40000000},  // an RXK1: nothing
      {0x32A, 0x11112222, 0x33334444},  // path B's RXK2 (or gain search)
  };
  for (Shot const& s : shots) {
    SCOPED_TRACE(s.cmd);
    b.host.wr(0x1B00, s.cmd);
    b.host.wr(0x1B00, s.cmd + 1);
    EXPECT_EQ(b.host.rd(0x1B38), s.r1b38);
    EXPECT_EQ(b.host.rd(0x1B3C), s.r1b3c);
  }
}

TEST_F(Engines, Rtl8822eDackStatusWords) {
  J3Bench b(make(Die::e));
  auto k = b.chip->knobs();
  for (int sel = 0; sel < 16; ++sel) k.msbk[0][0][size_t(sel)] = uint8_t(0xC0 + sel);
  k.addc[1] = {0x7F0, 0x812};
  b.chip->set_knobs(k);
  for (int sel : {0, 7, 15}) {
    // Bits 1-4 of 0x3800 select which of the 16 MSBK bytes appears in the top byte of 0x3870.
    b.host.bb(0x3800, 0x1E, uint32_t(sel));
    EXPECT_EQ(b.host.rd(0x3870) >> 24, uint32_t(0xC0 + sel));
  }
  // Done bits at the first poll of each kind.
  b.host.bb(0x391C, 0x10000, 1);
  // Bit 12 is the done bit and the ADDC value lies below it; the DADCK value shares the word from
  // bit 22 up. Path B's registers sit 0x100 above path A's.
  EXPECT_EQ(b.host.rd(0x3978), uint32_t(k.dadck[1]) << 22 | 0x1000 | 0x7F0);
  EXPECT_EQ(b.host.rd(0x39A8), 0x1000u | 0x812);
  b.host.bb(0x3804, 0x1, 1);
  EXPECT_EQ(b.host.rd(0x385C) & 0x2, 0x2u);
  EXPECT_EQ(b.host.rd(0x388C) & 0x2, 0x2u);
  b.host.bb(0x380C, 0x2, 1);
  EXPECT_EQ(b.host.rd(0x3870) & 0x4, 0x4u);
  EXPECT_EQ(b.host.rd(0x3874) >> 24, k.bias[0][0]);
  EXPECT_EQ(b.host.rd(0x38A4) >> 24, k.bias[0][1]);
  b.host.wr(0x3870, 0);  // read-only
  EXPECT_NE(b.host.rd(0x3870), 0u);
}

TEST_F(Engines, Rtl8822eDackFaults) {
  // MSBK of path B after 3 polls, DADCK of path A never.
  Options o;
  // The first index is the kind of calibration (1 MSBK, 2 DADCK), the second the path. A 3 means
  // three polls without the done bit, so the fourth read succeeds; -1 withholds it for good, and
  // poll then returns 0.
  o.faults.j3.dack_after[1][1] = 3;
  o.faults.j3.dack_after[2][0] = -1;
  J3Bench b(make(Die::e, o));
  b.host.bb(0x3904, 0x1, 1);
  EXPECT_EQ(b.host.poll("MSBK B", 10, [&] { return (b.host.rd(0x395C) & 2) != 0; }), 4);
  // Dropping and raising the trigger bit starts a new pass, which must begin its count of polls
  // afresh instead of succeeding at once.
  b.host.bb(0x3904, 0x1, 0);
  b.host.bb(0x3904, 0x1, 1);
  EXPECT_EQ(b.host.poll("MSBK B again", 10, [&] { return (b.host.rd(0x395C) & 2) != 0; }), 4) << "counted per pass";
  b.host.bb(0x380C, 0x2, 1);
  EXPECT_EQ(b.host.poll("DADCK A", 100, [&] { return (b.host.rd(0x3870) & 4) != 0; }), 0);
  b.host.bb(0x390C, 0x2, 1);
  EXPECT_EQ(b.host.poll("DADCK B", 10, [&] { return (b.host.rd(0x3970) & 4) != 0; }), 1);
}

TEST_F(Engines, DackCheckBitAfterPasses) {
  struct Case {
    char const* what;
    int passes;
    std::vector<bool> good;  // after rises 0, 1, 2, 3
  };
  const Case cases[] = {{"answered", 0, {true, true, true, true}},
                        {"two passes", 2, {false, false, true, true}},
                        {"never", -1, {false, false, false, false}}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // The number of passes that must have run before bit 17 of 0x3800 reads as good: 0 needs none,
    // so it is good before the first pass, and -1 is never satisfied.
    o.faults.j3.dack_check_passes[0] = c.passes;
    J3Bench b(make(Die::e, o));
    std::vector<bool> good{(b.host.rd(0x3800) & 0x20000) != 0};
    for (int pass = 1; pass <= 3; ++pass) {
      // One pass: bit 0 set by a double write (one rise), cleared again.
      b.host.bb(0x3804, 0x1, 1);
      b.host.bb(0x3804, 0x1, 1);
      b.host.bb(0x3804, 0x1, 0);
      good.push_back((b.host.rd(0x3800) & 0x20000) != 0);
    }
    EXPECT_EQ(good, c.good);
    EXPECT_NE(b.host.rd(0x3900) & 0x20000, 0u) << "path B is not faulted";
  }
}

}  // namespace
}  // namespace sim::chip::testing
