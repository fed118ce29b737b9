// The efuse profiles, read back the way a driver walks them: every byte
// through the control register, the chain of entries into a logical map.
#include "host.h"

#include "sim/chip/efuse.h"

#include <array>

namespace sim::chip::testing {
namespace {

struct EfuseTest : ChipFixture {};

// The logical map from physical bytes: 0xFF ends the chain; a low 0x0F
// means a two-byte header (no words when the second byte's low nibble is
// 0x0F); a clear enable bit means a word of two bytes follows.
std::array<uint8_t, 512> walk(std::function<uint8_t(uint16_t)> const& byte) {
  std::array<uint8_t, 512> map;
  // Bytes that no entry covers keep 0xFF, the unprogrammed value, so an empty chain gives a map of
  // 0xFF throughout.
  map.fill(0xFF);
  uint16_t at = 0;
  // A chain that fills the efuse has no 0xFF behind it, so the size ends the walk as well.
  while (at < 1024) {
    const uint8_t h = byte(at);
    if (h == 0xFF) break;
    int block = 0, enables = 0;
    if ((h & 0x1F) == 0x0F) {
      const uint8_t h2 = byte(uint16_t(at + 1));
      if ((h2 & 0x0F) == 0x0F) {
        at = uint16_t(at + 2);
        continue;
      }
      // The block number is split: bits 5-7 of the first byte are its low three bits, bits 4-7 of
      // the second its upper four. For 0x4F 0x2E that is 2 + 16 = block 18, and enables 0x0E
      // leaves word 0 alone to follow, for logical bytes 144 and 145.
      block = ((h & 0xE0) >> 5) | ((h2 & 0xF0) >> 1);
      enables = h2 & 0x0F;
      at = uint16_t(at + 2);
    } else {
      // One byte holds a block number of 0 to 15 at most; higher blocks need the two-byte header.
      block = h >> 4;
      enables = h & 0x0F;
      at = uint16_t(at + 1);
    }
    for (int k = 0; k < 4; ++k) {
      if (enables & (1 << k)) continue;
      for (int b = 0; b < 2; ++b) {
        // Eight bytes to a block, two to a word: block 2, word 3, second byte is 16 + 6 + 1 = 23.
        const int logical = block * 8 + 2 * k + b;
        const uint8_t v = byte(at++);
        // A two-byte header can name blocks up to 127, past the map's 64. Such bytes are dropped
        // but still stepped over, or the next header would be looked for in the middle of data. A
        // block written again replaces the earlier value here.
        if (logical < 512) map[size_t(logical)] = v;
      }
    }
  }
  return map;
}

TEST_F(EfuseTest, EveryProfileWalksBackToItsLogicalMap) {
  for (const char* name : {"programmed", "blank", "no_thermal", "rfe_ff", "rfe3", "rfe5", "no_trims",
                           "no_path_b_txpower", "xtal_ff", "xtal_9f"}) {
    SCOPED_TRACE(name);
    const EfuseImage image = efuse_profile(name, 0x0BDA, 0xB812, 1024);
    const auto map = walk([&](uint16_t a) { return image.physical[a]; });
    EXPECT_EQ(map, image.logical);
  }
}

// Steps over the entries as walk does but counts them instead of taking their data, so that the
// round trip above is known to cover both header forms, the empty entry and a block that is
// rewritten.
TEST_F(EfuseTest, TheEncoderUsesBothHeadersAnEmptyEntryAndABlockTwice) {
  const EfuseImage image = efuse_profile("programmed", 0x0BDA, 0xB812, 1024);
  int short_headers = 0, long_headers = 0, empty = 0;
  // One counter for each 8-byte block of the 512-byte map.
  std::array<int, 64> written{};
  for (size_t at = 0; at < 1024 && image.physical[at] != 0xFF;) {
    const uint8_t h = image.physical[at];
    int block = 0, enables = 0;
    if ((h & 0x1F) == 0x0F) {
      const uint8_t h2 = image.physical[at + 1];
      at += 2;
      if ((h2 & 0x0F) == 0x0F) {
        ++empty;
        continue;
      }
      ++long_headers;
      block = ((h & 0xE0) >> 5) | ((h2 & 0xF0) >> 1);
      enables = h2 & 0x0F;
    } else {
      ++short_headers;
      block = h >> 4;
      enables = h & 0x0F;
      at += 1;
    }
    ++written[size_t(block)];
    // A clear enable bit stands for two data bytes, so enables 0x0E moves on by 2 and 0x00 by 8.
    for (int k = 0; k < 4; ++k) at += (enables & (1 << k)) ? 0 : 2;
  }
  EXPECT_GT(short_headers, 0);
  EXPECT_GT(long_headers, 0);
  EXPECT_EQ(empty, 1);
  // Some block has two entries and none has three.
  EXPECT_EQ(*std::max_element(written.begin(), written.end()), 2);
}

TEST_F(EfuseTest, ProfilesDifferWhereTheirNamesSay) {
  struct Case {
    const char* name;
    uint16_t logical;
    uint8_t value;
  };
  // The IDs passed in come back little-endian: 0x0BDA puts 0xDA at 0x100, and 0xB812 puts 0xB8 at
  // 0x103.
  const Case cases[] = {
      {"programmed", 0x00, 0x29},  {"programmed", 0xB9, 0x20}, {"programmed", 0xBA, 30},
      {"programmed", 0xCA, 0},     {"programmed", 0x100, 0xDA}, {"programmed", 0x103, 0xB8},
      {"programmed", 0x107, 0x02}, {"no_thermal", 0xBA, 0xFF},  {"rfe_ff", 0xCA, 0xFF},
      {"rfe3", 0xCA, 3},           {"rfe5", 0xCA, 5},           {"blank", 0x00, 0xFF},
      {"programmed", 0x3A, 0x2C},  {"programmed", 0x5B, 0xEE},  {"no_path_b_txpower", 0x31, 0xEE},
      {"no_path_b_txpower", 0x3A, 0xFF}, {"no_path_b_txpower", 0x5B, 0xFF},
      {"no_path_b_txpower", 0x10, 0x2D}, {"xtal_ff", 0xB9, 0xFF},  {"xtal_9f", 0xB9, 0x9F},
  };
  for (Case const& c : cases) {
    EXPECT_EQ(efuse_profile(c.name, 0x0BDA, 0xB812, 1024).logical[c.logical], c.value)
        << c.name << " " << std::hex << c.logical;
  }
  const EfuseImage blank = efuse_profile("blank", 0x0BDA, 0xB812, 1024);
  EXPECT_EQ(blank.physical, std::vector<uint8_t>(1024, 0xFF));
  // An unknown name is an error, with no fallback to some default profile.
  EXPECT_THROW(efuse_profile("shiny", 0x0BDA, 0xB812, 1024), std::invalid_argument);
}

TEST_F(EfuseTest, ThePhysicalTrimsAreReadByAddress) {
  struct Case {
    const char* profile;
    uint16_t addr;
    uint8_t value;
  };
  const Case cases[] = {
      {"programmed", 0x3EE, 0x53}, {"programmed", 0x3D5, 0x05}, {"programmed", 0x3D6, 0x04},
      {"programmed", 0x3EC, 0x21}, {"programmed", 0x3DB, 0x73}, {"no_trims", 0x3EE, 0xFF},
      {"no_trims", 0x3EC, 0xFF},   {"no_trims", 0x3D5, 0xFF},
  };
  for (Case const& c : cases) {
    Options o;
    o.efuse = c.profile;
    auto chip = make(o);
    Host h(*chip);
    const Host::EfuseByte e = h.efuse_read(c.addr);
    EXPECT_TRUE(e.ok);
    // The ready bit is already set at the first poll.
    EXPECT_EQ(e.polls, 1);
    EXPECT_EQ(e.value, c.value) << c.profile << " " << std::hex << c.addr;
  }
}

TEST_F(EfuseTest, TheChipsWalkEqualsTheProfilesMap) {
  // Through the registers, one byte at a time, as a bring-up reads it.
  auto chip = make();
  Host h(*chip);
  // A failed read is reported for its own byte and the walk goes on with the value it got.
  const auto map = walk([&](uint16_t a) {
    const Host::EfuseByte e = h.efuse_read(a);
    EXPECT_TRUE(e.ok);
    return e.value;
  });
  EXPECT_EQ(map, efuse_profile("programmed", 0x0BDA, 0xB812, 1024).logical);
}

TEST_F(EfuseTest, AddressBitsAboveBitNineAreNotThere) {
  auto chip = make();
  Host h(*chip);
  h.wr(0x0031, 0xEE, 1);
  h.wr(0x0032, 0xFF, 1);  // bits 2-7 are not address bits
  h.wr(0x0033, 0x00, 1);
  // The byte read is at 0x3EE (0xEE plus the two low bits of 0xFF), whose trim is 0x53. The
  // register still shows 0xFF as written, and the top byte has the ready bit set.
  EXPECT_EQ(h.rd(0x0030, 4), 0x53u | 0xEEu << 8 | 0xFFu << 16 | 0x80u << 24);
}

TEST_F(EfuseTest, AnImageFileTakesThePlaceOfAProfile) {
  Options o;
  o.efuse_image = {0x0F, 0x0F, 0x01, 0x34, 0x12};  // an empty entry, then block 0 word 1 only
  auto chip = make(o);
  Host h(*chip);
  // These are physical addresses: 4 is the image's last byte and 5 the first one behind it.
  EXPECT_EQ(h.efuse_read(4).value, 0x12);
  EXPECT_EQ(h.efuse_read(5).value, 0xFF) << "the rest reads unprogrammed";
  EXPECT_EQ(chip->efuse().size(), 1024u);
}

}  // namespace
}  // namespace sim::chip::testing
