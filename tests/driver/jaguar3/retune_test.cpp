// Re-clocking, the fast retune by firmware and by direct writes, the hop
// profiles and the canary dump on the emulated chip.

#include "tests/driver/event_sink.h"
#include "tests/driver/jaguar3/radio_rig.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using j3test::Die;
using j3test::RadioRig;

// Gathers the records from the event stream, which r.mark() doesn't empty, so hops made before a
// mark are still counted. The ordered JSON type keeps the keys as they were emitted, which lets
// the tests compare their order.
std::vector<nlohmann::ordered_json> hop_records(RadioRig& r) {
  std::vector<nlohmann::ordered_json> out;
  for (const auto& line : r.log.events.lines()) {
    auto rec = testing_driver::parse(line);
    if (rec["ev"] == "hop.prof") out.push_back(rec);
  }
  return out;
}

TEST(ReClocking, TenMegahertzOnTheE) {
  RadioRig r(Die::e);
  auto radio = r.radio();
  r.mark();
  // No channel has been set at this point, so the dividers must not depend on an earlier tune.
  radio.set_bandwidth_dividers(CHANNEL_WIDTH_10);
  EXPECT_EQ(r.field(0x0810, 0x3FF0), 0x2ABu);
  // The mask covers the whole ten-bit field, so this also proves that the bits above the divider
  // code are zero.
  EXPECT_EQ(r.field(0x09B0, 0xFFC0), 2u);
  EXPECT_EQ(r.field(0x09B4, 0x700), 6u);
  EXPECT_EQ(r.field(0x09B4, 0x700000), 5u);
  EXPECT_EQ(r.field(0x0024, 0x300000), 2u);
  // Both of these bytes are 20 at 10 MHz and 80 at 20 MHz, as the next test shows.
  EXPECT_EQ(r.reg(0x055C, 1), 20u);
  EXPECT_EQ(r.reg(0x0638, 1), 20u);
  EXPECT_EQ(r.field(0x0A74, 0x80000000), 0u);
  EXPECT_EQ(r.field(0x0808, 0x70), 1u);
  EXPECT_EQ(r.lines(), std::vector<std::string>{
                           "Jaguar3: baseband re-clocked to 10 MHz (small_bw=2 DAC=6 ADC=5 DFIR=0x2ab)"});
  // The clock change ends with a BB reset, a gain nudge and the AFE reset.
  EXPECT_EQ(r.at('w', 0x0000).size(), 3u);
  EXPECT_EQ(r.at('w', 0x1D70).size(), 2u);
  EXPECT_EQ(r.at('w', 0x2DD4).size(), 16u);
}

TEST(ReClocking, BackToTwentyFollowsTheBandOfTheLastSet) {
  struct Row {
    uint8_t channel;
    uint32_t a74_lo, a74_hi, t, o, l, m;
  };
  // The low and high fields of 0x0A74 are 21 and 19 on channel 6 and 63 on both sides on channel
  // 36. The dividers call receives only a width, so it must choose between the rows by the channel
  // it last set.
  const Row rows[] = {{6, 0x15, 0x13, 5, 0xFF, 0, 0xB}, {36, 0x3F, 0x3F, 8, 0x55, 7, 0}};
  for (const auto& row : rows) {
    RadioRig r(Die::e);
    auto radio = r.radio();
    // Starting from 10 MHz makes the return to 20 MHz a real change, and tells the radio which
    // band it is in.
    radio.set_channel_bwmode(row.channel, 0, CHANNEL_WIDTH_10);
    r.mark();
    radio.set_bandwidth_dividers(CHANNEL_WIDTH_20);
    EXPECT_EQ(r.reg(0x055C, 1), 80u);
    EXPECT_EQ(r.reg(0x0638, 1), 80u);
    EXPECT_EQ(r.field(0x0024, 0x300000), 0u);
    EXPECT_EQ(r.field(0x0A74, 0x80000000), 1u);
    EXPECT_EQ(r.field(0x0808, 0x70), 3u);
    EXPECT_EQ(r.field(0x0A74, 0x3FF), row.a74_lo) << int(row.channel);
    EXPECT_EQ(r.field(0x0A74, 0xFFC00), row.a74_hi) << int(row.channel);
    EXPECT_EQ(r.field(0x080C, 0x0F), row.t) << int(row.channel);
    EXPECT_EQ(r.field(0x081C, 0xFF), row.o) << int(row.channel);
    EXPECT_EQ(r.field(0x081C, 0x0F000000), row.l) << int(row.channel);
    EXPECT_EQ(r.field(0x08A0, 0xF0000000), row.m) << int(row.channel);
    EXPECT_EQ(r.lines(), std::vector<std::string>{
                             "Jaguar3: baseband re-clocked to 20 MHz (small_bw=0 DAC=7 ADC=6 DFIR=0x19b)"});
  }
}

TEST(ReClocking, TheCChangesItsDividersAndResetsTheBasebandOnly) {
  RadioRig r(Die::c);
  auto radio = r.radio();
  r.mark();
  radio.set_bandwidth_dividers(CHANNEL_WIDTH_5);
  EXPECT_EQ(r.field(0x09B0, 0xC0), 1u);
  EXPECT_EQ(r.field(0x09B4, 0x700), 4u);
  EXPECT_EQ(r.field(0x0810, 0x3FF0), 0x2ABu);
  EXPECT_EQ(r.at('w', 0x0000).size(), 3u);
  // The E die writes all of these when it re-clocks; the C die must leave them alone.
  for (const uint32_t reg : {0x0024u, 0x055Cu, 0x0638u, 0x0A74u, 0x1D70u, 0x2DD4u}) {
    EXPECT_TRUE(r.at('w', reg).empty()) << std::hex << reg;
  }
}

TEST(ReClocking, DacOverrideTakesThreeBits) {
  RadioRig r(Die::c);
  // 0xFD & 7 is 5. The override replaces the DAC code alone: the ADC, small_bw and DFIR values in
  // the log are the usual ones for 10 MHz.
  r.config.tuning.nb_dac = 0xFD;  // only the low three bits count: 5
  auto radio = r.radio();
  r.mark();
  radio.set_bandwidth_dividers(CHANNEL_WIDTH_10);
  EXPECT_EQ(r.field(0x09B4, 0x700), 5u);
  EXPECT_EQ(r.lines(), (std::vector<std::string>{
                           "Jaguar3: tuning.nb_dac override — DAC code 0x5",
                           "Jaguar3: baseband re-clocked to 10 MHz (small_bw=2 DAC=5 ADC=5 DFIR=0x2ab)"}));
}

// A chip brought up with its firmware running, and the radio's H2C sender
// on the HAL's command boxes.
struct FwRig {
  // The members are built in this order, and it matters: hal and radio are both made from r.
  RadioRig r;
  jaguar3::HalJaguar3 hal;
  jaguar3::RadioManagementJaguar3 radio;
  // The comma expression stores the mode in the config before r.radio() runs, so the radio is
  // built with it.
  explicit FwRig(Die die, int mode, sim::chip::Options o = {})
      : r(die, std::move(o)), hal(r.hal()), radio((r.config.tuning.fw_retune = mode, r.radio())) {
    r.chip->preset_brought_up(6, 20);
    // The lambda holds this, so a FwRig has to stay where it was built and must not be copied or
    // moved.
    radio.h2c_sender = [this](uint32_t w0, uint32_t w1) { hal.send_h2c_raw(w0, w1); };
  }
};

TEST(FastRetune, RefusalsAndTheSameChannel) {
  for (const int mode : {0, 1}) {
    FwRig f(Die::c, mode);
    f.r.mark();
    // The chip is preset to channel 6, but the radio has not tuned it itself and so has no channel
    // to hop from.
    EXPECT_FALSE(f.radio.fast_retune(36, 0, CHANNEL_WIDTH_20, false)) << "before any set";
    f.radio.set_channel_bwmode(6, 0, CHANNEL_WIDTH_20);
    f.r.mark();
    EXPECT_TRUE(f.radio.fast_retune(6, 0, CHANNEL_WIDTH_20, false));
    EXPECT_TRUE(f.r.trace().empty()) << "the same channel touches nothing";
    // False tells the caller to use the full set. Nothing may have been sent or recorded by then,
    // so the current channel stays 6.
    EXPECT_FALSE(f.radio.fast_retune(36, 0, CHANNEL_WIDTH_20, false)) << "band change, mode " << mode;
    EXPECT_TRUE(f.r.chip->mailbox().empty());
    EXPECT_EQ(f.radio.current_channel, 6);
  }
}

TEST(FastRetune, FirmwareSwitchAcrossTheBandAndItsConfirmation) {
  FwRig f(Die::c, 2);
  f.r.config.debug.hop_prof = 1;
  f.radio.config.debug.hop_prof = 1;
  f.radio.set_channel_bwmode(6, 0, CHANNEL_WIDTH_20);
  // Any value but -1 would do: it makes visible that a firmware switch forgets all three keys.
  f.radio.sco_cache = f.radio.dfir_cache = f.radio.agc_cache = 7;
  // True means the command was sent, not that the chip has arrived. The arrival is confirmed at
  // the start of the next hop, through fw_pending_central.
  ASSERT_TRUE(f.radio.fast_retune(36, 0, CHANNEL_WIDTH_20, false));
  auto boxes = f.r.chip->mailbox();
  ASSERT_EQ(boxes.size(), 1u);
  // The second byte is the central channel: 0x24 is 36 here and 0x28 is 40 in the next word. The
  // third byte is zero at 20 MHz.
  EXPECT_EQ(boxes[0].word, 0x0200241Du);
  EXPECT_EQ(boxes[0].ext, 0u);
  EXPECT_EQ(f.radio.sco_cache, -1);
  EXPECT_EQ(f.radio.dfir_cache, -1);
  EXPECT_EQ(f.radio.agc_cache, -1);
  EXPECT_EQ(f.radio.fw_pending_central, 36);
  EXPECT_EQ(f.radio.current_channel, 36);
  EXPECT_EQ(f.r.rf(0, 0x18) & 0xFF, 36u);

  // Landed: the next hop goes on by firmware.
  ASSERT_TRUE(f.radio.fast_retune(40, 0, CHANNEL_WIDTH_20, false));
  boxes = f.r.chip->mailbox();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[1].word, 0x0200281Du);

  const auto records = hop_records(f.r);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(testing_driver::keys(records[0]),
            (std::vector<std::string>{"ev", "gen", "ch", "confirm_us", "fw_us", "total_us"}));
  // Firmware hops have their own generation name and keys, apart from the "j3" records of direct
  // hops.
  EXPECT_EQ(records[0]["gen"], "j3fw");
  EXPECT_EQ(records[0]["ch"], 36);
}

TEST(FastRetune, FirmwareSwitchThatNeverLandsAsksForTheFullSet) {
  sim::chip::Options o;
  o.faults.chip.mailbox_not_landing = true;
  FwRig f(Die::c, 2, o);
  f.radio.set_channel_bwmode(6, 0, CHANNEL_WIDTH_20);
  // Still true although the switch fails, because nothing has looked at the result yet.
  ASSERT_TRUE(f.radio.fast_retune(36, 0, CHANNEL_WIDTH_20, false));
  f.r.mark();
  EXPECT_FALSE(f.radio.fast_retune(40, 0, CHANNEL_WIDTH_20, false));
  const auto lines = f.r.lines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The register value that follows is left open.
  EXPECT_EQ(lines[0].rfind("Jaguar3: fw channel switch to central 36 never landed (RF18 win=0x", 0), 0u);
  EXPECT_NE(lines[0].find(") — resyncing via the full path"), std::string::npos);
  EXPECT_EQ(f.r.full_lines()[0].substr(0, 12), "quarnell [W]");
  // The pending switch is dropped, so a later hop doesn't wait for it again.
  EXPECT_EQ(f.radio.fw_pending_central, 0);
}

TEST(FastRetune, FirmwareWordAtFortyMegahertzAndEightyGoesDirect) {
  struct Row {
    uint8_t from, to, offset;
    uint32_t word;
  };
  // Both channels share central channel 38, which is 0x26. The third byte is 0x11 when the primary
  // is the upper one (40) and 0x12 when it is the lower one (36).
  const Row rows[] = {{44, 40, 2, 0x0211261D}, {44, 36, 0, 0x0212261D}};
  for (const auto& row : rows) {
    FwRig f(Die::c, 2);
    f.radio.set_channel_bwmode(row.from, row.offset, CHANNEL_WIDTH_40);
    ASSERT_TRUE(f.radio.fast_retune(row.to, row.offset, CHANNEL_WIDTH_40, false));
    const auto boxes = f.r.chip->mailbox();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].word, row.word) << std::hex << row.word;
  }
  FwRig f(Die::c, 2);
  f.radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_80);
  ASSERT_TRUE(f.radio.fast_retune(52, 0, CHANNEL_WIDTH_80, false));
  EXPECT_TRUE(f.r.chip->mailbox().empty());
  // At 80 MHz, channel 52 belongs to the block from 52 to 64, whose centre is 58.
  EXPECT_EQ(f.r.rf(0, 0x18) & 0xFF, 58u);
}

TEST(FastRetune, SpurChannelsOfTheEGoThroughTheFullSet) {
  RadioRig r(Die::e);
  auto radio = r.radio();
  radio.set_channel_bwmode(157, 0, CHANNEL_WIDTH_40);
  r.mark();
  // The refusal has to come before any access, so that the full set starts from an unchanged chip.
  EXPECT_FALSE(radio.fast_retune(149, 0, CHANNEL_WIDTH_40, false));
  EXPECT_TRUE(r.trace().empty());
  radio.set_channel_bwmode(149, 0, CHANNEL_WIDTH_40);
  EXPECT_EQ(r.field(0x1944, 0x1FF000), 16u);
  EXPECT_EQ(r.field(0x1940, 0x80000000), 1u);
  // Leaving a spur channel needs the full set as well.
  EXPECT_FALSE(radio.fast_retune(157, 0, CHANNEL_WIDTH_40, false));
}

TEST(FastRetune, DirectHopWritesOnlyWhatChanged) {
  for (const Die die : {Die::c, Die::e}) {
    RadioRig r(die);
    r.config.debug.hop_prof = 1;
    auto radio = r.radio();
    radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_20);
    // The synthesizer write must keep the top 12 bits of the register as they were, so they are
    // saved before the hop.
    const uint32_t upper_a = r.reg(0x3C60) & 0xFFF00000;
    // The C die also carries over some bits of RF 0x18, while the E die builds the word without
    // them.
    const uint32_t carry = die == Die::c ? r.rf(0, 0x18) & 0x8CC00 : 0;
    r.mark();
    ASSERT_TRUE(radio.fast_retune(40, 0, CHANNEL_WIDTH_20, false));
    const char* name = j3test::die_name(die);
    for (const uint32_t reg : {0x1C90u, 0x1830u, 0x4130u, 0x0000u, 0x0C30u, 0x0808u, 0x3C60u, 0x4C60u}) {
      EXPECT_EQ(r.at('r', reg).size(), 1u) << name << " snapshot " << std::hex << reg;
    }
    // Two writes against a single read: the second write works from the snapshot.
    EXPECT_EQ(r.at('w', 0x1C90).size(), 2u) << name;
    // For channel 40 (0x28) the fixed parts add up to 0x13128, before the kept upper bits and the
    // carry are merged in.
    EXPECT_EQ(r.written(0x3C60), std::vector<uint32_t>{upper_a | 40 | 0x3000 | carry | 0x10100}) << name;
    EXPECT_EQ(r.at('w', 0x4C60).size(), 1u) << name;
    EXPECT_EQ(r.at('w', 0x1830).size(), 1u) << name;
    EXPECT_EQ(r.at('w', 0x4130).size(), 1u) << name;
    EXPECT_EQ(r.at('w', 0x0000).size(), 3u) << name;
    EXPECT_EQ(r.at('w', 0x0C30).size(), 1u) << name;  // SCO
    EXPECT_EQ(r.at('w', 0x0808).size(), 1u) << name;  // DFIR
    EXPECT_EQ(r.at('w', 0x18AC).size(), 1u) << name;  // AGC
    EXPECT_EQ(r.field(0x0C30, 0xFFF), 0x494u) << name;
    EXPECT_EQ(r.field(0x18AC, 0x1F0), 1u) << name;
    if (die == Die::c) {
      // first() gives the trace size when there is no such access, so this also fails if the
      // filter was never written.
      EXPECT_LT(r.first('w', 0x3C00 + 4 * 0xEE), r.first('w', 0x3C60)) << "RX filter before the synthesizer";
    } else {
      EXPECT_GT(r.first('w', 0x3C68), r.first('w', 0x4C60)) << "RX filter after the synthesizer";
    }

    // Back with the same keys on the snapshot: nine writes, no read.
    r.mark();
    ASSERT_TRUE(radio.fast_retune(36, 0, CHANNEL_WIDTH_20, true));
    EXPECT_EQ(r.reads(), 0u) << name;
    // Two writes to 0x1C90, three to 0x0000 and one each to 0x3C60, 0x4C60, 0x1830 and 0x4130.
    // SCO, DFIR and AGC are left out because their keys are the same for 36 and 40.
    EXPECT_EQ(r.writes(), 9u) << name;
    EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 36u);
    EXPECT_EQ(r.rf(1, 0x18) & 0xFF, 36u);
    EXPECT_EQ(radio.current_channel, 36);

    const auto records = hop_records(r);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(testing_driver::keys(records[0]),
              (std::vector<std::string>{"ev", "gen", "ch", "prime_us", "bracket_us", "consts_us", "bbrst_us",
                                        "total_us"}));
    EXPECT_EQ(records[0]["gen"], "j3");
    EXPECT_EQ(records[0]["ch"], 40);
  }
}

TEST(FastRetune, AFullSetForgetsTheSnapshot) {
  RadioRig r(Die::c);
  auto radio = r.radio();
  radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_20);
  // The last argument allows the snapshot to be reused. There is none yet, so this hop takes one.
  ASSERT_TRUE(radio.fast_retune(40, 0, CHANNEL_WIDTH_20, true));
  radio.set_channel_bwmode(44, 0, CHANNEL_WIDTH_20);
  r.mark();
  ASSERT_TRUE(radio.fast_retune(48, 0, CHANNEL_WIDTH_20, true));
  // The read shows that the snapshot was taken again, even though the caller allowed reuse.
  EXPECT_EQ(r.at('r', 0x1C90).size(), 1u);
}

TEST(CanaryDump, LinesAndReadsWhateverTheLevel) {
  RadioRig r(Die::e);
  r.config.debug.dump_canary = true;
  auto radio = r.radio();
  r.mark();
  radio.set_channel_bwmode(36, 0, CHANNEL_WIDTH_20);
  auto lines = r.lines();
  const auto begin = std::find(lines.begin(), lines.end(), "=== QUARNELL_DUMP_CANARY (post channel-set ch=36) ===");
  ASSERT_NE(begin, lines.end());
  const std::vector<std::string> dump(begin, lines.end());
  // Two marker lines and 40 registers: BB at 1 to 25, MAC at 26 to 32 and RF at 33 to 40.
  ASSERT_EQ(dump.size(), 42u);
  EXPECT_EQ(dump.back(), "=== END QUARNELL_DUMP_CANARY ===");
  char bb[64];
  std::snprintf(bb, sizeof bb, "BB 0x0808 = 0x%08X", r.reg(0x0808));
  EXPECT_EQ(dump[1], bb);
  EXPECT_EQ(dump[25].substr(0, 12), "BB 0x3a00 = ");
  EXPECT_EQ(dump[26].substr(0, 14), "MAC 0x000 = 0x");
  EXPECT_EQ(dump[32].substr(0, 14), "MAC 0x668 = 0x");
  char rf[64];
  std::snprintf(rf, sizeof rf, "RF[A] 0x18 = 0x%05X", r.rf(0, 0x18));
  EXPECT_EQ(dump[33], rf);
  EXPECT_EQ(dump[40].substr(0, 14), "RF[B] 0xdf = 0");

  // After a direct hop too, and with the driver silenced the reads stay.
  ASSERT_TRUE(radio.fast_retune(40, 0, CHANNEL_WIDTH_20, false));
  // One dump from the full set and one from the hop. The closing lines don't match, as they have
  // END after the equals signs.
  EXPECT_EQ(r.lines_with("=== QUARNELL_DUMP_CANARY").size(), 2u);
  r.log.logger->level = 5;
  r.mark();
  radio.DumpCanary();
  // One read for each register of the dump, so what the chip sees is the same whether or not the
  // lines are printed.
  EXPECT_EQ(r.reads(), 40u);
  EXPECT_TRUE(r.lines().empty());
}

}  // namespace
