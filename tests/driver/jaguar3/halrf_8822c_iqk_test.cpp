// The RTL8822C IQ calibration on the emulated chip: the one-shot sequence
// and its commands by width, the engine program, CFIR read-back, the
// report, what failed one-shots leave, the LOK gain steps, the RX gain
// search, the DPK bypass, a coexistence window that never answers, and
// the chip state after every run, a retried one included.

#include "driver/jaguar3/tables_jaguar3.h"
#include "tests/driver/jaguar3/halrf_8822c_rig.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <string>
#include <vector>

namespace j3test {
namespace {

using std::chrono::milliseconds;
using What = sim::chip::Jaguar3Faults::OneShot::What;

constexpr const char* kAllPassed = "Jaguar3: IQK done (LOK fail A/B=0/0, TXK A/B=0/0, RXK A/B=0/0)";

// The report: what 0x1BF0 (low half) and 0x1BE8 were written after the last
// selection of path A (0x08) and of path B (0x0A).
struct Report {
  uint32_t flags[2] = {0, 0};
  uint32_t gain[2] = {0, 0};
};
Report last_report(CalRig const& r) {
  Report out;
  int path = -1;
  for (auto const& a : r.trace()) {
    if (a.op != 'w') continue;
    if (a.addr == 0x1B00) path = a.value == 0x08 ? 0 : a.value == 0x0A ? 1 : -1;
    if (path < 0) continue;
    if (a.addr == 0x1BF0) out.flags[path] = a.value & 0xFFFF;
    if (a.addr == 0x1BE8) out.gain[path] = a.value;
  }
  return out;
}

// The one-shot start words an all-pass run at the given commands gives:
// per path LOK for RXK, RXK1, one gain search, RXK2, LOK at gain 4, TXK.
std::vector<uint32_t> all_pass_shots(uint32_t txk, uint32_t rxk1, uint32_t rxk2) {
  std::vector<uint32_t> out;
  for (uint32_t path : {0u, 1u}) {
    const uint32_t bits = 0x10u << path | path * 2 | 0x09;
    for (uint32_t cmd : {0x000u, rxk1, 0x300u, rxk2, 0x000u, txk}) out.push_back(cmd | bits);
  }
  return out;
}

TEST(Halrf8822cIqk, AllPassAt20MHz) {
  CalRig r;
  auto k = r.chip->knobs();
  for (int path = 0; path < 2; ++path)
    for (int kind : {1, 3})
      for (int tap = 0; tap < 17; ++tap)
        k.taps[{path, kind, tap}] = {uint16_t(0x100 * path + 0x40 * kind + tap), uint16_t(0xF00 - 0x10 * tap - kind)};
  r.chip->set_knobs(k);
  r.seed();
  const auto before = r.snapshot();
  r.mark();
  r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);

  EXPECT_EQ(r.lines_with("Jaguar3: IQK"), std::vector<std::string>{kAllPassed});
  EXPECT_EQ(r.one_shots(), all_pass_shots(0x400, 0x700, 0xA00));
  // The emulator's gain search answers h = 5 at index 18: no move.
  const Report rep = last_report(r);
  EXPECT_EQ(rep.flags[0], 0u);
  EXPECT_EQ(rep.flags[1], 0u);
  EXPECT_EQ(rep.gain[0], 18u << 8 | ((r.rf(0, 0x00) >> 5) & 0xFF));
  EXPECT_EQ(rep.gain[0], 0x1205u);
  EXPECT_EQ(rep.gain[1], 0x1205u);

  // 17 taps per kind and path, each read back through 0x1BD8.
  std::vector<uint32_t> taps;
  for (auto const& e : r.chip->engine_events())
    if (e.kind == sim::chip::EngineEvent::Kind::cfir_tap) taps.push_back(e.word);
  ASSERT_EQ(taps.size(), 4u * 17);
  for (size_t i = 0; i < taps.size(); ++i) EXPECT_EQ(taps[i], 0xE0000001u + 4 * (i % 17)) << i;
  auto const& res = CalAccess::result(r.cal);
  for (int path = 0; path < 2; ++path) {
    for (int tap = 0; tap < 17; ++tap) {
      const auto tx = k.taps[{path, 3, tap}], rx = k.taps[{path, 1, tap}];
      EXPECT_EQ(res[size_t(path)].tx_cfir.i[size_t(tap)], tx.first);
      EXPECT_EQ(res[size_t(path)].tx_cfir.q[size_t(tap)], tx.second);
      EXPECT_EQ(res[size_t(path)].rx_cfir.i[size_t(tap)], rx.first);
      EXPECT_EQ(res[size_t(path)].rx_cfir.q[size_t(tap)], rx.second);
    }
  }

  // One attempt: the program is loaded once, entry by entry in table
  // order, plain or masked into the low 16 bits of the address.
  // The program follows the AFE's 0x1C38 = 0, 0xFFFFFFFF pulse.
  const auto afe = r.writes_to(0x1C38);
  size_t pulse = 0;
  while (pulse + 1 < afe.size() && afe[pulse].second.value != 0) ++pulse;
  ASSERT_LT(pulse + 1, afe.size());
  ASSERT_EQ(afe[pulse + 1].second.value, 0xFFFFFFFFu);
  size_t at = afe[pulse + 1].first;
  for (uint32_t e = 0; e < array_mp_8822c_iqk_nctl_len; ++e) {
    const uint32_t addr = array_mp_8822c_iqk_nctl[3 * e] & 0xFFFF, mask = array_mp_8822c_iqk_nctl[3 * e + 1],
                   value = array_mp_8822c_iqk_nctl[3 * e + 2];
    do {
      ++at;
      ASSERT_LT(at, r.trace().size());
    } while (r.trace()[at].op != 'w');
    const auto& w = r.trace()[at];
    ASSERT_EQ(w.addr, addr) << "entry " << e;
    if (mask == 0xFFFFFFFF) {
      ASSERT_EQ(w.value, value) << "entry " << e;
    } else {
      ASSERT_EQ(w.value & mask, (value << std::countr_zero(mask)) & mask) << "entry " << e;
    }
  }
  size_t port = 0;
  for (uint32_t e = 0; e < array_mp_8822c_iqk_nctl_len; ++e) port += array_mp_8822c_iqk_nctl[3 * e] == 0x1B80;
  EXPECT_EQ(r.writes_to(0x1B80).size(), port) << "one attempt";

  r.expect_iqk_restored(before, true, true);
  for (int path = 0; path < 2; ++path) EXPECT_EQ(r.rf(path, 0x00) >> 16, 0x3u) << "RF 0 back in RX mode";
  EXPECT_EQ(r.reg(0x1B20) & (1u << 26), 1u << 26) << "CFIR mode";
  EXPECT_EQ(r.reg(0x1B2C) & 0xFFF, 0x038u);
  // Every pause follows a drain of the pipelined writes.
  EXPECT_EQ(r.clock.sleeps(), r.noting->flushes.size());
}

TEST(Halrf8822cIqk, CommandsByWidthAndBand) {
  struct Row {
    const char* what;
    ChannelWidth_t width;
    uint8_t channel;
    uint32_t txk, rxk1, rxk2;
    bool narrow;
    uint32_t rxk2_word;  // 0x1B24 by band
  };
  const Row rows[] = {
      {"20 MHz, 2.4 GHz", CHANNEL_WIDTH_20, 6, 0x400, 0x700, 0xA00, false, 0x00071808},
      {"40 MHz", CHANNEL_WIDTH_40, 36, 0x500, 0x800, 0xB00, false, 0x00070C08},
      {"80 MHz", CHANNEL_WIDTH_80, 36, 0x600, 0x900, 0xC00, false, 0x00070C08},
      {"10 MHz", CHANNEL_WIDTH_10, 36, 0x100, 0x200, 0x300, true, 0x00070C08},
      {"5 MHz", CHANNEL_WIDTH_5, 149, 0x100, 0x200, 0x300, true, 0x00070C08},
      {"an unknown width calibrates as 20 MHz", ChannelWidth_t(3), 36, 0x400, 0x700, 0xA00, false, 0x00070C08},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    CalRig r;
    auto k = r.chip->knobs();
    k.narrow_words = {{{0x0A0A0001, 0x0A0A0002}, {0x0B0B0001, 0x0B0B0002}}};
    r.chip->set_knobs(k);
    r.seed();
    const auto before = r.snapshot();
    r.mark();
    r.cal.phy_iq_calibrate(row.width, row.channel);
    EXPECT_EQ(r.one_shots(), all_pass_shots(row.txk, row.rxk1, row.rxk2));
    EXPECT_TRUE(r.logged(kAllPassed));
    EXPECT_EQ(r.writes_to(0x1B24).back().second.value, row.rxk2_word);
    EXPECT_EQ(r.reg(0x1B2C) & 0xFFF, row.narrow ? 0x008u : 0x038u);
    EXPECT_EQ((r.reg(0x1B20) >> 26) & 1, row.narrow ? 0u : 1u);
    // The engine is closed per path with its single words, or with the
    // CFIR mode's unity words.
    std::vector<uint32_t> closing;
    int path = -1;
    for (auto const& a : r.trace()) {
      if (a.op != 'w') continue;
      if (a.addr == 0x1B00) path = a.value == 0x08 ? 0 : a.value == 0x0A ? 1 : -1;
      if ((a.addr == 0x1B38 || a.addr == 0x1B3C) && path >= 0) closing.push_back(a.value);
    }
    const std::vector<uint32_t> want = row.narrow ? std::vector<uint32_t>{0x0A0A0001, 0x0A0A0002, 0x0B0B0001, 0x0B0B0002}
                                                  : std::vector<uint32_t>(4, 0x40000000);
    EXPECT_EQ(closing, want);
    auto const& res = CalAccess::result(r.cal);
    if (row.narrow) {
      EXPECT_EQ(res[1].tx_comp, 0x0B0B0001u);
      EXPECT_EQ(res[1].rx_comp, 0x0B0B0002u);
    }
    r.expect_iqk_restored(before, true, true);
  }
}

TEST(Halrf8822cIqk, FailedOneShotsStayMarked) {
  struct Row {
    const char* what;
    std::vector<sim::chip::Jaguar3Faults::OneShot> faults;
    const char* line;
    uint32_t flags_a, flags_b;  // the report's 0x1BF0 low halves
  };
  const Row rows[] = {
      {"path B's TXK fails", {{What::fail, 0x4, 1, 0}},
       "Jaguar3: IQK done (LOK fail A/B=0/0, TXK A/B=0/1, RXK A/B=0/0)", 0x00, 0x02},
      {"path A's RXK2 fails", {{What::fail, 0xA, 0, 0}},
       "Jaguar3: IQK done (LOK fail A/B=0/0, TXK A/B=0/0, RXK A/B=1/0)", 0x10, 0x00},
      {"path A's TXK never completes", {{What::never_55, 0x4, 0, 0}},
       "Jaguar3: IQK done (LOK fail A/B=0/0, TXK A/B=1/0, RXK A/B=0/0)", 0x01, 0x00},
      {"path B's LOKs never complete", {{What::never_55, 0x0, 1, 0}},
       "Jaguar3: IQK done (LOK fail A/B=0/1, TXK A/B=0/0, RXK A/B=0/0)", 0x00, 0x00},
      {"a fail on a LOK does not count", {{What::fail, 0x0, -1, 0}}, kAllPassed, 0x00, 0x00},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    sim::chip::Options o;
    o.faults.j3.one_shots = row.faults;
    CalRig r(o);
    r.seed();
    const auto before = r.snapshot();
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    EXPECT_EQ(r.lines_with("Jaguar3: IQK done"), std::vector<std::string>{row.line});
    const Report rep = last_report(r);
    EXPECT_EQ(rep.flags[0], row.flags_a);
    EXPECT_EQ(rep.flags[1], row.flags_b);
    r.expect_iqk_restored(before, !(row.flags_a & 0x10), !(row.flags_b & 0x20));
  }
}

TEST(Halrf8822cIqk, AnEngineThatNeverAnswersTimesOutEachOneShot) {
  sim::chip::Options o;
  o.faults.j3.one_shots = {{What::never_55, -1, -1, 0}};
  CalRig r(o);
  r.seed();
  const auto before = r.snapshot();
  r.mark();
  r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);

  const size_t shots = r.one_shots().size();
  EXPECT_EQ(shots, 12u);
  EXPECT_EQ(r.lines_with("Jaguar3 IQK: check_cal timeout").size(), shots);
  EXPECT_EQ(r.full_lines().front().substr(0, 12), "quarnell [E]");
  // Each wait: 30,000 reads of 0x2D9C over 300 ms of the clock.
  size_t run = 0;
  quarnell::Clock::time_point first{};
  std::vector<std::pair<size_t, std::chrono::nanoseconds>> waits;
  for (auto const& a : r.trace()) {
    if (a.op == 'r' && a.addr == 0x2D9C) {
      if (run++ == 0) first = a.at;
    } else if (run != 0 && a.op == 'w') {
      waits.push_back({run, a.at - first});
      run = 0;
    }
  }
  ASSERT_EQ(waits.size(), shots);
  for (auto const& [reads, took] : waits) {
    EXPECT_EQ(reads, 30000u);
    EXPECT_EQ(took, milliseconds(300));
  }
  EXPECT_TRUE(r.logged("Jaguar3: IQK done (LOK fail A/B=1/1, TXK A/B=1/1, RXK A/B=1/1)"));
  const Report rep = last_report(r);
  EXPECT_EQ(rep.flags[0], 0x11u);
  EXPECT_EQ(rep.flags[1], 0x22u);
  r.expect_iqk_restored(before, false, false);
  EXPECT_EQ(r.reg(0x180C) >> 31, 0u);
  EXPECT_EQ(r.reg(0x410C) >> 31, 0u);
}

TEST(Halrf8822cIqk, LokStepsUpItsGainWhileACodeSitsAtTheRail) {
  // Code fields are bits 10-13 and 16-19 of RF 0x58 (times 4): 60 and 0
  // are the rails, 4-56 in range.
  constexpr uint32_t kInRange = 0x8A800;  // fields 40 and 32
  constexpr uint32_t kRail60 = 0x83C00;   // I at 60
  constexpr uint32_t kRail0 = 0x80000;    // I at 0
  constexpr uint32_t kQRail = 0xF2800;    // Q at 60
  constexpr uint32_t kEdge56 = 0x83800;   // I at 56: in range
  struct Row {
    const char* what;
    std::map<int, uint32_t> words;  // by gain; others in range
    std::vector<uint32_t> gains;    // of the LOK tuning one-shots
    uint32_t kept;
  };
  const Row rows[] = {
      {"in range at once", {}, {4}, kInRange},
      {"at the rail at gains 4 and 5", {{4, kRail60}, {5, kRail60}}, {4, 5, 6}, kInRange},
      {"at the rail at every gain: kept after gain 6", {{4, kRail0}, {5, kRail0}, {6, kRail0}}, {4, 5, 6}, kRail0},
      {"the Q field at the rail", {{4, kQRail}}, {4, 5}, kInRange},
      {"56 is in range", {{4, kEdge56}}, {4}, kEdge56},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    sim::chip::Options o;
    for (auto const& [gain, word] : row.words) o.faults.j3.lok_words.push_back({0, gain, word});
    CalRig r(o);
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    // RF 0x08 bits 4-6 of path A as the LOK settings wrote them; the first
    // is the LOK of the RX calibration.
    std::vector<uint32_t> gains;
    for (auto const& [i, a] : r.writes_to(rf_window(0, 0x08))) gains.push_back((a.value >> 4) & 7);
    ASSERT_FALSE(gains.empty());
    EXPECT_EQ(gains.front(), 4u);
    gains.erase(gains.begin());
    EXPECT_EQ(gains, row.gains);
    size_t path_a_loks = 0;
    for (uint32_t w : r.one_shots()) path_a_loks += w == 0x19;
    EXPECT_EQ(path_a_loks, 1 + row.gains.size());
    EXPECT_EQ(CalAccess::result(r.cal)[0].lok_word, row.kept);
    EXPECT_FALSE(CalAccess::result(r.cal)[0].lok_fail);
  }
}

TEST(Halrf8822cIqk, RxGainSearch) {
  struct Row {
    const char* what;
    std::map<int, int> by_index;  // h by gain index, both paths
    std::vector<int> sequence;    // path A's answers first
    std::vector<uint32_t> indices;  // searched, per path
    uint32_t reported_a;            // the last 0x1BE8 write before path A's RXK2
  };
  const Row rows[] = {
      {"h = 5 at 18: no move", {{18, 5}}, {}, {18}, 0x1205},
      {"h <= 1 everywhere: up to the limit", {{9, 1}, {18, 1}, {27, 0}, {36, 1}}, {}, {18, 27, 36}, 0x2401},
      {"h >= 10 everywhere: down to the limit", {{9, 12}, {18, 10}, {27, 31}, {36, 10}}, {}, {18, 9}, 0x090C},
      {"up once, then in range", {{18, 0}, {27, 9}}, {}, {18, 27}, 0x1B09},
      {"a search that swings gives up after six", {}, {1, 12, 1, 12, 1, 12}, {18, 27, 18, 27, 18, 27}, 0},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    sim::chip::Options o;
    for (int p = 0; p < 2; ++p) o.faults.j3.gain[size_t(p)].by_selector = row.by_index;
    o.faults.j3.gain[0].sequence = row.sequence;
    CalRig r(o);
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    // The index each search ran at, read from 0x1BCC at its start; and the
    // gain word last reported before each path's RXK2.
    std::vector<uint32_t> searched[2];
    uint32_t reported[2] = {0, 0};
    uint32_t index = 0, gain_word = 0;
    for (auto const& a : r.trace()) {
      if (a.op != 'w') continue;
      if (a.addr == 0x1BCC) index = a.value & 0xFF;
      if (a.addr == 0x1BE8) gain_word = a.value;
      if (a.addr == 0x1B00 && (a.value & 0xF01) == 0x301) searched[(a.value >> 5) & 1].push_back(index);
      if (a.addr == 0x1B00 && (a.value & 0xF01) == 0xA01) reported[(a.value >> 5) & 1] = gain_word;
    }
    EXPECT_EQ(searched[0], row.indices);
    EXPECT_EQ(reported[0], row.reported_a);
    if (row.sequence.empty()) {
      EXPECT_EQ(searched[1], row.indices) << "path B searches afresh";
      EXPECT_EQ(reported[1], row.reported_a);
    }
    EXPECT_TRUE(r.logged(kAllPassed)) << "RXK2 runs whatever the search found";
    auto const& res = CalAccess::result(r.cal);
    EXPECT_EQ(res[0].rx_gain_search, row.indices.size());
    // RXK2 runs at the index the search left.
    EXPECT_EQ(res[0].rx_gain_word >> 8, row.indices.size() == 6 ? 18u : (row.reported_a >> 8));
  }
}

TEST(Halrf8822cIqk, DpkBypassIsLiftedForTheRunAndPutBack) {
  for (bool rf18_bit16 : {false, true}) {
    SCOPED_TRACE(rf18_bit16);
    CalRig r;
    r.seed();
    r.write(0x1E7C, r.reg(0x1E7C) | 1u << 30);
    r.rf_set(0, 0x18, 0x80400 | uint32_t(rf18_bit16) << 16);
    const auto before = r.snapshot();
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    const uint32_t s = rf18_bit16 ? 2 : 4;
    auto first_write = [&](uint16_t addr) { return r.writes_to(addr).front().second.value; };
    EXPECT_EQ(first_write(0x1E7C) & (1u << 30), 0u);
    EXPECT_EQ(first_write(0x18A4) & (1u << 28), 0u);
    EXPECT_EQ(first_write(0x41A4) & (1u << 28), 0u);
    std::vector<uint32_t> afe_off;
    bool off = false;
    for (auto const& a : r.trace()) {
      if (a.op == 'w' && a.addr == 0x1C38 && a.value == 0xF7D5005E) off = true;
      if (off && a.op == 'w' && a.addr == 0x1830) afe_off.push_back(a.value);
    }
    EXPECT_EQ(afe_off, (std::vector<uint32_t>{0x700B8041, 0x701F0040 + s, 0x702F0040 + s, 0x703F0040 + s,
                                              0x704F0040 + s, 0x705B8041, 0x706F0040 + s}));
    EXPECT_EQ((r.writes_to(0x1860).back().second.value >> 12) & 7, s);
    r.expect_iqk_restored(before, true, true);
    EXPECT_NE(r.reg(0x1E7C) & (1u << 30), 0u);
  }
}

TEST(Halrf8822cIqk, ACoexistenceWindowThatNeverAnswersCostsTimeNotTheRun) {
  sim::chip::Options o;
  sim::chip::DelayFault never;
  never.answer = sim::chip::Answer::coex;
  never.never = true;
  o.faults.delays.push_back(never);
  CalRig r(o);
  r.write(0x1700, 0x800F0038);  // an access that never completes: the window stays busy
  r.mark();
  r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  EXPECT_TRUE(r.logged(kAllPassed));
  // Before every command: 10 reads of the ready bit, 10 sleeps of 10 ms.
  size_t reads = 0, commands = 0;
  quarnell::Clock::time_point first{};
  for (auto const& a : r.trace()) {
    if (a.op == 'r' && a.addr == 0x1703) {
      if (reads++ == 0) first = a.at;
    } else if (a.op == 'w' && a.addr == 0x1700) {
      ++commands;
      EXPECT_EQ(reads, 10u) << "command " << commands;
      EXPECT_EQ(a.at - first, milliseconds(100)) << "command " << commands;
      reads = 0;
    }
  }
  // Word 0x38 read at the start, then each of the 10 one-shots (the gain
  // searches are not granted) reads and writes it for the grant and writes
  // it back.
  EXPECT_EQ(commands, 1u + 10 * 3);
}

TEST(Halrf8822cIqk, ReportSlotsAndStageWalk) {
  sim::chip::Options o;
  o.faults.j3.one_shots = {{What::fail, 0x4, 1, 1}};  // path B's first TXK only
  CalRig r(o);
  r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  const auto first = CalAccess::result(r.cal);
  r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
  EXPECT_EQ(CalAccess::iqk_runs(r.cal), 2u);
  auto const& prev = CalAccess::previous(r.cal);
  EXPECT_TRUE(prev[1].txk_fail);
  EXPECT_EQ(prev[1].rx_gain_word, first[1].rx_gain_word);
  EXPECT_FALSE(CalAccess::result(r.cal)[1].txk_fail);

  struct Row {
    uint8_t slot;
    uint32_t flags_b;
    size_t writes;
  };
  for (Row const row : {Row{1, 0x02, 6}, Row{0, 0x00, 6}, Row{2, 0, 0}}) {
    SCOPED_TRACE(int(row.slot));
    r.mark();
    r.cal.fill_report(row.slot);
    EXPECT_EQ(r.count('w'), row.writes);
    if (row.writes == 0) continue;
    const Report rep = last_report(r);
    EXPECT_EQ(rep.flags[1], row.flags_b);
    EXPECT_EQ(rep.gain[0], 0x1205u);
  }

  // The stage walk on its own, in segments of path steps.
  struct Walk {
    ChannelWidth_t width;
    bool segmented;
    uint8_t stage, steps;
  };
  for (Walk const w : {Walk{CHANNEL_WIDTH_20, true, 6, 4}, Walk{CHANNEL_WIDTH_80, true, 3, 2},
                       Walk{CHANNEL_WIDTH_80, false, 7, 4}}) {
    SCOPED_TRACE(testing::Message() << w.width << (w.segmented ? " segmented" : " whole"));
    r.cal.phy_iq_calibrate(w.width, 36);
    CalAccess::restart_stages(r.cal);
    r.cal.start_iqk(w.segmented);
    EXPECT_EQ(CalAccess::iqk_stage(r.cal), w.stage);
    EXPECT_EQ(CalAccess::iqk_steps(r.cal), w.steps);
  }
}

// A read failing for good somewhere in a run, the HAL's retry after it,
// and the chip as the retry must leave it: as before the first run.
TEST(Halrf8822cIqk, ARetryAfterAFailedReadRestoresWhatTheFailedRunChanged) {
  // Where the reads of a clean run fall, and which lie inside a one-shot's
  // WL grant (between its grant write and the write-back of word 0x38).
  std::vector<uint64_t> picks;
  {
    CalRig r;
    r.seed();
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    uint64_t reads = 0;
    bool granted = false;
    uint32_t data = 0;
    std::vector<uint64_t> in_grant;
    for (auto const& a : r.trace()) {
      if (a.op == 'r') {
        ++reads;
        if (granted) in_grant.push_back(reads);
      }
      if (a.op == 'w' && a.addr == 0x1704) data = a.value;
      if (a.op == 'w' && a.addr == 0x1700 && a.value == 0xC00F0038) granted = (data & 0xFF00) == 0x7700;
    }
    ASSERT_GT(in_grant.size(), 20u);
    for (uint64_t n = 1; n <= reads; n += 97) picks.push_back(n);
    for (size_t i = 0; i < 20; ++i) picks.push_back(in_grant[i]);
    picks.push_back(reads);
  }
  for (uint64_t n : picks) {
    SCOPED_TRACE(n);
    CalRig r;
    r.seed();
    const auto before = r.snapshot();
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.from = n;
    f.count = 1;
    f.result = -1;
    r.chip->add_fault(f);
    r.mark();
    EXPECT_THROW(r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    EXPECT_TRUE(r.logged(kAllPassed));
    r.expect_iqk_restored(before, true, true);
    if (testing::Test::HasFailure()) break;
  }
}

// The put-back of an open bracket can fail as well: whatever it did not
// finish stays to be put back by the call after it.
TEST(Halrf8822cIqk, APutBackThatFailsIsPutBackByTheNextCall) {
  auto read_fault = [](uint64_t n) {
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.from = n;
    f.count = 1;
    f.result = -1;
    return f;
  };
  // The first run fails inside a one-shot's grant (every bracket open);
  // the second at each of its first reads, which fall in the put-back.
  for (uint64_t k = 1; k <= 40; ++k) {
    SCOPED_TRACE(k);
    CalRig r;
    r.seed();
    const auto before = r.snapshot();
    r.chip->add_fault(read_fault(400));
    EXPECT_THROW(r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
    r.chip->add_fault(read_fault(k));
    EXPECT_THROW(r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    EXPECT_TRUE(r.logged(kAllPassed));
    r.expect_iqk_restored(before, true, true);
    if (testing::Test::HasFailure()) break;
  }
}

// The bring-up power-cycles the chip and calibrates the DAC before the
// next IQ calibration: what a failed IQ calibration left to put back is
// dropped then, and the next run starts with its own reads.
TEST(Halrf8822cIqk, ADacCalibrationDropsWhatAFailedRunLeftToPutBack) {
  for (bool dack_between : {false, true}) {
    SCOPED_TRACE(dack_between);
    CalRig r;
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::read;
    f.from = 400;  // inside the stages: every bracket of the run is open
    f.count = 1;
    f.result = -1;
    r.chip->add_fault(f);
    EXPECT_THROW(r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36), std::exception);
    if (dack_between) r.cal.dac_calibrate();
    r.mark();
    r.cal.phy_iq_calibrate(CHANNEL_WIDTH_20, 36);
    // The MAC/BB words written back before the run's first read.
    size_t written_back = 0;
    for (auto const& a : r.trace()) {
      if (a.op == 'r' && a.addr == rf_window(0, 0x18)) break;
      written_back += a.op == 'w' && a.addr == 0x1D70 && a.value == 0x50505050;
    }
    EXPECT_EQ(written_back, dack_between ? 0u : 1u);
  }
}

}  // namespace
}  // namespace j3test
