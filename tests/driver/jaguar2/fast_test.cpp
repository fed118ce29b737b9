// The fast retune (register and firmware paths), the fast bandwidth change
// and the canary dump, on the emulated chip.
#include "tests/driver/jaguar2/rig.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iterator>

namespace j2test {
namespace {

// A rig with its HAL already made, for tests that call it several times. The Rig base is built
// before h, which matters because make() uses config and hal() from it. After construction, tests
// change settings through h.config.
struct FastRig : Rig {
  jaguar2::HalJaguar2 h;
  explicit FastRig(sim::chip::Options o = {}, int fw_retune = 0) : Rig(std::move(o)), h(make(fw_retune)) {}
  // Sets the retune mode before the HAL is made and reads the chip version before any channel
  // call. Mode 0 is the register path, 1 asks the firmware within a band, 2 also across bands.
  jaguar2::HalJaguar2 make(int fw_retune) {
    config.tuning.fw_retune = fw_retune;
    auto hal = this->hal();
    hal.read_chip_version();
    return hal;
  }
  std::vector<uint32_t> writes_to(uint32_t addr) const {
    std::vector<uint32_t> out;
    for (const auto& a : at('w', addr)) out.push_back(a.value);
    return out;
  }
};

TEST(Jaguar2FastRetune, NothingBeforeAFullSetAndNothingForTheSameChannel) {
  FastRig rig;
  rig.mark();
  // False tells the caller to take the full path: before a full set there is no state to start
  // from.
  EXPECT_FALSE(rig.h.fast_retune(40, 0, 0, true));
  rig.h.set_channel_bw(36, 0, 0, 0);
  rig.mark();
  // Returns before touching the chip, even though keep_cache is false.
  EXPECT_TRUE(rig.h.fast_retune(36, 0, 0, false));
  EXPECT_TRUE(rig.trace().empty());
}

TEST(Jaguar2FastRetune, TheRegisterPathWritesOnlyWhatDiffersFromItsCache) {
  FastRig rig;
  rig.h.set_channel_bw(36, 0, 0, 0);
  // The full set's word, 0x10D24. A retune within the sub-band changes just its low byte, so 40
  // gives 0x10D28.
  const uint32_t rf18_36 = rig.rf(0, 0x18);

  rig.mark();
  ASSERT_TRUE(rig.h.fast_retune(40, 0, 0, true));
  // The first after a full set reads the cache and writes every value.
  EXPECT_EQ(rig.writes_to(0x0958).size(), 1u);
  EXPECT_EQ(rig.bits(0x0958, 0, 4), 1u);
  EXPECT_EQ(rig.writes_to(0x0860).size(), 1u);
  EXPECT_EQ(rig.bits(0x0860, 17, 28), 0x494u);
  EXPECT_EQ(rig.writes_to(0x0838).size(), 1u);
  EXPECT_EQ(rig.rf_writes_of(0, 0xBE).size(), 1u);
  EXPECT_EQ(rig.rf(0, 0xBE) >> 15 & 7, 6u);
  EXPECT_EQ(rig.rf_writes_of(0, 0xDF).size(), 1u);
  EXPECT_EQ(rig.rf(0, 0x18), (rf18_36 & ~0xFFu) | 40);
  EXPECT_EQ(rig.rf(1, 0x18), (rf18_36 & ~0xFFu) | 40);

  rig.mark();
  ASSERT_TRUE(rig.h.fast_retune(36, 0, 0, true));
  // The trace holds reads as well as writes, so this also proves that nothing was read. Channels
  // 40 and 36 share the values of 0x0958, 0x0860 and 0x0838; just the RF 0xBE field (6 against 7)
  // and the channel word differ.
  EXPECT_EQ(rig.trace().size(), 3u) << "RF 0xBE and RF 0x18 of both paths";
  EXPECT_EQ(rig.rf(0, 0xBE) >> 15 & 7, 7u);
  EXPECT_EQ(rig.rf(0, 0x18), rf18_36);
  EXPECT_EQ(rig.rf(1, 0x18), rf18_36);

  rig.mark();
  ASSERT_TRUE(rig.h.fast_retune(44, 0, 0, false));
  EXPECT_EQ(rig.at('r', 0x0958).size(), 1u) << "without keep_cache the cache is read again";
}

TEST(Jaguar2FastRetune, TheRegisterPathOnSubBandEdgesAnd2Point4Gigahertz) {
  struct Case {
    uint8_t from, to;
    uint32_t agc, cfo, band, rf18_bits;  // rf18_bits: bits 16-19 of RF 0x18
  };
  // Each row stays inside one band, since the register path refuses to cross. The targets sit at
  // edges where the fields change: 0x0958 holds 1 at 64, 2 at 144 and 3 at 149, and 0x0860 goes
  // from 0x453 at 64 to 0x412 at 144.
  const Case cases[] = {
      {36, 144, 2, 0x412, 7, 0x3},   // RF 0xDF bit 18 too
      {100, 149, 3, 0x412, 5, 0x5},
      {36, 64, 1, 0x453, 6, 0x1},
      {1, 14, 0, 0x96A, 0, 0x0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.to));
    FastRig rig;
    rig.h.set_channel_bw(c.from, 0, 0, 0);
    ASSERT_TRUE(rig.h.fast_retune(c.to, 0, 0, true));
    EXPECT_EQ(rig.bits(0x0958, 0, 4), c.agc);
    EXPECT_EQ(rig.bits(0x0860, 17, 28), c.cfo);
    EXPECT_EQ(rig.rf(0, 0xBE) >> 15 & 7, c.band);
    EXPECT_EQ(rig.rf(0, 0x18) & 0xFF, c.to);
    // Shifted without a mask, so a stray bit above bit 19 would fail the comparison too.
    EXPECT_EQ(rig.rf(0, 0x18) >> 16, c.rf18_bits);
    EXPECT_EQ((rig.rf(0, 0xDF) >> 18) & 1, c.to == 144 ? 1u : 0u);
    if (c.to == 14) {
      EXPECT_EQ(rig.reg(0x0A24), 0x00006577u);
      EXPECT_EQ(rig.bits(0x0A28, 0, 15), 0u);
    }
  }
}

TEST(Jaguar2FastRetune, ABandChangeWithoutTheFirmwareIsRefused) {
  // Crossing bands needs mode 2. Mode 1 is refused like mode 0, and before any write, so the
  // caller can go on to a full set from an unchanged chip.
  for (int mode : {0, 1}) {
    FastRig rig({}, mode);
    rig.h.set_channel_bw(36, 0, 0, 0);
    rig.mark();
    EXPECT_FALSE(rig.h.fast_retune(1, 0, 0, true)) << mode;
    EXPECT_EQ(rig.writes(), 0u);
  }
}

TEST(Jaguar2FastRetune, TheFirmwarePathAsksTheMailbox) {
  struct Case {
    uint8_t from, from_width, from_offset;
    int mode;
    uint8_t to, width, offset;
    // Bits 8-15 of the command word carry the central channel, not the requested one: 38 with
    // offset 2 gives 36 = 0x24, and 52 with offset 1 gives 54 = 0x36.
    uint32_t word;
  };
  const Case cases[] = {
      {36, 0, 0, 2, 1, 0, 0, 0x0200011D},     // across bands with mode 2
      {44, 1, 2, 1, 38, 1, 2, 0x0211241D},    // 40 MHz, offset 2: central 36
      {44, 1, 1, 1, 52, 1, 1, 0x0212361D},    // offset 1: central 54
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.to));
    FastRig rig({}, c.mode);
    rig.h.set_channel_bw(c.from, c.from_width, 0, c.from_offset);
    rig.mark();
    ASSERT_TRUE(rig.h.fast_retune(c.to, c.width, c.offset, true));
    // Message box 0: its extension is at 0x01F0 and its command at 0x01D0. The next boxes follow 4
    // bytes apart, so box 1 takes its command at 0x01D4.
    const auto ext = rig.at('w', 0x01F0);
    const auto cmd = rig.at('w', 0x01D0);
    ASSERT_EQ(ext.size(), 1u);
    ASSERT_EQ(cmd.size(), 1u);
    EXPECT_EQ(ext[0].value, 0u);
    EXPECT_EQ(cmd[0].value, c.word);
    size_t ext_at = 0, cmd_at = 0;
    // at() filters by address and loses the order between registers, so the positions are looked
    // up in the whole trace.
    for (size_t i = 0; i < rig.trace().size(); ++i) {
      if (rig.trace()[i].op == 'w' && rig.trace()[i].addr == 0x01F0) ext_at = i;
      if (rig.trace()[i].op == 'w' && rig.trace()[i].addr == 0x01D0) cmd_at = i;
    }
    EXPECT_LT(ext_at, cmd_at) << "extension first";
    ASSERT_EQ(rig.chip->mailbox().size(), 1u);
    EXPECT_EQ(rig.rf(0, 0x18) & 0xFF, (c.word >> 8) & 0xFF) << "the firmware switched";
    EXPECT_EQ(rig.reg(0x0838), 0x87746341u);
  }
}

TEST(Jaguar2FastRetune, ASwitchThatNeverLandedIsFoundAtTheNextRetune) {
  sim::chip::Options o;
  o.faults.chip.mailbox_not_landing = true;
  FastRig rig(o, 1);
  rig.h.set_channel_bw(44, 1, 0, 2);
  // Returns true although the switch does not land: the command was handed over, and RF 0x18 is
  // compared at the next retune. It still holds the old centre, 44 - 2 = 42, instead of 38 - 2 =
  // 36.
  ASSERT_TRUE(rig.h.fast_retune(38, 1, 2, true));
  const uint32_t rf18 = rig.rf(0, 0x18);
  rig.mark();
  // False sends the caller to the full path, which sets the chip up again whatever state the lost
  // switch left.
  EXPECT_FALSE(rig.h.fast_retune(46, 1, 2, true));
  char line[160];
  std::snprintf(line, sizeof line,
                "Jaguar2: fw channel switch to central 36 never landed (RF18=0x%05x) — resyncing via "
                "the full path",
                rf18);
  EXPECT_EQ(rig.lines(), std::vector<std::string>{line});
  EXPECT_TRUE(rig.at('w', 0x01D4).empty()) << "no second command";
}

TEST(Jaguar2FastRetune, BoxesGoInTurnAndABusyOneIsTakenAfter30Polls) {
  sim::chip::Options o;
  // One busy bit per box, so 0x02 is box 1. The first retune uses box 0 and does not meet it.
  o.presets[0x01CC] = 0x02;  // box 1 never empties by itself
  FastRig rig(o, 2);
  rig.h.set_channel_bw(36, 0, 0, 0);
  ASSERT_TRUE(rig.h.fast_retune(40, 0, 0, true));
  rig.mark();
  ASSERT_TRUE(rig.h.fast_retune(44, 0, 0, true));
  // The wait is bounded: after 30 busy answers the command is written into box 1 anyway.
  EXPECT_EQ(rig.at('r', 0x01CC).size(), 30u);
  const auto cmd = rig.at('w', 0x01D4);
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_EQ((cmd[0].value >> 8) & 0xFF, 44u);
  // 30 reads have 29 gaps of 100 microseconds, 2900 in all.
  EXPECT_EQ(rig.at('r', 0x01CC).back().at - rig.at('r', 0x01CC).front().at,
            std::chrono::microseconds(29 * 100));
  // The turn moves on after a forced box as well: this message goes to box 2, command at 0x01D8
  // and extension at 0x01F8.
  rig.h.send_h2c_raw(0x12345678, 0x9ABC);
  EXPECT_EQ(rig.reg(0x01F8), 0x9ABCu);
  EXPECT_EQ(rig.reg(0x01D8), 0x12345678u);
}

TEST(Jaguar2FastBandwidth, RefusalsAndTheRoundTrip) {
  {
    FastRig rig;
    rig.h.set_channel_bw(36, 0, 0, 0);
    rig.mark();
    // The fast change covers 20, 10 and 5 MHz; 40 MHz is refused as a target here and as a
    // starting point below.
    EXPECT_FALSE(rig.h.fast_set_bandwidth(1));
    EXPECT_TRUE(rig.h.fast_set_bandwidth(0)) << "already there";
    EXPECT_TRUE(rig.trace().empty());
  }
  {
    FastRig rig;
    rig.h.set_channel_bw(38, 1, 0, 1);
    EXPECT_FALSE(rig.h.fast_set_bandwidth(5)) << "from 40 MHz";
  }
  {
    FastRig rig({}, 1);
    rig.h.set_channel_bw(36, 0, 0, 0);
    ASSERT_TRUE(rig.h.fast_retune(40, 0, 0, true));
    // The preceding retune went through the firmware, and after that the fast change declines even
    // between widths it handles.
    EXPECT_FALSE(rig.h.fast_set_bandwidth(5)) << "after a firmware switch";
  }
  FastRig rig;
  rig.config.tuning.nb_adc = 5;
  // h was made in the constructor, before this setting, so the override has to reach its own
  // config too.
  rig.h.config.tuning.nb_adc = 5;
  rig.h.set_channel_bw(100, 0, 0, 0);
  const uint32_t word20 = rig.reg(0x08AC);
  const uint32_t rf18 = rig.rf(0, 0x18);
  rig.mark();
  ASSERT_TRUE(rig.h.fast_set_bandwidth(6));
  EXPECT_EQ(rig.bits(0x08AC, 0, 7), 0x80u);
  EXPECT_EQ(rig.bits(0x08AC, 8, 9), 1u);
  EXPECT_EQ(rig.bits(0x08C4, 30, 30), 0u);
  EXPECT_EQ(rig.bits(0x08C8, 31, 31), 1u);
  EXPECT_EQ(rig.bits(0x0A80, 18, 18), 1u);
  EXPECT_EQ(rig.bits(0x0814, 10, 15), 0x22u);
  // The channel stays the same, so RF 0x18 goes through the dummy channel: 0x30D01, then 0x30D64.
  EXPECT_EQ(rig.rf_writes_of(0, 0x18), (std::vector<uint32_t>{(rf18 & 0xFFF00) | 1, rf18}));
  EXPECT_EQ(rig.rf_writes_of(1, 0x18), (std::vector<uint32_t>{(rf18 & 0xFFF00) | 1, rf18}));
  EXPECT_EQ(rig.rf_writes_of(0, 0xB8).size(), 2u);
  ASSERT_TRUE(rig.h.fast_set_bandwidth(0));
  // The whole word is compared, so no narrow-band bit may stay behind on the way back to 20 MHz.
  EXPECT_EQ(rig.reg(0x08AC), word20);
  EXPECT_EQ(rig.bits(0x08C4, 30, 30), 1u);
  // An exact list: the ADC override takes effect here without the log line that a full set writes
  // for it.
  EXPECT_EQ(rig.lines(), (std::vector<std::string>{"Jaguar2: fast_bw 10 MHz", "Jaguar2: fast_bw 20 MHz"}));
}

TEST(Jaguar2Canary, TheDumpListsItsRegistersAndReadsThemWhateverTheLevel) {
  for (bool two : {true, false}) {
    SCOPED_TRACE(two);
    sim::chip::Options o;
    set_sys_cfg1(o, two ? k2t2r : k1t1r);
    FastRig rig(o);
    rig.h.set_channel_bw(36, 0, 0, 0);
    rig.mark();
    rig.h.DumpCanary();
    const auto lines = rig.lines();
    // Header, 39 BB lines, one MAC line, four RF lines per path and the footer: 50 lines with two
    // paths, 46 with one. Hence index 40 is the MAC line, 41-44 are path A and 45-48 path B.
    ASSERT_EQ(lines.size(), 1u + 39 + 1 + (two ? 8 : 4) + 1);
    EXPECT_EQ(lines.front(), "=== QUARNELL_DUMP_CANARY (post channel-set ch=36) ===");
    EXPECT_EQ(lines[1], "BB 0x808 = 0x" + [&] {
      char b[9];
      std::snprintf(b, sizeof b, "%08X", rig.reg(0x0808));
      return std::string(b);
    }());
    EXPECT_EQ(lines[39].substr(0, 9), "BB 0x89c ");
    EXPECT_EQ(lines[40].substr(0, 13), "MAC 0x454 = 0");
    char rf18[40];
    std::snprintf(rf18, sizeof rf18, "RF[A] 0x18 = 0x%05X", rig.rf(0, 0x18));
    EXPECT_EQ(lines[41], rf18);
    EXPECT_EQ(lines[44].substr(0, 11), "RF[A] 0xdf ");
    if (two) {
      EXPECT_EQ(lines[48].substr(0, 11), "RF[B] 0xdf ");
    }
    EXPECT_EQ(lines.back(), "=== END QUARNELL_DUMP_CANARY ===");
    // Equal counts also rely on rig.reg() and rig.rf() above staying out of the trace, since the
    // second dump has no such calls after it.
    const size_t reads = rig.trace().size();

    // At this level the lines vanish but the reads must remain, so that changing the log level
    // does not change what the chip sees.
    rig.log.logger->level = 5;
    rig.mark();
    rig.h.DumpCanary();
    EXPECT_EQ(rig.trace().size(), reads);
    EXPECT_TRUE(rig.lines().empty());
  }
}

TEST(Jaguar2Canary, TheSwitchDumpsAfterEverySetAndFastPath) {
  FastRig rig;
  rig.config.debug.dump_canary = true;
  rig.h.config.debug.dump_canary = true;
  rig.mark();
  rig.h.set_channel_bw(36, 0, 0, 0);
  ASSERT_TRUE(rig.h.fast_retune(40, 0, 0, true));
  ASSERT_TRUE(rig.h.fast_set_bandwidth(5));
  // One dump for the full set, one for the retune and one for the bandwidth change.
  EXPECT_EQ(rig.lines_with("=== QUARNELL_DUMP_CANARY").size(), 3u);
}

TEST(Jaguar2HopProf, EachPathTimesItsStages) {
  FastRig rig;
  rig.h.config.debug.hop_prof = 1;
  rig.h.set_channel_bw(36, 0, 0, 0);
  ASSERT_TRUE(rig.h.fast_retune(40, 0, 0, true));  // registers
  ASSERT_TRUE(rig.h.fast_set_bandwidth(5));
  ASSERT_TRUE(rig.h.fast_set_bandwidth(0));
  // Switches the same HAL to the firmware path, so one run covers both kinds of retune.
  rig.h.config.tuning.fw_retune = 1;
  ASSERT_TRUE(rig.h.fast_retune(44, 0, 0, true));  // firmware
  std::vector<nlohmann::json> records;
  for (const auto& line : rig.log.events.lines()) {
    auto j = nlohmann::json::parse(line);
    if (j["ev"] == "hop.prof") records.push_back(j);
  }
  struct Expect {
    const char* gen;
    unsigned ch;
    std::vector<const char*> stages;
  };
  // Four records for four fast calls: the full set at the start leaves none. The bandwidth records
  // carry the current channel, 40.
  const Expect expected[] = {{"j2", 40, {"prime_us", "consts_us", "rf18_us", "total_us"}},
                             {"j2bw", 40, {"bb_reclock_us", "total_us"}},
                             {"j2bw", 40, {"bb_reclock_us", "total_us"}},
                             {"j2fw", 44, {"confirm_us", "fw_us", "cca_us", "total_us"}}};
  ASSERT_EQ(records.size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(records[i]["gen"], expected[i].gen);
    EXPECT_EQ(records[i]["ch"], expected[i].ch);
    for (const char* s : expected[i].stages) EXPECT_TRUE(records[i].contains(s)) << s;
  }
}

}  // namespace
}  // namespace j2test
