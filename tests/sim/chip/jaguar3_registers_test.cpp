// The Jaguar3 dies' identity, power sequences and the registers that answer
// by themselves: firmware-ready bit, H2C boxes, coexistence window, PCIe
// DBI bit, AFE check, false-alarm counters, the 4-byte control limit.
#include "j3_fixture.h"

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace sim::chip::testing {
namespace {

using Registers = J3Fixture;

// Runs each die at speed 3 and speed 4, building a new chip each time, so nothing written in one
// round can carry over into the next.
TEST_F(Registers, EachModelAtEachSpeedPowersOnWithItsIdentity) {
  struct Case {
    char const* model;
    Die die;
    uint8_t id;
    uint32_t sys_cfg1;
    uint16_t pid;
  };
  const Case cases[] = {{"rtl8822c", Die::c, 0x13, 0x08003000, 0xC812}, {"rtl8822e", Die::e, 0x17, 0x08001000, 0xA81A}};
  for (Case const& c : cases) {
    for (int speed : {3, 4}) {
      SCOPED_TRACE(std::string(c.model) + " at speed " + std::to_string(speed));
      const nlohmann::json block{{"model", c.model}};
      auto ids = default_usb_ids(block);
      ASSERT_TRUE(ids.has_value());
      EXPECT_EQ(ids->first, 0x0BDA);
      EXPECT_EQ(ids->second, c.pid);
      auto made = make_chip(block, link_at(c.die, speed));
      auto* chip = dynamic_cast<Rtl8822c*>(made.get());
      ASSERT_NE(chip, nullptr);
      EXPECT_EQ(chip->die(), c.die);
      ChipPort port(*chip);
      J3Host h(port);
      EXPECT_EQ(h.rd(0x00FC, 1), c.id);
      EXPECT_EQ(h.rd(0x00F0), c.sys_cfg1);
      // Both identity registers are overwritten with zero, which no die reads here, so the
      // repeated reads below prove the values come from the chip and not from storage.
      h.wr(0x00F0, 0);
      h.wr(0x00FC, 0, 1);
      EXPECT_EQ(h.rd(0x00F0), c.sys_cfg1) << "SYS_CFG1 ignores writes";
      EXPECT_EQ(h.rd(0x00FC, 1), c.id);
      EXPECT_EQ(h.rd(0x000A, 1), 0x20u);
      EXPECT_EQ(h.rd(0x0006, 1) & 0x02, 0x02u);
      EXPECT_EQ(h.rd(0x00FF, 1), speed >= 4 ? 0x20u : 0x00u);
      if (speed < 4) {
        EXPECT_EQ(h.rd(0xFE11, 1) & 0x03, 0x01u) << "USB 2 mode";
      }
      EXPECT_EQ(h.rd(0x0080, 2), 0u);
    }
  }
}

TEST_F(Registers, PresetsStandForOtherIdentities) {
  Options o;
  // Presets replace single bytes. 0x00F0 and 0x00F1 set only the low half of the word, so die c's
  // 0x08003000 reads 0x08005000 with its upper two bytes kept.
  o.presets = {{0x00FC, 0x17}, {0x00F0, 0x00}, {0x00F1, 0x50}, {0xFE11, 0x02}};
  // Speed 3 matters: at that speed the low two bits of 0xFE11 read 1 without a preset, so reading
  // 0x02 shows that the preset wins over the speed's own value.
  J3Bench b(make(Die::c, o, 3));
  EXPECT_EQ(b.host.rd(0x00FC, 1), 0x17u);
  EXPECT_EQ(b.host.rd(0x00F0), 0x08005000u);
  EXPECT_EQ(b.host.rd(0xFE11, 1), 0x02u) << "the bus record's value stays";
}

TEST_F(Registers, PowerOffThenOnAnswersEveryPollAtItsFirstRead) {
  for (Die die : {Die::c, Die::e}) {
    SCOPED_TRACE(die_name(die));
    J3Bench b(make(die));
    ASSERT_TRUE(b.host.power_on());
    EXPECT_EQ(b.host.polls.size(), 3u) << "one poll in the off table, two in the on table";
    EXPECT_TRUE(b.host.every_poll_first_read());
  }
}

TEST_F(Registers, PowerPollFaults) {
  struct Case {
    char const* what;
    DelayFault fault;
    bool usb;
    bool powers_on;
  };
  // The other two faults are copies of this one, so they inherit the answer they act on; each must
  // clear the copied never flag before setting its own condition.
  DelayFault never;
  never.answer = Answer::power;
  never.never = true;
  DelayFault pulse = never;
  pulse.never = false;
  pulse.until_pulse = true;
  DelayFault late = never;
  late.never = false;
  late.after_reads = 3;
  const Case cases[] = {
      {"never", never, true, false},
      {"after 3 reads", late, true, true},
      {"after a pulse, over USB (no pulse)", pulse, true, false},
      {"after a pulse, over PCIe", pulse, false, true},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // Options are built anew for each case, so exactly one fault is in force per bench.
    o.faults.delays.push_back(c.fault);
    J3Bench b(make(Die::e, o), c.usb);
    EXPECT_EQ(b.host.run_pwr_seq(kPwrOn, 5000), c.powers_on);
    // back() on an empty vector is undefined, so the test stops here if the sequence made no poll.
    ASSERT_FALSE(b.host.polls.empty());
    auto const& last = b.host.polls.back();
    // This branch has to come first: the late case also powers on, and would otherwise be held to
    // the name and count of a poll after a pulse. Three reads are held back, so the fourth is the
    // one that matches.
    if (c.fault.after_reads > 0) {
      EXPECT_EQ(last.reads, 4);
    } else if (c.powers_on) {
      EXPECT_EQ(last.what, "power poll 0x0005 after the pulse");
      EXPECT_EQ(last.reads, 1) << "the poll matches at the first read after the pulse";
    } else {
      // A count of 0 is the mark of a poll that gave up, not of one that never read the register.
      EXPECT_EQ(last.reads, 0) << "the poll ran out";
    }
  }
}

TEST_F(Registers, ControlTransfersAboveFourBytesStall) {
  for (Die die : {Die::c, Die::e}) {
    auto chip = make(die);
    uint8_t b[8] = {};
    // 8 is well over the limit and 5 is the first length over it; the 4-byte read below sits on
    // the limit and returns its byte count.
    EXPECT_EQ(chip->control_read(0x0100, b, 8, 500), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(chip->control_write(0x0100, b, 5, 500), LIBUSB_ERROR_PIPE);
    EXPECT_EQ(chip->control_read(0x0100, b, 4, 500), 4);
    auto const events = chip->events();
    // Matches the wording of the event log, so a change to that message changes this count.
    // Exactly 2 also shows that the 4-byte read logged no stall.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](std::string const& e) { return e.find("over 4, stalled") != std::string::npos; }),
              2);
  }
}

TEST_F(Registers, McuFwdlHoldsHostBitsAndRunningFirmwareAddsBit15) {
  J3Bench b(make(Die::c));
  b.host.wr(0x0080, 0x4078, 2);
  EXPECT_EQ(b.host.rd(0x0080, 2), 0x4078u) << "nothing runs";
  b.chip->preset_brought_up(36, 20);
  // The same value is written again, so the only difference from the first read is the running
  // firmware: 0x4078 with 0x8000 added is 0xC078.
  b.host.wr(0x0080, 0x4078, 2);
  EXPECT_EQ(b.host.rd(0x0080, 2), 0xC078u);
  // Clears only bit 2, the bit that keeps the CPU running, by reading the byte and writing it
  // back. Nothing writes 0x0080 afterwards, yet its bit 15 drops, so that bit is worked out at the
  // read and not stored.
  b.host.wr(0x0003, b.host.rd(0x0003, 1) & ~0x04u, 1);
  EXPECT_EQ(b.host.rd(0x0080, 2), 0x4078u) << "a halted CPU runs no firmware";
  EXPECT_FALSE(b.chip->firmware_ready());
}

TEST_F(Registers, H2cBoxes) {
  // Busy bits clear; each write of a box's first word is logged with its
  // second; running firmware consumes it.
  J3Bench b(make(Die::e));
  // Sent before the bring-up, so it stays unconsumed in box 0. The host's turn through the boxes
  // carries on across the bring-up, which is why the next two commands land in boxes 1 and 2.
  b.host.send_h2c(0x00000161, 0);
  b.chip->preset_brought_up(36, 20);
  b.host.send_h2c(0x01000020, 0x00000C00);
  b.host.send_h2c(0x00006458, 0);
  EXPECT_TRUE(b.host.every_poll_first_read());
  auto const boxes = b.chip->mailbox();
  // The entries are indexed below, so a wrong count must end the test here.
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0].box, 0);
  EXPECT_FALSE(boxes[0].consumed) << "no firmware ran";
  EXPECT_EQ(boxes[1].box, 1);
  EXPECT_EQ(boxes[1].word, 0x01000020u);
  EXPECT_EQ(boxes[1].ext, 0x00000C00u);
  EXPECT_TRUE(boxes[1].consumed);
  EXPECT_EQ(boxes[2].box, 2);
  EXPECT_TRUE(boxes[2].consumed);

  // A box stuck busy: the command is written anyway after 30 reads.
  Options o;
  DelayFault stuck;
  stuck.answer = Answer::mailbox;
  stuck.never = true;
  // One use of the fault is enough to hold box 0 after the first command; boxes 1 to 3 then behave
  // normally. With no limit, the later boxes could stick as well.
  stuck.times = 1;
  o.faults.delays.push_back(stuck);
  J3Bench s(make(Die::c, o));
  s.chip->preset_brought_up(36, 20);
  // Five commands for four boxes: the fifth comes back to box 0, the first to be reused, and meets
  // the stuck bit.
  for (int k = 0; k < 5; ++k) s.host.send_h2c(0x00000060, 0);
  std::vector<int> reads;
  for (auto const& p : s.host.polls) reads.push_back(p.reads);
  // Comparing the whole list also fixes the number of polls at one per command. The final 0 is the
  // poll that ran out.
  EXPECT_EQ(reads, (std::vector<int>{1, 1, 1, 1, 0})) << "box 0 stays busy until it is written again";
}

TEST_F(Registers, CoexistenceWindow) {
  J3Bench b(make(Die::c));
  b.host.wr(0x1700, 0);
  EXPECT_NE(b.host.rd(0x1700) & 0x20000000u, 0u) << "ready whatever the host wrote";
  // The data word goes in first, because the command written to 0x1700 is what stores it at the
  // offset in its low bits, 0x38. The read command differs from the write command only in bit 30,
  // and its result appears at 0x1708.
  b.host.wr(0x1704, 0x12347700);
  b.host.wr(0x1700, 0xC00F0038);
  EXPECT_EQ(b.chip->coex(0x38), 0x12347700u);
  b.host.wr(0x1700, 0x800F0038);
  EXPECT_EQ(b.host.rd(0x1708), 0x12347700u);

  Options o;
  DelayFault never;
  never.answer = Answer::coex;
  never.never = true;
  o.faults.delays.push_back(never);
  J3Bench n(make(Die::e, o));
  n.host.wr(0x1700, 0x800F0038);
  // Byte 0x1703 is the top byte of the word at 0x1700, so 0x20 here is the same ready bit as
  // 0x20000000 above.
  for (int k = 0; k < 10; ++k) EXPECT_EQ(n.host.rd(0x1703, 1) & 0x20, 0u);
}

TEST_F(Registers, PcieDbiBit) {
  struct Case {
    char const* what;
    int after;  // -1 never
    int reads_until_zero;  // 0: never within 20
  };
  // A late answer held back for 3 reads shows at read 4. The poll helper returns 0 when its 20
  // reads run out, which is what the last row expects.
  const Case cases[] = {{"answered", 0, 1}, {"late", 3, 4}, {"never", -1, 0}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // A delay of 0 needs no fault at all. For -1 the never flag carries the meaning, and std::max
    // keeps the negative number out of after_reads.
    if (c.after != 0) {
      DelayFault f;
      f.answer = Answer::dbi;
      f.never = c.after < 0;
      f.after_reads = std::max(c.after, 0);
      o.faults.delays.push_back(f);
    }
    J3Bench b(make(Die::c, o), false);
    b.host.wr(0x03E9, 0, 1);
    b.host.wr(0x03F0, 0x2724, 2);
    // This write comes last, and its byte is the one the poll watches: it must fall back to zero
    // by itself, since the host writes nothing more to it.
    b.host.wr(0x03F2, 0x01, 1);
    EXPECT_EQ(b.host.poll("DBI", 20, [&] { return b.host.rd(0x03F2, 1) == 0; }), c.reads_until_zero);
  }
}

TEST_F(Registers, AfeCheckReadsNonZeroUnlessFaulted) {
  struct Case {
    char const* what;
    int zero_reads;
    int first_good;  // the read from which the check reads non-zero; 0 never
  };
  // A zero_reads of -1 stands for zero without end, so all ten attempts fail and the result stays
  // 0.
  const Case cases[] = {{"answered", 0, 1}, {"zero for 3 reads", 3, 4}, {"always zero", -1, 0}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    o.faults.j3.afe_zero_reads = c.zero_reads;
    J3Bench b(make(Die::e, o));
    // The driver's verified AFE write: 0x2DD4 = 0, the value twice, 0x2DD4 =
    // 0, then the check register.
    int good = 0;
    // good is both the result and the stop condition. Each attempt reads the check register once,
    // so the attempt number equals the read number: with 3 zero reads, attempts 1 to 3 fail and
    // attempt 4 succeeds.
    for (int attempt = 1; attempt <= 10 && good == 0; ++attempt) {
      b.host.wr(0x2DD4, 0);
      b.host.wr(0x382C, 0xEE30001F);
      b.host.wr(0x382C, 0xEE30001F);
      b.host.wr(0x2DD4, 0);
      if (b.host.rd(0x3800) != 0) good = attempt;
    }
    EXPECT_EQ(good, c.first_good);
  }
  J3Bench h(make(Die::c));
  h.host.wr(0x3800, 0xEE30001F);
  // 0xEE30001F with 0x00020000 added is 0xEE32001F. The write of 0 to 0x3900 below leaves that one
  // bit alone to be read.
  EXPECT_EQ(h.host.rd(0x3800), 0xEE32001Fu) << "host bits, and bit 17 from the chip";
  h.host.wr(0x3900, 0);
  EXPECT_EQ(h.host.rd(0x3900), 0x00020000u);
}

TEST_F(Registers, CountersAreTheTestsAndAResetPulseZeroesThem) {
  J3Bench b(make(Die::c));
  // The seven words follow the order of the register list below. They are all different and
  // non-zero, so a swapped pair shows up, and so does a counter the reset fails to clear.
  b.chip->set_counters({0x00070000, 0x00030002, 0x00000004, 0x00010001, 0x00050006, 0x0000000B, 0x00220011});
  b.host.wr(0x2D04, 0);  // the host cannot write them
  struct Read {
    uint32_t addr, want;
  };
  for (Read const& r : {Read{0x2D04, 0x00070000}, Read{0x2D08, 0x00030002}, Read{0x2D0C, 4}, Read{0x2D10, 0x00010001},
                        Read{0x2D20, 0x00050006}, Read{0x1A5C, 0x0B}, Read{0x2C08, 0x00220011}}) {
    EXPECT_EQ(b.host.rd(r.addr), r.want) << std::hex << r.addr;
  }
  // The reset sequence of a counter read.
  b.host.bb(0x1A2C, 0xC000, 0);
  // bb takes the field's value unshifted: 2 under mask 0xC000 sets bit 15 and leaves bit 14 clear.
  // The two fields of 0x1A2C each go to 0 and then back to 2.
  b.host.bb(0x1A2C, 0xC000, 2);
  b.host.bb(0x1A2C, 0x3000, 0);
  b.host.bb(0x1A2C, 0x3000, 2);
  b.host.bb(0x1D2C, 0x80000000, 0);
  // Bit 25 goes up and down while bit 31 of 0x1D2C is off; that bit is switched back on only after
  // the pulse has ended.
  b.host.bb(0x1EB4, 0x02000000, 1);
  b.host.bb(0x1EB4, 0x02000000, 0);
  b.host.bb(0x1D2C, 0x80000000, 1);
  for (uint32_t a : {0x2D04u, 0x2D08u, 0x2D0Cu, 0x2D10u, 0x2D20u, 0x1A5Cu, 0x2C08u}) EXPECT_EQ(b.host.rd(a), 0u);
}

}  // namespace
}  // namespace sim::chip::testing

namespace sim::chip::testing {
namespace {

TEST_F(Registers, TheBringUpPresetInJaguar3Form) {
  struct Case {
    Die die;
    int channel, width;
    uint32_t rf18;
  };
  // The expected word joins the channel number, the width code (0x1000 for 80, 0x2000 for 40,
  // 0x3000 for 20), the band bits and, for die c only, 0x80400. Channel 149 at 80 MHz gives
  // 0xD1595 on die c and 0x51195 on die e.
  const Case cases[] = {
      {Die::c, 149, 80, 149 | 0x1000 | 0x50100 | 0x80400},  // the carried bits of the power-on word
      {Die::e, 149, 80, 149 | 0x1000 | 0x50100},
      {Die::e, 100, 40, 100 | 0x2000 | 0x30100},
      {Die::c, 6, 20, 6 | 0x3000 | 0x80400},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(die_name(c.die)) + " channel " + std::to_string(c.channel));
    J3Bench b(make(c.die));
    b.chip->preset_brought_up(c.channel, c.width);
    EXPECT_TRUE(b.chip->firmware_ready());
    EXPECT_EQ(b.chip->firmware().program, Program::maker);
    EXPECT_EQ(b.host.rd(0x0080, 2), 0xC078u);
    for (int path = 0; path < 2; ++path) EXPECT_EQ(b.host.rf_read(path, 0x18), c.rf18) << path;
    EXPECT_EQ(b.host.rd(0x1D70), 0x2020u);
    // The bring-up sets the state directly and leaves no bulk-OUT record, so a test that starts
    // from it finds only its own transfers there.
    EXPECT_TRUE(b.chip->bulk_outs().empty());
    std::vector<std::vector<uint8_t>> frames;
    b.chip->pull_in(8, frames);
    EXPECT_TRUE(frames.empty()) << "no traffic";
  }
}

}  // namespace
}  // namespace sim::chip::testing
