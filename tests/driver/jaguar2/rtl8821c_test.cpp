// The RTL8821C's own HAL steps on the emulated RTL8821C (HAL objects made
// with that variant directly; the driver never makes one): channel and
// bandwidth, the 2.4 GHz RF switch, the LC calibration, the coexistence
// grant and antenna, beamforming set-up.
#include "driver/clock.h"
#include "driver/jaguar2/hal_jaguar2.h"
#include "sim/chip/chip_transport.h"
#include "sim/chip/rtl8822b.h"
#include "tests/driver/log_capture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

namespace j2c {
namespace {

using namespace std::chrono_literals;
using Access = sim::chip::ChipTransport::Access;

// Builds a HAL for the RTL8821C straight on an emulated chip, without USB or driver detection, and
// checks what single HAL steps leave behind. A test presets registers through the adapter or
// rf_write, calls mark(), runs one step, then reads the chip's state, the trace of accesses or the
// log. Time comes from a manual clock, so the waits after RF writes can be measured from the
// trace. Most table rows use a rig of their own, which keeps values of one row from satisfying the
// next.
struct Rig8821c {
  // Declared in order of dependence: the installed clock refers to clock, the adapter uses
  // transport, log and config, and the HAL uses the adapter. Destruction in reverse keeps each
  // alive for its users.
  quarnell::ManualClock clock;
  quarnell::ScopedClock installed{clock};
  testing_driver::LogCapture log;
  std::unique_ptr<sim::chip::Rtl8822b> chip;
  std::shared_ptr<sim::chip::ChipTransport> transport;
  quarnell::DeviceConfig config;
  std::unique_ptr<RtlAdapter> adapter;
  std::unique_ptr<jaguar2::HalJaguar2> hal;

  explicit Rig8821c(const std::string& efuse = "programmed") {
    sim::chip::Options o;
    o.efuse = efuse;
    sim::chip::Link link;
    link.vid = 0x0BDA;
    link.pid = 0xC811;
    // The chip model and the HAL are told their variant separately, here and at the HAL's
    // construction below, and the two have to agree.
    chip = std::make_unique<sim::chip::Rtl8822b>(std::move(o), link, sim::chip::kRtl8821c);
    transport = std::make_shared<sim::chip::ChipTransport>(*chip);
    adapter = std::make_unique<RtlAdapter>(transport, log.logger, config);
    hal = std::make_unique<jaguar2::HalJaguar2>(*adapter, log.logger, jaguar2::ChipVariant::kRtl8821c, config);
  }

  void mark() {
    transport->set_tracing(true);
    lines_before = log.messages().size();
  }
  // Compares whole lines, so a message with any extra text doesn't count.
  bool logged_since(const std::string& line) {
    const auto all = log.messages();
    for (size_t i = lines_before; i < all.size(); ++i)
      if (all[i] == line) return true;
    return false;
  }
  uint32_t reg(uint32_t a) const { return chip->peek(a, 4); }
  // Both ends are included: bits(a, 8, 11) shifts by 8 and masks with 0xF. The full width has its
  // own mask because shifting a 32-bit value by 32 is undefined.
  uint32_t bits(uint32_t a, int lo, int hi) const {
    return (reg(a) >> lo) & (hi - lo == 31 ? 0xFFFFFFFFu : (1u << (hi - lo + 1)) - 1);
  }
  // RF writes of the trace (register, value) with the time to the next access.
  struct RfWrite {
    uint32_t reg, value;
    std::chrono::nanoseconds gap;
  };
  std::vector<RfWrite> rf_writes() {
    std::vector<RfWrite> out;
    const auto& t = transport->trace();
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].op != 'w' || t[i].addr != 0x0C90) continue;
      // The last write has no following access, so its gap runs to the present time and a wait
      // after it still counts.
      const auto next = i + 1 < t.size() ? t[i + 1].at : clock.now();
      // The word carries the RF register in bits 20-27 and the value in bits 0-19, so 0x0CC02018
      // is register 0xCC with value 0x02018.
      out.push_back({(t[i].value >> 20) & 0xFF, t[i].value & 0xFFFFF, next - t[i].at});
    }
    return out;
  }
  size_t lines_before = 0;
};

TEST(Jaguar2Rtl8821c, ChannelAndWidthSets) {
  struct Row {
    uint8_t ch, width, offset, rfe;
    uint32_t agc, cfo, rf18;
    const char* line;
  };
  // The low byte of rf18 is the centre channel. Primary 36 at width 2 with offset 1 centres on 42,
  // which is 0x2A, and primary 38 at width 1 with offset 2 centres on 36, which is 0x24.
  const Row rows[] = {
      {36, 2, 1, 0, 1, 0x494, 0x1052A, "Jaguar2/8821C: channel set ch=36 bw=2 cch=42 WLG (rf18=1052a)"},
      {120, 0, 0, 0, 2, 0x412, 0x30D78, "Jaguar2/8821C: channel set ch=120 bw=0 cch=120 WLG (rf18=30d78)"},
      {149, 0, 0, 0, 3, 0x412, 0x50D95, "Jaguar2/8821C: channel set ch=149 bw=0 cch=149 WLG (rf18=50d95)"},
      {64, 0, 0, 0, 1, 0x453, 0x10D40, "Jaguar2/8821C: channel set ch=64 bw=0 cch=64 WLG (rf18=10d40)"},
      {108, 0, 0, 0, 2, 0x452, 0x30D6C, "Jaguar2/8821C: channel set ch=108 bw=0 cch=108 WLG (rf18=30d6c)"},
      {38, 1, 2, 0, 1, 0x494, 0x10924, "Jaguar2/8821C: channel set ch=38 bw=1 cch=36 WLG (rf18=10924)"},
      {6, 0, 0, 2, 0, 0x96A, 0x00C06, "Jaguar2/8821C: channel set ch=6 bw=0 cch=6 BTG (rf18=00c06)"},
      {6, 0, 0, 0, 0, 0x96A, 0x00C06, "Jaguar2/8821C: channel set ch=6 bw=0 cch=6 WLG (rf18=00c06)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.line);
    Rig8821c rig;
    rig.mark();
    rig.hal->set_channel_bw_8821c(row.ch, row.width, row.rfe, row.offset);
    // The field follows the part of the band: 0 at 2.4 GHz, 1 for the rows from 36 to 64, 2 for
    // 108 and 120, 3 for 149.
    EXPECT_EQ(rig.bits(0x0C1C, 8, 11), row.agc);
    EXPECT_EQ(rig.bits(0x0860, 17, 28), row.cfo);
    EXPECT_EQ(rig.chip->rf(0, 0x18), row.rf18);
    EXPECT_TRUE(rig.logged_since(row.line));
    // The first of these three bits is set at 2.4 GHz, while the other two are set at 5 GHz.
    const bool g24 = row.ch <= 14;
    EXPECT_EQ(rig.bits(0x0808, 28, 28), g24 ? 1u : 0u);
    EXPECT_EQ(rig.bits(0x0A80, 18, 18), g24 ? 0u : 1u);
    EXPECT_EQ(rig.bits(0x0454, 7, 7), g24 ? 0u : 1u);
    EXPECT_EQ(rig.bits(0x0814, 10, 15), 15u);
    EXPECT_EQ(rig.bits(0x0948, 28, 29), 2u);
    EXPECT_EQ(rig.bits(0x094C, 28, 29), row.width == 2 ? 1u : 2u);
    EXPECT_EQ(rig.bits(0x08F0, 31, 31), row.width == 2 ? 1u : 0u);
    EXPECT_EQ(rig.bits(0x0C20, 31, 31), row.width == 0 ? 1u : 0u);
    // The millisecond is required before whatever register access comes next, not just before the
    // next RF write.
    for (const auto& w : rig.rf_writes()) EXPECT_GE(w.gap, 1ms) << "RF " << w.reg;
  }
}

TEST(Jaguar2Rtl8821c, RfSwitchByPathAndBand) {
  struct Row {
    uint8_t ch, rfe;
    uint32_t cb8, a84, a80;
  };
  // Type 2 appears in both bands to show that the type picks the path only at 2.4 GHz. On channel
  // 36 the 5 GHz values apply despite it.
  const Row rows[] = {
      {6, 2, 0x00010000, 0x0E, 0xFC84},  // Bluetooth-shared path
      {6, 47, 0x00010000, 0x0E, 0xFC84},
      {6, 0, 0x00700000, 0x12, 0x7532},  // WLAN path
      {6, 3, 0x00700000, 0x12, 0x7532},
      {36, 2, 0x00D00000, 0x00, 0x0000},  // 5 GHz
  };
  for (const Row& row : rows) {
    Rig8821c rig;
    // Starting from all ones shows which bits the switch clears.
    rig.adapter->rtw_write<uint32_t>(0x0CB8, 0xFFFFFFFF);
    rig.hal->set_channel_bw_8821c(row.ch, 0, row.rfe, 0);
    // The mask clears bits 16, 18 and 20-23 and keeps the rest. The Bluetooth-shared row gives
    // 0xFF0AFFFF | 0x00010000 = 0xFF0BFFFF, and the 5 GHz row gives 0xFFDAFFFF.
    EXPECT_EQ(rig.reg(0x0CB8), (0xFFFFFFFFu & 0xFF0AFFFF) | row.cb8) << int(row.rfe);
    EXPECT_EQ(rig.bits(0x0A84, 16, 23), row.a84) << int(row.rfe);
    EXPECT_EQ(rig.bits(0x0A80, 0, 15), row.a80) << int(row.rfe);
    EXPECT_EQ(rig.bits(0x1080, 16, 16), 1u);
    EXPECT_EQ(rig.bits(0x0000, 26, 26), 1u);
  }
}

TEST(Jaguar2Rtl8821c, ChannelFourteenCckWordsAndTheirRestore) {
  Rig8821c rig;
  // The words the PHY tables left, as the table load keeps them.
  rig.hal->saved_a24 = rig.reg(0x0A24);
  rig.hal->saved_a28 = rig.reg(0x0A28);
  rig.hal->saved_aac = rig.reg(0x0AAC);
  // Set by hand along with the three words, since this test loads no PHY tables.
  rig.hal->cck_saved = true;
  // A pattern in the upper half, so that a write of the whole register instead of its low 16 bits
  // would show.
  const uint32_t a28_high = 0xBEEF0000;
  rig.adapter->rtw_write<uint32_t>(0x0A28, a28_high | (rig.hal->saved_a28 & 0xFFFF));

  rig.hal->set_channel_bw_8821c(14, 0, 0, 0);
  EXPECT_EQ(rig.reg(0x0A24), 0x0000B81Cu);
  EXPECT_EQ(rig.reg(0x0A28), a28_high) << "bits 0-15 only";
  EXPECT_EQ(rig.reg(0x0AAC), 0x00003667u);
  // The same rig moves on from channel 14, because the restore can only be seen after the special
  // words were written.
  rig.hal->set_channel_bw_8821c(13, 0, 0, 0);
  EXPECT_EQ(rig.reg(0x0A24), rig.hal->saved_a24);
  EXPECT_EQ(rig.reg(0x0A28), a28_high | (rig.hal->saved_a28 & 0xFFFF));
  EXPECT_EQ(rig.reg(0x0AAC), rig.hal->saved_aac);
}

TEST(Jaguar2Rtl8821c, NarrowWidthsResetTheBaseband) {
  for (const uint8_t width : {uint8_t(5), uint8_t(6)}) {
    Rig8821c rig;
    rig.mark();
    rig.hal->set_channel_bw_8821c(100, width, 0, 0);
    EXPECT_EQ(rig.reg(0x08AC), width == 5 ? 0x200240u : 0x300380u);
    EXPECT_EQ(rig.bits(0x08C4, 30, 30), 0u);
    EXPECT_EQ(rig.bits(0x08C8, 31, 31), 1u);
    std::vector<uint32_t> resets;
    // Keeps just bit 16 of each full write to register 0x0000, which other steps of the channel
    // set may write too.
    for (const auto& a : rig.transport->trace())
      if (a.op == 'w' && a.addr == 0x0000 && a.width == 4) resets.push_back(a.value & 0x00010000);
    // Guards the index below, which would wrap with fewer than two entries. Only the last two
    // matter: the bit goes low, then high again.
    ASSERT_GE(resets.size(), 2u);
    EXPECT_EQ(resets[resets.size() - 2], 0u);
    EXPECT_EQ(resets.back(), 0x00010000u);
  }
}

TEST(Jaguar2Rtl8821c, TheGainIsNudgedOnBothPaths) {
  Rig8821c rig;
  // Bit 7 is set above the 7-bit gain of 0x30, to see that the nudge leaves it alone.
  rig.adapter->rtw_write<uint8_t>(0x0C50, 0x80 | 0x30);
  rig.mark();
  rig.hal->set_channel_bw_8821c(36, 0, 0, 0);
  std::vector<std::pair<uint32_t, uint32_t>> igi;
  for (const auto& a : rig.transport->trace())
    if (a.op == 'w' && (a.addr == 0x0C50 || a.addr == 0x0E50)) igi.push_back({a.addr, a.value & 0x7F});
  // The gain drops by 2 from 0x30 to 0x2E and comes back, first on one path and then on the other.
  // Only 0x0C50 was preset, yet 0x0E50 receives the same two values.
  const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x0C50, 0x2E}, {0x0C50, 0x30}, {0x0E50, 0x2E},
                                                           {0x0E50, 0x30}};
  EXPECT_EQ(igi, want);
  EXPECT_EQ(rig.reg(0x0C50) & 0xFF, 0xB0u);
}

TEST(Jaguar2Rtl8821c, LckPreparesOnceThenPokesTheFirmware) {
  struct Row {
    uint32_t c9;
    bool prepares;
  };
  // Both 0x00020 and 0x000A0 have bit 5 set, but only the first skips the preparation, so that bit
  // alone doesn't decide.
  for (const Row row : {Row{0x00040, true}, Row{0x00020, false}, Row{0x000A0, true}}) {
    Rig8821c rig;
    rig.hal->rf_write(0, 0xC9, row.c9);
    // All ones in both registers, so that cleared bits show in the values written back.
    rig.hal->rf_write(0, 0xCA, 0xFFFFF);
    rig.hal->rf_write(0, 0xB2, 0xFFFFF);
    rig.mark();
    rig.hal->do_lck_8821c();
    auto w = rig.rf_writes();
    const size_t prep = row.prepares ? 2 : 0;
    ASSERT_EQ(w.size(), prep + 3) << row.c9;
    if (row.prepares) {
      EXPECT_EQ(w[0].reg, 0xCAu);
      EXPECT_EQ(w[0].value, 0x7FFFFu);
      EXPECT_EQ(w[1].reg, 0xB2u);
      // Clears bits 14-18 and then sets bits 15 and 16: 0xFFFFF becomes 0x83FFF, then 0x9BFFF.
      EXPECT_EQ(w[1].value, (0xFFFFFu & 0x83FFF) | 0x18000);
    }
    const std::vector<uint32_t> words = {0x0CC02018, 0x0C48F602, 0x0CC0201C};
    for (size_t i = 0; i < 3; ++i) {
      // Packs register and value together again to compare with the full word. The three writes
      // start after the preparation, at index 2 or 0.
      EXPECT_EQ(w[prep + i].reg << 20 | w[prep + i].value, words[i]);
      EXPECT_GE(w[prep + i].gap, 1ms);
    }
    EXPECT_TRUE(rig.logged_since("Jaguar2/8821C: LCK applied (RF-fw poke)"));

    // The second one goes straight to the three writes, without a look at RF 0xC9.
    rig.mark();
    rig.transport->clear_trace();
    rig.hal->do_lck_8821c();
    w = rig.rf_writes();
    ASSERT_EQ(w.size(), 3u);
    // RF 0xC9 of the first path would be read at 0x2800 + 0x324 = 0x2B24. The HAL object has to
    // remember that it prepared.
    for (const auto& a : rig.transport->trace()) EXPECT_FALSE(a.op == 'r' && a.addr == 0x2800 + 4 * 0xC9);
  }
}

TEST(Jaguar2Rtl8821c, AntennaSwitchByEfuseRfeType) {
  struct Row {
    const char* efuse;
    bool read_efuse;
    bool is_5g;
    int s;  // 0x0CB4 bits 28-29 = s + 1; -1 nothing written
  };
  // Types 2 and 7 give the same side in both bands, type 4 the other side, types 3 and 0 change
  // with the band in opposite directions, and types 5 and 6 leave the switch alone.
  const Row rows[] = {
      {"rfe2", true, false, 0},  {"rfe2", true, true, 0},   {"rfe3", true, false, 0}, {"rfe3", true, true, 1},
      {"rfe4", true, false, 1},  {"rfe4", true, true, 1},   {"rfe5", true, true, -1}, {"rfe6", true, false, -1},
      {"rfe7", true, false, 0},  {"rfe7", true, true, 0},   {"rfe0", true, false, 1}, {"rfe0", true, true, 0},
      {"rfe2", false, false, 1},  // map not read: type 0
      {"rfe34", true, false, 0},  // 34 & 0x1F = 2
  };
  for (const Row& row : rows) {
    Rig8821c rig(row.efuse);
    // Without this read the rfe2 chip is handled as type 0, which gives 1 at 2.4 GHz where type 2
    // would give 0.
    if (row.read_efuse) rig.hal->read_efuse_rfe();
    rig.mark();
    rig.hal->coex_switch_antenna_8821c(row.is_5g);
    size_t writes = 0;
    for (const auto& a : rig.transport->trace()) writes += a.op == 'w';
    // No register at all may be written in this case, so the fields below have nothing to show and
    // are passed over.
    if (row.s < 0) {
      EXPECT_EQ(writes, 0u) << row.efuse;
      continue;
    }
    EXPECT_EQ(rig.bits(0x0CB4, 28, 29), uint32_t(row.s + 1)) << row.efuse << " " << row.is_5g;
    EXPECT_EQ(rig.bits(0x0CB4, 0, 7), 0x77u);
    EXPECT_EQ(rig.bits(0x004C, 23, 24), 2u);
  }
}

TEST(Jaguar2Rtl8821c, CoexGrantAndBeamformingSetUp) {
  Rig8821c rig("rfe2");
  rig.hal->read_efuse_rfe();
  rig.mark();
  rig.hal->coex_wlan_only_8821c(true);
  EXPECT_EQ(rig.bits(0x0070, 26, 26), 1u);
  EXPECT_EQ(rig.chip->coex(0x38), 0x7700u);
  EXPECT_EQ(rig.reg(0x06C0), 0xAAAAAAAAu);
  EXPECT_EQ(rig.reg(0x06C4), 0xAAAAAAAAu);
  EXPECT_EQ(rig.hal->coex_ant_band, 1);
  // Type 2 selects side 0 on 5 GHz, stored as 0 + 1, in line with the table of the antenna test.
  EXPECT_EQ(rig.bits(0x0CB4, 28, 29), 1u);
  EXPECT_TRUE(rig.logged_since("Jaguar2/8821C: coex WL-only antenna grant applied (is_5g=1)"));

  rig.hal->bf_init_8821c();
  EXPECT_EQ(rig.reg(0x1C94), 0xAFFFAFFFu);
  EXPECT_EQ(rig.chip->peek(0x0067, 1), 0x36u);
  EXPECT_TRUE(rig.logged_since("Jaguar2/8821C: bf_init (MU/TXBF MAC setup + 0x1c94)"));
  EXPECT_FALSE(rig.logged_since("Jaguar2: BF init (0x1c94=0xafffafff)")) << "the RTL8822B's line is its own";

  Rig8821c other("rfe3");
  other.hal->read_efuse_rfe();
  // A value of its own, so an untouched register can be told from a rewritten one. With rfe3 it
  // must survive the call that goes with 0x36 on the rfe2 chip.
  other.adapter->rtw_write<uint8_t>(0x0067, 0x11);
  other.hal->bf_init_8821c();
  EXPECT_EQ(other.chip->peek(0x0067, 1), 0x11u);
}

}  // namespace
}  // namespace j2c
