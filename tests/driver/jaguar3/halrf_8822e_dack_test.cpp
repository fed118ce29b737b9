// RTL8822E DAC calibration on the emulated chip: the passes and their
// check, the time-out flags and the summary line, the ADC compensation and
// the DAC codes in the reload registers.

#include "tests/driver/jaguar3/halrf_8822e_rig.h"

#include <gtest/gtest.h>

namespace e8822 {
namespace {

// Runs the RTL8822E DAC calibration on an emulated chip and judges it by its register trace, its
// single summary line and the registers it leaves. A test first sets faults or knobs, then calls
// dac_calibrate(); passes() and checks() recover the pass count and the check results from the
// trace. The known word put into 0x09B4 shows whether each pass restores it.
constexpr uint32_t k09b4 = 0x12345678;

// The arguments follow the log line: MSBK, DADCK, ADDCK. The fault table dack_after numbers the
// stages otherwise: 0 is ADDCK, 1 MSBK, 2 DADCK, with the path as second index.
std::string summary(int retries, int msbk_a, int msbk_b, int dadck_a, int dadck_b, int addck_a,
                    int addck_b) {
  return "Jaguar3(8822e): DACK complete (retries=" + std::to_string(retries) + ", msbk_to=" +
         std::to_string(msbk_a) + "/" + std::to_string(msbk_b) + ", dadck_to=" +
         std::to_string(dadck_a) + "/" + std::to_string(dadck_b) + ", addck_to=" +
         std::to_string(addck_a) + "/" + std::to_string(addck_b) + ")";
}

// Each pass keeps 0x09B4 and writes it back once per path.
size_t passes(const ERig& r) { return r.writes(0x09B4).size() / 4; }

// The pass checks in order: whether each read 0x3900 after 0x3800 (the
// check's reads of 0x3800 are the ones no write of 0x3800 follows).
std::vector<bool> checks(const ERig& r) {
  std::vector<bool> out;
  const auto& t = r.trace();
  // An entry is true when path A passed and the check went on to path B, so it says nothing of
  // path B's own result. The bound leaves out a read that is the last access, which has no
  // successor to judge by.
  for (size_t i = 0; i + 1 < t.size(); ++i) {
    if (t[i].op != 'r' || t[i].addr != 0x3800) continue;
    if (t[i + 1].op == 'w' && t[i + 1].addr == 0x3800) continue;
    out.push_back(t[i + 1].op == 'r' && t[i + 1].addr == 0x3900);
  }
  return out;
}

struct DackRig : ERig {
  DackRig() {
    poke(0x09B4, k09b4);
    mark();
  }
};

TEST(Halrf8822eDack, PassesChecksAndTimeOuts) {
  struct Row {
    const char* what;
    std::function<void(Jaguar3Faults&)> faults;
    size_t passes;
    std::vector<bool> checks;
    std::string line;
  };
  // In dack_check_passes, -1 never passes and 3 passes from the third pass on. When nothing
  // passes, eleven passes give only ten checks, because no check follows the last one. A stage
  // that times out sets its flag but causes no further pass.
  const Row rows[] = {
      {"everything done at once", [](Jaguar3Faults&) {}, 1, {true}, summary(0, 0, 0, 0, 0, 0, 0)},
      {"the check never passes", [](Jaguar3Faults& f) { f.dack_check_passes = {-1, -1}; }, 11,
       std::vector<bool>(10, false), summary(10, 0, 0, 0, 0, 0, 0)},
      {"path B good only from the third pass", [](Jaguar3Faults& f) { f.dack_check_passes = {0, 3}; }, 3,
       {true, true, true}, summary(2, 0, 0, 0, 0, 0, 0)},
      {"path A good only from the third pass", [](Jaguar3Faults& f) { f.dack_check_passes = {3, 0}; }, 3,
       {false, false, true}, summary(2, 0, 0, 0, 0, 0, 0)},
      {"path B MSBK never done", [](Jaguar3Faults& f) { f.dack_after[1][1] = -1; }, 1, {true},
       summary(0, 0, 1, 0, 0, 0, 0)},
      {"path A DADCK never done", [](Jaguar3Faults& f) { f.dack_after[2][0] = -1; }, 1, {true},
       summary(0, 0, 0, 1, 0, 0, 0)},
      {"path A ADDCK never done", [](Jaguar3Faults& f) { f.dack_after[0][0] = -1; }, 1, {true},
       summary(0, 0, 0, 0, 0, 1, 0)},
  };
  for (const Row& row : rows) {
    DackRig r;
    r.faults(row.faults);
    r.e().dac_calibrate();
    EXPECT_EQ(passes(r), row.passes) << row.what;
    EXPECT_EQ(checks(r), row.checks) << row.what;
    EXPECT_EQ(r.lines(), std::vector<std::string>{row.line}) << row.what;
    // The DAC codes are switched on at the end whatever the check said.
    for (uint16_t reg : {0x38D0, 0x38E4, 0x39D0, 0x39E4}) EXPECT_EQ(r.reg(reg) & 1, 1u) << row.what;
    EXPECT_EQ(r.reg(0x09B4), k09b4) << row.what;
  }
}

TEST(Halrf8822eDack, AStageThatNeverCompletesCostsItsPollsOnItsPathOnly) {
  DackRig r;
  r.faults([](Jaguar3Faults& f) { f.dack_after[1][1] = -1; });
  r.e().dac_calibrate();
  // Path B's first status word uses up the whole poll budget, while path A, whose registers lie
  // 0x100 lower, is done after one read of each word.
  EXPECT_EQ(r.reads(0x395C), 10001u);
  EXPECT_EQ(r.reads(0x398C), 0u) << "the second status word only once the first is done";
  EXPECT_EQ(r.reads(0x385C), 1u);
  EXPECT_EQ(r.reads(0x388C), 1u);
}

TEST(Halrf8822eDack, TimeOutFlagsAreSticky) {
  DackRig r;
  r.faults([](Jaguar3Faults& f) { f.dack_after[0][0] = -1; });
  r.e().dac_calibrate();
  r.faults([](Jaguar3Faults& f) { f.dack_after[0][0] = 0; });
  r.mark();
  r.e().dac_calibrate();
  // The fault is gone in the second run, yet addck_to still shows 1 for path A: a new calibration
  // does not clear the flags of an earlier one.
  EXPECT_EQ(r.lines(), std::vector<std::string>{summary(0, 0, 0, 0, 0, 1, 0)});
  EXPECT_EQ(r.reads(0x38A8), 2u) << "done at the first poll this time";
}

TEST(Halrf8822eDack, AdcCompensationIsAPlainWrite) {
  DackRig r;
  r.faults([](Jaguar3Faults& f) { f.dack_after[0][0] = -1; });
  // The compensation is 2048 minus the reading, as two 10-bit fields. For path A, 48 is 0x030 and
  // -52 is 0x3CC, which shifted left by ten gives 0x000F3030; path B's 0 and 1 give 0x400.
  r.knobs([](Jaguar3Knobs& k) {
    k.addc[0] = {2000, 2100};
    k.addc[1] = {2048, 0x7FF};
  });
  r.e().dac_calibrate();
  EXPECT_EQ(r.writes(0x1868), std::vector<uint32_t>{0x000F3030}) << "48 and -52, read from the readings anyway";
  EXPECT_EQ(r.reads(0x1868), 0u);
  EXPECT_EQ(r.writes(0x4168), std::vector<uint32_t>{0x00000400});
  EXPECT_EQ(A::addc(r.e())[0], (std::array<uint16_t, 2>{2000, 2100}));
}

TEST(Halrf8822eDack, CodesReachTheReloadRegisters) {
  DackRig r;
  r.knobs([](Jaguar3Knobs& k) {
    // Every code differs by path, block and position, so a swapped index shows up as a wrong byte.
    for (int p = 0; p < 2; ++p) {
      for (int b = 0; b < 2; ++b) {
        for (int c = 0; c < 16; ++c) k.msbk[size_t(p)][size_t(b)][size_t(c)] = uint8_t(0x80 + 0x20 * p + 0x10 * b + c);
        k.bias[size_t(p)][size_t(b)] = uint8_t(0x60 + 4 * p + b);
      }
      k.dadck[size_t(p)] = uint16_t(0x2A5 + p);
    }
  });
  r.e().dac_calibrate();
  // Path A, I: code 12 in the low byte of the first word.
  EXPECT_EQ(r.reg(0x38C0), 0x8F8E8D8Cu);
  EXPECT_EQ(r.reg(0x38CC), 0x83828180u);
  EXPECT_EQ(r.reg(0x38D0), 0x02A56001u);
  for (int p = 0; p < 2; ++p) {
    for (int b = 0; b < 2; ++b) {
      // Path B's second block, for example, starts at 0x39D4 and ends with the word at 0x39E4.
      const uint16_t block = uint16_t(0x38C0 + 0x100 * p + 0x14 * b);
      const uint32_t first = 0x80u + 0x20u * uint32_t(p) + 0x10u * uint32_t(b);
      auto codes = [&](uint32_t c) { return (first + c) | (first + c + 1) << 8 | (first + c + 2) << 16 | (first + c + 3) << 24; };
      // Codes go out in groups of four, highest group first. For p = 1 and b = 1 the first word is
      // 0xBFBEBDBC and the last 0x02A66501: DADCK, bias and the enable bit.
      const uint32_t want[5] = {codes(12), codes(8), codes(4), codes(0),
                                uint32_t(0x2A5 + p) << 16 | uint32_t(0x60 + 4 * p + b) << 8 | 1};
      for (int w = 0; w < 5; ++w) {
        const uint16_t reg = uint16_t(block + 4 * w);
        EXPECT_EQ(r.reg(reg), want[w]) << std::hex << reg;
        // Each word is a double write of its own: read, write, read, write.
        std::string ops;
        for (const auto& a : r.trace()) {
          if (a.addr == reg) ops += a.op;
        }
        EXPECT_EQ(ops.substr(0, 4), "rwrw") << std::hex << reg;
      }
    }
  }
  EXPECT_EQ(A::dadck(r.e())[1], 0x2A6);
}

TEST(Halrf8822eDack, WordAt09b4IsOnlyChangedDuringAPass) {
  DackRig r;
  r.faults([](Jaguar3Faults& f) { f.dack_check_passes = {2, 0}; });
  r.e().dac_calibrate();
  // Bits 8-16 are replaced, which turns 0x12345678 into 0x1234DB78. Two passes on two paths make
  // four such pairs of change and restore.
  const uint32_t during = (k09b4 & ~0x1FF00u) | 0x0DB00u;
  std::vector<uint32_t> want;
  for (int k = 0; k < 4; ++k) want.insert(want.end(), {during, k09b4});
  EXPECT_EQ(r.writes(0x09B4), want);
}

TEST(Halrf8822eDack, NoSummaryAboveInfoLevel) {
  DackRig r;
  r.log.logger->level = 3;
  r.e().dac_calibrate();
  EXPECT_TRUE(r.lines().empty());
}

TEST(Halrf8822eDack, ReloadAndSoftResetOnTheirOwn) {
  DackRig r;
  r.e().dac_calibrate();
  r.mark();
  r.e().dack_reload(1);
  // Two blocks of five words, 0x39C0 to 0x39E4, are each written twice; path A's block must stay
  // untouched.
  for (int w = 0; w < 10; ++w) EXPECT_EQ(r.writes(uint16_t(0x39C0 + 4 * w)).size(), 2u) << w;
  EXPECT_TRUE(r.writes(0x38C0).empty());
  r.mark();
  r.e().dack_soft_rst();
  // Bit 17 is cleared and then set again, each word being written twice.
  const std::vector<uint32_t> pair{0xEE30001F, 0xEE30001F, 0xEE32001F, 0xEE32001F};
  for (uint16_t reg : {0x382C, 0x392C}) EXPECT_EQ(r.writes(reg), pair) << std::hex << reg;
  EXPECT_FALSE(r.e().dack_checkfail());
  // Path A passes here, so the failure reported can only come from path B.
  r.faults([](Jaguar3Faults& f) { f.dack_check_passes = {0, -1}; });
  EXPECT_TRUE(r.e().dack_checkfail());
}

}  // namespace
}  // namespace e8822
