// The full channel and bandwidth set on the emulated chip: each case on a
// fresh chip (RF 0x18 of both paths 0 at power-on), 2T2R and RFE 0 unless
// it says otherwise.
#include "tests/driver/jaguar2/rig.h"

#include <functional>
#include <stdexcept>

namespace j2test {
namespace {

// A table row that run() turns into one set_channel_bw() call, after which check judges the chip.
// Rows are filled by position, so a new field in the middle shifts the values after it. check must
// be given: calling an empty std::function throws std::bad_function_call.
struct SetCase {
  const char* what;
  // width is a code, not megahertz: 0 is 20 MHz, 1 is 40, 2 is 80, 5 is 5 and 6 is 10. offset
  // moves the centre away from the given channel: at 40 MHz offset 1 turns 152 into 154 and offset
  // 2 turns it into 150, while at 80 MHz offset 1 turns 149 into 155.
  uint8_t channel, width, offset = 0, rfe = 0;
  uint32_t sys_cfg1 = k2t2r;
  std::function<void(quarnell::DeviceConfig&)> configure = nullptr;
  std::function<void(Rig&)> check;
};

void run(const SetCase& c) {
  SCOPED_TRACE(c.what);
  sim::chip::Options o;
  set_sys_cfg1(o, c.sys_cfg1);
  Rig rig(o);
  // Has to run before rig.hal(), so that the HAL is made with the changed settings already in
  // place.
  if (c.configure) c.configure(rig.config);
  auto hal = rig.hal();
  hal.read_chip_version();
  // Starts a new window: the trace, write and log helpers then report the channel set alone,
  // without the accesses of the version read above.
  rig.mark();
  // The call takes rfe before offset, while a row lists offset before rfe. Both are uint8_t, so
  // swapping them would still compile.
  hal.set_channel_bw(c.channel, c.width, c.rfe, c.offset);
  c.check(rig);
}

TEST(Jaguar2Channel, FiveGigahertzChannelsAndWidths) {
  const SetCase cases[] = {
      {"36 at 20 MHz", 36, 0, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.bits(0x0958, 0, 4), 1u);
         EXPECT_EQ(r.bits(0x0860, 17, 28), 0x494u);
         EXPECT_EQ(r.bits(0x0C04, 18, 21) & 0x9, 0u);
         // The shift binds tighter than the mask, so this compares bits 15-17.
         EXPECT_EQ(r.rf(0, 0xBE) >> 15 & 7, 7u);
         EXPECT_EQ(r.reg(0x082C), 0x75C97010u);
         EXPECT_EQ(r.reg(0x0830), 0x79A0EAAAu);
         EXPECT_EQ(r.reg(0x0838), 0x87746341u);
         EXPECT_EQ(r.bits(0x0948, 28, 29), 2u);
         EXPECT_EQ(r.bits(0x094C, 28, 29), 2u);
         EXPECT_EQ(r.bits(0x0C20, 31, 31), 1u);
         EXPECT_EQ(r.bits(0x0E20, 31, 31), 1u);
         EXPECT_EQ(r.bits(0x08C4, 30, 30), 1u);
         EXPECT_EQ(r.reg(0x08CC), 0x08108000u);
         // The low byte is the central channel, 0x24 = 36. The rows show bits 10-11 following the
         // width (3 at 20 MHz, 2 at 40, 1 at 80), bit 8 set on 5 GHz and clear on 2.4 GHz, and
         // bits 16-19 following the sub-band: 1 here, 3 at 100 and 144, 5 from 149.
         EXPECT_EQ(r.rf(0, 0x18), 0x10D24u);
         EXPECT_EQ(r.rf(1, 0x18), 0x10D24u);
         // RF 0x18 starts at 0 on a fresh chip, so the new value already differs and a single
         // write is enough at this width.
         EXPECT_EQ(r.rf_writes_of(0, 0x18), std::vector<uint32_t>{0x10D24}) << "no dummy channel";
         const auto b8 = r.rf_writes_of(0, 0xB8);
         // An ASSERT, because the next two lines index the vector. The two writes are a pulse: bit
         // 19 goes low, then high again.
         ASSERT_EQ(b8.size(), 2u);
         EXPECT_EQ(b8[0] & 0x80000, 0u);
         EXPECT_EQ(b8[1] & 0x80000, 0x80000u);
         EXPECT_EQ(r.bits(0x0808, 0, 7), 0x33u);
         EXPECT_TRUE(r.logged("Jaguar2: channel set ch=36 bw=0 (rf18=0x10d24)"));
       }},
      {"149 at 80 MHz, offset 1", 149, 2, 1, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 155u);
         EXPECT_EQ(r.bits(0x0958, 0, 4), 3u);
         EXPECT_EQ(r.bits(0x0860, 17, 28), 0x412u);
         EXPECT_EQ(r.rf(0, 0xBE) >> 15 & 7, 7u);
         EXPECT_EQ(r.rf(0, 0x18), 0x5059Bu);
         EXPECT_EQ(r.bits(0x094C, 28, 29), 1u);
         EXPECT_EQ(r.bits(0x0C20, 31, 31), 0u);
         // The width code sits in the low bits: 4 + 2 = 6 at 80 MHz, against 4 + 1 = 5 in the 40
         // MHz row below.
         EXPECT_EQ(r.bits(0x08AC, 0, 7), (1u << 2) + 2);
         EXPECT_EQ(r.bits(0x0840, 12, 15), 0u) << "not for RFE 0";
       }},
      {"152 at 40 MHz, offset 1", 152, 1, 1, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.bits(0x0A00, 4, 4), 1u);
         EXPECT_EQ(r.rf(0, 0x18), 0x5099Au);
         EXPECT_EQ(r.rf(1, 0x18), 0x5099Au);
         EXPECT_EQ(r.bits(0x0948, 28, 29), 1u);
         EXPECT_EQ(r.bits(0x094C, 28, 29), 0u);
         EXPECT_EQ(r.bits(0x08AC, 0, 7), (1u << 2) + 1);
         EXPECT_TRUE(r.logged("Jaguar2: channel set ch=152 bw=1 (rf18=0x5099a)"));
       }},
      {"152 at 40 MHz, offset 2: centre below", 152, 1, 2, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.rf(0, 0x18) & 0xFF, 150u);
         // Follows the side of the centre: 0 for offset 2, where the row above has 1 for offset 1.
         EXPECT_EQ(r.bits(0x0A00, 4, 4), 0u);
       }},
      {"144 at 20 MHz", 144, 0, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         // Bit 18 of RF 0xDF belongs to channel 144; the fast retune test expects it clear on the
         // other channels it visits.
         EXPECT_EQ(r.rf(0, 0xDF) & 0x40000, 0x40000u);
         EXPECT_EQ(r.rf(0, 0x18), 0x30D90u);
         EXPECT_EQ(r.bits(0x0838, 4, 7), 5u);
         EXPECT_EQ(r.bits(0x0958, 0, 4), 2u);
         EXPECT_EQ(r.bits(0x0860, 17, 28), 0x412u);
       }},
      {"100 at 5 MHz", 100, 5, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         // The narrow widths go through a dummy channel even on a fresh chip: the same word with 1
         // in its low byte, then the real one with 0x64 = 100.
         EXPECT_EQ(r.rf_writes_of(0, 0x18), (std::vector<uint32_t>{0x30D01, 0x30D64}));
         EXPECT_EQ(r.rf_writes_of(1, 0x18), (std::vector<uint32_t>{0x30D01, 0x30D64}));
         EXPECT_EQ(r.bits(0x0A80, 18, 18), 1u);
         EXPECT_EQ(r.bits(0x0454, 7, 7), 1u);
         EXPECT_EQ(r.bits(0x0808, 28, 28), 0u);
         EXPECT_EQ(r.bits(0x0814, 10, 15), 0x22u);
         EXPECT_EQ(r.bits(0x08AC, 0, 7), 0x40u);
         EXPECT_EQ(r.bits(0x08C4, 30, 30), 0u);
         EXPECT_EQ(r.bits(0x08C8, 31, 31), 1u);
       }},
      {"100 at 10 MHz with ADC code 5", 100, 6, 0, 0, k2t2r,
       [](quarnell::DeviceConfig& c) { c.tuning.nb_adc = 5; },
       [](Rig& r) {
         // The low byte names the narrow width, 0x80 for 10 MHz and 0x40 for 5 MHz. The ADC code
         // is split: 5 is binary 101, so its low two bits (01) land in bits 8-9 and its third bit
         // in bit 16.
         EXPECT_EQ(r.bits(0x08AC, 0, 7), 0x80u);
         EXPECT_EQ(r.bits(0x08AC, 8, 9), 1u);
         EXPECT_EQ(r.bits(0x08AC, 16, 16), 1u);
         EXPECT_TRUE(r.logged("Jaguar2: tuning.nb_adc override — ADC code 0x5"));
         EXPECT_EQ(r.lines_with("Jaguar2: tuning.nb_dac").size(), 0u);
       }},
      {"100 at 10 MHz with DAC code 6", 100, 6, 0, 0, k2t2r,
       [](quarnell::DeviceConfig& c) { c.tuning.nb_dac = 6; },
       [](Rig& r) {
         // Split like the ADC code, but higher in the word: 6 is binary 110, giving 2 in bits
         // 20-21 and 1 in bit 28.
         EXPECT_EQ(r.bits(0x08AC, 20, 21), 2u);
         EXPECT_EQ(r.bits(0x08AC, 28, 28), 1u);
         EXPECT_TRUE(r.logged("Jaguar2: tuning.nb_dac override — DAC code 0x6"));
       }},
      {"80 MHz with RFE 17", 42, 2, 0, 17, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.bits(0x0840, 12, 15), 6u);
         EXPECT_EQ(r.bits(0x08C8, 10, 10), 1u);
         EXPECT_EQ(r.reg(0x0838), 0x86666361u) << "external front end";
       }},
      {"1T1R", 36, 0, 0, 0, k1t1r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.rf(0, 0x18), 0x10D24u);
         // With one path, nothing may be written for the second one.
         EXPECT_TRUE(r.at('w', 0x0E90).empty());
         EXPECT_EQ(r.reg(0x0838), 0x87765541u);
         // One path leaves one bit in each half of the byte, where two paths give 0x33.
         EXPECT_EQ(r.bits(0x0808, 0, 7), 0x11u);
       }},
  };
  for (const SetCase& c : cases) run(c);
}

TEST(Jaguar2Channel, TwoPointFourGigahertz) {
  const SetCase cases[] = {
      {"1 at 20 MHz", 1, 0, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.rf(0, 0x18), 0x00C01u);
         EXPECT_EQ(r.reg(0x0A24), 0x384F6577u);
         EXPECT_EQ(r.bits(0x0A28, 0, 15), 0x1525u);
         EXPECT_EQ(r.bits(0x0958, 0, 4), 0u);
         EXPECT_EQ(r.bits(0x0860, 17, 28), 0x96Au);
         EXPECT_EQ(r.rf(0, 0xBE) >> 15 & 7, 0u);
         EXPECT_EQ(r.reg(0x0830), 0x79A0EAACu);
         EXPECT_EQ(r.reg(0x0838), 0x87746341u);
       }},
      {"14 at 20 MHz", 14, 0, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.rf(0, 0x18), 0x00C0Eu);
         // Channel 14 keeps the low half of 0x0A24 and clears the upper half, along with the low
         // half of 0x0A28; channel 1 above has 0x384F and 0x1525 there.
         EXPECT_EQ(r.reg(0x0A24), 0x00006577u);
         EXPECT_EQ(r.bits(0x0A28, 0, 15), 0u);
       }},
      {"6 with RFE 3", 6, 0, 0, 3, k2t2r, nullptr,
       [](Rig& r) {
         // Differs from the RFE 0 row below by 0x492, that is bits 1, 4, 7 and 10.
         EXPECT_EQ(r.reg(0x08CC), 0x08108492u);
         EXPECT_EQ(r.bits(0x08D8, 27, 27), 1u);
         EXPECT_EQ(r.reg(0x082C), 0x75DA8010u);
         EXPECT_EQ(r.reg(0x0830), 0x97A0EAACu);
         EXPECT_EQ(r.reg(0x0838), 0x86666341u);
       }},
      {"6 with RFE 0", 6, 0, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         EXPECT_EQ(r.reg(0x08CC), 0x08108000u);
         EXPECT_EQ(r.bits(0x08D8, 27, 27), 0u);
         EXPECT_EQ(r.reg(0x082C), 0x75C97010u);
       }},
      {"6 at 5 MHz", 6, 5, 0, 0, k2t2r, nullptr,
       [](Rig& r) {
         // These three bits are the reverse of what the 5 MHz row on channel 100 expects, so the
         // narrow-band setup depends on the band as well as the width.
         EXPECT_EQ(r.bits(0x0808, 28, 28), 1u);
         EXPECT_EQ(r.bits(0x0454, 7, 7), 0u);
         EXPECT_EQ(r.bits(0x0A80, 18, 18), 0u);
       }},
  };
  for (const SetCase& c : cases) run(c);
}

TEST(Jaguar2Channel, TheSameCentralTwiceGoesThroughADummyChannel) {
  struct Case {
    uint8_t channel;
    uint32_t dummy_channel;
  };
  // The dummy must differ from the channel itself, so it is 1 in general and 2 for channel 1.
  for (const Case c : {Case{36, 1}, Case{1, 2}}) {
    Rig rig;
    auto hal = rig.hal();
    hal.read_chip_version();
    hal.set_channel_bw(c.channel, 0, 0, 0);
    const uint32_t rf18 = rig.rf(0, 0x18);
    rig.mark();
    hal.set_channel_bw(c.channel, 0, 0, 0);
    // The mask keeps bits 8-19 and replaces the channel byte: for channel 36, 0x10D24 becomes
    // 0x10D01 and is then written back as 0x10D24.
    const std::vector<uint32_t> expected = {(rf18 & 0xFFF00) | c.dummy_channel, rf18};
    EXPECT_EQ(rig.rf_writes_of(0, 0x18), expected);
    EXPECT_EQ(rig.rf_writes_of(1, 0x18), expected);
  }
}

TEST(Jaguar2Channel, AWideSetAfterANarrowOneLeavesTheNarrowBandRegisters) {
  Rig rig;
  auto hal = rig.hal();
  hal.read_chip_version();
  hal.set_channel_bw(100, 5, 0, 0);
  hal.set_channel_bw(100, 0, 0, 0);
  // The same four values as in the 5 MHz row for channel 100: the 20 MHz set does not put them
  // back, and this test pins that.
  EXPECT_EQ(rig.bits(0x0A80, 18, 18), 1u);
  EXPECT_EQ(rig.bits(0x0454, 7, 7), 1u);
  EXPECT_EQ(rig.bits(0x0808, 28, 28), 0u);
  EXPECT_EQ(rig.bits(0x0814, 10, 15), 0x22u);
}

TEST(Jaguar2Channel, UncharacterizedChannelsWarnOnceAHal) {
  const std::string warning68 =
      "channel 68 (central 68) is outside the characterized range — TX power and per-channel "
      "constants extrapolated from the nearest table entry";
  Rig rig;
  auto hal = rig.hal();
  hal.read_chip_version();
  rig.mark();
  hal.set_channel_bw(100, 0, 0, 0);
  hal.set_channel_bw(13, 1, 0, 1);  // central 15: but a 2.4 GHz channel
  EXPECT_TRUE(rig.lines_with("channel ").empty());
  hal.set_channel_bw(68, 0, 0, 0);
  hal.set_channel_bw(68, 0, 0, 0);
  // Another uncharacterized channel, yet still one line in total: the warning is held per HAL, not
  // per channel.
  hal.set_channel_bw(181, 0, 0, 0);
  const auto warnings = rig.lines_with("channel ");
  EXPECT_EQ(warnings, std::vector<std::string>{warning68});
  for (const auto& l : rig.log.lines_file.lines()) {
    if (l.find("characterized") != std::string::npos) {
      EXPECT_EQ(l.substr(0, 12), "quarnell [W]");
    }
  }
}

TEST(Jaguar2Channel, ABandChangeSwitchesTheAntennaOnlyOnceItsBandIsKnown) {
  for (bool known : {false, true}) {
    SCOPED_TRACE(known);
    sim::chip::Options o;
    // Bits 8-9 of 0x0CBC are the low bits of byte 0x0CBD, so the preset makes the antenna field
    // start at 0.
    o.presets[0x0CBD] = 0x00;
    Rig rig(o);
    auto hal = rig.hal();
    hal.read_chip_version();
    // This first switch is what makes the band known. Without it coex_ant_band stays -1 and the
    // channel sets below leave the field at 0. With it the field reads 2 on 2.4 GHz and 1 on 5
    // GHz.
    if (known) hal.coex_switch_antenna(true);
    EXPECT_EQ(rig.bits(0x0CBC, 8, 9), known ? 1u : 0u);
    hal.set_channel_bw(1, 0, 0, 0);
    EXPECT_EQ(rig.bits(0x0CBC, 8, 9), known ? 2u : 0u);
    EXPECT_EQ(hal.coex_ant_band, known ? 0 : -1);
    hal.set_channel_bw(36, 0, 0, 0);
    EXPECT_EQ(rig.bits(0x0CBC, 8, 9), known ? 1u : 0u);
  }
}

TEST(Jaguar2Channel, EverySetUnprimesTheFastCacheAndDropsAPendingFirmwareSwitch) {
  sim::chip::Options o;
  // The retune still returns true under this fault, because a landing is confirmed at the next
  // retune, not at once.
  o.faults.chip.mailbox_not_landing = true;
  Rig rig(o);
  rig.config.tuning.fw_retune = 2;
  auto hal = rig.hal();
  hal.read_chip_version();
  hal.set_channel_bw(36, 0, 0, 0);
  ASSERT_TRUE(hal.fast_retune(40, 0, 0, true));  // a switch that will never land
  hal.set_channel_bw(36, 0, 0, 0);
  rig.mark();
  EXPECT_TRUE(hal.fast_retune(44, 0, 0, true));
  // Had the full set on 36 kept the pending switch to 40, this retune would have logged that it
  // never landed and returned false.
  EXPECT_TRUE(rig.lines_with("Jaguar2: fw channel switch").empty());

  hal.config.tuning.fw_retune = 0;
  hal.set_channel_bw(36, 0, 0, 0);
  ASSERT_TRUE(hal.fast_retune(40, 0, 0, true));  // primes the cache
  hal.set_channel_bw(36, 0, 0, 0);
  rig.mark();
  // keep_cache is true and the channel is the one cached before, so nothing but the full set in
  // between can cause the new read and writes.
  ASSERT_TRUE(hal.fast_retune(40, 0, 0, true));
  EXPECT_EQ(rig.at('r', 0x0958).size(), 1u) << "the cache read again";
  EXPECT_EQ(rig.at('w', 0x0958).size(), 1u) << "and every value written again";
}

TEST(Jaguar2Channel, TheRtl8821cHandsItsChannelSetOver) {
  Rig rig;
  auto hal = rig.hal(jaguar2::ChipVariant::kRtl8821c);
  rig.mark();
  hal.set_channel_bw(36, 0, 0, 0);
  EXPECT_EQ(rig.lines_with("Jaguar2/8821C: channel set").size(), 1u);
  // The two prefixes differ before the colon, so this proves the common path did not log a set of
  // its own.
  EXPECT_TRUE(rig.lines_with("Jaguar2: channel set").empty());
  EXPECT_EQ(hal.cur_channel, 36);
}

}  // namespace
}  // namespace j2test
