// The HAL's bring-up on the emulated chip: power sequences, chip version,
// RFE type, the PHY tables with the RF writer, the timed stages, the
// calibration retries, the command boxes and the de-initialisation.

#include "driver/jaguar3/pwr_seq.h"
#include "sim/chip/efuse.h"
#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar3/radio_rig.h"
#include "tests/driver/jaguar3/test_access.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Die;
using j3test::RadioRig;
using j3test::ScriptedCalibration;

// Stage names come back in log order and duplicates are kept, so callers can compare the whole
// list or look at its end.
std::vector<std::string> timing_stages(RadioRig& r) {
  std::vector<std::string> out;
  for (const auto& line : r.log.events.lines()) {
    const auto rec = testing_driver::parse(line);
    if (rec["ev"] == "init.timing") out.push_back(rec["stage"]);
  }
  return out;
}

// Lengths of the runs of reads of addr with nothing else between them.
std::vector<size_t> read_runs(RadioRig& r, uint32_t addr) {
  // Any other access ends a run, be it a write to the same address or a read of another one. Runs
  // of one read are dropped: two reads, a write, one read, a write and three reads give {2, 3}.
  std::vector<size_t> runs;
  size_t run = 0;
  for (const auto& a : r.trace()) {
    if (a.op == 'r' && a.addr == addr) {
      ++run;
      continue;
    }
    if (run > 1) runs.push_back(run);
    run = 0;
  }
  // The trace can stop in the middle of a run, as it does when a poll times out and throws, so the
  // last run is added here.
  if (run > 1) runs.push_back(run);
  return runs;
}

// Puts a scripted calibration in place of the HAL's own. The HAL owns it; the returned pointer is
// for scripting and counting, and is valid only while hal.rfk holds this object.
ScriptedCalibration* script_calibration(jaguar3::HalJaguar3& hal) {
  auto c = std::make_unique<ScriptedCalibration>();
  auto* raw = c.get();
  hal.rfk = std::move(c);
  return raw;
}

TEST(HalPower, SequencesReplayTheirRowsInOrder) {
  RadioRig r(Die::c);
  auto hal = r.hal();
  r.mark();
  hal.power_on();
  // Rows as the trace shows them: a write row is an 8-bit read and a
  // masked write of the same register, a poll row one matching read.
  std::vector<jaguar3::PwrCfg> rows;
  // power_on first replays the power-off table and then the power-on table, so the expected rows
  // are joined in that order.
  for (const jaguar3::PwrCfg* t : {jaguar3::kPwrOff8822cUsb, jaguar3::kPwrOn8822cUsb}) {
    for (const auto* row = t; row->cmd != jaguar3::PwrCfg::kEnd; ++row) rows.push_back(*row);
  }
  // Pins the combined length, so that an emptied or shortened table cannot pass the loop below
  // unnoticed.
  ASSERT_EQ(rows.size(), 37u);
  const auto& t = r.trace();
  size_t i = 0;
  for (const auto& row : rows) {
    ASSERT_LT(i, t.size());
    EXPECT_EQ(t[i].op, 'r');
    EXPECT_EQ(t[i].addr, row.address);
    EXPECT_EQ(t[i].width, 1);
    // Without a fault the chip satisfies each poll at once, so a poll row takes up one trace entry
    // and a write row two.
    if (row.cmd == jaguar3::PwrCfg::kPoll) {
      EXPECT_EQ(t[i].value & row.mask, row.value & row.mask) << std::hex << row.address;
      ++i;
      continue;
    }
    ASSERT_LT(i + 1, t.size());
    EXPECT_EQ(t[i + 1].op, 'w');
    EXPECT_EQ(t[i + 1].addr, row.address);
    // Bits outside the mask keep the value just read. For example, a read of 0x12 with mask 0x0F
    // and row value 0x05 must write 0x15.
    EXPECT_EQ(t[i + 1].value, (t[i].value & ~row.mask & 0xFF) | (row.value & row.mask)) << std::hex << row.address;
    i += 2;
  }
  // Nothing may follow the last row: an additional access would leave i short of the trace's end.
  EXPECT_EQ(i, t.size());
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"Jaguar3: power-off (card-disable) sequence applied",
                                                 "Jaguar3: power-on sequence complete (card active)"}));
}

TEST(HalPower, PollsRunOutAfterTheirBudget) {
  // Power-on: 5,000 reads 10 us apart, then the exception.
  {
    sim::chip::Options o;
    o.faults.delays.push_back({sim::chip::Answer::power, 0, true});
    RadioRig r(Die::c, o);
    auto hal = r.hal();
    r.mark();
    try {
      hal.power_on();
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Jaguar3: power-on poll timeout (chip not responding)");
    }
    // The off poll (2,000 reads) is skipped, the on poll runs out.
    EXPECT_EQ(read_runs(r, 0x0005), (std::vector<size_t>{2000, 5000}));
    // The wait lies between reads, so 2,000 reads have 1,999 waits and 5,000 have 4,999: 6,998
    // waits of 10 us, or 69.98 ms.
    EXPECT_EQ(r.elapsed(), (1999 + 4999) * 10us);
  }
  // Power-off alone runs out, the sequence goes on and power-on succeeds.
  {
    sim::chip::Options o;
    sim::chip::DelayFault f{sim::chip::Answer::power, 0, true};
    // The fault is used up by the power-off poll. The power-on poll then matches without a
    // repeated read, and since read_runs leaves out single reads, only the 2,000 remain in the
    // list.
    f.times = 1;
    o.faults.delays.push_back(f);
    RadioRig r(Die::c, o);
    auto hal = r.hal();
    r.mark();
    hal.power_on();
    EXPECT_EQ(read_runs(r, 0x0005), (std::vector<size_t>{2000}));
    EXPECT_TRUE(r.logged("Jaguar3: power-on sequence complete (card active)"));
  }
}

TEST(HalPower, PcieRetriesAPollAfterAPulse) {
  sim::chip::Options o;
  sim::chip::DelayFault f{sim::chip::Answer::power, 0, false};
  f.until_pulse = true;
  o.faults.delays.push_back(f);
  RadioRig r(Die::e, o, /*usb=*/false);
  auto hal = r.hal();
  r.mark();
  hal.power_off();
  // 2,000 reads, then the pulse of REG 0x04 bit 3, then the poll matches.
  const auto& t = r.trace();
  // The trace size stands for "not found". If 0x0004 is never accessed, the ASSERT below fails
  // before the indexing starts.
  size_t pulse = t.size();
  for (size_t i = 0; i < t.size(); ++i)
    if (t[i].addr == 0x0004) {
      pulse = i;
      break;
    }
  ASSERT_LT(pulse + 3, t.size());
  EXPECT_EQ(read_runs(r, 0x0005).front(), 2000u);
  EXPECT_EQ(t[pulse].op, 'r');
  const uint32_t v = t[pulse].value;
  EXPECT_EQ(t[pulse + 1].op, 'w');
  // Both writes derive from the one read: bit 3 is set, then cleared, with no second read between
  // them. With v = 0x12 the writes are 0x1A and 0x12.
  EXPECT_EQ(t[pulse + 1].value, v | 0x08);
  EXPECT_EQ(t[pulse + 2].value, v & 0xF7);
  EXPECT_EQ(t[pulse + 3].op, 'r');
  EXPECT_EQ(t[pulse + 3].addr, 0x0005u);
  // The power-off poll waits for bit 1 to read 0, and the first read after the pulse already shows
  // it.
  EXPECT_EQ(t[pulse + 3].value & 0x02, 0u);
}

TEST(HalChipVersion, FieldsOfSysCfg1) {
  struct Row {
    uint32_t sys_cfg;
    const char* line;
  };
  // The rows differ by field. Bits 12 to 15 are the cut, bit 27 chooses 2T2R over 1T1R, and bit 23
  // adds "test". Bits 18 and 19 select the foundry: bit 18 alone is SMIC, bit 19 alone is UMC, and
  // both set reads as TSMC, the same as neither.
  const Row rows[] = {
      {0x08003000, "Jaguar3 chip: 8822C cut=3 (TSMC) 2T2R (SYS_CFG1=0x08003000)"},
      {0x08043000, "Jaguar3 chip: 8822C cut=3 (SMIC) 2T2R (SYS_CFG1=0x08043000)"},
      {0x08085000, "Jaguar3 chip: 8822C cut=5 (UMC) 2T2R (SYS_CFG1=0x08085000)"},
      {0x080C3000, "Jaguar3 chip: 8822C cut=3 (TSMC) 2T2R (SYS_CFG1=0x080c3000)"},
      {0x08803000, "Jaguar3 chip: 8822C cut=3 (TSMC,test) 2T2R (SYS_CFG1=0x08803000)"},
      {0x0000F000, "Jaguar3 chip: 8822C cut=15 (TSMC) 1T1R (SYS_CFG1=0x0000f000)"},
  };
  // The expected text is the same for both dies, the 8822C name included.
  for (const Die die : {Die::c, Die::e}) {
    for (const auto& row : rows) {
      RadioRig r(die);
      r.chip->set_sys_cfg(row.sys_cfg);
      auto hal = r.hal();
      r.mark();
      hal.read_chip_version();
      EXPECT_EQ(r.lines(), std::vector<std::string>{row.line});
      // The cut must also reach phy_ctx, because the PHY tables choose their variants by it.
      // 0x08085000 gives (0x08085000 >> 12) & 0xF = 5.
      EXPECT_EQ(hal.phy_ctx.cut, (row.sys_cfg >> 12) & 0xF);
      EXPECT_EQ(hal.chip_version[0], hal.phy_ctx.cut);
    }
  }
}

TEST(HalTables, RfWriter) {
  RadioRig r(Die::c);
  r.mark();
  // Register 0 does not go through the path's window but to 0x1808 for base 0x3C00 and to 0x4108
  // for base 0x4C00. Data is cut to 20 bits, so 0xFFF12345 arrives as 0x12345.
  jaguar3::write_rf(*r.adapter, 0x3C00, 0x00, 0xFFF12345);
  jaguar3::write_rf(*r.adapter, 0x4C00, 0x00, 0x00054321);
  // Other registers go to base + 4 * (reg & 0xFF): 0x1FF keeps 0xFF and lands at offset 0x3FC,
  // while 0x18 lands at 0x60.
  jaguar3::write_rf(*r.adapter, 0x3C00, 0x1FF, 0xABCDE);
  jaguar3::write_rf(*r.adapter, 0x4C00, 0x18, 0x11111);
  EXPECT_EQ(r.written(0x1808), std::vector<uint32_t>{0x12345});
  EXPECT_EQ(r.written(0x4108), std::vector<uint32_t>{0x54321});
  EXPECT_EQ(r.written(0x3C00 + 0x3FC), std::vector<uint32_t>{0xABCDE});
  EXPECT_EQ(r.written(0x4C60), std::vector<uint32_t>{0x11111});
  EXPECT_EQ(r.elapsed(), 0ns);

  struct Pause {
    uint32_t reg;
    std::chrono::nanoseconds d;
  };
  // These register numbers are delays inside the RF tables. Nothing is written for them, but
  // pending writes are flushed once, so that the pause starts after the writes before it have gone
  // out.
  for (const Pause p : {Pause{0xFE, 100us}, Pause{0xFFE, 50ms}, Pause{0xFFFF, 1us}}) {
    r.mark();
    jaguar3::write_rf(*r.adapter, 0x3C00, p.reg, 0x12345);
    EXPECT_TRUE(r.trace().empty()) << std::hex << p.reg;
    EXPECT_EQ(r.noting->flushes.size(), 1u) << std::hex << p.reg;
    EXPECT_EQ(r.elapsed(), p.d) << std::hex << p.reg;
  }
}

TEST(HalTables, TablesWithTheRfWalkInsideTheGate) {
  RadioRig r(Die::c);
  auto hal = r.hal();
  // Cut 3 and RFE type 0x15 are set by hand, since neither the chip version nor the efuse has been
  // read here and the variant choice depends on both.
  hal.phy_ctx = {3, 0x15};
  r.mark();
  hal.apply_bb_rf_agc_tables(nullptr);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"Jaguar3: applying BB phy_reg table (3020 words)",
                                                 "Jaguar3: applying AGC table (3734 words)",
                                                 "Jaguar3: applying RF radioA (40130 words) + radioB (40766 words)",
                                                 "Jaguar3: BB/AGC/RF tables applied"}));
  // Every RF write lies between 0x1C90 bit 8 going to 0 and back to 1;
  // 0x1830 and 0x4130 bit 29 follow.
  const auto& t = r.trace();
  // The trace size again means "not found", so a gate that never closes or never reopens fails the
  // comparisons below.
  size_t gate_off = t.size(), gate_on = t.size(), first_rf = t.size(), last_rf = 0;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i].op != 'w') continue;
    // Each path's window spans 0x400 bytes, 256 registers of four bytes. RF register 0 is written
    // outside the windows, hence the two single addresses.
    const bool rf = (t[i].addr >= 0x3C00 && t[i].addr < 0x4000) || (t[i].addr >= 0x4C00 && t[i].addr < 0x5000) ||
                    t[i].addr == 0x1808 || t[i].addr == 0x4108;
    if (rf) {
      first_rf = std::min(first_rf, i);
      last_rf = i;
    }
    // gate_off keeps the first write that clears bit 8, while gate_on keeps the last write that
    // sets it after that. Setting the bit before the gate has closed does not count.
    if (t[i].addr == 0x1C90 && !(t[i].value & 0x100) && gate_off == t.size()) gate_off = i;
    if (t[i].addr == 0x1C90 && (t[i].value & 0x100) && gate_off < i) gate_on = i;
  }
  EXPECT_LT(gate_off, first_rf);
  EXPECT_LT(last_rf, gate_on);
  EXPECT_LT(gate_on, r.first('w', 0x1830));
  EXPECT_EQ(r.field(0x1830, 1u << 29), 1u);
  EXPECT_EQ(r.field(0x4130, 1u << 29), 1u);
}

// Every table with one variant, for RFE 0x30 only.
struct UnmatchedTables final : jaguar3::Jaguar3PhyTables {
  // The last two words are an address and a value, 0x0808 and 0x12345678, which would show up as a
  // write if the condition were wrongly taken as met.
  static constexpr uint32_t kWords[4] = {0xF3FFFF30, 0x00000001, 0x00000808, 0x12345678};
  jaguar3::PhyTable phy_reg() const override { return {kWords, 4}; }
  jaguar3::PhyTable agc_tab() const override { return {kWords, 4}; }
  jaguar3::PhyTable radioa() const override { return {kWords, 4}; }
  jaguar3::PhyTable radiob() const override { return {kWords, 4}; }
  jaguar3::PhyTable cal_init() const override { return {kWords, 4}; }
};

// A table without a matching variant is an error in the log but does not stop the walk: the tables
// after it are still tried, and the closing line still appears.
TEST(HalTables, ATableWithoutAVariantIsNamedAndSkipped) {
  RadioRig r(Die::e);
  auto hal = r.hal();
  hal.tables = std::make_unique<UnmatchedTables>();
  hal.phy_ctx = {1, 0x15};
  r.mark();
  hal.apply_bb_rf_agc_tables(nullptr);
  EXPECT_TRUE(r.at('w', 0x0808).empty());
  const auto lines = r.full_lines();
  const std::vector<std::string> want = {
      "quarnell [I] Jaguar3: applying BB phy_reg table (4 words)",
      "quarnell [E] Jaguar3: PHY table phy_reg has no variant for cut=1 rfe=0x15 — skipped",
      "quarnell [I] Jaguar3: applying AGC table (4 words)",
      "quarnell [E] Jaguar3: PHY table agc_tab has no variant for cut=1 rfe=0x15 — skipped",
      "quarnell [I] Jaguar3: applying RF radioA (4 words) + radioB (4 words)",
      "quarnell [E] Jaguar3: PHY table radioa has no variant for cut=1 rfe=0x15 — skipped",
      "quarnell [E] Jaguar3: PHY table radiob has no variant for cut=1 rfe=0x15 — skipped",
      "quarnell [I] Jaguar3: BB/AGC/RF tables applied"};
  EXPECT_EQ(lines, want);
}

TEST(HalInit, StagesInOrderOnBothDies) {
  // The list is compared whole, so a stage that is added, dropped or moved has to be changed here
  // too.
  const std::vector<std::string> stages = {
      "pre_init_system_cfg", "power_on", "chip_version", "efuse_cache", "efuse_rfe", "init_system_cfg",
      "dlfw", "init_mac_cfg", "usb_cfg_bbrf", "table_phy_reg", "table_agc", "table_rf_ab",
      "pa_bias", "phydm_param_init", "rfk_init", "dack", "bf_rx_tx_cfg", "total"};
  for (const Die die : {Die::c, Die::e}) {
    sim::chip::Options o;
    o.efuse = "programmed";
    RadioRig r(die, o);
    auto hal = r.hal();
    auto* cal = script_calibration(hal);
    r.mark();
    SelectedChannel sc{36, 0, CHANNEL_WIDTH_20, 0};
    // A null return means success; on failure the function returns the text of the error.
    EXPECT_EQ(hal.rtw_hal_init(sc), nullptr);
    std::vector<std::string> want;
    for (const auto& s : stages) want.push_back("j3hal." + s);
    EXPECT_EQ(timing_stages(r), want) << j3test::die_name(die);
    EXPECT_EQ(r.lines().back(), "Jaguar3: bring-up complete");
    EXPECT_TRUE(r.logged("Jaguar3: firmware booted (structured)"));
    EXPECT_TRUE(r.chip->firmware_ready());
    EXPECT_EQ(cal->dack.calls, 1);
    // Only this die gets the context call, which passes on efuse bytes 0xD0 and 0xD1 and the
    // channel. The count is asserted first because the arguments mean nothing without a call.
    if (die == Die::e) {
      ASSERT_EQ(cal->ctx.calls, 1);
      EXPECT_EQ(cal->ctx_args[0], hal.efuse_map[0xD0]);
      EXPECT_EQ(cal->ctx_args[1], hal.efuse_map[0xD1]);
      EXPECT_EQ(cal->ctx_args[2], 36);
    } else {
      EXPECT_EQ(cal->ctx.calls, 0);
    }
  }
}

TEST(HalInit, RfeTypeOfEachDie) {
  std::array<uint8_t, sim::chip::kEfuseMapBytes> zero_rfe;
  // A map of 0xFF with only byte 0xCA at zero, so that the RFE type is the one value that differs
  // from a blank map.
  zero_rfe.fill(0xFF);
  zero_rfe[0xCA] = 0x00;
  struct Row {
    Die die;
    std::string profile;
    bool zero_image;
    const char* line;
  };
  // An unusable RFE byte falls back to a default that depends on the die: 0xFF on Die::c gives
  // 0x00, and 0x00 on Die::e gives 0x15. The last row shows that 0x01 on Die::e is kept as it is.
  const Row rows[] = {{Die::c, "rfe_ff", false, "Jaguar3: rfe_type=0x00"},
                      {Die::e, "programmed", false, "Jaguar3: rfe_type=0x15"},
                      {Die::e, "", true, "Jaguar3: rfe_type=0x15"},
                      {Die::e, "rfe_01", false, "Jaguar3: rfe_type=0x01"}};
  for (const auto& row : rows) {
    sim::chip::Options o;
    if (row.zero_image) {
      o.efuse_image = sim::chip::encode_efuse_8822e(zero_rfe, {}).physical;
    } else {
      o.efuse = row.profile;
    }
    RadioRig r(row.die, o);
    auto hal = r.hal();
    script_calibration(hal);
    r.mark();
    hal.rtw_hal_init({6, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_TRUE(r.logged(row.line)) << row.profile;
  }
}

TEST(HalInit, FirmwareOrMacFailureEndsTheBringUpWithItsText) {
  struct Row {
    std::string what;
    std::function<void(sim::chip::Options&)> fault;
    std::string last_stage;
    const char* text;
  };
  // last_stage is the stage before the failing one, because a stage that fails logs no timing of
  // its own. A firmware failure therefore ends after init_system_cfg, and a MAC failure after
  // dlfw.
  const Row rows[] = {
      {"firmware never ready", [](auto& o) { o.faults.chip.illegal_key = true; }, "j3hal.init_system_cfg",
       "Jaguar3: firmware download FAILED (structured)"},
      {"LLT stuck", [](auto& o) { o.faults.delays.push_back({sim::chip::Answer::llt, 0, true}); }, "j3hal.dlfw",
       "Jaguar3: init_mac_cfg FAILED (structured)"},
  };
  for (const auto& row : rows) {
    sim::chip::Options o;
    row.fault(o);
    RadioRig r(Die::c, o);
    auto hal = r.hal();
    script_calibration(hal);
    r.mark();
    const char* failure = hal.rtw_hal_init({36, 0, CHANNEL_WIDTH_20, 0});
    ASSERT_NE(failure, nullptr) << row.what;
    EXPECT_STREQ(failure, row.text);
    const auto stages = timing_stages(r);
    // Guards the size() - 2 below, which would wrap around on a shorter list.
    ASSERT_GE(stages.size(), 2u);
    EXPECT_EQ(stages[stages.size() - 2], row.last_stage) << row.what;
    // The total is logged on the failure path as well, so it is last and the stage of interest is
    // the one before it.
    EXPECT_EQ(stages.back(), "j3hal.total");
    const auto full = r.full_lines();
    EXPECT_NE(std::find(full.begin(), full.end(), std::string("quarnell [E] ") + row.text), full.end());
    EXPECT_FALSE(r.logged("Jaguar3: bring-up complete"));
  }
}

TEST(HalCalibration, GlitchRetriesOfIqkAndDack) {
  // IQK through run_iqk.
  {
    RadioRig r(Die::c);
    auto hal = r.hal();
    auto* cal = script_calibration(hal);
    // Attempts 1 and 2 throw and the third succeeds, which makes three calls, two retry lines and
    // pauses that add up to 400 ms.
    cal->iqk.script = ScriptedCalibration::fail_on({1, 2});
    r.mark();
    hal.run_iqk({36, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(cal->iqk.calls, 3);
    EXPECT_EQ(r.lines(), (std::vector<std::string>{"Jaguar3 IQK: USB read glitch (rtw_read) — retry 1/2",
                                                   "Jaguar3 IQK: USB read glitch (rtw_read) — retry 2/2"}));
    EXPECT_EQ(r.elapsed(), 400ms);
    // The TX pause is released by one 16-bit zero, not once for each attempt.
    ASSERT_EQ(r.at('w', 0x0522).size(), 1u);
    EXPECT_EQ(r.at('w', 0x0522)[0].width, 2);
    EXPECT_EQ(r.at('w', 0x0522)[0].value, 0u);

    // The count starts over so that the next run's attempts are numbered from 1. With all three
    // failing there is no fourth attempt, and the exception reaches the caller.
    cal->iqk.calls = 0;
    cal->iqk.script = ScriptedCalibration::fail_on({1, 2, 3});
    EXPECT_THROW(hal.run_iqk({36, 0, CHANNEL_WIDTH_20, 0}), std::runtime_error);
    EXPECT_EQ(cal->iqk.calls, 3);
  }
  // Skipped by configuration: the TX pause is still released.
  {
    RadioRig r(Die::e);
    r.config.tuning.skip_iqk = true;
    auto hal = r.hal();
    auto* cal = script_calibration(hal);
    r.mark();
    hal.run_iqk({36, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(cal->iqk.calls, 0);
    EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3: IQK SKIPPED (tuning.skip_iqk debug)"});
    EXPECT_EQ(r.written(0x0522), std::vector<uint32_t>{0});
  }
  // DACK inside the bring-up.
  for (const bool third_fails : {false, true}) {
    RadioRig r(Die::c);
    auto hal = r.hal();
    auto* cal = script_calibration(hal);
    cal->dack.script = third_fails ? ScriptedCalibration::fail_on({1, 2, 3}) : ScriptedCalibration::fail_on({1, 2});
    r.mark();
    if (third_fails) {
      // A third DACK failure leaves rtw_hal_init as an exception, not as a returned text, and the
      // total timing is still logged on the way out.
      EXPECT_THROW(hal.rtw_hal_init({36, 0, CHANNEL_WIDTH_20, 0}), std::runtime_error);
      EXPECT_EQ(timing_stages(r).back(), "j3hal.total");
    } else {
      EXPECT_EQ(hal.rtw_hal_init({36, 0, CHANNEL_WIDTH_20, 0}), nullptr);
    }
    // The lines are the same in both cases, since the third failure is thrown on and not announced
    // as a retry.
    EXPECT_EQ(r.lines_with("Jaguar3 DACK:"),
              (std::vector<std::string>{"Jaguar3 DACK: USB read glitch (rtw_read) — retry 1/2",
                                        "Jaguar3 DACK: USB read glitch (rtw_read) — retry 2/2"}));
  }
}

TEST(HalCommands, BoxesRotateAndWordOneGoesFirst) {
  RadioRig r(Die::c);
  auto hal = r.hal();
  r.mark();
  // The first argument goes to 0x01D0 + 4 * box and the second to 0x01F0 + 4 * box, the second
  // being written first. With four boxes, the fifth command wraps round to box 0.
  for (uint32_t i = 0; i < 5; ++i) hal.send_h2c_raw(0x100 + i, 0x200 + i);
  std::vector<std::pair<uint32_t, uint32_t>> writes;
  for (const auto& a : r.trace())
    if (a.op == 'w') writes.emplace_back(a.addr, a.value);
  const std::vector<std::pair<uint32_t, uint32_t>> want = {
      {0x01F0, 0x200}, {0x01D0, 0x100}, {0x01F4, 0x201}, {0x01D4, 0x101}, {0x01F8, 0x202},
      {0x01D8, 0x102}, {0x01FC, 0x203}, {0x01DC, 0x103}, {0x01F0, 0x204}, {0x01D0, 0x104}};
  EXPECT_EQ(writes, want);

  // The fixed commands.
  r.mark();
  hal.fw_set_pwr_mode_active();
  hal.fw_update_wl_phy_info();
  // The box counter carries on from the five commands above: the last one used box 0, so these two
  // go to boxes 1 and 2.
  EXPECT_EQ(r.written(0x01D4), std::vector<uint32_t>{0x01000020});
  EXPECT_EQ(r.written(0x01F4), std::vector<uint32_t>{0x00000C00});
  EXPECT_EQ(r.written(0x01D8), std::vector<uint32_t>{0x00006458});
  EXPECT_EQ(r.written(0x01F8), std::vector<uint32_t>{0});
}

TEST(HalCommands, AStuckBoxIsWrittenAfterThirtyLooks) {
  sim::chip::Options o;
  o.faults.delays.push_back({sim::chip::Answer::mailbox, 0, true});
  RadioRig r(Die::c, o);
  auto hal = r.hal();
  hal.send_h2c_raw(0x60, 0);  // box 0 stays busy
  // These three calls use up boxes 1 to 3, so that the next command has to return to the busy box
  // 0.
  hal.send_h2c_raw(0x61, 0);
  hal.send_h2c_raw(0x62, 0);
  hal.send_h2c_raw(0x63, 0);
  r.mark();
  hal.send_h2c_raw(0x64, 0);  // box 0 again
  EXPECT_EQ(r.at('r', 0x01CC).size(), 30u);
  // Thirty looks have 29 waits of 100 us between them, 2.9 ms in all. After that the command is
  // written although the box never came free.
  EXPECT_EQ(r.elapsed(), 29 * 100us);
  EXPECT_EQ(r.written(0x01D0), std::vector<uint32_t>{0x64});
}

TEST(HalDeinit, StopsTrxAndDisablesTheCard) {
  RadioRig r(Die::e);
  auto hal = r.hal();
  r.mark();
  hal.rtw_hal_deinit();
  EXPECT_EQ(r.lines(), (std::vector<std::string>{"Jaguar3: clean de-init (stop TRX + card-disable)",
                                                 "Jaguar3: power-off (card-disable) sequence applied"}));
  const auto& t = r.trace();
  ASSERT_GE(t.size(), 2u);
  // The two stop writes must come before the first row of the power-off table, while the card is
  // still powered.
  EXPECT_EQ(t[0].addr, 0x0100u);
  EXPECT_EQ(t[0].width, 2);
  EXPECT_EQ(t[0].value, 0u);
  EXPECT_EQ(t[1].addr, 0x0608u);
  EXPECT_EQ(t[1].value, 0u);
  EXPECT_EQ(t[2].addr, 0x0093u);  // the off table's first row
}

}  // namespace
