// The Jaguar2 radio's operations on the emulated RTL8822B: the CW tone and
// continuous TX, the MAC features, the TX-power operations and the crystal
// trim, each with its edge cases and texts.
#include "tests/driver/jaguar2/radio_rig.h"

#include <climits>
#include <optional>

namespace j2test {
namespace {

using namespace std::chrono_literals;

// The window holds both blocks of TX-power words, 22 each from 0x1D00 and 0x1D80. Just the trace
// is searched, so callers mark the rig first to leave out earlier writes.
bool any_txagc_write(const Rig& rig) {
  for (const Access& a : rig.trace())
    if (a.op == 'w' && a.addr >= 0x1D00 && a.addr <= 0x1DFF) return true;
  return false;
}

// ---------------------------------------------------------------- CW tone and continuous TX

TEST(Jaguar2CwTone, StartSavesStopRestores) {
  RadioRig rig;
  auto& radio = rig.up({152, 1, CHANNEL_WIDTH_40, 0});
  // Four different words, so a stop that puts a saved word back into the wrong register is
  // noticed.
  const uint32_t words[] = {0x11111111, 0x22222222, 0x33333333, 0x44444444};
  const uint16_t at[] = {0x0CB0, 0x0EB0, 0x0CB4, 0x0EB4};
  for (int i = 0; i < 4; ++i) rig.adapter->rtw_write<uint32_t>(at[i], words[i]);
  // Goes through the RF write register: register number from bit 20 up, data below. It loads RF
  // 0x00 with 0x3FFFF, the value the stop has to bring back.
  rig.adapter->rtw_write<uint32_t>(0x0C90, 0x00u << 20 | 0x3FFFF);
  rig.adapter->rtw_write<uint32_t>(0x0CBC, 0x12345678);
  rig.mark();
  // The gain keeps its low five bits: 0x25 & 0x1F is 5, as the log line and RF 0x00 show.
  radio.StartCwTone(0x25);
  EXPECT_TRUE(rig.logged("CW single-tone armed @ ch152 gain=5 (8822B)"));
  // Starting from 0x3FFFF, the mode digit goes from 3 to 2 and the low five bits from 0x1F to 5,
  // while the bits between stay set: 0x2FFE5.
  EXPECT_EQ(rig.rf(0, 0x00), 0x2FFE5u) << "mode 2, gain 5";
  EXPECT_EQ(rig.bits(0x0808, 28, 29), 0u);
  EXPECT_EQ(rig.rf(0, 0x58) & 2, 2u);
  EXPECT_EQ(rig.reg(0x0CB0), 0x77777777u);
  EXPECT_EQ(rig.reg(0x0EB0), 0x77777777u);
  EXPECT_EQ(rig.reg(0x0CB4) & 0xFFFF, 0x7777u);
  EXPECT_EQ(rig.reg(0x0CBC) & 0xFFF, 0x00Bu);
  EXPECT_EQ(rig.reg(0x0EBC) & 0xFFF, 0x830u);

  // A second start changes nothing and keeps the first saved words.
  rig.adapter->rtw_write<uint32_t>(0x0CB0, 0xDEADBEEF);
  rig.mark();
  radio.StartCwTone(0x1F);
  EXPECT_TRUE(rig.trace().empty());
  radio.StopCwTone();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rig.reg(at[i]), words[i]) << i;
  EXPECT_EQ(rig.rf(0, 0x00), 0x3FFFFu);
  EXPECT_EQ(rig.rf(0, 0x58) & 2, 0u);
  EXPECT_EQ(rig.bits(0x0808, 28, 29), 3u);
  // This register is not put back to its old word: the stop clears the low twelve bits that the
  // tone used, so 0x678 is gone, and keeps the upper twenty.
  EXPECT_EQ(rig.reg(0x0CBC), 0x12345000u);
  EXPECT_TRUE(rig.logged("CW single-tone stopped — chip restored"));
  rig.mark();
  radio.StopCwTone();
  EXPECT_TRUE(rig.trace().empty()) << "a stop without a tone writes nothing";
}

TEST(Jaguar2CwTone, ARadioThatNeverStartedOneTouchesNoCwRegisterWhenItGoes) {
  RadioRig rig;
  rig.make();
  rig.mark();
  rig.radio->StopCwTone();
  // Destroying the radio must not run a tone stop either. On a chip that was never brought up, a
  // restore would write words that nobody saved.
  rig.radio.reset();
  EXPECT_TRUE(rig.trace().empty());
}

TEST(Jaguar2CwTone, TheRtl8821cTone) {
  RadioRig rig;
  // make() builds the radio without bringing it up, so no channel is set yet: the log line says
  // ch0 and the tone takes the 2.4 GHz path.
  auto& radio = rig.make(jaguar2::ChipVariant::kRtl8821c);
  radio.StartCwTone(3);
  EXPECT_TRUE(rig.logged("CW single-tone armed @ ch0 gain=3 (8821C)"));
  EXPECT_EQ(rig.rf(0, 0x75) & 0x10000, 0x10000u) << "2.4 GHz (no channel yet)";
  // The mask picks the second and fourth hex digits, the ones checked for 7 on this chip; the
  // 8822B test expects 7 in all eight.
  EXPECT_EQ(rig.reg(0x0CB0) & 0xF0F0, 0x7070u);
  radio.StopCwTone();
  EXPECT_EQ(rig.rf(0, 0x75) & 0x10000, 0u);
}

TEST(Jaguar2ContinuousTx, StopRestoresOnlyTheLowByteOf0838) {
  RadioRig rig;
  auto& radio = rig.up();
  // The low byte 0x12 is what has to return after the stop; the start replaces it with 0x6D.
  rig.adapter->rtw_write<uint32_t>(0x0838, 0xAABBCC12);
  quarnell::TxMode mode;
  mode.kind = 1;
  mode.ht_mcs = 7;
  radio.StartContinuousTx(mode);
  EXPECT_TRUE(rig.logged(
      "Modulated continuous TX armed @ ch36 (Jaguar2 HW 100%%-duty carrier; idle-hold, StopContinuousTx to end)"));
  EXPECT_EQ(rig.reg(0x0838) & 0xFF, 0x6Du);
  EXPECT_EQ(rig.reg(0x0800) & (1u << 25), 1u << 25);
  EXPECT_EQ(rig.bits(0x0914, 16, 18), 1u);
  // StartContinuousTx also installs its mode as the radio's TX mode. The ASSERT guards the
  // dereference on the next line.
  ASSERT_TRUE(radio.GetTxMode().has_value());
  EXPECT_EQ(radio.GetTxMode()->ht_mcs, 7);
  rig.adapter->rtw_write<uint32_t>(0x0838, 0x0102036D);  // the upper bytes move on meanwhile
  const auto t0 = rig.clock.now();
  radio.StopContinuousTx();
  // Saved low byte 0x12 joined with the current upper bytes 0x010203. Putting back the whole saved
  // word would give 0xAABBCC12 and undo what changed in the meantime.
  EXPECT_EQ(rig.reg(0x0838), 0x01020312u);
  EXPECT_EQ(rig.bits(0x0914, 16, 18), 0u);
  EXPECT_EQ(rig.bits(0x0100, 8, 8), 1u);
  // The stop must let at least 10 ms pass on the rig's clock before it returns.
  EXPECT_GE(rig.clock.now() - t0, 10ms);
  EXPECT_TRUE(rig.logged("Modulated continuous TX stopped — chip restored"));
  radio.ClearTxMode();
  EXPECT_FALSE(radio.GetTxMode().has_value());
}

// ---------------------------------------------------------------- MAC features

TEST(Jaguar2Mac, AckResponder) {
  struct Case {
    const char* name;
    quarnell::MacAddr mac;
    std::vector<sim::chip::RegisterFault> faults;
    // Starting content of 0x0102, whose low two bits hold the net type: 3 once armed, 0 for no
    // link.
    uint8_t preset_0102;
    bool ok;
    const char* line;
    uint8_t net_type;
  };
  // The result picks the kind of failure: a negative one makes the write itself fail, while
  // kNotHeld is for a write whose value does not stay in the register.
  auto write_fails = [](int64_t addr, int result) {
    sim::chip::RegisterFault f;
    f.dir = sim::chip::RegisterFault::Dir::write;
    f.addr = addr;
    f.result = result;
    return f;
  };
  // The last row needs a preset of 3. The address write fails, the rollback to 0 does not stick,
  // and 3 remains; from a preset of 0 the register would read 0 whether the rollback held or not.
  const Case cases[] = {
      {"group address", {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {}, 0, false,
       "Jaguar2: ACK responder needs a UNICAST MAC (I/G set in 01) — not armed", 0},
      {"armed", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {}, 0, true,
       "Jaguar2: hardware ACK responder armed for 02:00:00:00:00:01", 3},
      {"a refused write", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01}, {write_fails(0x0610, -1)}, 0, false,
       "Jaguar2: ACK responder arm register write failed", 0},
      {"a rollback that does not hold", {0x02, 0x00, 0x00, 0x00, 0x00, 0x01},
       {write_fails(0x0610, -1), write_fails(0x0102, sim::chip::RegisterFault::kNotHeld)}, 3, false,
       "Jaguar2: ACK responder arm failed and rollback did not latch; hardware state is unknown", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadioRig rig;
    auto& radio = rig.up();
    // Has to come before the faults are added, as one of them keeps writes to this very register
    // from sticking.
    rig.adapter->rtw_write<uint8_t>(0x0102, c.preset_0102);
    for (const auto& f : c.faults) rig.chip->add_fault(f);
    rig.mark();
    EXPECT_EQ(radio.SetAckResponder(c.mac), c.ok);
    EXPECT_TRUE(rig.logged(c.line));
    EXPECT_EQ(rig.reg(0x0102, 1) & 3, c.net_type);
    if (c.name == std::string("group address")) {
      // A group address (lowest bit of the first byte set, as in 0x01) is turned down before the
      // chip is touched, so there is nothing to roll back.
      EXPECT_TRUE(rig.trace().empty());
    }
    if (c.ok) {
      // The address is laid out in order, first byte at 0x0610 and last at 0x0615.
      for (int i = 0; i < 6; ++i) EXPECT_EQ(rig.reg(0x0610u + i, 1), c.mac[size_t(i)]);
    }
  }
}

TEST(Jaguar2Mac, ClearAckResponder) {
  RadioRig rig;
  auto& radio = rig.up();
  ASSERT_TRUE(radio.SetAckResponder({0x02, 0, 0, 0, 0, 0x09}));
  rig.mark();
  radio.ClearAckResponder();
  EXPECT_EQ(rig.reg(0x0102, 1) & 3, 0u);
  EXPECT_TRUE(rig.logged("Jaguar2: hardware ACK responder disarmed (net_type=NoLink)"));

  // Armed again before the fault goes in. The other way round, arming would fail too and there
  // would be nothing to disarm.
  ASSERT_TRUE(radio.SetAckResponder({0x02, 0, 0, 0, 0, 0x09}));
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::write;
  f.addr = 0x0102;
  f.result = sim::chip::RegisterFault::kNotHeld;
  rig.chip->add_fault(f);
  radio.ClearAckResponder();
  EXPECT_TRUE(rig.logged("Jaguar2: ACK responder disarm did not latch"));
}

TEST(Jaguar2Mac, PortZeroBelongsToAStationIdentityOnceArmed) {
  RadioRig rig;
  rig.make();
  // The station identity needs a finished bring-up; a radio that was just made refuses it with a
  // log line and no exception.
  EXPECT_FALSE(rig.radio->SetStationIdentity({0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}));
  EXPECT_TRUE(rig.logged("Jaguar2: station identity refused until bring-up (Init/InitWrite) has finished"));

  auto& radio = rig.up();
  ASSERT_TRUE(radio.SetStationIdentity({0x02, 0, 0, 0, 0, 1}, {0x02, 0, 0, 0, 0, 2}));
  // Taken as found and not compared with a constant: what counts is that neither refused call
  // changes it.
  const uint32_t port = rig.reg(0x0102, 1);
  rig.mark();
  EXPECT_FALSE(radio.SetAckResponder({0x02, 0, 0, 0, 0, 3}));
  EXPECT_TRUE(rig.logged("Jaguar2: ACK responder refused: a station identity owns port 0 (ClearStationIdentity first)"));
  radio.ClearAckResponder();
  EXPECT_TRUE(rig.logged(
      "Jaguar2: ACK responder clear refused: port 0 belongs to a station identity (ClearStationIdentity instead)"));
  // Comparing the value alone would miss a write of the same value, so the trace must hold no
  // write of 0x0102 at all.
  EXPECT_TRUE(rig.at('w', 0x0102).empty());
  EXPECT_EQ(rig.reg(0x0102, 1), port);
  EXPECT_TRUE(radio.ClearStationIdentity());
  // Clearing the identity hands port 0 back, and the same request that was refused above now
  // succeeds.
  EXPECT_TRUE(radio.SetAckResponder({0x02, 0, 0, 0, 0, 3}));
}

TEST(Jaguar2Mac, AmpduMode) {
  struct Case {
    quarnell::AmpduMode mode;
    uint8_t reg_455, bit_4bc;
    const char* line;
  };
  // Row one leaves 0x0455 at its 0x33, since a max_time of 0 means no write, and burst_clr clears
  // bit 0x40 of 0x04BC. Row two writes 0x40 and keeps the bit. Row three is off: its max_time and
  // burst_clr are ignored, giving 0x70 and the bit set.
  const Case cases[] = {
      {{true, 3, 32, 5, true, 0, true}, 0x33, 0,
       "Jaguar2: A-MPDU mode ON (tid=3 max=32 density=5 no-ack max_time=0x00 burst_clr=1)"},
      {{true, 1, 8, 7, false, 0x40, false}, 0x40, 0x40,
       "Jaguar2: A-MPDU mode ON (tid=1 max=8 density=7 ack max_time=0x40 burst_clr=0)"},
      {{false, 3, 32, 5, true, 0x40, true}, 0x70, 0x40, "Jaguar2: A-MPDU mode OFF (pacing restored)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    RadioRig rig;
    auto& radio = rig.up();
    // 0x33 is none of the values the modes write, so finding it afterwards proves that the
    // register was left alone.
    rig.adapter->rtw_write<uint8_t>(0x0455, 0x33);
    rig.adapter->rtw_write<uint8_t>(0x04BC, 0x40);
    rig.mark();
    EXPECT_TRUE(radio.SetAmpduMode(c.mode));
    EXPECT_TRUE(rig.logged(c.line));
    EXPECT_EQ(rig.reg(0x0455, 1), c.reg_455);
    EXPECT_EQ(rig.reg(0x04BC, 1) & 0x40, c.bit_4bc);
    const auto got = radio.GetAmpduMode();
    // The getter gives back the request as it was made, even when the mode is off and the chip
    // holds the restored pacing instead.
    EXPECT_EQ(got.enabled, c.mode.enabled);
    EXPECT_EQ(got.tid, c.mode.tid);
    EXPECT_EQ(got.max_time, c.mode.max_time);
  }
  RadioRig rig;
  auto& radio = rig.up();
  // The values differ from the defaults checked below, so a clear that merely switched `enabled`
  // off would fail: max goes from 9 to 16, density from 1 to 7 and max_time from 0x10 to 0x20.
  radio.SetAmpduMode({true, 5, 9, 1, false, 0x10, false});
  radio.ClearAmpduMode();
  const auto m = radio.GetAmpduMode();
  EXPECT_FALSE(m.enabled);
  EXPECT_EQ(m.max, 16);
  EXPECT_EQ(m.density, 7);
  EXPECT_TRUE(m.no_ack);
  EXPECT_EQ(m.max_time, 0x20);
  EXPECT_TRUE(m.burst_clr);
  EXPECT_EQ(rig.reg(0x0455, 1), 0x70u);
}

TEST(Jaguar2Mac, CarrierSense) {
  RadioRig rig;
  auto& radio = rig.up();
  rig.adapter->rtw_write<uint32_t>(0x0520, 0x00001234);
  rig.adapter->rtw_write<uint32_t>(0x0524, 0x00000800);
  radio.SetCcaMode(true);
  // Disabling sets bits 14 and 15 of 0x0520, turning 0x1234 into 0xD234, and clears bit 11 of
  // 0x0524. Enabling reverses both and leaves the other bits as they were.
  EXPECT_EQ(rig.reg(0x0520), 0x0000D234u);
  EXPECT_EQ(rig.reg(0x0524), 0u);
  EXPECT_TRUE(rig.logged("Jaguar2: MAC carrier-sense DISABLED (dis_cca: CCA+EDCCA)"));
  radio.SetCcaMode(false);
  EXPECT_EQ(rig.reg(0x0520), 0x00001234u);
  EXPECT_EQ(rig.reg(0x0524), 0x00000800u);
  EXPECT_TRUE(rig.logged("Jaguar2: MAC carrier-sense enabled (default)"));
}

TEST(Jaguar2Mac, PermanentAddressFromTheEfuse) {
  RadioRig rig;
  rig.make();
  uint8_t mac[6] = {};
  EXPECT_TRUE(rig.radio->GetPermanentMacAddress(mac));
  EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6), (std::vector<uint8_t>{0x02, 0x54, 0x4F, 0x56, 0x41, 0x01}));

  RadioRig failing;
  failing.make();
  sim::chip::RegisterFault f;
  f.dir = sim::chip::RegisterFault::Dir::read;
  f.addr = 0x0033;
  // Lets the walk get under way before reads of 0x0033 start to fail, so the error comes from its
  // middle.
  f.from = 20;
  f.result = -1;
  failing.chip->add_fault(f);
  // A read error during the walk must come out as false and a log line; an exception leaving this
  // call would fail the test.
  EXPECT_FALSE(failing.radio->GetPermanentMacAddress(mac));
  EXPECT_TRUE(failing.logged("GetPermanentMacAddress: efuse walk failed (rtw_read)"));
}

TEST(Jaguar2Mac, TheSelectedChannelIsWhatWasLastStored) {
  RadioRig rig;
  auto& radio = rig.up({36, 0, CHANNEL_WIDTH_20, 4});
  SelectedChannel got = radio.GetSelectedChannel();
  EXPECT_EQ(got.spare, 4);
  // The channel-busy tick stretches with the narrow widths.
  struct Row {
    ChannelWidth_t width;
    int shift;
  };
  // Each halving below 20 MHz doubles the tick, which is one more shift: 10 MHz gives 1 and 5 MHz
  // gives 2. Widths from 20 MHz up give 0.
  for (const Row row : {Row{CHANNEL_WIDTH_20, 0}, Row{CHANNEL_WIDTH_40, 0}, Row{CHANNEL_WIDTH_80, 0},
                        Row{CHANNEL_WIDTH_10, 1}, Row{CHANNEL_WIDTH_5, 2}}) {
    radio.SetMonitorChannel({149, 1, row.width, 7});
    got = radio.GetSelectedChannel();
    EXPECT_EQ(got.channel, 149);
    // The offset comes back as 1 even for 20 MHz: the stored channel is what the caller passed,
    // not a tidied form of it.
    EXPECT_EQ(got.primary_offset, 1);
    EXPECT_EQ(got.width, row.width);
    EXPECT_EQ(got.spare, 7);
    EXPECT_EQ(radio.ccx_tick_shift_now(), row.shift) << row.width;
  }
}

// ---------------------------------------------------------------- TX power

TEST(Jaguar2TxPowerOps, OffsetsAreQuantizedToHalfDbSteps) {
  struct Case {
    int qdb, applied, steps;
  };
  // A step is two quarter-dB units and halves round away from zero: 5 is 2.5 steps, so 3 steps or
  // 6 qdB, and -5 gives -6. Results stop at 63 steps either way. INT_MIN is there because negating
  // it or rounding it further down would overflow.
  const Case cases[] = {{5, 6, 3}, {-5, -6, -3}, {1000, 126, 63}, {INT_MIN, -126, -63}, {INT_MAX, 126, 63}, {0, 0, 0}};
  for (bool up : {false, true}) {
    RadioRig rig;
    auto& radio = up ? rig.up() : rig.make();
    for (const Case& c : cases) {
      rig.mark();
      EXPECT_EQ(radio.SetTxPowerOffsetQdb(c.qdb), c.applied) << c.qdb;
      EXPECT_EQ(radio.GetTxPowerState().offset_steps, c.steps);
      EXPECT_EQ(radio.GetTxPowerState().offset_qdb, 2 * c.steps);
      const std::string line = "TX-power offset: " + std::to_string(c.qdb) + " qdB requested -> " +
                               std::to_string(c.applied) + " qdB applied (" + std::to_string(c.steps) + " steps)" +
                               (up ? "" : " (recorded; applies at bring-up)");
      EXPECT_TRUE(rig.logged(line)) << line;
      // Holds for the last case as well: going back to 0 on a running radio has to rewrite the
      // power words, or the previous offset would stay in the chip.
      EXPECT_EQ(any_txagc_write(rig), up) << "applied at once only when up";
    }
  }
}

TEST(Jaguar2TxPowerOps, OverrideWithOffsetClampsAndFlags) {
  struct Case {
    int index, steps;
    uint32_t word;
    bool low, high;
  };
  // Index plus steps is held within 0 to 63: 60 + 5 is 65 and becomes 0x3F, 2 - 5 becomes 0, and
  // 30 + 3 is 0x21 with neither flag set. A word packs four one-byte indexes, so the byte repeats
  // four times.
  const Case cases[] = {{60, 5, 0x3F3F3F3F, false, true}, {2, -5, 0, true, false}, {30, 3, 0x21212121, false, false}};
  for (const Case& c : cases) {
    RadioRig rig;
    auto& radio = rig.up();
    radio.SetTxPowerOffsetQdb(2 * c.steps);
    radio.SetTxPowerIndexOverride(c.index);
    // p picks the block at 0x1D00 or 0x1D80 and i one of its 22 words. A flat override must reach
    // every one of them.
    for (int p = 0; p < 2; ++p)
      for (int i = 0; i < 22; ++i) ASSERT_EQ(rig.reg(0x1D00u + 0x80u * p + 4u * i), c.word) << c.index;
    const TxPowerState s = radio.GetTxPowerState();
    EXPECT_EQ(s.clamped_low, c.low);
    EXPECT_EQ(s.clamped_high, c.high);
  }
  RadioRig rig;
  auto& radio = rig.up();
  // The order is the reverse of the loop above, override first and offset second, and the sum must
  // clamp just the same.
  radio.SetTxPowerIndexOverride(60);
  radio.SetTxPowerOffsetQdb(10);
  const TxPowerState s = radio.GetTxPowerState();
  EXPECT_TRUE(s.valid);
  // The override is kept as requested, apart from the offset. The clamped 63 appears in agc_ref,
  // so a later, smaller offset can still count from 60.
  EXPECT_EQ(s.index_override, 60);
  EXPECT_EQ(s.offset_qdb, 10);
  EXPECT_EQ(s.offset_steps, 5);
  EXPECT_FALSE(s.clamped_low);
  EXPECT_TRUE(s.clamped_high);
  EXPECT_EQ(s.agc_ref, (std::array<uint16_t, 3>{63, 63, 63}));
  EXPECT_FALSE(s.agc_ref_valid);
  EXPECT_FALSE(s.rate_diffs_active);
}

TEST(Jaguar2TxPowerOps, TheOverrideIsClampedOrRemoved) {
  struct Case {
    int index, stored;
  };
  // Above 63 the index is cut to 63. A negative one removes the override, which is stored as -1; 0
  // is a valid index and must not be taken for removal.
  for (const Case c : {Case{200, 63}, Case{63, 63}, Case{0, 0}, Case{-7, -1}, Case{INT_MIN, -1}, Case{INT_MAX, 63}}) {
    RadioRig rig;
    rig.make().SetTxPowerIndexOverride(c.index);
    EXPECT_EQ(rig.radio->GetTxPowerState().index_override, c.stored) << c.index;
  }
  // Recorded before bring-up, applied by it.
  RadioRig rig;
  rig.make().SetTxPowerIndexOverride(20);
  rig.radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  // Index 20 is 0x14, once for each of the four rates in the word.
  EXPECT_EQ(rig.reg(0x1D04), 0x14141414u);
  EXPECT_TRUE(rig.logged("Jaguar2: TXAGC flat index 0x14 applied"));
}

TEST(Jaguar2TxPowerOps, RateDiffsAreClampedAndApplied) {
  RadioRig rig;
  auto& radio = rig.up({6, 0, CHANNEL_WIDTH_20, 0});
  // The differences are cut to -64 to 63 qdB and then halved to index steps, rounding away from
  // zero: -100 becomes -64 and -32, 100 becomes 63 and 32, 3 becomes 2 and -5 becomes -3.
  quarnell::TxRateDiffsQdb d;
  d.cck = -100;
  d.ofdm = 100;
  d.ht = {3, 0, 0, 0, 0, 0, 0, -5};
  rig.mark();
  EXPECT_TRUE(radio.SetTxPowerRateDiffs(d));
  EXPECT_TRUE(rig.logged("TX-power per-rate diffs set (cck -64 legacy 63 mcs0 3 mcs7 -5 qdB -> -32 32 2 -3 index steps)"));
  EXPECT_TRUE(radio.GetTxPowerState().rate_diffs_active);
  EXPECT_EQ(rig.lines_with("Jaguar2: custom per-rate TXAGC (anchor ").size(), 1u);
  // An empty optional clears the shape. That is not the same as passing differences of zero, which
  // count as an active shape.
  EXPECT_TRUE(radio.SetTxPowerRateDiffs(std::nullopt));
  EXPECT_TRUE(rig.logged("TX-power per-rate diffs cleared (efuse walk restored)"));
  EXPECT_FALSE(radio.GetTxPowerState().rate_diffs_active);
}

TEST(Jaguar2TxPowerOps, EverySetterIsRefusedDuringACwTone) {
  RadioRig rig;
  auto& radio = rig.up();
  // Gives the state a value other than the default, so the comparison at the end can tell an
  // untouched override from a reset one.
  radio.SetTxPowerIndexOverride(30);
  radio.StartCwTone(5);
  const TxPowerState before = radio.GetTxPowerState();
  rig.mark();
  // The returned 0 is the sign of a refusal here, not an offset that was applied; the stored steps
  // must stay as they were.
  EXPECT_EQ(radio.SetTxPowerOffsetQdb(8), 0);
  radio.SetTxPowerIndexOverride(10);
  EXPECT_FALSE(radio.SetTxPowerRateDiffs(quarnell::TxRateDiffsQdb{}));
  EXPECT_FALSE(radio.ReApplyTxPower());
  // Three lines for four calls: ReApplyTxPower reports its refusal through the return value alone.
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                             "SetTxPowerOffsetQdb refused: CW tone active (TXAGC does not modulate a bare LO carrier)",
                             "SetTxPowerIndexOverride refused: CW tone active",
                             "SetTxPowerRateDiffs refused: CW tone active",
                         }));
  EXPECT_TRUE(rig.trace().empty());
  const TxPowerState after = radio.GetTxPowerState();
  EXPECT_EQ(after.index_override, before.index_override);
  EXPECT_EQ(after.offset_steps, before.offset_steps);
  EXPECT_FALSE(after.rate_diffs_active);
}

TEST(Jaguar2TxPowerOps, ReApplyAndThePacketStep) {
  RadioRig rig;
  rig.make();
  EXPECT_FALSE(rig.radio->ReApplyTxPower()) << "before bring-up";
  rig.radio->InitWrite({36, 0, CHANNEL_WIDTH_20, 0});
  rig.mark();
  // An explicit call writes the power words even though no offset, override or shape is set,
  // unlike a retune, which does so just for an active setting.
  EXPECT_TRUE(rig.radio->ReApplyTxPower());
  EXPECT_TRUE(any_txagc_write(rig));
  rig.radio->SetTxPacketPowerStep(9);
  // 9 is outside the listed steps and comes back as 1, which fits keeping its low three bits (9 &
  // 7).
  EXPECT_EQ(rig.radio->GetTxPacketPowerStep(), 1);
  EXPECT_TRUE(rig.logged("Jaguar2: per-packet TXPWR_OFSET default step = 1 (0=none 1=-3 2=-7 3=-11 4=+3 5=+6 dB)"));
}

TEST(Jaguar2TxPowerOps, RetunesReapplyOnlyAnActiveSetting) {
  struct Case {
    const char* name;
    std::function<void(RtlJaguar2Device&)> set;
    bool writes;
  };
  // A shape made of zeros is still a setting and is applied again, while an offset returned to 0
  // counts as none.
  const Case cases[] = {
      {"nothing set", [](RtlJaguar2Device&) {}, false},
      {"an offset", [](RtlJaguar2Device& r) { r.SetTxPowerOffsetQdb(4); }, true},
      {"an override", [](RtlJaguar2Device& r) { r.SetTxPowerIndexOverride(30); }, true},
      {"a shape", [](RtlJaguar2Device& r) { r.SetTxPowerRateDiffs(quarnell::TxRateDiffsQdb{}); }, true},
      {"an offset back at 0", [](RtlJaguar2Device& r) {
         r.SetTxPowerOffsetQdb(4);
         r.SetTxPowerOffsetQdb(0);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RadioRig rig;
    auto& radio = rig.up();
    c.set(radio);
    // Marked after the setting is made, so that its own immediate writes are not taken for those
    // of the retune.
    rig.mark();
    radio.SetMonitorChannel({100, 1, CHANNEL_WIDTH_40, 0});
    EXPECT_EQ(any_txagc_write(rig), c.writes);
    size_t txagc = 0;
    for (const Access& a : rig.trace()) txagc += a.op == 'w' && a.addr >= 0x1D00 && a.addr <= 0x1DFF;
    // 44 is two blocks of 22 words: a retune may write the whole table once, but not twice.
    EXPECT_LE(txagc, c.writes ? 44u : 0u);
  }
}

// ---------------------------------------------------------------- crystal trim

TEST(Jaguar2Xtal, CapsAndTheEfuseDefault) {
  struct Case {
    const char* efuse;
    int cap, value;
    const char* line;
  };
  // A cap keeps its low six bits instead of being clamped: 70 is 0x46 and gives 6. Negative caps
  // ask for the efuse value, masked likewise, so 0x9F gives 0x1F; an efuse byte of 0xFF is
  // unprogrammed and falls back to 0x20.
  const Case cases[] = {
      {"programmed", 70, 6, "Jaguar2: crystal-cap set to 0x06"},
      {"programmed", 0xFF, 0x3F, "Jaguar2: crystal-cap set to 0x3f"},
      {"programmed", -1, 0x20, "Jaguar2: crystal-cap set to 0x20 (efuse default)"},
      {"xtal_ff", -1, 0x20, "Jaguar2: crystal-cap set to 0x20 (efuse default)"},
      {"xtal_9f", -1, 0x1F, "Jaguar2: crystal-cap set to 0x1f (efuse default)"},
      {"xtal_9f", INT_MIN, 0x1F, "Jaguar2: crystal-cap set to 0x1f (efuse default)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.efuse) + " " + std::to_string(c.cap));
    sim::chip::Options o;
    o.efuse = c.efuse;
    RadioRig rig(o);
    auto& radio = rig.make();
    // Sets the bits around the field and leaves bits 25-30 clear, so that both the new field and
    // damage to its neighbours can be seen.
    rig.adapter->rtw_write<uint32_t>(0x0024, 0x81FFFFFF);
    // Until a cap has been set the getter reports -1; it does not offer the efuse default.
    EXPECT_EQ(radio.GetXtalCap(), -1);
    EXPECT_EQ(radio.SetXtalCap(c.cap), c.value);
    EXPECT_EQ(radio.GetXtalCap(), c.value);
    EXPECT_EQ(rig.bits(0x0024, 25, 30), uint32_t(c.value));
    EXPECT_EQ(rig.reg(0x0024) & 0x81FFFFFF, 0x81FFFFFFu) << "the other bits stay";
    // The same six bits must be in both registers, at bit 25 of 0x0024 and at bit 1 of 0x0028.
    EXPECT_EQ(rig.bits(0x0028, 1, 6), uint32_t(c.value));
    EXPECT_TRUE(rig.logged(c.line));
  }
}

}  // namespace
}  // namespace j2test
