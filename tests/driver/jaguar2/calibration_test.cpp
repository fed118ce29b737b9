// The synthesizer's LC calibration of the HAL and the IQ calibration of
// Halrf8822b on the emulated RTL8822B: what each leaves in the log and on
// the chip, with the engine's done marker present, missing or failing.
#include "driver/jaguar2/halrf_8822b.h"
#include "tests/driver/jaguar2/rig.h"

#include <chrono>
#include <random>

namespace j2test {
namespace {

using namespace std::chrono_literals;
using sim::chip::Answer;

// ---------------------------------------------------------------- LCK

struct LckRun {
  // Stays empty unless exactly one LCK line was logged, so a missing or doubled line fails the
  // comparison.
  std::string line;
  std::chrono::nanoseconds held{0};  // clock time from the start to the restore of RF 0x18
  int reads = 0;                     // of RF A 0x18 in between
};

// Runs one calibration and measures it from the access trace: mark() sets the starting point, and
// the writes to RF 0x18 with bit 15 set and then clear delimit the wait.
LckRun run_lck(Rig& rig, jaguar2::HalJaguar2& hal) {
  rig.mark();
  hal.do_lck();
  LckRun r;
  const auto lines = rig.lines_with("Jaguar2: LCK ");
  if (lines.size() == 1) r.line = lines[0];
  const auto& t = rig.trace();
  // The trace size stands for "not found". While start still has that value, i > start is false,
  // so a write with bit 15 clear that comes before the start is not taken for the stop.
  size_t start = t.size(), stop = t.size();
  for (size_t i = 0; i < t.size(); ++i) {
    // An RF write carries the register number from bit 20 up and the data in the low 20 bits. With
    // 0x1099A in the register, the start write is 0x0181899A and the restore 0x0181099A.
    const bool rf18 = t[i].op == 'w' && t[i].addr == 0x0C90 && ((t[i].value >> 20) & 0xFF) == 0x18;
    if (rf18 && (t[i].value & 0x8000)) start = i;
    if (rf18 && !(t[i].value & 0x8000) && i > start) stop = i;
  }
  // Without both ends, held and reads stay zero, which no case expects.
  if (start < stop && stop < t.size()) {
    r.held = t[stop].at - t[start].at;
    for (size_t i = start; i < stop; ++i) r.reads += t[i].op == 'r' && t[i].addr == 0x2860;
  }
  return r;
}

TEST(Jaguar2Lck, LockedTimeoutAndLateLock) {
  struct Case {
    const char* name;
    bool never;
    // Number of reads still answered as unlocked: 2 means the third one sees the lock.
    int after_reads;
    const char* word;
    int reads;
    std::chrono::milliseconds held;
  };
  // The wait is 100 ms before the first read and 10 ms after each read that finds no lock. A lock
  // at the third read therefore gives 100 + 2 * 10 = 120 ms, and five failed reads give 150 ms.
  const Case cases[] = {
      {"locks within 100 ms", false, 0, "LOCKED", 1, 100ms},
      {"locks at the third read", false, 2, "LOCKED", 3, 120ms},
      {"never locks", true, 0, "TIMEOUT (LO not locked!)", 5, 150ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    auto hal = rig.hal();
    hal.read_chip_version();
    rig.adapter->rtw_write<uint32_t>(0x0C90, 0x18u << 20 | 0x1099A);  // a channel in RF 0x18
    rig.adapter->rtw_write<uint32_t>(0x0C00, 0x11223344);
    sim::chip::DelayFault f;
    f.answer = Answer::rf_lock;
    f.never = c.never;
    f.after_reads = c.after_reads;
    rig.chip->add_fault(f);
    const LckRun r = run_lck(rig, hal);
    EXPECT_EQ(r.line, std::string("Jaguar2: LCK ") + c.word + " (RF_A 0x18=" + "1099a" +
                          " 0x00=3ffff)");
    EXPECT_EQ(r.reads, c.reads);
    EXPECT_EQ(r.held, std::chrono::nanoseconds(c.held) + 1us) << "the start write's own pause included";
    EXPECT_EQ(rig.reg(0x0C00), 0x11223344u) << "restored";
    EXPECT_EQ(rig.rf(0, 0xC4), 0x81402u);
    EXPECT_EQ(rig.rf(0, 0x00), 0x3FFFFu);
    EXPECT_EQ(rig.rf(1, 0x00), 0x3FFFFu) << "2T2R: both paths woken";
  }
}

TEST(Jaguar2Lck, ThePreparationRunsOncePerHalAndEveryRfWritePauses) {
  struct Case {
    uint32_t rf_c9;
    int prepared;  // RF 0xCA / 0xB2 writes on the first call
  };
  // With 0x20 in RF 0xC9 the preparation is skipped even on the first call; with zero it makes its
  // two writes.
  for (const Case c : {Case{0x00000, 2}, Case{0x00020, 0}}) {
    SCOPED_TRACE(c.rf_c9);
    Rig rig;
    auto hal = rig.hal();
    hal.read_chip_version();
    rig.adapter->rtw_write<uint32_t>(0x0C90, 0xC9u << 20 | c.rf_c9);
    // All ones here and all zeros in 0xB2 make the changed bits visible: 0xCA must lose only bit
    // 19 (0x7FFFF), and 0xB2 must gain only bits 15 and 16 (0x18000).
    rig.adapter->rtw_write<uint32_t>(0x0C90, 0xCAu << 20 | 0xFFFFF);
    rig.adapter->rtw_write<uint32_t>(0x0C90, 0xB2u << 20 | 0x00000);
    // The second call uses the same HAL object, which has to remember that the preparation is
    // done.
    for (int call = 0; call < 2; ++call) {
      rig.mark();
      hal.do_lck();
      const int prep = int(rig.rf_writes_of(0, 0xCA).size() + rig.rf_writes_of(0, 0xB2).size());
      EXPECT_EQ(prep, call == 0 ? c.prepared : 0) << call;
      const auto& t = rig.trace();
      for (size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i].op == 'w' && (t[i].addr == 0x0C90 || t[i].addr == 0x0E90)) {
          // The pause shows as the time to the next access, so the last access of the trace,
          // having no successor, is left out by the loop's bound.
          EXPECT_GE(t[i + 1].at - t[i].at, 1us) << i;
        }
      }
    }
    if (c.prepared) {
      EXPECT_EQ(rig.rf(0, 0xCA), 0x7FFFFu);
      EXPECT_EQ(rig.rf(0, 0xB2), 0x18000u);
    }
  }
}

// ---------------------------------------------------------------- IQK

constexpr uint16_t kMacBb[] = {0x0520, 0x0550, 0x0808, 0x090C, 0x0C00, 0x0CB0, 0x0CB4, 0x0CBC,
                               0x0E00, 0x0EB0, 0x0EB4, 0x0EBC, 0x1990, 0x09A4, 0x0A04, 0x0B00,
                               0x0838, 0x0C58, 0x0C5C, 0x0C6C, 0x0E58, 0x0E5C, 0x0E6C};
// The order matters below, where the saved values are found by position in this list.
constexpr uint8_t kRf[] = {0xDF, 0x8F, 0x65, 0x00, 0x01};

const std::string kIqkTail = " (0=gs1,1=rxk1,2=rxk2; only meaningful if that step ran)";

TEST(Jaguar2Iqk, SummaryAndRestoreByWhatTheEngineAnswers) {
  struct Case {
    const char* name;
    uint8_t missing;
    bool fail_bit;
    bool stuck_reset;
    std::string summary;
    // The first shot plus its retries: the 3 retries in the failing summaries make 4.
    int txk_shots;  // per path
    bool tx_correction_off;
  };
  const std::string all_zero =
      "Jaguar2 IQK done: LOK A/B fail=0/0 | TXK retry A/B=0/0 | RXK gs_retry A(g1=0 g2=0) B(g1=0 g2=0) "
      "1shot_retry A(k1=0 k2=0) B(k1=0 k2=0) | RXK failcode A/B=0/0" + kIqkTail;
  // Shared by two cases whose LOK result differs: missing markers fail LOK as well, while the fail
  // bit leaves it at 0/0.
  const std::string failing_rest =
      " | TXK retry A/B=3/3 | RXK gs_retry A(g1=2 g2=0) B(g1=2 g2=0) 1shot_retry A(k1=0 k2=0) B(k1=0 k2=0) | RXK "
      "failcode A/B=0/0" + kIqkTail;
  const Case cases[] = {
      {"markers present", 0, false, false, all_zero, 1, false},
      {"markers missing", 0x1F, false, false, "Jaguar2 IQK done: LOK A/B fail=1/1" + failing_rest, 4, true},
      {"fail bit set", 0, true, false, "Jaguar2 IQK done: LOK A/B fail=0/0" + failing_rest, 4, true},
      {"baseband reset flag stuck", 0, false, true, all_zero, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    // Values of our own in every register the calibration must give back.
    std::mt19937 rng(9);
    std::vector<uint32_t> before;
    for (uint16_t a : kMacBb) {
      rig.adapter->rtw_write<uint32_t>(a, rng());
      // Saves what the register reads back, not what was written, since a register need not keep
      // every bit.
      before.push_back(rig.reg(a));
    }
    std::vector<uint32_t> rf_before;
    for (uint8_t r : kRf) {
      for (int p = 0; p < 2; ++p) {
        rig.adapter->rtw_write<uint32_t>(p == 0 ? 0x0C90 : 0x0E90, uint32_t(r) << 20 | (rng() & 0xFFFFF));
        // Stored register by register with both paths side by side, so register i of path p is at
        // i * 2 + p: RF 0x8F on path B is entry 3.
        rf_before.push_back(rig.rf(p, r));
      }
    }
    sim::chip::ChipFaults f;
    f.iqk_missing = c.missing;
    f.iqk_fail = c.fail_bit;
    f.bb_reset_stuck = c.stuck_reset;
    rig.chip->set_chip_faults(f);

    jaguar2::Halrf8822b cal(*rig.adapter, rig.log.logger, 2, true);
    rig.mark();
    const auto t0 = rig.clock.now();
    cal.iqk_trigger(false);
    const auto took = rig.clock.now() - t0;

    EXPECT_EQ(rig.lines_with("Jaguar2 IQK done:"), std::vector<std::string>{c.summary});
    int shots_a = 0, shots_b = 0;
    // One-shots are told apart by the exact command word, which differs between the paths.
    for (const Access& a : rig.at('w', 0x1B00)) {
      shots_a += a.value == 0xF8000419u;
      shots_b += a.value == 0xF8000429u;
    }
    EXPECT_EQ(shots_a, c.txk_shots);
    EXPECT_EQ(shots_b, c.txk_shots);
    // When TXK has used up its retries, bit 0 must end clear on both paths; after a success it
    // must be set.
    EXPECT_EQ(rig.reg(0x0C94) & 1, c.tx_correction_off ? 0u : 1u);
    EXPECT_EQ(rig.reg(0x0E94) & 1, c.tx_correction_off ? 0u : 1u);
    if (c.missing) {
      // 2 LOK, 8 TXK and 6 stage-1 searches wait out the marker's 200 ms.
      EXPECT_GE(took, 16 * 200ms);
      // The sixteen waits make 3200 ms and the limit is 3300 ms, so a single further 200 ms wait
      // would fail.
      EXPECT_LT(took, 16 * 200ms + 100ms);
    }
    if (c.stuck_reset) {
      EXPECT_GE(took, 200ms) << "the reset's poll is bounded";
    }

    for (size_t i = 0; i < std::size(kMacBb); ++i) EXPECT_EQ(rig.reg(kMacBb[i]), before[i]) << std::hex << kMacBb[i];
    for (size_t i = 0; i < std::size(kRf); ++i) {
      for (int p = 0; p < 2; ++p) {
        // RF 0xDF is the exception to the exact restore: its bit 4 must end clear whatever it was
        // before, so 0xABC1F would come back as 0xABC0F.
        const uint32_t want = rf_before[i * 2 + size_t(p)] & (kRf[i] == 0xDF ? ~0x10u : ~0u);
        EXPECT_EQ(rig.rf(p, kRf[i]), want) << "RF " << std::hex << int(kRf[i]) << " path " << p;
      }
    }
    // Path A's RF 0xB8 gets exactly two writes, first with bit 19 clear and then with it set.
    EXPECT_EQ(rig.rf_writes_of(0, 0xB8), (std::vector<uint32_t>{0x00A00, 0x80A00}));
  }
}

// Unlike do_lck, whose RF writes each take at least 1 us, the next access here must carry the same
// clock time as the RF write before it.
TEST(Jaguar2Iqk, TheCalibrationsRfWritesCarryNoPause) {
  Rig rig;
  jaguar2::Halrf8822b cal(*rig.adapter, rig.log.logger, 2, true);
  rig.mark();
  cal.iqk_trigger(true);
  const auto& t = rig.trace();
  int rf_writes = 0;
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].op == 'w' && (t[i].addr == 0x0C90 || t[i].addr == 0x0E90)) {
      ++rf_writes;
      EXPECT_EQ(t[i + 1].at, t[i].at) << i;
    }
  }
  // Keeps the test from passing on a trace with hardly any RF writes to check.
  EXPECT_GT(rf_writes, 50);
}

TEST(Jaguar2Iqk, StageTwoGainSearchOfPathBOn5GhzSettlesAtGain9Index7) {
  Rig rig;
  sim::chip::ChipFaults f;
  // One entry per path: path A is left to settle without a stage-2 retry, while path B needs five.
  f.gain_search_m = {-1, 10};
  rig.chip->set_chip_faults(f);
  jaguar2::Halrf8822b cal(*rig.adapter, rig.log.logger, 2, true);
  rig.mark();
  cal.iqk_trigger(false);

  // Path B's searches start at gain 9 and raise the index from 2 (the RXK2
  // setting's) one by one; at 7 the search settles.
  const auto& t = rig.trace();
  std::vector<uint32_t> gains;  // 0x1BCC at each stage-2 search of path B
  uint32_t cc = 0;
  size_t rxk2_b = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    // Remembers the latest gain word, so that each search is recorded with the value in force when
    // it starts.
    if (t[i].op == 'w' && t[i].addr == 0x1BCC) cc = t[i].value;
    if (t[i].op == 'w' && t[i].addr == 0x1B00 && t[i].value == 0xF8000329u) gains.push_back(cc);
    if (t[i].op == 'w' && t[i].addr == 0x1B00 && t[i].value == 0xF8000929u) rxk2_b = i;
  }
  // Indices 2 to 7 take six searches, all at gain 9, which is one first try and the 5 retries
  // checked below.
  EXPECT_EQ(gains, std::vector<uint32_t>(6, 9));
  EXPECT_EQ(cal.rxk_gain(), 9);
  EXPECT_EQ(cal.rxk_gain_index(), 7);
  EXPECT_EQ(cal.iqk_result(1).gs2_retry, 5);
  EXPECT_EQ(cal.iqk_result(0).gs2_retry, 0);
  // Zero means the one-shot was never seen; the loop below would then check nothing.
  ASSERT_GT(rxk2_b, 0u);
  // The path's RXK2 one-shot runs with that index.
  for (size_t i = rxk2_b; i-- > 0;) {
    // Walks back to the nearest earlier write of 0x1B24, the setting in force at the one-shot. The
    // index sits in bits 10 to 12, so 7 appears there as 0x1C00.
    if (t[i].op == 'w' && t[i].addr == 0x1B24) {
      EXPECT_EQ((t[i].value >> 10) & 7, 7u);
      break;
    }
  }
}

}  // namespace
}  // namespace j2test
