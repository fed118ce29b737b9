// A scripted bring-up of the emulated RTL8822B over libusb: every answer
// the bring-up waits for is there at its first read, the efuse walks back
// to each profile's logical map, the stand-in firmware boots, and a
// firmware image with one flipped byte never does.

#include "tests/sim/emu/bring_up.h"
#include "tests/sim/emu/emu.h"

#include "driver/jaguar2/firmware_8822b.h"
#include "driver/jaguar2/tables_8822b.h"
#include "sim/chip/efuse.h"
#include "tests/sim/standin/phy_walker.h"

#include <algorithm>
#include <map>
#include <set>

namespace sim::emu::test {
namespace {

using nlohmann::json;

class ScriptedBringUp : public EmuTest {
 protected:
  // Each call builds a new vector from the array, so a test may change a byte of its image without
  // touching the next test's.
  static std::vector<uint8_t> firmware() {
    return {array_mp_8822b_fw_nic, array_mp_8822b_fw_nic + array_mp_8822b_fw_nic_len};
  }
  // Every bounded poll took one read.
  static void at_first_read(BringUp const& b) {
    // With no polls logged the loop below would check nothing and still pass, so an empty log
    // fails here.
    ASSERT_FALSE(b.polls.empty());
    for (Poll const& p : b.polls) EXPECT_EQ(p.reads, 1) << p.what;
  }
};

// Matches a whole event line, not a part of one. The events are held in one local copy so that
// begin and end belong to the same container.
bool logged(Rtl8822b const& chip, std::string const& line) {
  const auto ev = chip.events();
  return std::find(ev.begin(), ev.end(), line) != ev.end();
}

// The steps share one chip and build on each other: the cut read here goes into the system
// configuration, the general information and the table walk. Steps the rest cannot do without use
// ASSERT, so the test stops there and does not report a run of follow-on failures.
TEST_F(ScriptedBringUp, EveryStepFindsItsAnswerAtTheFirstRead) {
  Adapter a = plug();
  BringUp b(*a.reg);

  EXPECT_EQ(b.chip_id(), 0x0A);
  b.pre_init_system_cfg();
  b.power_on();
  EXPECT_EQ(a.reg->rd(0x0005, 1) & 0x03, 0u) << "card enabled";
  EXPECT_EQ(a.reg->rd(0x10C3, 1) & 0x01, 0x01u);
  const ChipVersion v = b.chip_version();
  EXPECT_EQ(v.cut, 2);
  EXPECT_TRUE(v.two_paths);
  b.init_system_cfg(v.cut);

  ASSERT_TRUE(b.download_firmware(firmware()));
  EXPECT_EQ(a.reg->rd(0x0080, 2), 0xC078u);
  EXPECT_EQ(a.chip->firmware().program, sim::chip::Program::maker);

  ASSERT_TRUE(b.init_mac_cfg()) << "the link-list table";
  EXPECT_EQ(a.reg->rd(0x0208, 1) & 0x01, 0u);
  b.init_usb_cfg();
  b.enable_bb_rf(true);

  const auto map = b.efuse_map();
  EXPECT_EQ(map[0xCA], 0x00) << "RFE type 0";
  // The RFE type comes from the map just walked, so this step also depends on the efuse read being
  // right.
  ASSERT_TRUE(b.send_fw_general_info(map[0xCA], v.two_paths, v.cut, 7));
  EXPECT_TRUE(b.h2c_consumed) << "0x0244 = 0x024C";
  const auto h2c = a.chip->h2c();
  // The one call above sends two packets, general information as sequence 0 and PHY information as
  // sequence 1.
  ASSERT_EQ(h2c.size(), 2u);
  EXPECT_TRUE(h2c[0].consumed && h2c[1].consumed);
  EXPECT_TRUE(logged(*a.chip, "H2C GENERAL_INFO seq 0"));
  EXPECT_TRUE(logged(*a.chip, "H2C PHYDM_INFO seq 1 rfe 0 cut 2"));

  // The tables as the default chip's facts select them: each register
  // holds the last value the walk wrote to it.
  const size_t pairs = b.apply_tables(v.cut, 0);
  const standin_test::Facts facts{.cut = 2, .rfe = 0};
  // A later row for the same address replaces the earlier one, so the map ends with what the
  // register should hold. That is also why the number of pairs written must be larger than the
  // map.
  std::map<uint32_t, uint32_t> bb;
  // The list holds bare pointers, which have lost the array bounds, so the length is found again
  // by comparing the pointer with the table it came from.
  for (auto const* t : {&array_mp_8822b_phy_reg[0], &array_mp_8822b_agc_tab[0]}) {
    const size_t n = t == array_mp_8822b_phy_reg ? std::size(array_mp_8822b_phy_reg) : std::size(array_mp_8822b_agc_tab);
    for (auto const& [addr, value] : standin_test::walk(t, n, facts)) {
      // Rows addressed 0xF9 to 0xFE are not expected back as register contents.
      if (addr < 0xF9 || addr > 0xFE) bb[addr] = value;
    }
  }
  EXPECT_GT(pairs, bb.size());
  for (auto const& [addr, value] : bb) {
    // Bits 28 and 29 of 0x0808 are expected set whatever the table wrote: a row value of
    // 0x00000001 must read back as 0x30000001.
    const uint32_t want = addr == 0x0808 ? (value & ~0x30000000u) | 0x30000000u : value;
    EXPECT_EQ(a.chip->peek(addr, 4), want) << std::hex << addr;
  }
  std::map<std::pair<int, uint32_t>, uint32_t> rf;
  // Counts along with the list below, so radioa has to come first for path 0 and radiob second for
  // path 1.
  int path = 0;
  for (auto const& walked : {standin_test::walk(array_mp_8822b_radioa, facts), standin_test::walk(array_mp_8822b_radiob, facts)}) {
    for (auto const& [reg, value] : walked) {
      // The key is the low 8 bits of the register and the value is cut to 20 bits, so a row value
      // of 0xFFF12345 is expected back as 0x12345.
      if (reg != 0xFE && reg != 0xFFE) rf[{path, reg & 0xFF}] = value & 0xFFFFF;
    }
    ++path;
  }
  for (auto const& [at, value] : rf) {
    const uint32_t want = at.second == 0x18 ? value & ~0x8000u : value;  // bit 15 reads back 0: locked
    EXPECT_EQ(a.chip->rf(at.first, uint8_t(at.second)), want) << at.first << " " << std::hex << at.second;
  }
  EXPECT_EQ(a.chip->rf(0, 0x18) & 0xFF, 36u) << "a channel-36 word";

  b.config_trx_mode(v.two_paths);
  EXPECT_TRUE(b.lck());
  EXPECT_TRUE(b.lok_one_shot(0));
  EXPECT_TRUE(b.lok_one_shot(1));
  EXPECT_EQ(a.chip->rf(0, 0x08), 0u) << "the marker cleared";
  b.enable_rx();
  EXPECT_EQ(a.reg->rd(0x0C50, 1) & 0x7F, 0x40u);

  // Left to the end so that it covers the polls of every step above.
  at_first_read(b);
}

TEST_F(ScriptedBringUp, TheWholeScriptRuns) {
  Adapter a = plug();
  BringUp b(*a.reg);
  ASSERT_NO_THROW(b.run());
  EXPECT_EQ(a.reg->rd(0x0080, 2), 0xC078u);
  EXPECT_TRUE(b.locked);
  EXPECT_TRUE(b.lok_ok[0] && b.lok_ok[1]);
  at_first_read(b);
  // A set, because one kind of wait can be logged many times. Comparing the whole set catches a
  // wait that went missing as well as one that is new.
  std::set<std::string> waited;
  for (Poll const& p : b.polls) waited.insert(p.what);
  const std::set<std::string> expected = {"power 0x0005", "power 0x0006", "efuse byte", "coex ready", "beacon valid",
                                          "iddma ready", "iddma done", "firmware boot", "llt", "trx mode RF 0x33",
                                          "lck RF 0x18 bit 15", "lok marker A", "lok clear A", "lok marker B",
                                          "lok clear B"};
  EXPECT_EQ(waited, expected);
}

TEST_F(ScriptedBringUp, EveryEfuseProfileWalksBackToItsLogicalMap) {
  for (const char* profile : {"programmed", "blank", "no_thermal", "rfe_ff", "rfe3", "rfe5", "no_trims"}) {
    SCOPED_TRACE(profile);
    Adapter a = plug(json{{"model", "rtl8822b"}, {"efuse", profile}});
    BringUp b(*a.reg);
    b.power_on();
    const auto want = sim::chip::efuse_profile(profile, 0x0BDA, 0xB812, 1024).logical;
    const auto got = b.efuse_map();
    // The walk covers the 512 bytes of the map read back, so the profile's logical map must be at
    // least that long.
    EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin()));
    at_first_read(b);
  }
}

TEST_F(ScriptedBringUp, AFirmwareWithAFlippedByteInOneChunkNeverBoots) {
  struct Case {
    const char* what;
    // An offset into the whole image. DMEM starts at 64 and IMEM at 32832, each counted in chunks
    // of 4096 bytes. The last case lands at IMEM offset 128403; 31 full chunks end at 126976, so
    // it falls in the short 32nd.
    size_t byte;
  } const cases[] = {{"DMEM, its second chunk", 64 + 4096 + 100},
                     {"IMEM, its fourth chunk", 32832 + 3 * 4096 + 17},
                     {"IMEM, its last chunk", 32832 + 128408 - 5}};
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    Adapter a = plug();
    BringUp b(*a.reg);
    b.pre_init_system_cfg();
    b.power_on();
    b.init_system_cfg(b.chip_version().cut);
    std::vector<uint8_t> fw = firmware();
    // XOR with a value other than zero changes the byte whatever it held.
    fw[c.byte] ^= 0x5A;
    EXPECT_FALSE(b.download_firmware(fw));
    ASSERT_FALSE(b.polls.empty());
    // The poll must be in the log at all: a download that gave up before waiting for the boot
    // would also return false, but for another reason.
    auto boot = std::find_if(b.polls.begin(), b.polls.end(), [](Poll const& p) { return p.what == "firmware boot"; });
    ASSERT_NE(boot, b.polls.end());
    EXPECT_EQ(boot->reads, 0) << "5,001 reads, none 0xC078";
    EXPECT_NE(a.reg->rd(0x0080, 2), 0xC078u);
    EXPECT_EQ(a.chip->firmware().program, sim::chip::Program::other) << "the CPU runs and does nothing";
  }
}

}  // namespace
}  // namespace sim::emu::test
