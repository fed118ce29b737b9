// Power sequences, the chip version and the efuse map, on the emulated
// chip.
#include "tests/driver/jaguar2/rig.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace j2test {
namespace {

using jaguar2::ChipVariant;
using std::chrono::microseconds;
using std::chrono::milliseconds;

// A row of a power sequence as the chip must see it: 'w' a masked write of
// value under mask, 'p' a poll until the bits under mask equal value, 'd'
// a pause of value milliseconds.
struct Row {
  uint16_t reg;
  char kind;
  // The bits a 'w' row may change or a 'p' row compares; bits outside it must survive a write
  // unchanged. 'd' rows leave it at 0 and it is not looked at.
  uint8_t mask;
  uint8_t value;
};

// The order is part of the expectation, and so is each row's position: the 8821C table is made
// from this one by 1-based row number, so a row inserted or removed here shifts the drop list in
// the power-on test.
const std::vector<Row> kOn8822b = {
    {0x004A, 'w', 0x01, 0x00}, {0x0005, 'w', 0x98, 0x00}, {0xFF0A, 'w', 0xFF, 0x00},
    {0xFF0B, 'w', 0xFF, 0x00}, {0x0012, 'w', 0x02, 0x00}, {0x0012, 'w', 0x01, 0x01},
    {0x0020, 'w', 0x01, 0x01}, {0x0001, 'd', 0x00, 1},    {0x0000, 'w', 0x20, 0x00},
    {0x0005, 'w', 0x1C, 0x00}, {0x0006, 'p', 0x02, 0x02}, {0xFF1A, 'w', 0xFF, 0x00},
    {0x0006, 'w', 0x01, 0x01}, {0x0005, 'w', 0x80, 0x00}, {0x0005, 'w', 0x18, 0x00},
    {0x10C3, 'w', 0x01, 0x01}, {0x0005, 'w', 0x01, 0x01}, {0x0005, 'p', 0x01, 0x00},
    {0x0020, 'w', 0x08, 0x08}, {0x10A8, 'w', 0xFF, 0x00}, {0x10A9, 'w', 0xFF, 0xEF},
    {0x10AA, 'w', 0xFF, 0x0C}, {0x0029, 'w', 0xFF, 0xF9}, {0x0024, 'w', 0x04, 0x00},
    {0x00AF, 'w', 0x20, 0x20},
};
// Row 10 waits for bit 0x02 of 0x0005, which row 9 has just set, to read back as 0. That is the
// wait the hanging power-off test stretches to its limit.
const std::vector<Row> kOff8822b = {
    {0x0093, 'w', 0xFF, 0xC4}, {0x001F, 'w', 0xFF, 0x00}, {0x00EF, 'w', 0xFF, 0x00},
    {0xFF1A, 'w', 0xFF, 0x30}, {0x0049, 'w', 0x02, 0x00}, {0x0006, 'w', 0x01, 0x01},
    {0x0002, 'w', 0x02, 0x00}, {0x10C3, 'w', 0x01, 0x00}, {0x0005, 'w', 0x02, 0x02},
    {0x0005, 'p', 0x02, 0x00}, {0x0020, 'w', 0x08, 0x00}, {0x0000, 'w', 0x20, 0x20},
    {0x0007, 'w', 0xFF, 0x20}, {0x0067, 'w', 0x20, 0x00}, {0x004A, 'w', 0x01, 0x00},
    {0x0081, 'w', 0xC0, 0x00}, {0x0005, 'w', 0x18, 0x08}, {0x0090, 'w', 0x02, 0x00},
};

// rows without the 1-based row numbers in drop, plus extra at the end.
std::vector<Row> without(const std::vector<Row>& rows, std::vector<int> drop,
                         std::vector<Row> extra = {}) {
  std::vector<Row> out;
  for (size_t i = 0; i < rows.size(); ++i)
    if (std::find(drop.begin(), drop.end(), int(i + 1)) == drop.end()) out.push_back(rows[i]);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// Walks the trace from `at` through the rows; false (with a failure) at
// the first access that is not the row's.
bool replayed(const std::vector<Access>& t, size_t& at, const std::vector<Row>& rows) {
  for (size_t r = 0; r < rows.size(); ++r) {
    const Row& row = rows[r];
    SCOPED_TRACE(testing::Message() << "row " << r + 1 << " reg 0x" << std::hex << row.reg);
    if (row.kind == 'd') {
      // A pause leaves no access of its own, so it can be measured just between two neighbours.
      // With no access before or after it there is nothing to measure and the replay fails.
      if (at == 0 || at >= t.size()) return false;
      // `at` is not moved on here: t[at] belongs to the next row, which still has to check it. The
      // comparison is a lower bound, so a longer pause passes too.
      EXPECT_GE(t[at].at - t[at - 1].at, milliseconds(row.value));
      continue;
    }
    if (at >= t.size()) {
      ADD_FAILURE() << "trace ends";
      return false;
    }
    // Write rows and poll rows both begin with a one-byte read, since a masked write has to fetch
    // the bits it keeps.
    const Access& read = t[at++];
    EXPECT_TRUE(read.op == 'r' && read.addr == row.reg && read.width == 1);
    if (row.kind == 'p') {
      // XOR leaves a 1 wherever read and wanted value differ, and the mask drops the bits that do
      // not matter. A poll row consumes a single read, so the emulated chip must answer with the
      // wanted bits at once; a repeated poll would put the next row out of step.
      EXPECT_EQ((read.value ^ row.value) & row.mask, 0u);
      continue;
    }
    if (at >= t.size()) return false;
    const Access& write = t[at++];
    EXPECT_TRUE(write.op == 'w' && write.addr == row.reg && write.width == 1);
    // The written byte takes masked bits from the row and the others from the read before it. With
    // mask 0x98, value 0x00 and a read of 0xFF, the chip must see 0x67.
    EXPECT_EQ(write.value, (read.value & ~row.mask & 0xFFu) | (row.value & row.mask));
    // Stops at the first bad row, because later rows would be compared with the wrong accesses and
    // bury the real failure. HasFailure covers the whole running test, so a poll mismatch noted
    // above also ends the replay at the next write row.
    if (::testing::Test::HasFailure()) return false;
  }
  return true;
}

TEST(Jaguar2Power, PowerOnReplaysPowerOffThenPowerOnRowByRow) {
  struct Case {
    ChipVariant variant;
    std::vector<Row> off, on;
  };
  // The 8821C tables are stated as differences. Power-off loses 2 of 18 rows, leaving 16; power-on
  // loses 11 of 25 and gains one write of 0x007C, leaving 15.
  const Case cases[] = {
      {ChipVariant::kRtl8822b, kOff8822b, kOn8822b},
      {ChipVariant::kRtl8821c, without(kOff8822b, {3, 4}),
       without(kOn8822b, {3, 4, 5, 6, 12, 20, 21, 22, 23, 24, 25}, {{0x007C, 'w', 0x02, 0x00}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.variant));
    Rig rig;
    auto hal = rig.hal(c.variant);
    rig.mark();
    hal.power_on();
    // One position runs through both replays, so power-on has to begin at the very access after
    // power-off's last one.
    size_t at = 0;
    ASSERT_TRUE(replayed(rig.trace(), at, c.off));
    ASSERT_TRUE(replayed(rig.trace(), at, c.on));
    // Accesses left over after the last row would mean that the driver did more than the tables
    // say.
    EXPECT_EQ(at, rig.trace().size());
    // Both tables end with their end row.
    EXPECT_EQ(c.off.size() + 1, c.variant == ChipVariant::kRtl8822b ? 19u : 17u);
    EXPECT_EQ(c.on.size() + 1, c.variant == ChipVariant::kRtl8822b ? 26u : 16u);
    EXPECT_EQ(rig.lines(), (std::vector<std::string>{
                               "Jaguar2: power-off (card-disable) sequence applied",
                               "Jaguar2: power-on sequence complete (card active)"}));
  }
}

TEST(Jaguar2Power, APowerOnPollThatNeverMatchesThrowsAfterItsReads) {
  struct Case {
    bool usb;
    size_t reads;  // of 0x0006 once power-off is through
  };
  // Off USB the chip's power state machine gets one kick (0x0004 bit 3) and
  // a second round of polls.
  for (const Case c : {Case{true, 5000}, Case{false, 10000}}) {
    SCOPED_TRACE(c.usb);
    sim::chip::Options o;
    // Row 11 of the power-on table waits for bit 0x02 of this register, so a preset of 0 keeps
    // that poll from ever matching. Power-off does not poll it and still gets through.
    o.presets[0x0006] = 0x00;  // the power-ready bit never comes
    Rig rig(o, c.usb);
    auto hal = rig.hal();
    rig.mark();
    try {
      hal.power_on();
      ADD_FAILURE() << "no throw";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "Jaguar2: power-on poll timeout (chip not responding)");
    }
    auto reads = rig.at('r', 0x0006);
    reads.erase(reads.begin());  // power-off's write of 0x0006 reads it first
    EXPECT_EQ(reads.size(), c.reads);
    // Index 4999 is the last read of the first round in both cases, so the 10 microsecond spacing,
    // 49990 in all, is measured without the kick that follows off USB.
    EXPECT_EQ(reads[4999].at - reads[0].at, microseconds(10 * 4999));
    // The single kick shows up as two writes of 0x0004. On USB the register must stay untouched,
    // as the poll gives up after its first round.
    EXPECT_EQ(rig.at('w', 0x0004).size(), c.usb ? 0u : 2u);
    EXPECT_FALSE(rig.logged("Jaguar2: power-on sequence complete (card active)"));
  }
}

// In contrast to the power-on poll, a power-off poll that runs out is not an error: power_on()
// must carry on into the power-on rows and finish.
TEST(Jaguar2Power, APowerOffPollThatNeverMatchesGoesOn) {
  sim::chip::Options o;
  sim::chip::DelayFault never;
  never.answer = sim::chip::Answer::power;
  never.never = true;
  never.times = 1;  // only card disable's request hangs
  o.faults.delays.push_back(never);
  Rig rig(o);
  auto hal = rig.hal();
  rig.mark();
  hal.power_on();
  size_t polls = 0;
  for (const Access& a : rig.trace()) {
    // Counts just the reads that still find the request bit set. Reads of 0x0005 by other rows,
    // once the bit is clear, stay out of the total.
    if (a.op == 'r' && a.addr == 0x0005 && (a.value & 0x02)) ++polls;
  }
  EXPECT_EQ(polls, 2000u + 1);  // the poll's own reads, and the next write's read
  EXPECT_TRUE(rig.logged("Jaguar2: power-on sequence complete (card active)"));
}

TEST(Jaguar2ChipVersion, Sys_cfg1NamesCutFabPathsAndTestChip) {
  struct Case {
    uint32_t sys_cfg1;
    ChipVariant variant;
    const char* line;
  };
  // In these rows the cut is the nibble at bits 12-15, so 0x00845000 gives 5. Bit 27 is set in
  // both 2T2R rows, and bit 23 in the test-chip row alone. Bits 18-19 go with the fab: 0 and 3
  // read TSMC, 1 SMIC and 2 UMC.
  const Case cases[] = {
      {0x080C2000, ChipVariant::kRtl8822b,
       "Jaguar2 chip: 8822B cut=2 (TSMC) 2T2R (SYS_CFG1=0x080c2000)"},
      {0x00845000, ChipVariant::kRtl8822b,
       "Jaguar2 chip: 8822B cut=5 (SMIC,test) 1T1R (SYS_CFG1=0x00845000)"},
      {0x08083000, ChipVariant::kRtl8822b,
       "Jaguar2 chip: 8822B cut=3 (UMC) 2T2R (SYS_CFG1=0x08083000)"},
      {0x00001000, ChipVariant::kRtl8821c,
       "Jaguar2 chip: 8821C cut=1 (TSMC) 1T1R (SYS_CFG1=0x00001000)"},
  };
  for (const Case& c : cases) {
    sim::chip::Options o;
    set_sys_cfg1(o, c.sys_cfg1);
    Rig rig(o);
    auto hal = rig.hal(c.variant);
    rig.mark();
    hal.read_chip_version();
    // Comparing the whole list also demands that reading the version logs exactly one line.
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line});
  }
}

// ---- Efuse

// A physical efuse image written entry by entry, as a programmer would.
struct Image {
  std::vector<uint8_t> bytes;
  // A one-byte header (blocks 0-15) or the two-byte one, then the words
  // whose enable bit is clear.
  Image& entry(int block, uint8_t enables, std::vector<uint8_t> words, bool long_form = false) {
    if (long_form || block >= 16) {
      // The low three block bits go into the first byte, whose low five bits are always 0x0F, the
      // mark of a long header; the rest go into the second. Block 37 (100101) with enables 0xD
      // becomes 0xAF, 0x4D.
      bytes.push_back(uint8_t((block & 7) << 5 | 0x0F));
      bytes.push_back(uint8_t((block >> 3) << 4 | enables));
    } else {
      bytes.push_back(uint8_t(block << 4 | enables));
    }
    bytes.insert(bytes.end(), words.begin(), words.end());
    // Returning the object lets entries be chained on a temporary; the `.bytes` at the end of such
    // a chain is copied before the temporary goes.
    return *this;
  }
  Image& raw(std::vector<uint8_t> b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
};

std::array<uint8_t, 512> blank_map() {
  std::array<uint8_t, 512> m;
  // 0xFF is what an unprogrammed byte reads as, so expected maps start here and then receive the
  // programmed bytes.
  m.fill(0xFF);
  return m;
}

std::array<uint8_t, 512> map_of(Rig& rig, ChipVariant v = ChipVariant::kRtl8822b) {
  auto hal = rig.hal(v);
  // Starts at zero, not 0xFF, so that an offset the driver forgot to fill shows up as a difference
  // from the expected map.
  std::array<uint8_t, 512> m{};
  hal.read_efuse_logical_map(m.data(), 512, false);
  return m;
}

TEST(Jaguar2Efuse, ThePhysicalChainWalksIntoTheLogicalMap) {
  struct Case {
    const char* what;
    std::vector<uint8_t> image;
    std::vector<std::pair<int, uint8_t>> programmed;  // the rest 0xFF
  };
  const std::vector<uint8_t> eight = {1, 2, 3, 4, 5, 6, 7, 8};
  std::vector<uint8_t> to_1022;  // entries that carry nothing, up to address 1022
  // Each pair is a long header with enables 0xF, so it takes two bytes and no data: 511 pairs fill
  // addresses 0 to 1021. The case then puts header 0x10 at 1022 and 0xAB at 1023; the next data
  // byte would be at 1024.
  for (int i = 0; i < 511; ++i) to_1022.insert(to_1022.end(), {0x0F, 0x0F});
  // A byte lands at block * 8 + word * 2 + 0 or 1. Block 1 with enables 0x5 (0101) carries words 1
  // and 3, hence offsets 10, 11, 14 and 15. Block 100 would start at 800, past the 512 bytes of
  // the map.
  const Case cases[] = {
      {"blank", {}, {}},
      {"enables 0x0: the whole block", Image().entry(2, 0x0, eight).bytes,
       {{16, 1}, {17, 2}, {18, 3}, {19, 4}, {20, 5}, {21, 6}, {22, 7}, {23, 8}}},
      // (An even block with enables 0xF would read as a long header.)
      {"enables 0xF: nothing, and no byte taken",
       Image().entry(3, 0xF, {}).entry(4, 0xE, {9, 10}).bytes, {{32, 9}, {33, 10}}},
      {"word 1 and 3 only", Image().entry(1, 0x5, {0xA1, 0xA2, 0xB1, 0xB2}).bytes,
       {{10, 0xA1}, {11, 0xA2}, {14, 0xB1}, {15, 0xB2}}},
      {"a long header without words is skipped",
       Image().raw({0x2F, 0x3F}).entry(1, 0xE, {0x11, 0x22}).bytes, {{8, 0x11}, {9, 0x22}}},
      {"long header: block from both bytes",
       Image().entry(37, 0xD, {0x33, 0x44}, true).bytes, {{37 * 8 + 2, 0x33}, {37 * 8 + 3, 0x44}}},
      {"a later entry overrides earlier words",
       Image().entry(4, 0xC, {1, 2, 3, 4}).entry(4, 0xE, {9, 9}).bytes,
       {{32, 9}, {33, 9}, {34, 3}, {35, 4}}},
      {"block 100 lies beyond the map: stored nowhere, its words still taken",
       Image().entry(100, 0xE, {0x55, 0x66}).entry(5, 0xE, {0x77, 0x88}).bytes,
       {{40, 0x77}, {41, 0x88}}},
      {"data that would reach address 1024 ends the walk",
       Image().raw(to_1022).raw({0x10, 0xAB}).bytes, {{8, 0xAB}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::chip::Options o;
    // The blank case still hands the chip an explicit image, one unprogrammed byte, rather than an
    // empty one.
    o.efuse_image = c.image.empty() ? std::vector<uint8_t>{0xFF} : c.image;
    Rig rig(o);
    auto expected = blank_map();
    for (auto [offset, value] : c.programmed) expected[size_t(offset)] = value;
    EXPECT_EQ(map_of(rig), expected);
  }
}

TEST(Jaguar2Efuse, UnreadableBytes) {
  // Entries at 0 (block 1, one word at 1-2) and 3 (block 2, one word at 4-5).
  const auto image = Image().entry(1, 0xE, {0x11, 0x22}).entry(2, 0xE, {0x33, 0x44}).bytes;
  struct Case {
    const char* what;
    int unreadable;
    std::vector<std::pair<int, uint8_t>> programmed;
  };
  // The two kinds of byte fail differently. Without the header at 3 the walk cannot know what
  // follows, so block 2 is lost. Without the data byte at 1 just offset 8 is lost: the address
  // still moves on, and offset 9 and block 2 decode as usual.
  const Case cases[] = {
      {"a header ends the walk", 3, {{8, 0x11}, {9, 0x22}}},
      {"a data byte stays 0xFF", 1, {{9, 0x22}, {16, 0x33}, {17, 0x44}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::chip::Options o;
    o.efuse_image = image;
    sim::chip::DelayFault never;
    never.answer = sim::chip::Answer::efuse;
    never.never = true;
    never.from_addr = c.unreadable;
    // Limits the fault to a single hang, so that the bytes after the unreadable one can still be
    // read.
    never.times = 1;
    o.faults.delays.push_back(never);
    Rig rig(o);
    auto expected = blank_map();
    for (auto [offset, value] : c.programmed) expected[size_t(offset)] = value;
    EXPECT_EQ(map_of(rig), expected);
  }
}

TEST(Jaguar2Efuse, RfeTypeAndPermanentAddress) {
  struct Case {
    const char* profile;
    bool usb;
    uint8_t rfe;
    const char* line;
    bool mac;
  };
  // An rfe byte of 0xFF counts as unprogrammed and gives 0, with a different log line from a
  // programmed 0. The last row repeats the first off USB, where the type is still found but the
  // address is not.
  const Case cases[] = {
      {"programmed", true, 0, "Jaguar2: EFUSE rfe_type=0x00", true},
      {"rfe3", true, 3, "Jaguar2: EFUSE rfe_type=0x03", true},
      {"rfe_ff", true, 0, "Jaguar2: EFUSE rfe_type unprogrammed (0xff) -> default 0", true},
      {"blank", true, 0, "Jaguar2: EFUSE rfe_type unprogrammed (0xff) -> default 0", false},
      {"programmed", false, 0, "Jaguar2: EFUSE rfe_type=0x00", false},  // no PCIe address there
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.profile << " usb " << c.usb);
    sim::chip::Options o;
    o.efuse = c.profile;
    Rig rig(o, c.usb);
    auto hal = rig.hal();
    rig.mark();
    EXPECT_EQ(hal.read_efuse_rfe(), c.rfe);
    EXPECT_EQ(rig.lines(), std::vector<std::string>{c.line});
    uint8_t mac[6] = {};
    EXPECT_EQ(hal.perm_mac(mac), c.mac);
    if (c.mac) {
      EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
                (std::vector<uint8_t>{0x02, 0x54, 0x4F, 0x56, 0x41, 0x01}));
    }
    // A null buffer is refused even in the cases where an address exists.
    EXPECT_FALSE(hal.perm_mac(nullptr));
    // 512 is the first offset past the map. Reading there gives the value of an unprogrammed byte
    // instead of running off the array.
    EXPECT_EQ(hal.efuse_logical_byte(512), 0xFF);
    EXPECT_EQ(hal.efuse_logical_byte(0xFFFF), 0xFF);
  }
}

TEST(Jaguar2Efuse, AnAllZeroAddressIsNoAddressAndOnPcieItComesFrom0x0d0) {
  // Block * 8 is the logical offset, so block 26 starts at 0x0D0 and block 32 at 0x100. The USB
  // address begins at 0x107, the last byte of block 32, and runs to 0x10C in block 33; 0x70 at
  // 0x10D must not appear in it.
  Image img;
  img.entry(26, 0x8, {0, 0, 0, 0, 0, 0});                  // 0x0D0-0x0D5 all zero
  img.entry(32, 0x0, {0, 0, 0, 0, 0, 0, 0, 0x10}, true);     // 0x100-0x107
  img.entry(33, 0x8, {0x20, 0x30, 0x40, 0x50, 0x60, 0x70}, true);  // 0x108-0x10D
  for (bool usb : {true, false}) {
    sim::chip::Options o;
    o.efuse_image = img.bytes;
    Rig rig(o, usb);
    auto hal = rig.hal();
    uint8_t mac[6];
    // Both buses see the same image, so the result depends on where each looks: USB finds
    // 10:20:30:40:50:60, PCIe finds six zeros and reports no address.
    EXPECT_EQ(hal.perm_mac(mac), usb);
    if (usb) {
      EXPECT_EQ(std::vector<uint8_t>(mac, mac + 6),
                (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
    }
  }
}

TEST(Jaguar2Efuse, TheDumpSwitchLogsThePhysicalRowsAndTheIdentity) {
  sim::chip::Options o;
  Rig rig(o);
  rig.config.debug.efuse_option = 1;
  auto hal = rig.hal();
  rig.mark();
  hal.read_efuse_rfe();
  const auto rows = rig.lines_with("Jaguar2: EFUSE phys[");
  // Sixteen rows of sixteen bytes cover physical addresses 0x000 to 0x0FF. It is an ASSERT because
  // rows[0] and rows[15] are indexed below.
  ASSERT_EQ(rows.size(), 16u);
  const auto phys = rig.chip->efuse();
  std::string first = "Jaguar2: EFUSE phys[000]: ";
  for (int i = 0; i < 16; ++i) {
    // Two hex digits, a space and the terminator make exactly four. The space after the last byte
    // stays, as the logged row has it too.
    char b[4];
    std::snprintf(b, sizeof b, "%02x ", phys[size_t(i)]);
    first += b;
  }
  EXPECT_EQ(rows[0], first);
  EXPECT_EQ(rows[15].substr(0, 26), "Jaguar2: EFUSE phys[0f0]: ");
  EXPECT_TRUE(rig.logged(
      "Jaguar2: EFUSE dump VID=0bda PID=b812 chplan(0xB8)=20 rfe(0xCA)=00 txcal(0xC8)=22"));
}

}  // namespace
}  // namespace j2test
