// The HAL's fixed register programs on the emulated chip.

#include "driver/jaguar3/phy_tables.h"
#include "tests/driver/jaguar3/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Die;
using j3test::Rig;

// The mask must have at least one bit set, because the loop runs until it finds the lowest one.
// For example, field(0xA000, 0xF000) shifts by 12 and gives 0xA.
uint32_t field(uint32_t v, uint32_t mask) {
  uint32_t shift = 0;
  while (!((mask >> shift) & 1)) ++shift;
  return (v & mask) >> shift;
}

// The value is the field's content after the shift down, not its bits in place: mask 0xF000 with
// value 0xA stands for 0xA000 in the register.
struct Field {
  uint32_t addr, mask, value;
};
// Looks at the chip's state when it is called, so it proves where a program ends but not the order
// of its writes. A mismatch doesn't stop the loop, and the name tells which row or die it came
// from.
void expect_fields(Rig& r, const std::vector<Field>& fields, const std::string& name) {
  for (const auto& f : fields) {
    EXPECT_EQ(field(r.reg(f.addr), f.mask), f.value)
        << name << " BB 0x" << std::hex << f.addr << "[0x" << f.mask << "]";
  }
}

TEST(Programs, MonitorReceiveConfiguration) {
  struct Row {
    std::string name;
    std::function<void(quarnell::DeviceConfig&)> set;
    uint32_t rcr;
    uint16_t map1;
  };
  // The receive word of each row follows from the defaults: accepting errored frames adds 0x300
  // (0x400F becomes 0x430F), and own address only clears bit 0 (0x400F becomes 0x400E). The last
  // row leaves that word alone and changes only the map at 0x06A2.
  const Row rows[] = {
      {"defaults", [](auto&) {}, 0xF410400F, 0xFFFF},
      {"accept errored", [](auto& c) { c.rx.accept_errored = true; }, 0xF410430F, 0xFFFF},
      {"own address only", [](auto& c) { c.rx.own_addr_only = true; }, 0xF410400E, 0xFFFF},
      {"both", [](auto& c) { c.rx.accept_errored = c.rx.own_addr_only = true; }, 0xF410430E, 0xFFFF},
      {"control-frame filter map off", [](auto& c) { c.rx.filter_map1_off = true; }, 0xF410400F, 0x0000},
  };
  for (const auto& row : rows) {
    Rig r(Die::c);
    // The config is changed before hal() is called, so that the HAL is built with the row's
    // options.
    row.set(r.config);
    auto hal = r.hal();
    r.mark();
    hal.monitor_rx_cfg();
    EXPECT_EQ(r.reg(0x0100, 2), 0x06FFu) << row.name;
    EXPECT_EQ(r.reg(0x0608), row.rcr) << row.name;
    EXPECT_EQ(r.reg(0x060F, 1), 0x04u) << row.name;
    EXPECT_EQ(r.reg(0x06A0, 2), 0xFFFFu) << row.name;
    EXPECT_EQ(r.reg(0x06A2, 2), row.map1) << row.name;
    EXPECT_EQ(r.reg(0x06A4, 2), 0xFFFFu) << row.name;
    char line[128];
    std::snprintf(line, sizeof line, "Jaguar3: monitor RX config applied (RCR=0x%08x, RXFLTMAP1=0x%04x)", row.rcr,
                  row.map1);
    // The whole log since the mark is compared, so an extra line fails the test as much as a wrong
    // one.
    EXPECT_EQ(r.lines(), std::vector<std::string>{line}) << row.name;
  }
}

TEST(Programs, PaBias) {
  {
    sim::chip::Options o;
    o.efuse = "programmed";
    Rig r(Die::e, o);
    auto hal = r.hal();
    r.mark();
    hal.config_pa_bias_8822e();
    // The profile: 2.4 GHz A 0x0A (0x5C6), B 0x0B (0x5C5); 5 GHz A 0x0C
    // (0x5C8), B 0x0D (0x5C7).
    expect_fields(r, {{0x3D80, 0xF000, 0xA}, {0x4D80, 0xF000, 0xB}, {0x3D80, 0xF0000, 0xC}, {0x4D80, 0xF0000, 0xD}},
                  "programmed");
    EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): PA bias applied (2G A=0xa B=0xb; 5G A=0xc B=0xd)"});
    // The four bytes in their order.
    std::vector<uint32_t> positions;
    // Each write to 0x0030 carries the efuse address in bits 16 to 26. Comparing the full list
    // also proves that exactly four writes took place.
    for (const auto& a : r.at('w', 0x0030)) positions.push_back((a.value >> 16) & 0x7FF);
    EXPECT_EQ(positions, (std::vector<uint32_t>{0x5C6, 0x5C5, 0x5C8, 0x5C7}));
  }
  {
    sim::chip::Options o;
    o.efuse = "no_pa_bias";
    Rig r(Die::e, o);
    auto hal = r.hal();
    r.mark();
    hal.config_pa_bias_8822e();
    EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): PA bias not programmed in efuse (no-op)"});
    // Checks for writes and not for values, since writing back an unchanged value would also count
    // as touching the bias registers.
    EXPECT_TRUE(r.at('w', 0x3D80).empty());
    EXPECT_TRUE(r.at('w', 0x4D80).empty());
    // Powered on and off all the same.
    EXPECT_EQ(r.at('w', 0x00CC).size(), 2u);
    // Bit 2 must be clear at the end, so the early way out for an unprogrammed efuse still has to
    // pass through the power-off step.
    EXPECT_EQ(r.reg(0x00CC, 1) & 0x04, 0u);
  }
  // On the C die the call has to return before its first register access, reads included, and
  // without a log line.
  Rig c(Die::c);
  auto hal = c.hal();
  c.mark();
  hal.config_pa_bias_8822e();
  EXPECT_TRUE(c.trace().empty());
  EXPECT_TRUE(c.lines().empty());
}

TEST(Programs, RfePins) {
  struct Row {
    uint8_t rfe;
    uint8_t channel;
    int path;  // -1: nothing
  };
  // Types 21 and 22 take path 3 above channel 14 and path 0 up to it, while 23 and 24 do the
  // reverse. Channels 14 and 15 sit on either side of that limit. Types 25 and 20, just outside
  // the range, must leave the chip alone.
  const Row rows[] = {{23, 11, 3}, {21, 36, 3}, {23, 36, 0}, {21, 6, 0},  {22, 14, 0},
                      {24, 15, 0}, {22, 149, 3}, {24, 1, 3},  {25, 36, -1}, {20, 36, -1}};
  for (const auto& row : rows) {
    Rig r(Die::e);
    auto hal = r.hal();
    hal.phy_ctx.rfe = row.rfe;
    r.mark();
    hal.config_rfe(row.channel);
    const std::string name = "rfe " + std::to_string(row.rfe) + " ch " + std::to_string(row.channel);
    if (row.path < 0) {
      EXPECT_TRUE(r.trace().empty()) << name;
      EXPECT_TRUE(r.lines().empty()) << name;
      continue;
    }
    const bool p0 = row.path == 0;
    EXPECT_EQ(r.reg(0x1840), p0 ? 0x7000u : 0x2000u) << name;
    EXPECT_EQ(r.reg(0x1844), p0 ? 0x7007u : 0x3000u) << name;
    EXPECT_EQ(r.reg(0x4140), p0 ? 0x70700000u : 0x00200000u) << name;
    EXPECT_EQ(r.reg(0x4144), p0 ? 0x70u : 0x30u) << name;
    EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): RFE pins set (rfe=" + std::to_string(row.rfe) +
                                                  " ch=" + std::to_string(row.channel) +
                                                  " path=" + std::to_string(row.path) + ")"})
        << name;
  }
  // Type 21 on channel 36 selects path 3 on the E die, so the empty trace here is due to the die
  // and not to the row.
  Rig c(Die::c);
  auto hal = c.hal();
  hal.phy_ctx.rfe = 21;
  c.mark();
  hal.config_rfe(36);
  EXPECT_TRUE(c.trace().empty());
}

TEST(Programs, ChannelFinish8822e) {
  for (uint8_t ch : {uint8_t(6), uint8_t(149)}) {
    Rig r(Die::e);
    auto hal = r.hal();
    r.mark();
    hal.config_channel_8822e(ch);
    const bool g5 = ch > 14;
    // Values without a choice are the same in both bands. Several entries share a register under
    // separate masks, such as the three in 0x0A74, so a write that spills over its own field shows
    // up in another entry.
    std::vector<Field> fields = {{0x0820, 0xFF, g5 ? 0x32u : 0x31u}, {0x1E2C, 0xFFFF, 0x400},
                                 {0x1A04, 0xF0000000, 12},           {0x0A74, 0x80000000, 1},
                                 {0x0808, 0x70, 3},                  {0x0A74, 0x3FF, g5 ? 63u : 21u},
                                 {0x0A74, 0xFFC00, g5 ? 63u : 19u},  {0x080C, 0xF, g5 ? 8u : 5u},
                                 {0x081C, 0xFF, g5 ? 0x55u : 0xFFu}, {0x081C, 0x0F000000, g5 ? 7u : 0u},
                                 {0x08A0, 0xF0000000, g5 ? 0u : 11u}};
    // These two fields belong to the 5 GHz program alone. The second lies in 0x081C beside fields
    // that both bands set, so only 0x0818 can serve below to show that the step was left out at
    // 2.4 GHz.
    if (g5) fields.insert(fields.end(), {{0x0818, 0x07C00000, 12}, {0x081C, 0x1FC000, 4}});
    expect_fields(r, fields, "channel " + std::to_string(ch));
    EXPECT_EQ(r.at('w', 0x0818).empty(), !g5);
    EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3(8822e): channel TX finalize (ch=" + std::to_string(ch) +
                                                  (g5 ? " 5G" : " 2G") + " tx-scaling+shaping)"});
  }
}

TEST(Programs, RxPathEnableAndItsIgiToggle) {
  struct Row {
    uint32_t igi_word;
    uint32_t transient;
  };
  // The transient lowers each of the two low bytes by 2 and stops at zero, leaving the upper half
  // alone. So 0x4020 becomes 0x3E1E, 0x0101 becomes 0x0000 instead of wrapping around, and in
  // 0x0200 one byte reaches zero exactly while the other is there already.
  const Row rows[] = {{0xAB000101, 0xAB000000}, {0x00002A2A, 0x00002828}, {0x12344020, 0x12343E1E},
                      {0x00000200, 0x00000000}};
  for (const auto& row : rows) {
    for (Die die : {Die::c, Die::e}) {
      Rig r(die);
      auto hal = r.hal();
      // A value with bits outside the two gain fields.
      r.adapter->rtw_write<uint32_t>(0x1D70, row.igi_word);
      r.mark();
      hal.enable_rx_path();
      const auto w = r.at('w', 0x1D70);
      // The count has to hold before the two entries are indexed, hence ASSERT. The same goes for
      // the reset writes below.
      ASSERT_EQ(w.size(), 2u);
      EXPECT_EQ(w[0].value, row.transient) << std::hex << row.igi_word;
      EXPECT_EQ(w[1].value, row.igi_word);
      EXPECT_EQ(r.reg(0x1D70), row.igi_word) << "left as found";
      expect_fields(r, {{0x4100, 0xFFFFF, 0x33312}, {0x1A04, 0x0F000000, 1}, {0x1A2C, 0x20, 0},
                        {0x1A2C, 0x60000, 1}, {0x1A2C, 0x600000, 1}, {0x0CC0, 0x7FF, 0x400},
                        {0x0CC0, 0x400000, 0}, {0x0CC8, 0x7FF, 0x400}, {0x0CC8, 0x400000, 0},
                        {0x1D30, 0x300, 1}, {0x1D30, 0x600000, 1}, {0x0C44, 0x20000, 1},
                        {0x0C54, 0x100000, 1}, {0x0C38, 0x1000000, 1}, {0x0824, 0xF0000, 3},
                        {0x0824, 0xF000000, 3}},
                    "rx path");
      // The baseband reset pulse, each step from a fresh read.
      const auto resets = r.at('w', 0x0000);
      ASSERT_EQ(resets.size(), 3u);
      // Bit 16 goes up, down and up again, so the sequence ends with the bit set whatever it was
      // before.
      EXPECT_EQ(resets[0].value & 0x10000, 0x10000u);
      EXPECT_EQ(resets[1].value & 0x10000, 0u);
      EXPECT_EQ(resets[2].value & 0x10000, 0x10000u);
      EXPECT_EQ(r.at('r', 0x0000).size(), 3u);
      EXPECT_EQ(r.lines(), std::vector<std::string>{"Jaguar3: RX path enabled (rf-mode + cck/ofdm rx-path + IGI toggle)"});
    }
  }
}

TEST(Programs, BbWriterPausesAndWrites) {
  struct Row {
    uint32_t addr;
    std::chrono::nanoseconds pause;
  };
  // Addresses 0xF9 to 0xFE in a table are pauses and not registers; the value beside them is
  // ignored.
  const Row rows[] = {{0xF9, 1us}, {0xFA, 5us}, {0xFB, 50us}, {0xFC, 1ms}, {0xFD, 5ms}, {0xFE, 50ms}};
  for (const auto& row : rows) {
    Rig r(Die::c);
    r.mark();
    jaguar3::write_bb(*r.adapter, row.addr, 0x12345678);
    EXPECT_TRUE(r.trace().empty()) << std::hex << row.addr;
    // A pause flushes the adapter once, although it accesses no register itself.
    EXPECT_EQ(r.noting->flushes.size(), 1u);
    // The time is compared for equality, so the rig's clock may advance only by the requested
    // pause.
    EXPECT_EQ(r.elapsed(), row.pause) << std::hex << row.addr;
  }
  Rig r(Die::c);
  r.mark();
  // 0xF8 lies just below the pause range and must go out as an ordinary register write.
  jaguar3::write_bb(*r.adapter, 0xF8, 0x12345678);
  jaguar3::write_bb(*r.adapter, 0x10808, 0x00000011);  // the address taken as 16 bits
  EXPECT_EQ(r.reg(0x00F8), 0x12345678u);
  EXPECT_EQ(r.reg(0x0808), 0x00000011u);
  EXPECT_EQ(r.count('r'), 0u) << "full-mask writes read nothing";
  EXPECT_EQ(r.elapsed(), 0ns);
}

TEST(Programs, CalibrationStartValues) {
  for (Die die : {Die::c, Die::e}) {
    Rig r(die);
    auto hal = r.hal();
    // The table is a flat array of address and value in turn, and count is its number of words,
    // which is why the number of pairs below is count / 2.
    const auto [words, count] = hal.tables->cal_init();
    r.mark();
    hal.init_rfk();
    // Four single-bit writes before the table's pairs: bits 28, 29, 30 on,
    // then bit 31 off.
    const auto w1cd0 = r.at('w', 0x1CD0);
    // At least four and not exactly four, which leaves room for table pairs that write the same
    // register.
    ASSERT_GE(w1cd0.size(), 4u);
    const auto& first = r.trace();
    ASSERT_GE(first.size(), 8u);
    // Eight accesses to one register are four read-modify-write steps, and they have to come
    // before anything from the table.
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(first[i].addr, 0x1CD0u) << i;
    // The first step keeps bits 29 to 31 as they were read and adds bit 28.
    EXPECT_EQ(w1cd0[0].value & 0xF0000000, (r.at('r', 0x1CD0)[0].value & 0xE0000000) | 0x10000000);
    EXPECT_EQ(w1cd0[2].value & 0x70000000, 0x70000000u);
    // Clearing bit 31 must not disturb the three bits set just before, so the top nibble ends at
    // 7.
    EXPECT_EQ(w1cd0[3].value & 0xF0000000, 0x70000000u);
    EXPECT_EQ(r.lines(), std::vector<std::string>{std::string("Jaguar3: cal_init (") +
                                                  (die == Die::c ? "2464" : "2611") + " pairs) applied"});
    EXPECT_EQ(count / 2, die == Die::c ? 2464u : 2611u);
    // Every pair that is not a pause reached the chip as a full write.
    size_t writes = 0, pauses = 0;
    // Sorts the pairs by the writer's own pause range, 0xF9 to 0xFE.
    for (uint32_t i = 0; i + 1 < count; i += 2) (words[i] >= 0xF9 && words[i] <= 0xFE ? pauses : writes) += 1;
    // The 4 stands for the single-bit writes ahead of the table.
    EXPECT_EQ(r.count('w'), writes + 4);
    EXPECT_EQ(r.noting->flushes.size(), pauses);
  }
}

// Runs five programs on one chip and then checks the state they leave together, so a later program
// that overwrote an earlier one's field would fail here.
TEST(Programs, FixedPrograms) {
  for (Die die : {Die::c, Die::e}) {
    const std::string name = j3test::die_name(die);
    Rig r(die);
    auto hal = r.hal();
    // The type has to be set before the DPK call, whose log line reports it.
    hal.phy_ctx.rfe = 21;
    r.mark();
    hal.bf_init();
    hal.config_phydm_parameter_init();
    hal.enable_tx_path();
    hal.txbf_rfmode_sounder();
    hal.dpk_force_bypass_8822e();
    EXPECT_EQ(r.reg(0x14C0) & 0x0001F0BF, 0x0001A000u) << name;
    EXPECT_EQ(r.reg(0x167C, 1), 0x70u) << name;
    EXPECT_EQ(r.reg(0x1680, 2), 0u) << name;
    EXPECT_EQ(r.reg(0x042F, 1) & 0x40, 0x40u) << name;
    EXPECT_EQ(r.reg(0x045F, 1), 0x10u) << name;
    EXPECT_EQ(r.reg(0x06DF, 1) & 0x3F, 0x04u) << name;
    expect_fields(r, {{0x180C, 0x3, 3}, {0x180C, 0x10000000, 1}, {0x410C, 0x3, 3}, {0x410C, 0x10000000, 1},
                      {0x1C3C, 0x3, 3}, {0x1C80, 0x3F000000, 0x22}, {0x1C90, 0x8000, 0},
                      {0x1CD0, 0x70000000, 7}},
                  name);
    EXPECT_EQ(r.reg(0x0000) & 0x10000, 0x10000u) << name << ": reset pulse ends high";
    // Fields expected on both dies. The die's own values are appended below, before a single check
    // over the whole list.
    std::vector<Field> sounder = {{0x1C90, 0x100, 1}, {0x3FBC, 0x80000, 0}, {0x4FBC, 0x80000, 0},
                                  {0x1830, 0x20000000, 1}, {0x4130, 0x20000000, 1}, {0x1E24, 0x800, 1},
                                  {0x1E24, 0x30000000, 2}, {0x1E24, 0x40000000, 1}, {0x0820, 0xFF, 0x33},
                                  {0x1E2C, 0xFFFF, 0x404}, {0x0820, 0xFFFF0000, 0x33}, {0x1E30, 0xFFFF, 0x404},
                                  {0x3CCC, 0xF, 3}};
    if (die == Die::e) {
      sounder.insert(sounder.end(), {{0x3CF8, 0xF, 4}, {0x3CFC, 0xFFFFF, 0xC1AFF}, {0x4CCC, 0xF, 3},
                                     {0x4CF8, 0xF, 1}, {0x4CFC, 0xFFFFF, 0x306BF}});
      sounder.insert(sounder.end(), {{0x1B00, 0x6, 0}, {0x1B08, 0xC000, 3}, {0x1B04, 0xFF, 0x5B},
                                     {0x1B60, 0xC000, 3}, {0x1B5C, 0xFF, 0x5B}});
    } else {
      // On the C die only the low two bits of 0x3CF8 are checked, and 0x4CF8 isn't checked at all.
      sounder.insert(sounder.end(), {{0x3CF8, 0x3, 2}, {0x3CFC, 0xFFFFF, 0x65AFF}, {0x4CCC, 0xF, 1},
                                     {0x4CFC, 0xFFFFF, 0x99230}});
    }
    expect_fields(r, sounder, name);
    // Five calls give three lines here: config_phydm_parameter_init logs nothing, and the DPK
    // bypass logs only on the E die.
    std::vector<std::string> lines = {"Jaguar3: bf_init (NDPA/MU TX setup) applied",
                                      "Jaguar3: TX path enabled (OFDM/CCK block + AGC/path bits)",
                                      "Jaguar3: txbf rf-mode (beamformer sounding RF/BB) applied"};
    if (die == Die::e) lines.push_back("Jaguar3(8822e): DPK force-bypass applied (rfe 21)");
    EXPECT_EQ(r.lines(), lines) << name;
  }
}

}  // namespace
