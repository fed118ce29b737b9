// The radio's staged bring-up on the emulated chip: stages and records,
// the firmware commands, the options it applies, the CW-tone hold, every
// way it fails, Stop and Init.

#include "tests/driver/jaguar3/device_rig.h"

#include <gtest/gtest.h>

#include <libusb-1.0/libusb.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Access3;
using j3test::DeviceRig;
using j3test::Die;
using j3test::kHalStages;
using j3test::kInitStages;
using j3test::prefixed;

// The HAL's timer runs inside the first stage of the bring-up, so all of its records, total
// included, come before the first "j3init." record.
std::vector<std::string> full_stage_list() {
  auto want = prefixed("j3hal.", kHalStages);
  for (const auto& s : prefixed("j3init.", kInitStages)) want.push_back(s);
  return want;
}

// Returns the text so that a caller can compare it in one line. A bring-up that does not throw
// gives a text no row expects, and an exception of another type escapes and fails the test.
std::string run_failing(RtlJaguar3Device& dev, SelectedChannel sc) {
  try {
    dev.InitWrite(sc);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no exception)";
}

TEST(InitWrite, StagesRecordsAndFirmwareCommandsOnEachDie) {
  for (const Die die : {Die::c, Die::e}) {
    const char* name = j3test::die_name(die);
    DeviceRig r(die);
    auto& dev = r.make();
    r.mark();
    dev.InitWrite({149, 0, CHANNEL_WIDTH_20, 7});
    EXPECT_EQ(r.stages(), full_stage_list()) << name;
    const auto records = r.records("init.timing");
    for (const auto& rec : records) {
      EXPECT_EQ(testing_driver::keys(rec), (std::vector<std::string>{"ev", "stage", "ms", "xfers"})) << name;
    }
    // Time and transfers come from the clock seam and the transport.
    const auto& total = records.back();
    // The clock only moves through the emulated waits, so the last record, the total of the outer
    // timer, must match the time since the mark exactly.
    EXPECT_EQ(total["ms"].get<int64_t>(), std::chrono::duration_cast<std::chrono::milliseconds>(r.elapsed()).count());
    int64_t lap_xfers = 0;
    // Starts behind the HAL's records and stops before the total. The HAL's transfers are already
    // inside the "hal_init" lap, so adding its own records would count them twice.
    for (size_t i = kHalStages.size(); i + 1 < records.size(); ++i) lap_xfers += records[i]["xfers"].get<int64_t>();
    EXPECT_EQ(total["xfers"].get<int64_t>(), lap_xfers) << name;
    // Guards the equality above, which would also hold if every count were zero.
    EXPECT_GT(lap_xfers, 1000) << name;

    const auto boxes = r.chip->mailbox();
    ASSERT_GE(boxes.size(), 3u);
    const std::vector<std::tuple<int, uint32_t, uint32_t>> want = {
        {0, 0x01000020, 0x00000C00}, {1, 0x161, 0}, {2, 0x60, 0}};
    for (size_t i = 0; i < 3; ++i) {
      // Counted from the end, because the bring-up may send other commands earlier; only the last
      // three and their order are fixed here.
      const auto& b = boxes[boxes.size() - 3 + i];
      EXPECT_EQ(std::make_tuple(b.box, b.word, b.ext), want[i]) << name << " command " << i;
    }
    EXPECT_TRUE(r.up()) << name;
    EXPECT_TRUE(r.ready()) << name;
    const auto lines = r.lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "Jaguar3: coex/phydm runtime thread not started (tuning.j3_runtime_thread)");
    EXPECT_EQ(lines.back(), "Jaguar3: ready for TX (monitor inject)");
    // The fourth member of the requested channel has no effect on tuning, but must be kept and
    // handed back.
    EXPECT_EQ(dev.GetSelectedChannel().spare, 7);
    EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 149u);
    EXPECT_EQ(r.cal->iqk.calls, 1);
    EXPECT_EQ(r.cal->coex_init.calls, 1);
  }
}

TEST(InitWrite, RecordsCarryNoTransfersOffUsb) {
  DeviceRig r(Die::e, {}, /*usb=*/false);
  auto& dev = r.make();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  const auto records = r.records("init.timing");
  // Leaving out the transfer count must not cost a stage: the list is as long as on USB.
  ASSERT_EQ(records.size(), full_stage_list().size());
  for (const auto& rec : records) EXPECT_FALSE(rec.contains("xfers")) << rec["stage"];
  EXPECT_TRUE(r.up());
}

TEST(InitWrite, TheCCalibratesAtTwentyBeforeWideningTheE) {
  struct Row {
    Die die;
    std::vector<std::string> sets;
    ChannelWidth_t iqk_width;
  };
  // Channel 36 with offset 0 at 40 MHz has its centre at 38. The C is first tuned to 36 at 20 MHz,
  // calibrated there and then widened; the E goes straight to 38 and calibrates at 40 MHz.
  const Row rows[] = {
      {Die::c, {"Jaguar3: central ch 36 / 20 MHz set", "Jaguar3: central ch 38 / 40 MHz set"}, CHANNEL_WIDTH_20},
      {Die::e, {"Jaguar3: central ch 38 / 40 MHz set"}, CHANNEL_WIDTH_40}};
  for (const auto& row : rows) {
    DeviceRig r(row.die);
    auto& dev = r.make();
    r.mark();
    dev.InitWrite({36, 0, CHANNEL_WIDTH_40, 0});
    std::vector<std::string> sets;
    for (const auto& l : r.lines_with("Jaguar3: central ch ")) {
      // The text from " (RF18" on holds a register value that does not matter here, so it is cut
      // before the comparison.
      if (l.find("MHz set") != std::string::npos) sets.push_back(l.substr(0, l.find(" (RF18")));
    }
    EXPECT_EQ(sets, row.sets) << j3test::die_name(row.die);
    ASSERT_EQ(r.cal->iqk_args.size(), 1u);
    EXPECT_EQ(r.cal->iqk_args[0].first, row.iqk_width);
    // The calibration gets the requested channel, 36, even on the E, where the centre is already
    // 38.
    EXPECT_EQ(r.cal->iqk_args[0].second, 36);
    EXPECT_EQ(Access3::bw_code(dev), 1);
  }
}

TEST(InitWrite, RegistersOfTheLaterStages) {
  {
    DeviceRig r(Die::e);
    auto& dev = r.make();
    r.adapter->rtw_write<uint32_t>(0x0040, 0x00000001);
    dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    // Only the named bits are checked: these four must be set in 0x0040, and the two in 0x0064
    // must be clear.
    EXPECT_EQ(r.reg(0x0040) & 0x14030008, 0x14030008u);
    EXPECT_EQ(r.reg(0x0064) & 0x02040000, 0u);
    // Three 16-bit maps decide which frames are received. A bring-up for transmitting only leaves
    // them at 0, and with enable_with_tx they become 0xFFFF.
    for (const uint32_t map : {0x06A0u, 0x06A2u, 0x06A4u}) EXPECT_EQ(r.reg(map, 2), 0u) << std::hex << map;
    EXPECT_TRUE(Access3::rx_filters_closed(dev));
    EXPECT_FALSE(r.logged("Jaguar3: RX path enabled (rf-mode + cck/ofdm rx-path + IGI toggle)"));
  }
  {
    DeviceRig r(Die::c);
    r.config.rx.enable_with_tx = true;
    auto& dev = r.make();
    r.mark();
    dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    for (const uint32_t map : {0x06A0u, 0x06A2u, 0x06A4u}) EXPECT_EQ(r.reg(map, 2), 0xFFFFu) << std::hex << map;
    EXPECT_FALSE(Access3::rx_filters_closed(dev));
    EXPECT_TRUE(r.logged("Jaguar3: RX path enabled (rf-mode + cck/ofdm rx-path + IGI toggle)"));
  }
  struct Reg640 {
    int configured;
    uint32_t written;
  };
  // The option is clamped to 1 through 255, the range of a byte without 0: 300 becomes 255, and
  // both 0 and -5 become 1.
  for (const Reg640 row : {Reg640{0, 1}, Reg640{1, 1}, Reg640{300, 255}, Reg640{128, 128}, Reg640{-5, 1}}) {
    DeviceRig r(Die::c);
    r.config.tx.reg_640 = row.configured;
    auto& dev = r.make();
    dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    EXPECT_EQ(r.reg(0x0640, 1), row.written) << row.configured;
  }
}

TEST(InitWrite, BasebandDumpReadsWhateverTheLevel) {
  for (const int level : {1, 5}) {
    DeviceRig r(Die::c);
    r.config.debug.bb_dump = true;
    auto& dev = r.make();
    // Set after the device is made, so the level applies to the bring-up itself. Level 1 prints
    // the dump and level 5 suppresses it.
    r.log.logger->level = level;
    r.mark();
    dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    size_t reads = 0;
    // 0x4FFC is the last word of the dump. One read of it shows that the walk reached the end,
    // even when nothing is printed.
    for (const auto& a : r.trace()) reads += a.op == 'r' && a.addr == 0x4FFC;
    EXPECT_EQ(reads, 1u) << level;
    const auto dump = r.lines_with("BBDUMP ");
    // Each line shows 16 bytes, so 0x0000 to 0x4FFF takes 0x5000 / 16 = 1280 lines, the last one
    // starting at 0x4ff0.
    EXPECT_EQ(dump.size(), level == 1 ? 1280u : 0u);
    if (level == 1) {
      char first[96];
      // The expected line is built from the registers after the bring-up, which works because
      // these four words no longer change once they are dumped.
      std::snprintf(first, sizeof first, "BBDUMP 0x0000 0x%08x 0x%08x 0x%08x 0x%08x", r.reg(0), r.reg(4), r.reg(8),
                    r.reg(12));
      EXPECT_EQ(dump.front(), first);
      EXPECT_EQ(dump.back().substr(0, 13), "BBDUMP 0x4ff0");
    }
  }
}

TEST(InitWrite, SounderAndTxbfEntry) {
  DeviceRig r(Die::e);
  r.config.bf.self_mac = quarnell::MacAddr{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  r.config.bf.txbf_peer = quarnell::MacAddr{0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};
  auto& dev = r.make();
  r.mark();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // The address goes out byte by byte in ascending order, its first byte at 0x0610.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.reg(0x0610 + i, 1), (*r.config.bf.self_mac)[size_t(i)]) << i;
  EXPECT_EQ(r.reg(0x0718, 1), 0xDBu);
  EXPECT_EQ(r.reg(0x042C, 2), 0u);
  EXPECT_EQ(r.reg(0x042F, 1) & 0xD0, 0xD0u);
  EXPECT_EQ(r.reg(0x0714, 2), 0x0200u);
  // 0x71B: the sounder's 0x50, then the TXBF entry's 0x70.
  EXPECT_EQ(r.written(0x071B), (std::vector<uint32_t>{0x50, 0x70}));
  // Read-modify-writes keep what they must of the register.
  const auto rmw = [&](uint32_t addr) {
    // Exactly one read and one write are expected, so the pair is the old and the new value. The
    // checks do not stop the test, hence the fallback to 0 where back() on an empty list would be
    // undefined.
    const auto reads = r.at('r', addr);
    const auto writes = r.at('w', addr);
    EXPECT_EQ(reads.size(), 1u) << std::hex << addr;
    EXPECT_EQ(writes.size(), 1u) << std::hex << addr;
    return std::make_pair(reads.empty() ? 0 : reads.back().value, writes.empty() ? 0 : writes.back().value);
  };
  const auto [old717, new717] = rmw(0x0717);
  // Only the two lowest bits survive; 0x60 replaces the rest.
  EXPECT_EQ(new717, (old717 & 0x03) | 0x60);
  EXPECT_TRUE(r.logged("Jaguar3 BF sounder: self-MAC programmed to 02:11:22:33:44:55"));
  EXPECT_TRUE(r.logged("Jaguar3 BF sounder armed (beamformer side)"));

  for (int i = 0; i < 6; ++i) EXPECT_EQ(r.reg(0x06E4 + i, 1), (*r.config.bf.txbf_peer)[size_t(i)]) << i;
  EXPECT_EQ(r.reg(0x06F4, 2), 0x0D09u);
  const auto [old6dc, new6dc] = rmw(0x06DC);
  // The mask clears bits 30 and 12, then bit 30 is set again. The net effect is bit 30 on, bit 12
  // off and everything else as it was.
  EXPECT_EQ(new6dc, (old6dc & 0xBFFFEFFF) | 0x40000000);
  EXPECT_EQ(r.reg(0x1678), 0x550u);
  // The bring-up only writes the peer's entry. Applying it waits for the first CBR, so the pending
  // flag must still be set at this point.
  EXPECT_TRUE(Access3::txbf_pending(dev));
  EXPECT_EQ(Access3::txbf_peer(dev), *r.config.bf.txbf_peer);
  EXPECT_TRUE(r.logged("Jaguar3 BF TXBF entry configured for peer 02:aa:bb:cc:dd:ee — apply gates on the first CBR "
                       "(needs rx.enable_with_tx)"));
}

TEST(InitWrite, CwToneHoldIsAMinimalBringUp) {
  for (const Die die : {Die::c, Die::e}) {
    DeviceRig r(die);
    r.config.tx.cw_tone = 0x25;
    auto& dev = r.make();
    r.mark();
    dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
    auto want = prefixed("j3hal.", kHalStages);
    // The hold leaves the normal sequence after these stages. It tunes and calibrates, but skips
    // the coexistence setup and never reports the radio as up or ready.
    for (const auto& s : {"hal_init", "set_channel", "iqk", "rx_path_rfe_channel", "total"}) {
      want.push_back(std::string("j3init.") + s);
    }
    EXPECT_EQ(r.stages(), want);
    EXPECT_EQ(r.lines().back(), "Jaguar3: CW tone hold (minimal bring-up, no coex thread)");
    EXPECT_FALSE(r.up());
    EXPECT_FALSE(r.ready());
    EXPECT_EQ(r.cal->coex_init.calls, 0);
  }
}

TEST(InitWrite, CwToneHoldWithAFailedWrite) {
  sim::chip::Options o;
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::write;
  // The write is pipelined, so its failure does not surface where it is issued but when the hold
  // checks for failed writes at its end.
  f.addr = 0x0040;  // the hold's last writes on the RTL8822E
  f.result = LIBUSB_ERROR_PIPE;
  o.faults.registers.push_back(f);
  DeviceRig r(Die::e, o);
  r.config.tx.cw_tone = 1;
  auto& dev = r.make();
  EXPECT_EQ(run_failing(dev, {36, 0, CHANNEL_WIDTH_20, 0}),
            "Jaguar3: pipelined register write(s) failed during CW-tone arm");
  EXPECT_EQ(r.stages().back(), "j3init.total");
  // The four laps and the total are all there: the failure was noticed after the last lap, and the
  // total came from the timer's destructor.
  EXPECT_EQ(r.stages().size(), kHalStages.size() + 5);
  EXPECT_FALSE(r.up());
}

TEST(InitWrite, RefusedWhileTheRxLoopRunsTouchingNothing) {
  DeviceRig r(Die::c);
  auto& dev = r.make();
  // This first bring-up uses values that differ from those of the refused one (width, channel and
  // spare), so that anything the refusal overwrote would show.
  dev.InitWrite({36, 0, CHANNEL_WIDTH_40, 3});
  Access3::set_igi_floor_armed(dev, true);
  Access3::set_busy_arm(dev, {true, 500, 4, 0, 0, 0});
  Access3::set_rx_running(dev, true);
  const size_t records_before = r.records("init.timing").size();
  r.mark();
  EXPECT_EQ(run_failing(dev, {149, 0, CHANNEL_WIDTH_20, 0}),
            "Jaguar3: InitWrite while the RX loop is running — stop it first");
  // The refusal comes before the first register access and before the timer exists, so there is
  // neither traffic nor a new timing record.
  EXPECT_TRUE(r.trace().empty());
  EXPECT_EQ(r.records("init.timing").size(), records_before);
  EXPECT_TRUE(r.up());
  EXPECT_TRUE(r.ready());
  EXPECT_EQ(Access3::bw_code(dev), 1);
  EXPECT_EQ(dev.GetSelectedChannel().channel, 36);
  EXPECT_EQ(dev.GetSelectedChannel().spare, 3);
  EXPECT_TRUE(Access3::igi_floor_armed(dev));
  EXPECT_TRUE(Access3::busy_arm(dev).armed);
}

TEST(InitWrite, EveryFailureLeavesTheRadioDownWithItsText) {
  struct Row {
    std::string what;
    std::function<void(sim::chip::Options&)> fault;
    std::string text;
    // A stage gets its record only when it completes, so this names the one before the failing
    // stage. A stuck power poll, for example, leaves "pre_init_system_cfg" as the last.
    std::string last_hal_stage;  // before "j3hal.total"; empty: the HAL finished
  };
  const Row rows[] = {
      {"power poll stuck", [](auto& o) { o.faults.delays.push_back({sim::chip::Answer::power, 0, true}); },
       "Jaguar3: power-on poll timeout (chip not responding)", "j3hal.pre_init_system_cfg"},
      {"firmware never ready", [](auto& o) { o.faults.chip.illegal_key = true; },
       "Jaguar3: firmware download FAILED (structured)", "j3hal.init_system_cfg"},
      {"LLT stuck", [](auto& o) { o.faults.delays.push_back({sim::chip::Answer::llt, 0, true}); },
       "Jaguar3: init_mac_cfg FAILED (structured)", "j3hal.dlfw"},
      {"a write of the batch refused",
       [](auto& o) {
         // A refused write in a batch raises nothing at once. The HAL runs to its end and the
         // error appears at a later check, so this row names no HAL stage.
         sim::chip::RegisterFault f;
         f.dir = sim::chip::RegisterFault::Dir::write;
         f.addr = 0x0640;
         f.result = LIBUSB_ERROR_PIPE;
         o.faults.registers.push_back(f);
       },
       "Jaguar3: pipelined register write(s) failed during bring-up", ""},
  };
  for (const auto& row : rows) {
    for (const Die die : {Die::c, Die::e}) {
      sim::chip::Options o;
      row.fault(o);
      DeviceRig r(die, o);
      auto& dev = r.make();
      r.mark();
      EXPECT_EQ(run_failing(dev, {36, 0, CHANNEL_WIDTH_20, 0}), row.text) << row.what;
      const auto stages = r.stages();
      ASSERT_GE(stages.size(), 2u);
      EXPECT_EQ(stages.back(), "j3init.total") << row.what;
      // Both timers are ended by unwinding here, and each must still write exactly one total.
      EXPECT_EQ(std::count(stages.begin(), stages.end(), "j3init.total"), 1) << row.what;
      EXPECT_EQ(std::count(stages.begin(), stages.end(), "j3hal.total"), 1) << row.what;
      if (!row.last_hal_stage.empty()) {
        const auto hal_total = std::find(stages.begin(), stages.end(), "j3hal.total");
        ASSERT_NE(hal_total, stages.begin());
        EXPECT_EQ(*(hal_total - 1), row.last_hal_stage) << row.what;
        // The inner timer is destroyed first, then the outer one. Nothing stands between the two
        // totals because "hal_init" never completed.
        EXPECT_EQ(*(hal_total + 1), "j3init.total") << row.what;
      }
      EXPECT_FALSE(r.up()) << row.what;
      EXPECT_FALSE(r.ready()) << row.what;
      EXPECT_FALSE(r.logged("Jaguar3: ready for TX (monitor inject)")) << row.what;
      // The radio is usable again once the chip behaves.
      r.chip->clear_faults();
      // The same device object is used again, so a failed bring-up must not leave state behind
      // that blocks the next one.
      dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
      EXPECT_TRUE(r.up()) << row.what;
    }
  }
}

TEST(InitWrite, ACalibrationFailingThreeTimesLeavesTheBringUp) {
  for (const bool iqk : {true, false}) {
    DeviceRig r(Die::e);
    auto& dev = r.make();
    auto& op = iqk ? r.cal->iqk : r.cal->dack;
    // All three attempts fail. The first two are logged as glitches and repeated; the third
    // failure is passed on unchanged, so its text is the read's own "rtw_read".
    op.script = j3test::ScriptedCalibration::fail_on({1, 2, 3});
    EXPECT_EQ(run_failing(dev, {36, 0, CHANNEL_WIDTH_20, 0}), "rtw_read");
    EXPECT_EQ(op.calls, 3);
    EXPECT_EQ(r.stages().back(), "j3init.total");
    EXPECT_FALSE(r.up());
    const std::string what = iqk ? "IQK" : "DACK";
    EXPECT_EQ(r.lines_with("Jaguar3 " + what + ": USB read glitch").size(), 2u);
  }
}

TEST(InitWrite, RepeatedBringUpPowerCyclesAgainAndResetsTheRuntimeStop) {
  DeviceRig r(Die::c);
  auto& dev = r.make();
  r.mark();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // Stop raises the runtime stop flag. If the next bring-up did not clear it, the radio would come
  // up with its runtime work still told to end.
  dev.Stop();
  EXPECT_TRUE(Access3::runtime_stop(dev));
  // A measurement armed and marked before the bring-up starts afresh.
  Access3::set_busy_arm(dev, {true, 700, 16, 5, 2, 1});
  Access3::set_igi_floor_armed(dev, true);
  dev.InitWrite({40, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_FALSE(Access3::runtime_stop(dev));
  // The record goes back to its defaults rather than to zeros: the tick length returns to 4 us,
  // not 0.
  const auto arm = Access3::busy_arm(dev);
  EXPECT_FALSE(arm.armed);
  EXPECT_EQ(arm.period_ticks, 0);
  EXPECT_EQ(arm.tick_us, 4u);
  EXPECT_EQ(arm.abort_code, 0);
  EXPECT_EQ(arm.last_status, 0);
  EXPECT_FALSE(Access3::igi_floor_armed(dev));
  EXPECT_EQ(r.lines_with("Jaguar3: power-on sequence complete (card active)").size(), 2u);
  // Bring-up twice, Stop once: three card-disables.
  EXPECT_EQ(r.lines_with("Jaguar3: power-off (card-disable) sequence applied").size(), 3u);
  EXPECT_TRUE(r.up());
}

TEST(Stop, DeinitialisesAndTakesTheRadioDown) {
  DeviceRig r(Die::e);
  auto& dev = r.make();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  Access3::set_busy_arm(dev, {true, 500, 16, 9, 0, 0});
  // Both flags are set by hand, so that Stop has something to clear.
  Access3::nhm_busy(dev).configured = Access3::nhm_busy(dev).armed = true;
  r.mark();
  dev.Stop();
  EXPECT_TRUE(r.logged("Jaguar3: clean de-init (stop TRX + card-disable)"));
  EXPECT_FALSE(r.up());
  EXPECT_FALSE(r.ready());
  const auto arm = Access3::busy_arm(dev);
  EXPECT_FALSE(arm.armed);
  EXPECT_EQ(arm.tick_us, 4u);
  EXPECT_EQ(arm.abort_code, 0);
  EXPECT_FALSE(Access3::nhm_busy(dev).armed);
  EXPECT_FALSE(Access3::nhm_busy(dev).configured);
  // Stop clears the measurements and the up and ready states, but the selected channel can still
  // be asked for afterwards.
  EXPECT_EQ(dev.GetSelectedChannel().channel, 36) << "the channel stays";
}

TEST(Stop, OnAnUnpluggedAdapterItLogsAndReturns) {
  DeviceRig r(Die::c);
  auto& dev = r.make();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  sim::chip::RegisterFault gone;
  // The fault names neither a direction nor an address, so it is not tied to one register the way
  // the other faults in these tests are.
  gone.result = LIBUSB_ERROR_NO_DEVICE;
  r.chip->add_fault(gone);
  r.mark();
  EXPECT_NO_THROW(dev.Stop());
  EXPECT_TRUE(r.logged("Jaguar3: Stop() de-init writes failed (chip already gone?)"));
  // Even when the de-init writes fail, the radio must count as down; otherwise callers would go on
  // using an adapter that is gone.
  EXPECT_FALSE(r.up());
  r.chip->clear_faults();
  dev.InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  EXPECT_TRUE(r.up());
  EXPECT_TRUE(r.ready());
}

TEST(Init, BeamformeeAddressAndItsConflictWithTheResponder) {
  {
    // With own_addr_only the chip answers for a single MACID. The beamformee uses
    // 00:e0:4c:88:22:ce and the responder asks for another address, so Init refuses the pair.
    DeviceRig r(Die::c);
    r.config.bf.beamformer = quarnell::MacAddr{0x02, 0, 0, 0, 0, 0x10};
    r.config.rx.own_addr_only = true;
    r.config.rx.ack_responder = quarnell::MacAddr{0x02, 0, 0, 0, 0, 0x01};
    auto& dev = r.make();
    try {
      dev.Init([](const Packet&) {}, {36, 0, CHANNEL_WIDTH_20, 0});
      // FAIL returns from the test and does not throw, so the handler below cannot mistake it for
      // the expected error.
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(),
                   "Jaguar3: rx.own_addr_only cannot serve a beamformee and an ACK responder on different "
                   "addresses (one MACID); give the responder the beamformee address 00:e0:4c:88:22:ce");
    }
    EXPECT_FALSE(r.ready());
  }
  for (const bool mu : {false, true}) {
    DeviceRig r(Die::e);
    r.config.bf.beamformer = quarnell::MacAddr{0x02, 0, 0, 0, 0, 0x10};
    r.config.bf.mu = mu;
    r.config.rx.own_addr_only = true;
    // The responder now has the beamformee's own address, so one MACID serves both and the same
    // options are accepted, for a single-user and a multi-user beamformee alike.
    r.config.rx.ack_responder = quarnell::MacAddr{0x00, 0xe0, 0x4c, 0x88, 0x22, 0xce};
    auto& dev = r.make();
    dev.Init([](const Packet&) {}, {36, 0, CHANNEL_WIDTH_20, 0});
    const uint8_t want[6] = {0x00, 0xe0, 0x4c, 0x88, 0x22, 0xce};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(r.reg(0x0610 + i, 1), want[i]) << i;
    EXPECT_TRUE(r.logged(std::string("Jaguar3 BF ") + (mu ? "MU-beamformee" : "beamformee") +
                         " armed for beamformer 02:00:00:00:00:10 — beamformee MAC 00:e0:4c:88:22:ce"));
    EXPECT_TRUE(r.up());
    EXPECT_TRUE(r.ready());
    // Init always opens the receive path and never times its stages.
    EXPECT_TRUE(r.logged("Jaguar3: RX path enabled (rf-mode + cck/ofdm rx-path + IGI toggle)"));
    // Searching backwards from position 0 can only match at the start, so this tests the prefix.
    // The HAL's own "j3hal." records may still be present.
    for (const auto& s : r.stages()) EXPECT_EQ(s.rfind("j3init.", 0), std::string::npos) << s;
  }
}

}  // namespace
