// RTL8822E IQ calibration on the emulated chip: the commands of each band,
// the repeat after a failed TXK, the LOK, gain-search and RXK outcomes,
// the engine's time-outs, what is stored and what is put back.

#include "tests/driver/jaguar3/halrf_8822e_rig.h"

#include <gtest/gtest.h>

namespace e8822 {
namespace {

// Runs the RTL8822E IQ calibration on an emulated chip and checks it from three sides: the
// one-shot commands written to 0x1B00, the fail_step of the log line, and the results kept in the
// calibration object or left in the registers. Faults and knobs go in before the call, and mark()
// sets where the counted trace begins. Rigs built with no_txgapk() skip the TX gain calibration
// that otherwise follows, so that its accesses do not mix with the counts.
constexpr uint32_t kUnity = 0x40000000;
constexpr char kGapkDone36[] = "Jaguar3(8822e): TXGAPK done (ch=36)";

// In fail_step, 0x01 stands for LOK, 0x02 for TXK, 0x04 for the RX gain search and 0x08 for RXK. A
// bit stays set even if the repeated pass succeeds, and times stays 1 when a pass is repeated.
std::string done_line(int fail_step) {
  char b[80];
  std::snprintf(b, sizeof b, "Jaguar3(8822e): IQK done (times=1 fail_step=0x%02x)", fail_step);
  return b;
}

// Distinct 12-bit taps for every path, kind and tap, shifted by set.
void set_taps(ERig& r, uint16_t set) {
  // The knobs number the kinds 3 for TX and 1 for RX, whereas the stored tables use 0 for TX and 1
  // for RX. With set 0x10, path 1, TX and tap 3, the real part is 0x153 and the imaginary part
  // 0xEAC; the complement makes a swap of the two visible.
  r.knobs([&](Jaguar3Knobs& k) {
    for (int p = 0; p < 2; ++p) {
      for (int kind : {3, 1}) {
        for (int t = 0; t < 17; ++t) {
          const uint16_t i = uint16_t((set + 0x100 * p + 0x40 * (kind == 3) + t) & 0xFFF);
          k.taps[{p, kind, t}] = {i, uint16_t(0xFFF - i)};
        }
      }
    }
  });
}
uint16_t tap_i(uint16_t set, int p, bool tx, int t) { return uint16_t((set + 0x100 * p + 0x40 * tx + t) & 0xFFF); }

// The value 0x1B2C held when 0x1B00 was written with command.
std::optional<uint32_t> b2c_at_command(const ERig& r, uint32_t command) {
  // Only the first matching command counts. The result is empty both when the command was never
  // sent and when no write of 0x1B2C came before it, so callers must test it before use.
  std::optional<uint32_t> b2c;
  for (const auto& a : r.trace()) {
    if (a.op != 'w') continue;
    if (a.addr == 0x1B2C) b2c = a.value;
    if (a.addr == 0x1B00 && a.value == command) return b2c;
  }
  return std::nullopt;
}

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

TEST(Halrf8822eIqk, AllPassOnA5GhzChannel) {
  ERig r;
  set_taps(r, 0x10);
  r.mark();
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{kDone, kGapkDone36}));
  EXPECT_EQ(r.shots(4, 0), 1) << "one pass";
  // A 5 GHz command holds the path in bits 4-5 (0x10 for A, 0x20 for B) and the step in bits 8-11.
  // These are path A's TXK, 0x419, and path B's RXK, 0xA29, both at bandwidth code 0.
  EXPECT_TRUE(contains(r.one_shots(), 0x10 | 0x400 | 9));
  EXPECT_TRUE(contains(r.one_shots(), 0x20 | 0xA00 | 9));
  auto& e = r.e();
  for (int p = 0; p < 2; ++p) {
    for (int kind = 0; kind < 2; ++kind) {
      for (int t = 0; t < 17; ++t) {
        const uint16_t i = tap_i(0x10, p, kind == 0, t);
        EXPECT_EQ(A::cfir_re(e)[0][size_t(p)][size_t(kind)][size_t(t)], i) << p << kind << t;
        EXPECT_EQ(A::cfir_im(e)[0][size_t(p)][size_t(kind)][size_t(t)], 0xFFF - i) << p << kind << t;
      }
    }
  }
  EXPECT_EQ(r.reg(0x180C) >> 31, 1u);
  EXPECT_EQ(r.reg(0x410C) >> 31, 1u);
}

TEST(Halrf8822eIqk, BandwidthCodeComesFromRf18) {
  struct Row {
    uint32_t bits;  // RF 0x18 bits 12-13
    uint32_t bw;
  };
  for (const Row row : {Row{0, 0}, Row{1, 2}, Row{2, 1}, Row{3, 0}}) {
    ERig r(no_txgapk());
    // Codes 1 and 2 change places in the command, and 3 is treated like 0. With code 1, path A's
    // TXK becomes 0x619 and path B's RXK 0xC29. Only path A's RF 0x18 is set here, yet the
    // commands of both paths follow it.
    r.poke_rf(0, 0x18, 36 | 0x10100 | row.bits << 12);
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    const auto shots = r.one_shots();
    EXPECT_TRUE(contains(shots, 0x10 | (0x400 + 0x100 * row.bw) | 9)) << row.bits;
    EXPECT_TRUE(contains(shots, 0x20 | (0xA00 + 0x100 * row.bw) | 9)) << row.bits;
  }
}

TEST(Halrf8822eIqk, NarrowBandCommandsOn24Ghz) {
  ERig r(no_txgapk(), 6);
  r.mark();
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_40, 6);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{kDone, "Jaguar3(8822e): TXGAPK SKIPPED (debug)"}));
  for (uint32_t base : {0x10u, 0x20u}) {
    const auto txk = b2c_at_command(r, base | 0x208);
    const auto rxk = b2c_at_command(r, base | 0x308);
    ASSERT_TRUE(txk && rxk) << base;
    EXPECT_EQ(*txk & 0xFFF, 0x00Cu) << base;
    EXPECT_EQ((*rxk >> 16) & 0xFFF, 0x018u) << base;
  }
  // Steps 4 to 6 and 0xA to 0xC are the TXK and RXK commands that carry a bandwidth code; none may
  // appear on this band, although a 40 MHz width is passed in.
  for (uint32_t w : r.one_shots()) {
    const uint32_t nibble = (w >> 8) & 0xF;
    EXPECT_TRUE(nibble == 0 || nibble == 1 || nibble == 2 || nibble == 3 || nibble == 0xF) << std::hex << w;
  }
}

TEST(Halrf8822eIqk, AFailedTxkRepeatsThePassOnce) {
  struct Row {
    const char* what;
    int occurrence;  // of path A's TXK one-shot since power-on; 0 every one
    bool a_results;  // the second pass's results stand
  };
  // A first call in which everything passed leaves path A's RXK passed.
  for (const Row row : {Row{"every pass", 0, false}, Row{"the first pass only", 2, true}}) {
    ERig r(no_txgapk());
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    ASSERT_FALSE(A::rxk_fail(r.e())[0][0]);
    // Occurrences count from power-on, and the call above used up the first one. Number 2 is
    // therefore the first pass of the call under test, and its repeat, number 3, succeeds.
    r.faults([&](Jaguar3Faults& f) {
      f.one_shots.push_back({Jaguar3Faults::OneShot::What::fail, 4, 0, row.occurrence});
    });
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    EXPECT_EQ(r.lines().at(0), done_line(0x02)) << row.what;
    EXPECT_EQ(r.shots(4, 0), 2) << row.what << ": two passes";
    EXPECT_EQ(r.shots(0xA, 0), row.a_results ? 1 : 0) << row.what << ": RXK only after a passed TXK";
    EXPECT_EQ(A::txk_fail(r.e())[0][0], !row.a_results) << row.what;
    // RXK never ran in the failing case, so its flag has to be set explicitly; otherwise the pass
    // from the first call would still stand for results that are no longer valid.
    EXPECT_EQ(A::rxk_fail(r.e())[0][0], !row.a_results) << row.what;
    EXPECT_EQ(r.reg(0x180C) >> 31, row.a_results ? 1u : 0u) << row.what;
    EXPECT_EQ(r.reg(0x410C) >> 31, 1u) << row.what;
    // A path without results gets unity in both correction registers and has bits 0 and 8 of
    // 0x1B70 cleared, so nothing from the earlier call stays in effect.
    if (!row.a_results) {
      EXPECT_EQ(r.last_write_on_path(0x1B38, 0), kUnity) << row.what;
      EXPECT_EQ(r.last_write_on_path(0x1B3C, 0), kUnity) << row.what;
      EXPECT_EQ(*r.last_write_on_path(0x1B70, 0) & 0x101, 0u) << row.what;
    }
  }
}

TEST(Halrf8822eIqk, LoLeakageOutcomes) {
  struct Row {
    const char* what;
    std::optional<uint32_t> word;  // RF 0x58 after path A's one-shots
    bool time_out;
    int fail_step;
    bool lok_fail;
    uint32_t stored;
  };
  // A 0 or 7 in either field counts as the end of its range: the default 0x84220 is stored and
  // lok_fail set, but fail_step stays 0. A time-out does the reverse, setting fail_step while the
  // word read is kept.
  const Row rows[] = {
      {"in range", 0x8A800, false, 0x00, false, 0x8A800},
      {"bits 12-14 at 7", 0x8F800, false, 0x00, true, 0x84220},
      {"bits 12-14 at 0", 0x88800, false, 0x00, true, 0x84220},
      {"bits 17-19 at 0", 0x0A800, false, 0x00, true, 0x84220},
      {"bits 17-19 at 7", 0xEA800, false, 0x00, true, 0x84220},
      {"the first stage times out", std::nullopt, true, 0x01, false, 0x8A800},
  };
  for (const Row& row : rows) {
    ERig r(no_txgapk());
    r.faults([&](Jaguar3Faults& f) {
      if (row.word) f.lok_words.push_back({0, -1, *row.word});
      if (row.time_out) f.one_shots.push_back({Jaguar3Faults::OneShot::What::never_55, 0, 0, 0});
    });
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    EXPECT_EQ(r.lines().at(0), done_line(row.fail_step)) << row.what;
    EXPECT_EQ(A::lok_fail(r.e())[0], row.lok_fail) << row.what;
    EXPECT_EQ(A::lok_word(r.e())[0][0], row.stored) << row.what;
    EXPECT_EQ(A::lok_setting(r.e())[0], row.stored) << row.what;
  }
}

TEST(Halrf8822eIqk, KeptLokSettingGoesBackToRf08) {
  ERig r(no_txgapk());
  r.faults([](Jaguar3Faults& f) { f.lok_words.push_back({1, -1, 0x4B6C5}); });
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  // Clearing RF 0x08 first proves that the value comes from the reload. For 0x4B6C5 the upper
  // field gives 0x48000 and the lower one, 0x36 shifted left by four, gives 0x360, together
  // 0x48360.
  r.poke_rf(1, 0x08, 0);
  r.e().iqk_reload_lok_setting(1);
  // Bits 14-19 of the word to bits 14-19, bits 8-13 to bits 4-9.
  EXPECT_EQ(r.rf(1, 0x08), (0x4B6C5u & 0xFC000) | ((0x4B6C5u >> 8) & 0x3F) << 4);
  EXPECT_EQ(r.rf(1, 0xEF) & 0x10, 0u);
  EXPECT_EQ(r.rf(1, 0x33) & 0x7F, 0x20u) << "5 GHz";
}

TEST(Halrf8822eIqk, FiveGhzRxGainSearch) {
  struct Row {
    const char* what;
    std::vector<int> gains;  // path A's answers, try by try
    bool check_fails;        // the first try's completion check fails
    int fail_step;
  };
  // Gains 0, 1 and 12 do not settle, 5 does. The fourth try is too late even if it settles, and a
  // settled gain counts only if the completion check of its one-shot passed too.
  const Row rows[] = {
      {"never settling", {0, 0, 0, 0}, false, 0x0C},
      {"settling on the last try", {0, 12, 1, 5}, false, 0x0C},
      {"settling on the third try", {0, 0, 5}, false, 0x00},
      {"settled, but its check failed", {5}, true, 0x0C},
  };
  for (const Row& row : rows) {
    ERig r(no_txgapk());
    r.faults([&](Jaguar3Faults& f) {
      f.gain[0].sequence = row.gains;
      if (row.check_fails) f.one_shots.push_back({Jaguar3Faults::OneShot::What::fail, 0xF, 0, 1});
    });
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    EXPECT_EQ(r.lines().at(0), done_line(row.fail_step)) << row.what;
    const bool failed = row.fail_step != 0;
    EXPECT_EQ(r.shots(0xA, 0), failed ? 0 : 1) << row.what << ": no RXK one-shot after a failed search";
    EXPECT_EQ(A::rxk_fail(r.e())[0][0], failed) << row.what;
    if (failed) {
      EXPECT_EQ(r.last_write_on_path(0x1B3C, 0), kUnity) << row.what;
    }
    EXPECT_EQ(r.shots(0xA, 1), 1) << row.what << ": path B unaffected";
  }
}

TEST(Halrf8822eIqk, TwoFourGhzRxGainSearchFallsBackAndGoesOn) {
  ERig r(no_txgapk(), 6);
  r.faults([](Jaguar3Faults& f) { f.gain[0].sequence = {0, 0, 0, 0, 0}; });
  r.mark();
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 6);
  EXPECT_EQ(r.lines().at(0), done_line(0x04));
  EXPECT_EQ(r.shots(0xF, 0), 5);
  // After five tries the search gives up and writes a fixed setting: LNA step 0 in bits 10-12 and
  // gain 8 in bits 5-9. Unlike on 5 GHz, RXK then still runs and its result stands, so only 0x04
  // is reported.
  EXPECT_EQ(*r.last_write_on_path(0x1B24, 0) & 0xFFFFF, 0x70108u);
  EXPECT_EQ(r.shots(3, 0), 1) << "the RXK one-shot still runs";
  EXPECT_FALSE(A::rxk_fail(r.e())[0][0]);
}

TEST(Halrf8822eIqk, GainSearchStepsTheLnaAndWraps) {
  // Gain 0 at LNA step 1 steps down to 0, then wraps to 7; 12 at 7 stays at
  // 7; the default 5 settles.
  ERig r(no_txgapk(), 6);
  r.faults([](Jaguar3Faults& f) { f.gain[0].sequence = {0, 0, 12}; });
  r.mark();
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 6);
  // Path A's writes of 0x1B24 after the search's start value: each try
  // writes the LNA step (bits 10-12), then the gain (bits 5-9).
  std::vector<uint32_t> written;
  int selected = -1;
  bool started = false;
  // Both paths share the address 0x1B24, so bits 1-2 of the last write to 0x1B00 tell which one is
  // meant. The start value is tested after the push and so is not recorded itself.
  for (const auto& a : r.trace()) {
    if (a.op != 'w') continue;
    if (a.addr == 0x1B00) selected = int(a.value >> 1) & 3;
    if (a.addr != 0x1B24 || selected != 0) continue;
    if (started) written.push_back(a.value);
    if ((a.value & 0xFFFFF) == 0x70408) started = true;
  }
  ASSERT_EQ(written.size(), 8u);
  std::vector<uint32_t> steps;
  // The even entries are the LNA writes; the odd ones carry the gain and would repeat the step.
  for (size_t k = 0; k < written.size(); k += 2) steps.push_back((written[k] >> 10) & 7);
  EXPECT_EQ(steps, (std::vector<uint32_t>{0, 7, 7, 7}));
  EXPECT_EQ(r.lines().at(0), done_line(0x00)) << "settled on the fourth of five tries";
  EXPECT_EQ(r.shots(0xF, 0), 4);
}

TEST(Halrf8822eIqk, EngineTimeOuts) {
  struct Row {
    const char* what;
    Jaguar3Faults::OneShot::What what_fault;
    size_t reads_2d9c, reads_1bfc;  // per completion check
  };
  // Both waits are always made: when 0x2D9C runs out after 3000 reads, 0x1BFC is still read once.
  // Over twelve checks that makes 36,000 and 12 reads, and 12 and 6,000 in the other row.
  const Row rows[] = {
      {"0x2D9C never 0x55", Jaguar3Faults::OneShot::What::never_55, 3000, 1},
      {"0x1BFC never done", Jaguar3Faults::OneShot::What::never_done, 1, 500},
  };
  for (const Row& row : rows) {
    ERig r(no_txgapk());
    r.faults([&](Jaguar3Faults& f) { f.one_shots.push_back({row.what_fault, -1, -1, 0}); });
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    // Only the LOK and TXK bits are set, because the gain search and RXK are not reached without a
    // passed TXK.
    EXPECT_EQ(r.lines().at(0), done_line(0x03)) << row.what;
    EXPECT_EQ(r.shots(4, 0), 2) << row.what << ": two passes";
    const size_t checks = r.one_shots().size();
    EXPECT_EQ(checks, 12u) << row.what << ": LOK, LOK and TXK on two paths, twice";
    EXPECT_EQ(r.reads(0x2D9C), row.reads_2d9c * checks) << row.what;
    EXPECT_EQ(r.reads(0x1BFC), row.reads_1bfc * checks) << row.what;
  }
}

TEST(Halrf8822eIqk, WidthDoesNotMatter) {
  // Each width gets a fresh rig, since results kept from a first run could change the second.
  // Address, access size, value and order must all agree, the TX gain calibration included.
  auto trace_of = [](ChannelWidth_t width) {
    ERig r;
    r.mark();
    r.e().phy_iq_calibrate(width, 36);
    std::vector<std::tuple<char, uint32_t, int, uint32_t>> out;
    for (const auto& a : r.trace()) out.emplace_back(a.op, a.addr, a.width, a.value);
    return out;
  };
  EXPECT_EQ(trace_of(ChannelWidth_t(0)), trace_of(ChannelWidth_t(2)));
}

TEST(Halrf8822eIqk, WhatItChangesIsPutBack) {
  constexpr uint16_t kMacBb[] = {0x0520, 0x001C, 0x00EC, 0x0070, 0x0820, 0x0824, 0x1C38, 0x1C68,
                                 0x1D60, 0x180C, 0x410C, 0x1C3C, 0x1A14, 0x1D58, 0x1D70, 0x1864,
                                 0x4164, 0x186C, 0x416C, 0x1E70, 0x080C, 0x1E7C, 0x18A4, 0x41A4};
  for (int channel : {36, 6}) {
    ERig r(no_txgapk(), channel);
    // Each register holds a word made from its own address, such as 0x5A0180C0 for 0x180C, so a
    // value restored to the wrong place is noticed. Bit 31 starts clear, which makes the
    // compensation bit visible later.
    for (uint16_t a : kMacBb) r.poke(a, 0x5A000000u | uint32_t(a) << 4);
    const uint32_t rf_words[3] = {0x12345, 0x0ABCD, 0x31234};
    for (int p = 0; p < 2; ++p) {
      r.poke_rf(p, 0x19, rf_words[0] + uint32_t(p));
      r.poke_rf(p, 0x9E, rf_words[1] + uint32_t(p));
      r.poke_rf(p, 0x00, rf_words[2] + uint32_t(p));
    }
    r.poke_coex(0x38, 0x1234ABCD);
    r.mark();
    r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, uint8_t(channel));
    ASSERT_EQ(r.lines().at(0), kDone) << channel;
    for (uint16_t a : kMacBb) {
      uint32_t want = 0x5A000000u | uint32_t(a) << 4;
      if (a == 0x180C || a == 0x410C) want |= 1u << 31;  // RX IQ compensation on: RXK passed
      EXPECT_EQ(r.reg(a), want) << channel << " " << std::hex << a;
    }
    for (int p = 0; p < 2; ++p) {
      EXPECT_EQ(r.rf(p, 0x19), rf_words[0] + uint32_t(p)) << channel << " path " << p;
      EXPECT_EQ(r.rf(p, 0x9E), rf_words[1] + uint32_t(p)) << channel << " path " << p;
      EXPECT_EQ(r.rf(p, 0x00), rf_words[2] + uint32_t(p)) << channel << " path " << p;
      // These are not compared with a saved word: RF 0xEF must end at zero, and the single bits in
      // 0xDF and 0xDE must be off.
      EXPECT_EQ(r.rf(p, 0xEF), 0u) << channel << " path " << p;
      EXPECT_EQ(r.rf(p, 0xDF) & 0x10, 0u) << channel << " path " << p;
      EXPECT_EQ(r.rf(p, 0xDE) & 0x10000, 0u) << channel << " path " << p;
    }
    EXPECT_EQ(r.chip->coex(0x38), 0x1234ABCDu) << channel;
  }
}

TEST(Halrf8822eIqk, SlotOneHoldsThePreviousRunAndReloads) {
  ERig r(no_txgapk());
  set_taps(r, 0x10);
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  set_taps(r, 0x300);
  r.e().phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  auto& e = r.e();
  for (int t = 0; t < 17; ++t) {
    // Slot 0 holds the newest run; its former contents move to slot 1 when the next run stores its
    // results.
    EXPECT_EQ(A::cfir_re(e)[1][0][0][size_t(t)], tap_i(0x10, 0, true, t)) << t;
    EXPECT_EQ(A::cfir_re(e)[0][0][0][size_t(t)], tap_i(0x300, 0, true, t)) << t;
    EXPECT_EQ(A::cfir_re(e)[1][1][1][size_t(t)], tap_i(0x10, 1, false, t)) << t;
  }

  r.mark();
  e.iqk_reload_cfir(1, 0, 0);
  const auto w = r.writes(0x1BD8);
  // The stream is a header, 17 pairs of tap select and value for the real parts, the same again
  // for the imaginary parts, and a closing word. That makes 71 writes, with the second header at
  // index 35.
  ASSERT_EQ(w.size(), 1 + 2 * 17 + 1 + 2 * 17 + 1u);
  EXPECT_EQ(w[0] & 0xFF, 0x63u);
  EXPECT_EQ(w[35] & 0xFF, 0x61u);
  for (size_t t = 0; t < 17; ++t) {
    for (size_t half : {0u, 35u}) {
      // The select word has the tap number in bits 20-24, the next word the value in bits 8-19.
      // For tap 3 of the imaginary half these are entries 42 and 43, with the value 0xFAC.
      EXPECT_EQ((w[half + 1 + 2 * t] >> 20) & 0x1F, t);
      const uint32_t value = (w[half + 2 + 2 * t] >> 8) & 0xFFF;
      const uint16_t i = tap_i(0x10, 0, true, int(t));
      EXPECT_EQ(value, half == 0 ? i : uint32_t(0xFFF - i)) << t << " " << half;
    }
  }
  EXPECT_EQ(w.back(), 0x70u);
  EXPECT_EQ(r.writes(0x1B38), std::vector<uint32_t>{A::tx_iqc(e)[1][0]});
  EXPECT_EQ(r.writes(0x1B70), std::vector<uint32_t>{A::iqk_1b70(e)[1][0]});
  // Reloading the TX kind must leave the RX correction register alone.
  EXPECT_TRUE(r.writes(0x1B3C).empty());

  // The RX kinds read back into slot 0.
  set_taps(r, 0x500);
  e.iqk_backup_cfir(1, 4);
  // The expected tap is 0x603 from the new set; 0x403 would mean that the slot still held the
  // second run.
  EXPECT_EQ(A::cfir_re(e)[0][1][1][3], tap_i(0x500, 1, false, 3));
  EXPECT_EQ(A::rx_iqc(e)[0][1], r.reg(0x1B3C));
}

}  // namespace
}  // namespace e8822
