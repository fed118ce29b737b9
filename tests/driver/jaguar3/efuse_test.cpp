// The efuse of both dies on the emulated chip: every profile, the
// RTL8822E's byte access and power switch, its cache and TX power bases,
// the permanent MAC address, the probe and the RFE type; the walks against
// a decoder of their own on random efuses.

#include "sim/chip/efuse.h"
#include "tests/driver/jaguar3/rig.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using j3test::Die;
using j3test::Rig;

// Checks the HAL's efuse functions against an emulated chip whose contents come from named
// profiles or encoded images. A walk's result is compared with the logical map the image was made
// from, with a second decoder kept here, or with both, so an error shared by encoder and HAL still
// shows. Most tests build a Rig, call mark() and then judge the register trace, log lines and
// virtual time since that mark, so setup accesses must come before it. The cache tests also set
// efuse_cached and efuse_map by hand to separate cached answers from walked ones.
char die_char(Die d) { return d == Die::c ? 'c' : 'e'; }

// The buffer starts as 0x00, not 0xFF, so a byte the walk fails to initialise differs from an
// unprogrammed one and fails the comparison.
std::vector<uint8_t> hal_map(Rig& r, size_t len) {
  auto hal = r.hal();
  std::vector<uint8_t> map(len, 0x00);
  hal.read_efuse_logical_map(map.data(), map.size());
  return map;
}

// A decoder of the physical bytes, written straight from the packing
// rules, for both dies.
std::vector<uint8_t> reference_decode(Die die, const std::vector<uint8_t>& phys, size_t len) {
  std::vector<uint8_t> map(len, 0xFF);
  // Positions past the image or past 1023 read as blank. An image encoded for 2048 bytes is
  // therefore still judged by its first 1024 alone.
  auto at = [&](size_t p) -> uint8_t { return p < phys.size() && p < 1024 ? phys[p] : 0xFF; };
  // An enable bit is active low: a set bit means the word is absent and takes no bytes. Enables
  // 0x0E store word 0 only, so p moves by two; 0x04 skips word 2 and moves p by six.
  auto put = [&](size_t block, uint8_t enables, size_t& p) {
    for (size_t word = 0; word < 4; ++word) {
      if ((enables >> word) & 1) continue;
      for (size_t b = 0; b < 2; ++b, ++p) {
        // Data beyond len is dropped, yet p still advances in the loop. Otherwise the next header
        // would be looked for inside this block's data.
        if (block * 8 + word * 2 + b < len) map[block * 8 + word * 2 + b] = at(p);
      }
    }
  };
  size_t p = 0;
  if (die == Die::c) {
    while (p < 1024 && at(p) != 0xFF) {
      const uint8_t h = at(p);
      // Low bits 0x0F announce a second header byte. Any other value is a complete header: 0x2E is
      // block 2 with word 0, which fills map bytes 16 and 17.
      if ((h & 0x1F) != 0x0F) {
        ++p;
        put(h >> 4, h & 0x0F, p);
      } else {
        // The second header byte would lie at 1024, outside the efuse, so the map ends here.
        if (p == 1023) break;
        const uint8_t h2 = at(p + 1);
        p += 2;
        // The first byte gives the low three bits of the block and the second the upper four. 0x6F
        // 0x5E is 3 | 5 << 3 = 0x2B, word 0, map byte 0x158. A second byte ending in 0xF carries
        // no words and is passed over.
        if ((h2 & 0x0F) != 0x0F) put(size_t(h >> 5) | size_t(h2 >> 4) << 3, h2 & 0x0F, p);
      }
    }
    return map;
  }
  int blanks = 0;
  // On this die a blank does not end the map by itself; 64 of them in a row do.
  while (p < 1024 && blanks < 64) {
    const uint8_t h = at(p);
    if (h == 0xFF) {
      ++blanks;
      ++p;
      continue;
    }
    // A programmed header must have 3 in its high nibble. Anything else ends the map, even if
    // valid blocks follow.
    if (h >> 4 != 3) break;
    const uint8_t h2 = at(p + 1);
    p += 2;
    // 0x32 0xAE gives block 2 << 4 | 0xA = 0x2A with word 0, so the data goes to 0x150 and 0x151.
    put(size_t(h & 0x0F) << 4 | size_t(h2 >> 4), h2 & 0x0F, p);
    // The limit applies to one run, so each block found starts the count again.
    blanks = 0;
  }
  return map;
}

TEST(Efuse, EveryProfileDecodesToItsMap) {
  struct Row {
    Die die;
    const char* profile;
  };
  const Row rows[] = {{Die::c, "programmed"},   {Die::c, "blank"},        {Die::c, "rfe_ff"},
                      {Die::e, "programmed"},   {Die::e, "blank"},        {Die::e, "no_pa_bias"},
                      {Die::e, "no_thermal"},   {Die::e, "rfe_01"},       {Die::e, "rfe_25"},
                      {Die::e, "blank_run_63"}, {Die::e, "blank_run_64"}};
  for (const auto& row : rows) {
    const auto image = sim::chip::jaguar3_efuse_profile(die_char(row.die), row.profile);
    sim::chip::Options o;
    o.efuse = row.profile;
    Rig r(row.die, o);
    const auto map = hal_map(r, 512);
    EXPECT_EQ(map, std::vector<uint8_t>(image.logical.begin(), image.logical.end()))
        << j3test::die_name(row.die) << " " << row.profile;
    // This second comparison ties the reference decoder to the profiles too, which the random test
    // below relies on.
    EXPECT_EQ(map, reference_decode(row.die, image.physical, 512)) << row.profile;
  }
  // The block behind 63 blanks is found, the one behind 64 is not.
  for (const char* name : {"blank_run_63", "blank_run_64"}) {
    sim::chip::Options o;
    o.efuse = name;
    Rig r(Die::e, o);
    const auto map = hal_map(r, 512);
    // Map byte 0x157 is the last byte of block 0x2A (0x2A * 8 + 7). It stays 0xFF when the walk
    // gives up before reaching that block.
    EXPECT_EQ(map[0x157] != 0xFF, std::string(name) == "blank_run_63") << name;
  }
}

TEST(Efuse, WalksAgreeWithTheReferenceOnRandomEfuses) {
  // The fixed seed makes a failing round repeatable. Adding or reordering rng() calls changes
  // every later image.
  std::mt19937 rng(104);
  for (int round = 0; round < 40; ++round) {
    const Die die = round % 2 ? Die::e : Die::c;
    std::array<uint8_t, sim::chip::kEfuseMapBytes> logical;
    logical.fill(0xFF);
    for (int n = int(rng() % 60); n > 0; --n) logical[rng() % logical.size()] = uint8_t(rng());
    sim::chip::EfuseEOptions eo;
    // Runs of 0 to 69 blanks fall on both sides of the 64 limit, so some walks lose blocks. That
    // is why the result is compared with the reference and not with the logical map.
    eo.blank_run = int(rng() % 70);
    eo.blank_before_block = int(rng() % 64);
    const auto image = die == Die::c ? sim::chip::encode_efuse(logical, {}, 1024)
                                     : sim::chip::encode_efuse_8822e(logical, {}, 2048, eo);
    sim::chip::Options o;
    o.efuse_image = image.physical;
    Rig r(die, o);
    // Lengths from 64 to 511 need not be multiples of eight, so the map can end inside a block or
    // even inside a word.
    const size_t len = 64 + rng() % 448;
    EXPECT_EQ(hal_map(r, len), reference_decode(die, image.physical, len)) << "round " << round;
  }
}

TEST(Efuse, The8822eReadsEachByteThroughRegister30) {
  sim::chip::Options o;
  o.efuse = "programmed";
  Rig r(Die::e, o);
  auto hal = r.hal();
  // The efuse is powered before mark(), which keeps the switch's own accesses out of the trace
  // counted below.
  hal.efuse_pwr_cut_8822e(true);
  r.mark();
  const uint32_t before = r.reg(0x0030);
  const uint8_t v = hal.efuse_phys_read_8822e(0x0805);  // 0x805 & 0x7FF = 5
  const auto& t = r.trace();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[0].op, 'r');
  EXPECT_EQ(t[0].addr, 0x0030u);
  EXPECT_EQ(t[0].width, 4);
  EXPECT_EQ(t[1].op, 'w');
  EXPECT_EQ(t[1].addr, 0x0030u);
  // Bits 27, 28, 30 and 31 keep their values, the rest is cleared, and the position goes in from
  // bit 16: 5 << 16 is 0x00050000.
  EXPECT_EQ(t[1].value, (before & 0xD8000000u) | 5u << 16);
  // Each entry in flushes is the number of accesses made before that drain, so 2 places it after
  // the read and the write.
  EXPECT_EQ(r.noting->flushes, std::vector<size_t>{2}) << "a drain right after the write";
  EXPECT_EQ(t[2].op, 'r');
  EXPECT_EQ(t[2].at - r.marked_at, 50us) << "the first look 50 us later";
  EXPECT_EQ(t.size(), 3u) << "answered at the first look";
  EXPECT_EQ(v, sim::chip::jaguar3_efuse_profile('e', "programmed").physical[5]);

  // A position that never answers: 1,000 looks 50 us apart, then 0xFF.
  sim::chip::DelayFault never;
  never.answer = sim::chip::Answer::efuse;
  never.never = true;
  r.chip->add_fault(never);
  r.mark();
  EXPECT_EQ(hal.efuse_phys_read_8822e(6), 0xFF);
  // One read fetches the old register value and 1,000 more look for the answer. The 50 us before
  // each look add up to the 50 ms below.
  EXPECT_EQ(r.at('r', 0x0030).size(), 1001u);
  EXPECT_EQ(r.elapsed(), 50ms);
}

TEST(Efuse, The8822ePowerSwitch) {
  Rig r(Die::e);
  auto hal = r.hal();
  struct Step {
    char op;
    uint32_t addr;
    int width;
  };
  // Each step is a read followed by a write of the same register. Register 0x0000 gets three
  // separate pairs, so its bits change one at a time; powering off visits the registers in the
  // opposite order.
  const std::vector<Step> on = {{'r', 0x00CC, 1}, {'w', 0x00CC, 1}, {'r', 0x0000, 2}, {'w', 0x0000, 2},
                                {'r', 0x0000, 2}, {'w', 0x0000, 2}, {'r', 0x0000, 2}, {'w', 0x0000, 2},
                                {'r', 0x00A4, 4}, {'w', 0x00A4, 4}};
  const std::vector<Step> off = {{'r', 0x00A4, 4}, {'w', 0x00A4, 4}, {'r', 0x0000, 2}, {'w', 0x0000, 2},
                                 {'r', 0x0000, 2}, {'w', 0x0000, 2}, {'r', 0x0000, 2}, {'w', 0x0000, 2},
                                 {'r', 0x00CC, 1}, {'w', 0x00CC, 1}};
  for (bool power : {true, false}) {
    r.mark();
    hal.efuse_pwr_cut_8822e(power);
    const auto& t = r.trace();
    const auto& steps = power ? on : off;
    ASSERT_EQ(t.size(), steps.size()) << power;
    for (size_t i = 0; i < t.size(); ++i) {
      EXPECT_EQ(t[i].op, steps[i].op) << power << " step " << i;
      EXPECT_EQ(t[i].addr, steps[i].addr) << power << " step " << i;
      EXPECT_EQ(t[i].width, steps[i].width) << power << " step " << i;
    }
    // The 1 ms pause after the drain that follows the fourth (on) or sixth
    // (off) access.
    const size_t pause_after = power ? 4 : 6;
    EXPECT_EQ(r.noting->flushes, std::vector<size_t>{pause_after}) << power;
    EXPECT_EQ(t[pause_after].at - t[pause_after - 1].at, 1ms) << power;
    EXPECT_EQ(r.elapsed(), 1ms) << power;
    // The values written.
    if (power) {
      // Every expected value is built from the read just before it, so a write that disturbs a
      // neighbouring bit fails. The off branch undoes these five changes, last one first.
      EXPECT_EQ(t[1].value, t[0].value | 0x04);
      EXPECT_EQ(t[3].value, t[2].value | 0x4000);
      EXPECT_EQ(t[5].value, t[4].value | 0x8000);
      EXPECT_EQ(t[7].value, t[6].value & 0xFEFF);
      EXPECT_EQ(t[9].value, t[8].value | 0x00080000);
    } else {
      EXPECT_EQ(t[1].value, t[0].value & 0xFFF7FFFF);
      EXPECT_EQ(t[3].value, t[2].value | 0x0100);
      EXPECT_EQ(t[5].value, t[4].value & 0x7FFF);
      EXPECT_EQ(t[7].value, t[6].value & 0xBFFF);
      EXPECT_EQ(t[9].value, t[8].value & 0xFB);
    }
  }
}

TEST(Efuse, The8822eCache) {
  for (bool usb : {true, false}) {
    sim::chip::Options o;
    o.efuse = "programmed";
    Rig r(Die::e, o, usb);
    auto hal = r.hal();
    r.mark();
    hal.cache_efuse_8822e();
    const auto image = sim::chip::jaguar3_efuse_profile('e', "programmed");
    EXPECT_TRUE(hal.efuse_cached);
    // The comparison runs over the cache's own length, which need not be that of the profile's
    // map.
    EXPECT_TRUE(std::equal(hal.efuse_map.begin(), hal.efuse_map.end(), image.logical.begin()));
    std::vector<std::string> expected = {"Jaguar3(8822e): efuse decoded (0x22=30 0x4c=2a 0xca=ff)"};
    if (usb) expected.push_back("Jaguar3(8822e): efuse MAC 02:54:4f:56:41:05");
    EXPECT_EQ(r.lines(), expected) << usb;
    // The profile has its address at 0x157 only.
    EXPECT_EQ(hal.mac_valid, usb);
    // Bit 2 of 0x00CC is the first thing switched on and the last switched off, so finding it
    // clear shows that the power-off ran to its final write.
    EXPECT_EQ(r.reg(0x00CC, 1) & 0x04, 0u) << "powered off again";
  }
  // The RTL8822C has no cache.
  Rig c(Die::c);
  auto hal = c.hal();
  c.mark();
  hal.cache_efuse_8822e();
  EXPECT_TRUE(c.trace().empty());
  EXPECT_FALSE(hal.efuse_cached);
}

TEST(Efuse, TxPowerBaseByChannelGroup) {
  struct Row {
    int channel;
    int group;  // -1: below 5 GHz
  };
  // The rows sit on both edges of the groups, such as 42 and 43 or 155 and 156. Numbers like 43
  // that are no regular channel show that groups are ranges and not a list.
  const Row rows[] = {{14, -1}, {36, 0},   {42, 0},   {43, 1},   {48, 1},   {49, 2},   {58, 2},   {59, 3},
                      {64, 3},  {65, 4},   {100, 4},  {106, 4},  {107, 5},  {114, 5},  {115, 6},  {122, 6},
                      {123, 7}, {130, 7},  {131, 8},  {138, 8},  {139, 9},  {144, 9},  {145, 10}, {155, 10},
                      {156, 11}, {161, 11}, {162, 12}, {165, 12}, {171, 12}, {172, 13}, {177, 13}, {178, 13},
                      {181, 13}};
  Rig r(Die::e);
  auto hal = r.hal();
  hal.efuse_cached = true;
  hal.efuse_map.fill(0xFF);
  // Every group and path gets its own value, so a wrong index or swapped paths show. Group 13 ends
  // at 0x2F and 0x59, right before the two difference bytes.
  for (int g = 0; g < 14; ++g) {
    hal.efuse_map[size_t(0x22 + g)] = uint8_t(0x40 + g);
    hal.efuse_map[size_t(0x4C + g)] = uint8_t(0x60 + g);
  }
  // These bytes hold a signed difference that is added to the base. Left at 0xFF they would lower
  // each result by one.
  hal.efuse_map[0x30] = 0x00;
  hal.efuse_map[0x5A] = 0x00;
  for (const auto& row : rows) {
    r.mark();
    // Starting from 0 proves that the 0xFF expected below 5 GHz is written by the call.
    uint8_t a = 0, b = 0;
    hal.read_efuse_txpwr_base_8822e(uint8_t(row.channel), a, b);
    if (row.group < 0) {
      EXPECT_EQ(a, 0xFF);
      EXPECT_EQ(b, 0xFF);
      EXPECT_TRUE(r.lines().empty());
      continue;
    }
    EXPECT_EQ(a, 0x40 + row.group) << row.channel;
    EXPECT_EQ(b, 0x60 + row.group) << row.channel;
    char line[96];
    std::snprintf(line, sizeof line, "Jaguar3(8822e): efuse 5G ch%d grp%d ref A=0x%x B=0x%x", row.channel, row.group,
                  a, b);
    EXPECT_EQ(r.lines(), std::vector<std::string>{line});
    EXPECT_TRUE(r.trace().empty()) << "the cache serves it";
  }
}

TEST(Efuse, TxPowerBaseDifferenceNibble) {
  struct Row {
    uint8_t base, nibble, result;
  };
  // The nibble is a signed four-bit number: 0xE is -2, so 0x20 becomes 0x1E, and 0x7 is +7. The
  // sum wraps in a byte, 0x05 - 8 giving 0xFD, but an unprogrammed base of 0xFF stays 0xFF
  // whatever the difference.
  const Row rows[] = {{0x20, 0xE, 0x1E}, {0x20, 0x8, 0x18}, {0x05, 0x8, 0xFD}, {0xFF, 0x8, 0xFF}, {0x20, 0x7, 0x27}, {0x20, 0xF, 0x1F}};
  Rig r(Die::e);
  auto hal = r.hal();
  hal.efuse_cached = true;
  hal.efuse_map.fill(0xFF);
  for (const auto& row : rows) {
    hal.efuse_map[0x22] = row.base;
    // Only the low nibble counts: an unprogrammed 0xFF is -1.
    hal.efuse_map[0x30] = uint8_t(row.nibble == 0xF ? 0xFF : 0xA0 | row.nibble);
    hal.efuse_map[0x4C] = row.base;
    hal.efuse_map[0x5A] = row.nibble;
    uint8_t a = 0, b = 0;
    // Channel 36 belongs to group 0, so the bases come from 0x22 and 0x4C, the two bytes set
    // above.
    hal.read_efuse_txpwr_base_8822e(36, a, b);
    EXPECT_EQ(a, row.result) << int(row.base) << " " << int(row.nibble);
    EXPECT_EQ(b, row.result);
  }
  // Uncached, the same bases come from a walk of the efuse; the RTL8822C
  // has none.
  sim::chip::Options o;
  o.efuse = "programmed";
  Rig u(Die::e, o);
  auto uncached = u.hal();
  uint8_t a = 0, b = 0;
  u.mark();
  uncached.read_efuse_txpwr_base_8822e(149, a, b);
  // The expected results are 0x38 for the first path and 0x37 for the second.
  EXPECT_EQ(a, 0x30 + 10 - 2);  // channel 149: group 10
  EXPECT_EQ(b, 0x2A + 10 + 3);
  EXPECT_FALSE(u.at('r', 0x0030).empty());
  // Asking for a base walks the efuse but leaves the cache unfilled.
  EXPECT_FALSE(uncached.efuse_cached);
  Rig c(Die::c);
  auto chal = c.hal();
  c.mark();
  // The variables still hold the RTL8822E's results, so 0xFF here must come from this call.
  chal.read_efuse_txpwr_base_8822e(149, a, b);
  EXPECT_EQ(a, 0xFF);
  EXPECT_EQ(b, 0xFF);
  EXPECT_TRUE(c.trace().empty());
  EXPECT_TRUE(c.lines().empty());
}

// An RTL8822C efuse with different addresses at the USB and PCIe places.
std::vector<uint8_t> two_macs() {
  std::array<uint8_t, sim::chip::kEfuseMapBytes> m;
  m.fill(0xFF);
  const uint8_t usb[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t pcie[6] = {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA};
  // The address at 0x157 starts on the last byte of block 0x2A and continues in block 0x2B, so
  // reading it needs two blocks decoded.
  std::copy(usb, usb + 6, m.begin() + 0x157);
  std::copy(pcie, pcie + 6, m.begin() + 0x120);
  return sim::chip::encode_efuse(m, {}, 1024).physical;
}

TEST(Efuse, PermanentMacAddress) {
  struct Row {
    std::string name;
    Die die;
    bool usb;
    std::vector<uint8_t> efuse;  // empty: the blank profile
    bool ok;
    std::array<uint8_t, 6> mac;
  };
  const Row rows[] = {
      {"8822C on USB", Die::c, true, two_macs(), true, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}},
      {"8822C on PCIe", Die::c, false, two_macs(), true, {0x02, 0x66, 0x77, 0x88, 0x99, 0xAA}},
      {"8822C unprogrammed", Die::c, true, {}, false, {}},
      {"8822E before its cache", Die::e, true, two_macs(), false, {}},
  };
  for (const auto& row : rows) {
    sim::chip::Options o;
    if (row.efuse.empty()) o.efuse = "blank";
    o.efuse_image = row.efuse;
    Rig r(row.die, o, row.usb);
    auto hal = r.hal();
    std::array<uint8_t, 6> out{};
    // The null call comes first on purpose: it must return false without spoiling the real call
    // that follows.
    EXPECT_FALSE(hal.perm_mac(nullptr)) << row.name;
    EXPECT_EQ(hal.perm_mac(out.data()), row.ok) << row.name;
    if (row.ok) {
      EXPECT_EQ(out, row.mac) << row.name;
    }
    // A second call never walks again.
    r.mark();
    // This holds for the failing rows as well: a missing address is remembered and does not cause
    // another walk.
    EXPECT_EQ(hal.perm_mac(out.data()), row.ok) << row.name;
    EXPECT_TRUE(r.trace().empty()) << row.name;
  }
}

TEST(Efuse, ProbeAndRfeType) {
  sim::chip::Options o;
  o.efuse = "programmed";
  Rig c(Die::c, o);
  auto hal = c.hal();
  std::vector<uint8_t> buf(256, 0);
  EXPECT_TRUE(hal.probe_efuse_map(buf.data(), 256));
  EXPECT_EQ(buf[0], 0x29);
  EXPECT_EQ(buf[1], 0x81);
  c.mark();
  // A length one short of 256 and a null buffer are both refused before the chip is touched.
  EXPECT_FALSE(hal.probe_efuse_map(buf.data(), 255));
  EXPECT_FALSE(hal.probe_efuse_map(nullptr, 256));
  EXPECT_TRUE(c.trace().empty());
  EXPECT_EQ(hal.read_efuse_rfe_type(), 0x15);

  Rig e(Die::e, o);
  auto ehal = e.hal();
  e.mark();
  EXPECT_FALSE(ehal.probe_efuse_map(buf.data(), 256));
  EXPECT_TRUE(e.trace().empty());

  for (Die die : {Die::c, Die::e}) {
    sim::chip::Options f;
    f.efuse = die == Die::c ? "rfe_ff" : "programmed";  // the 8822E profile's RFE byte is 0xFF
    Rig r(die, f);
    auto h = r.hal();
    // An RFE byte of 0xFF counts as unprogrammed and is reported as type 0.
    EXPECT_EQ(h.read_efuse_rfe_type(), 0) << j3test::die_name(die);
    // Setting the flag by hand makes the call take byte 0xCA of the map on both dies, with no bus
    // access.
    h.efuse_cached = true;
    h.efuse_map[0xCA] = 0x17;
    r.mark();
    EXPECT_EQ(h.read_efuse_rfe_type(), 0x17) << "from the cache";
    EXPECT_TRUE(r.trace().empty());
  }
}

TEST(Efuse, FailedReadsOfThe8822c) {
  // From position 9 on the efuse never answers: the data byte at 9 is
  // 0xFF, the header after the block ends the walk.
  const auto image = sim::chip::jaguar3_efuse_profile('c', "programmed");
  sim::chip::Options o;
  o.efuse = "programmed";
  sim::chip::DelayFault never;
  never.answer = sim::chip::Answer::efuse;
  never.never = true;
  never.from_addr = 9;
  o.faults.delays.push_back(never);
  Rig r(Die::c, o);
  const auto map = hal_map(r, 512);
  // Nine bytes keep positions 0 to 8; the decoder reads 0xFF from 9 on, as the chip's failed reads
  // do.
  auto expected = reference_decode(Die::c, std::vector<uint8_t>(image.physical.begin(), image.physical.begin() + 9), 512);
  // The walk stops at the first header at or after 9; a data byte there
  // counts as 0xFF, which the truncated reference already gives.
  EXPECT_EQ(map, expected);
}

}  // namespace
