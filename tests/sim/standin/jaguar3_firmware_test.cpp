// The RTL8822C and RTL8822E firmware images as the driver's download reads
// them and the emulated chips recognise them.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "driver/jaguar3/firmware_jaguar3.h"
#include "sim/standin/digests.h"

namespace {

// Runs the same checks over two firmware images, each listed with its expected length and the
// digests of its three pieces. The piece sizes come out of the image's own header, and every later
// offset is built from them, so a wrong size field also shows up as digest mismatches. The image
// table is constant and shared by all the tests, which need no order.
struct Image {
  char const* name;
  uint8_t const* fw;
  size_t bound;
  uint32_t len;
  uint32_t want_len;
  sim::standin::Blob const& dmem;
  sim::standin::Blob const& imem;
  sim::standin::Blob const& emem;
};

Image const kImages[] = {
    {"8822c", array_mp_8822c_fw_nic, std::size(array_mp_8822c_fw_nic), array_mp_8822c_fw_nic_len, 200624,
     sim::standin::kFw8822cDmem, sim::standin::kFw8822cImem, sim::standin::kFw8822cEmem},
    {"8822e", array_mp_8822e_fw_nic, std::size(array_mp_8822e_fw_nic), array_mp_8822e_fw_nic_len, 199928,
     sim::standin::kFw8822eDmem, sim::standin::kFw8822eImem, sim::standin::kFw8822eEmem},
};

uint32_t word(uint8_t const* fw, uint32_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(fw[at + i]) << (8 * i);
  return v;
}

TEST(StandinJaguar3Firmware, HeaderDescribesTheImage) {
  for (auto const& im : kImages) {
    SCOPED_TRACE(im.name);
    EXPECT_EQ(im.len, im.want_len);
    EXPECT_EQ(im.bound, size_t{im.len});
    EXPECT_EQ(word(im.fw, 0), 0x00008822u) << "signature";
    // This flag and a nonzero size word at byte 52 must agree: the flag announces the third piece,
    // the word gives its length.
    EXPECT_NE(im.fw[24] & 0x10, 0) << "an EMEM piece";
    EXPECT_EQ(word(im.fw, 32), 0x00200000u) << "DMEM destination";
    EXPECT_EQ(word(im.fw, 56), 0x00100000u) << "EMEM destination";
    EXPECT_EQ(word(im.fw, 60), 0x00030000u) << "IMEM destination";
    // The sizes are widened to 64 bits so that a corrupt header cannot make the sum wrap around to
    // the right length.
    const uint64_t d = word(im.fw, 36), i = word(im.fw, 48), e = word(im.fw, 52);
    EXPECT_NE(e, 0u);
    // The constant part is 88: a 64-byte header and three 8-byte trailers.
    EXPECT_EQ(80 + d + i + e + 8, uint64_t{im.len});
  }
}

TEST(StandinJaguar3Firmware, PiecesAreWhatTheChipsRecognise) {
  using sim::standin::fnv1a;
  for (auto const& im : kImages) {
    SCOPED_TRACE(im.name);
    const uint32_t d = word(im.fw, 36), i = word(im.fw, 48), e = word(im.fw, 52);
    // Each piece goes down with its 8-byte trailer, in the order DMEM,
    // IMEM, EMEM behind the 64-byte header.
    EXPECT_EQ(im.dmem.size, d + 8);
    EXPECT_EQ(im.dmem.fnv1a, fnv1a(im.fw + 64, d + 8));
    EXPECT_EQ(im.imem.size, i + 8);
    // Each start adds the trailers already passed: IMEM at 64 + d + 8, EMEM at 64 + d + 8 + i + 8.
    // EMEM's own trailer then ends at 88 + d + i + e, the end of the image.
    EXPECT_EQ(im.imem.fnv1a, fnv1a(im.fw + 72 + d, i + 8));
    EXPECT_EQ(im.emem.size, e + 8);
    EXPECT_EQ(im.emem.fnv1a, fnv1a(im.fw + 80 + d + i, e + 8));
  }
  EXPECT_NE(sim::standin::kFw8822cImem.fnv1a, sim::standin::kFw8822eImem.fnv1a) << "one die's image is not the other's";
}

TEST(StandinJaguar3Firmware, HeaderSaysItIsAStandIn) {
  for (auto const& im : kImages) {
    // The text fills bytes 4 to 19, so it stays short of the flag byte at 24. The explicit length
    // is needed because it has no terminating zero to rely on.
    std::string_view const text(reinterpret_cast<char const*>(im.fw + 4), 16);
    EXPECT_EQ(text, "TOVARIN STAND-IN") << im.name;
  }
}

}  // namespace
