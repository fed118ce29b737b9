// The Jaguar3 efuse: the RTL8822C's through 0x0030-0x0033 over 1,024 bytes,
// the RTL8822E's through REG 0x30 over 2,048 with its power switch; every
// profile walked back by the host's own decoder equals the encoder's map.
#include "j3_fixture.h"

#include "sim/chip/efuse.h"

namespace sim::chip::testing {
namespace {

using Efuse = J3Fixture;

// Changes just the profile name and leaves the other options at their defaults.
Options with_profile(std::string const& name) {
  Options o;
  o.efuse = name;
  return o;
}

// Reads the same byte before and after efuse_power_e. Without power a strict chip lets the poll
// run out, while a lenient one still gives the right byte.
TEST_F(Efuse, RTL8822eByteReadNeedsTheEfusePowered) {
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict ? "strict" : "lenient");
    Options o;
    o.strict = strict;
    J3Bench b(make(Die::e, o));
    // Taken from the chip's own physical bytes, so the host's read is compared with a value that
    // did not pass through the registers.
    const uint8_t want = b.chip->efuse()[0x5C6];
    uint8_t got = 0;
    // Powered off: a strict chip never answers.
    EXPECT_EQ(b.host.efuse_byte_e(0x5C6, got), !strict);
    if (!strict) {
      EXPECT_EQ(got, want);
    }
    b.host.efuse_power_e(true);
    ASSERT_TRUE(b.host.efuse_byte_e(0x5C6, got));
    EXPECT_EQ(got, want);
    EXPECT_EQ(b.host.polls.back().reads, 1) << "bit 29 and the byte at the next read";
    const uint32_t raw = b.host.rd(0x0030);
    // The address sits in bits 16-26; 11 bits reach the 2,048 bytes of this die.
    EXPECT_EQ((raw >> 16) & 0x7FF, 0x5C6u) << "the address as written";
    EXPECT_NE(raw & 0x20000000u, 0u);
  }
}

TEST_F(Efuse, EveryProfileWalksBackToItsMap) {
  struct Case {
    Die die;
    char const* profile;
  };
  const Case cases[] = {
      {Die::c, "programmed"}, {Die::c, "blank"},        {Die::c, "rfe_ff"},       {Die::e, "programmed"},
      {Die::e, "blank"},      {Die::e, "no_pa_bias"},   {Die::e, "no_thermal"},   {Die::e, "rfe_01"},
      {Die::e, "rfe_25"},     {Die::e, "blank_run_63"}, {Die::e, "blank_run_64"},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(std::string(die_name(c.die)) + " " + c.profile);
    J3Bench b(make(c.die, with_profile(c.profile)));
    // Built a second time from the profile name, apart from the chip: its physical bytes check
    // what the chip holds, its logical map what the host decodes.
    const EfuseImage want = jaguar3_efuse_profile(c.die == Die::c ? 'c' : 'e', c.profile);
    EXPECT_EQ(b.chip->efuse(), want.physical);
    EXPECT_EQ(want.physical.size(), c.die == Die::c ? 1024u : 2048u);
    const auto map = c.die == Die::c ? b.host.logical_map_c(kEfuseMapBytes) : b.host.logical_map_e(kEfuseMapBytes);
    EXPECT_EQ(map, std::vector<uint8_t>(want.logical.begin(), want.logical.end()));
    EXPECT_TRUE(b.host.every_poll_first_read());
  }
}

TEST_F(Efuse, ProfilesHoldWhatTheDriverReads) {
  // Looks at the encoder's logical maps directly, with no chip or host in between.
  auto map_of = [](Die die, char const* profile) { return jaguar3_efuse_profile(die == Die::c ? 'c' : 'e', profile).logical; };
  auto const c = map_of(Die::c, "programmed");
  EXPECT_EQ(c[0x00], 0x29);
  EXPECT_EQ(c[0x01], 0x81);
  EXPECT_EQ(c[0xCA], 0x15);
  EXPECT_NE(c[0xD0], 0xFF);
  EXPECT_NE(c[0xD1], 0xFF);
  // Bit 1 set marks the address as locally administered, bit 0 clear as unicast, so the masked
  // value must be 2.
  EXPECT_EQ(c[0x157] & 0x03, 0x02) << "a locally administered unicast address";
  EXPECT_EQ(map_of(Die::c, "rfe_ff")[0xCA], 0xFF);

  auto const e = map_of(Die::e, "programmed");
  // The loop covers 0x22-0x2F and 0x4C-0x59; the bytes that follow directly, 0x30 and 0x5A, are
  // checked after it.
  for (int g = 0; g < 14; ++g) {
    EXPECT_NE(e[size_t(0x22 + g)], 0xFF);
    EXPECT_NE(e[size_t(0x4C + g)], 0xFF);
  }
  EXPECT_NE(e[0x30], 0xFF);
  EXPECT_NE(e[0x5A], 0xFF);
  // Blank here, where the RTL8822C's map holds 0x15.
  EXPECT_EQ(e[0xCA], 0xFF);
  EXPECT_EQ(map_of(Die::e, "rfe_01")[0xCA], 0x01);
  EXPECT_EQ(map_of(Die::e, "rfe_25")[0xCA], 25);
  EXPECT_EQ(map_of(Die::e, "no_thermal")[0xD0], 0xFF);
  EXPECT_EQ(map_of(Die::e, "no_thermal")[0xD1], 0xFF);
  EXPECT_EQ(e[0x157] & 0x03, 0x02);

  // PA bias at physical 0x5C5-0x5C8, outside the logical walk.
  for (char const* profile : {"programmed", "no_pa_bias"}) {
    J3Bench b(make(Die::e, with_profile(profile)));
    b.host.efuse_power_e(true);
    uint8_t v[4];
    // Addresses 0x5C5 to 0x5C8 land in v[0] to v[3], so v[1] below is 0x5C6.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(b.host.efuse_byte_e(uint16_t(0x5C5 + i), v[i]));
    if (std::string(profile) == "programmed") {
      for (uint8_t x : v) EXPECT_NE(x, 0xFF);
    } else {
      EXPECT_EQ(v[1], 0xFF) << "0x5C6";
    }
  }
}

TEST_F(Efuse, BlankRunsUpTo63AreSkipped) {
  // 63 blank bytes are walked over and decoding goes on; at 64 the walk ends, and what lies beyond
  // stays 0xFF in the map.
  for (auto [profile, decoded] : {std::pair{"blank_run_63", true}, std::pair{"blank_run_64", false}}) {
    SCOPED_TRACE(profile);
    J3Bench b(make(Die::e, with_profile(profile)));
    // 0x160 bytes are enough to take in 0x157, the last byte of block 42 (42 x 8 = 0x150).
    const auto map = b.host.logical_map_e(0x160);
    EXPECT_EQ(map[0x157] != 0xFF, decoded) << "the block after the run";
    EXPECT_EQ(map[0x00], 0x29) << "blocks before the run";
  }
}

// The low nibble 0xF of the first byte announces a second header byte, whose low nibble 0xF says
// that no word follows. The pair therefore takes two bytes and carries no data.
TEST_F(Efuse, RTL8822cSkipsAnEmptyExtendedHeaderFirst) {
  J3Bench b(make(Die::c));
  uint8_t h = 0, h2 = 0;
  ASSERT_TRUE(b.host.efuse_byte_c(0, h));
  ASSERT_TRUE(b.host.efuse_byte_c(1, h2));
  EXPECT_EQ(h, 0x0F);
  EXPECT_EQ(h2, 0x0F);
  uint8_t third = 0;
  ASSERT_TRUE(b.host.efuse_byte_c(2, third));
  EXPECT_NE(third & 0x0F, 0x0F) << "decoding goes on at position 2 with a real header";
  // The RTL8822C's 1,024 bytes: the last one by its 10-bit address.
  uint8_t last = 0;
  ASSERT_TRUE(b.host.efuse_byte_c(0x3FF, last));
  EXPECT_EQ(last, b.chip->efuse()[0x3FF]);
}

TEST_F(Efuse, DelayFaultsFromAnAddressOn) {
  Options o;
  DelayFault late;
  late.answer = Answer::efuse;
  late.after_reads = 4;
  // Reads below 0x100 keep their normal timing: 0x0FF is answered at read 1, while 0x5C6 is held
  // back for four reads and comes at the fifth.
  late.from_addr = 0x100;
  o.faults.delays.push_back(late);
  J3Bench b(make(Die::e, o));
  b.host.efuse_power_e(true);
  uint8_t v = 0;
  ASSERT_TRUE(b.host.efuse_byte_e(0x0FF, v));
  EXPECT_EQ(b.host.polls.back().reads, 1);
  ASSERT_TRUE(b.host.efuse_byte_e(0x5C6, v));
  EXPECT_EQ(b.host.polls.back().reads, 5);
}

TEST_F(Efuse, EncoderOptions) {
  // 0xFF stands for an unprogrammed byte, so just the two words touched below are encoded.
  std::array<uint8_t, kEfuseMapBytes> m;
  m.fill(0xFF);
  m[0x10] = 0x12;  // block 2, word 0
  m[0x151] = 0x34;  // block 42, word 0
  const EfuseImage img = encode_efuse_8822e(m, {}, 2048, {.blank_run = 5, .blank_before_block = 42, .terminator = 0x7E});
  // Block 2 is 0x30 0x2E: the 2 sits in the second byte's high nibble, and 0xE, with bit 0 clear,
  // marks word 0 as present. Its data 0x12 0xFF and five blanks follow. Block 42 (0x2A) is split
  // into 0x32 and 0xAE, then come 0xFF 0x34 and the terminator.
  const std::vector<uint8_t> want = {0x30, 0x2E, 0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x32, 0xAE, 0xFF, 0x34, 0x7E};
  EXPECT_EQ(std::vector<uint8_t>(img.physical.begin(), img.physical.begin() + long(want.size())), want);
  EXPECT_EQ(img.physical.size(), 2048u);
  // The second argument places 0x01 at physical address 8; the encoder must throw rather than let
  // entries and a byte placed by address share the space.
  EXPECT_THROW(encode_efuse_8822e(m, {{0x0008, 0x01}}, 2048), std::length_error) << "entries over a byte read by address";
}

}  // namespace
}  // namespace sim::chip::testing
