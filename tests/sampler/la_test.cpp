// The capture ring set for a run and given back, on the emulated chip; the
// one-shot capture of the whole ring.
#include "tests/sampler/sampler_fixture.h"

#include "sampler/la_ring.h"

#include <map>
#include <set>

namespace wsdr::test {
namespace {

using LaTest = SamplerTest;

// Every bit a configure may change set the other way first.
const std::map<uint16_t, uint32_t> kBefore = {
    {0x095C, 0xFFFFFFFF}, {0x08FC, 0x12345678}, {0x0838, 0x00000000}, {0x0808, 0xFFFFFFFF},
    {0x198C, 0x00000000}, {0x0C50, 0xFFFFFFFF}, {0x0E50, 0x00000000}, {0x0948, 0xFFFFFFFF},
    {0x094C, 0xFFFFFFFF}, {0x0C20, 0xFFFFFFFF}, {0x0E20, 0x7FFFFFFF}, {0x08F8, 0xFFFFFFFF},
    {0x08B4, 0x00000000},
};

// The presets go in through the register access of the open session, so open() has to come first.
// Most presets start with the bits that configure changes in the opposite state; a write that left
// them alone would otherwise go unnoticed.
void preset(Reg& reg) {
  for (auto const& [addr, v] : kBefore) reg.wr(addr, v, 4);
}

// What the receiver's worker sets on the 8822B at 40 MS/s.
LaRingCfg worker_cfg() {
  // Rate shift 1 and sub mode 4 end up in 0x095C as 1 << 5 = 0x20 and 4 << 8 = 0x400. The IGI of
  // 64 is 0x40 in the gain registers 0x0C50 and 0x0E50.
  LaRingCfg c;
  c.rate_sel = 1;
  c.sub_mode = 4;
  c.bb_8fc = 0x880;
  c.clear_808_b28 = true;
  c.mac_setup = true;
  c.set_198c = true;
  c.set_838 = true;
  c.igi = 64;
  c.bw_mhz = 40;
  return c;
}

TEST_F(LaTest, ConfigureWritesTheCaptureSettingsOfTheWorker) {
  open();
  preset(reg());
  La8822b la(reg());
  la.configure(worker_cfg());
  // The mask drops bit 31 and the low 12 bits of the preset before the new fields are added, which
  // gives 0x7FFFF423. A configure that only set bits would leave 0xFFFFFFFF.
  EXPECT_EQ(reg().rd(0x095C, 4), (0xFFFFFFFFu & 0x7FFFF000u) + 0x423);
  EXPECT_EQ(reg().rd(0x08FC, 4), 0x880u);
  EXPECT_EQ(reg().rd(0x0838, 4), 0x2u);
  EXPECT_EQ(reg().rd(0x0808, 4), 0xEFFFFFFFu);
  EXPECT_EQ(reg().rd(0x198C, 4) & 7, 7u);
  EXPECT_EQ(reg().rd(0x0C50, 4), 0xFFFFFFC0u) << "IGI 0x40 in bits 0-6, bit 7 kept";
  EXPECT_EQ(reg().rd(0x0E50, 4), 0x40u);
  // Bits 28-29 become 1 and the other 30 bits stay, so all ones turn into 0xDFFFFFFF.
  EXPECT_EQ(reg().rd(0x0948, 4), (0xFFFFFFFFu & 0xCFFFFFFFu) + 0x10000000u);
  EXPECT_EQ(reg().rd(0x094C, 4), 0xCFFFFFFFu) << "40 MHz clears bits 28-29, keeps the rest";
  EXPECT_EQ(reg().rd(0x0C20, 4), 0x7FFFFFFFu);
  EXPECT_EQ(reg().rd(0x0E20, 4), 0x7FFFFFFFu);
  EXPECT_EQ(reg().rd(0x08F8, 4), 0xFC3FFFFFu);
  EXPECT_EQ(reg().rd(0x08B4, 4), 0x80u);
  EXPECT_EQ(reg().rd(0x07C0, 1), 0u);
}

// A gain of -1 and the widths 0 and 160 are requests to leave registers alone, which a read-back
// alone can't prove. The test therefore looks at the writes themselves.
TEST_F(LaTest, BandwidthAndGainAreWrittenOnlyWhenAsked) {
  struct Case {
    int bw;
    int igi;
    std::map<uint16_t, uint32_t> want;  // registers that must hold these
    std::set<uint16_t> untouched;       // never written
  };
  // Bits 28-29 hold the width code: 20 MHz gives 2 in both 0x0948 and 0x094C, 80 MHz gives 2 and
  // then 1. Bit 31 of 0x0C20 is set at 20 MHz only. IGI 5 over a preset of all ones keeps bit 7
  // and reads 0xFFFFFF85.
  const Case cases[] = {
      {20, -1, {{0x0948, 0xEFFFFFFF}, {0x094C, 0xEFFFFFFF}, {0x0C20, 0xFFFFFFFF}, {0x0E20, 0xFFFFFFFF}},
       {0x0C50, 0x0E50}},
      {80, 5, {{0x0948, 0xEFFFFFFF}, {0x094C, 0xDFFFFFFF}, {0x0C20, 0x7FFFFFFF}, {0x0C50, 0xFFFFFF85}},
       {}},
      {0, 5, {}, {0x0948, 0x094C, 0x0C20, 0x0E20}},
      {160, 5, {}, {0x0948, 0x094C, 0x0C20, 0x0E20}},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.bw);
    open();
    preset(reg());
    La8822b la(reg());
    la.snapshot();
    LaRingCfg cfg = worker_cfg();
    cfg.bw_mhz = c.bw;
    cfg.igi = c.igi;
    // Recording begins after the presets, because those write the same registers that the check
    // below wants untouched.
    log();
    la.configure(cfg);
    for (auto const& [addr, v] : c.want) EXPECT_EQ(reg().rd(addr, 4), v) << hex32(addr);
    for (Ctl const& x : controls()) EXPECT_FALSE(x.write && c.untouched.count(x.addr)) << hex32(x.addr);
    session.reset();
  }
}

// The second configure must not save again: the registers then hold the first one's settings, and
// restore would bring those back instead of the state before both.
TEST_F(LaTest, RestoreAfterTwoConfiguresGivesBackWhatWasThereBeforeTheFirst) {
  open();
  preset(reg());
  std::map<uint16_t, uint32_t> before;
  // Each register is read at the width listed for it, before La8822b exists, so the expectation
  // doesn't depend on the class's own saved copy.
  for (auto const& [addr, width] : La8822b::kTouched) before[addr] = reg().rd(addr, width);
  La8822b la(reg());
  la.configure(worker_cfg());
  LaRingCfg second = worker_cfg();
  second.igi = 30;
  second.rate_sel = 3;
  la.configure(second);
  la.restore();
  for (auto const& [addr, width] : La8822b::kTouched) EXPECT_EQ(reg().rd(addr, width), before[addr]) << hex32(addr);
  EXPECT_EQ(reg().rd(0x07C0, 1), 0u);
}

TEST_F(LaTest, TheRateShiftLandsInEachChipsField) {
  open();
  preset(reg());
  LaRingCfg cfg = worker_cfg();
  cfg.rate_sel = 5;
  La8822b b(reg());
  b.configure(cfg);
  EXPECT_EQ((reg().rd(0x095C, 4) >> 5) & 7, 5u);
  // With all ones in place the kept bits 0x03FC1800 show. Rate shift 5 lands at bit 8 here, not at
  // bit 5, and the sum is 0x03FC7D00.
  reg().wr(0x1CE4, 0xFFFFFFFF, 4);
  La8822c c(reg());
  cfg.sub_mode = 0;
  c.configure(cfg);
  EXPECT_EQ(reg().rd(0x1CE4, 4), (0xFFFFFFFFu & 0x03FC1800u) + (5u << 8) + 0x6000u);
}

// Each control transfer of the restore is listed, reads included, so it has to be 0x07C0 once and
// then one write per saved register in reverse order.
TEST_F(LaTest, The8822cGivesItsRegistersBackLastSavedFirst) {
  open();
  La8822c la(reg());
  la.configure(worker_cfg());
  log();
  la.restore();
  std::vector<uint16_t> written;
  for (Ctl const& x : controls()) written.push_back(x.addr);
  std::vector<uint16_t> want = {0x07C0};
  want.insert(want.end(), La8822c::kTouchedJ3.rbegin(), La8822c::kTouchedJ3.rend());
  EXPECT_EQ(written, want);
}

// The ring holds 16,384 words. Without a wrap the count is the pointer less 16,384, so 16,400
// gives 16 words from word 0. After a wrap the whole ring is valid and starts two past the
// pointer: 100 gives 102, and 16,383 gives 16,385, which is word 1. A capture that stays busy
// still returns the ring, with done false.
TEST_F(LaTest, SnapReturnsTheWordsTheStatusSays) {
  struct Case {
    const char* name;
    int busy_polls;  // -1: busy for good
    uint32_t pointer;
    bool wrapped;
    bool done;
    uint64_t words;
    uint32_t first;  // ring word of out[0]
  };
  const Case cases[] = {
      {"pointer 16,384, not wrapped", 2, 16384, false, true, 0, 0},
      {"pointer 16,400, not wrapped", 0, 16400, false, true, 16, 0},
      {"wrapped at 100", 1, 100, true, true, 16384, 102},
      {"wrapped at 16,383", 0, 16383, true, true, 16384, 1},
      {"pointer at its top, not wrapped", 0, 0x7FFF, false, true, 0x7FFF - 16384, 0},
      {"never done", -1, 5, true, false, 16384, 7},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    open();
    sim::chip::LaKnobs knobs;
    knobs.enabled = true;
    knobs.busy_polls = c.busy_polls;
    knobs.write_pointer = c.pointer;
    knobs.wrapped = c.wrapped;
    chip->set_la(knobs);
    La8822b la(reg());
    std::vector<uint64_t> out, raw;
    const auto t0 = clock.now();
    const LaSnap s = la.snap(out, 250, &raw);
    EXPECT_GE(clock.now() - t0, std::chrono::microseconds(250));
    EXPECT_EQ(s.done, c.done);
    EXPECT_EQ(s.wrapped, c.wrapped);
    EXPECT_EQ((s.status >> 16) & 0x7FFF, c.pointer);
    EXPECT_EQ(s.words, c.words);
    ASSERT_EQ(out.size(), c.words);
    ASSERT_EQ(raw.size(), 16384u);
    // The recording's word j, read through the window, holds its index.
    EXPECT_EQ(raw[77] & 0x3FFF, 77u);
    for (size_t j = 0; j < out.size(); ++j) {
      // Ring indexes are 14 bits wide, so the order runs on over the end: from 102 the last of the
      // 16,384 words is word 101.
      ASSERT_EQ(out[j] & 0x3FFF, (c.first + j) & 0x3FFF) << j;
    }
    EXPECT_EQ(reg().rd(0x07C0, 1), 0u);
    session.reset();
  }
}

}  // namespace
}  // namespace wsdr::test
