// The firmware image and the chip-side images as the driver's download, the
// sampler's loaders and the emulated chip read them.

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <string_view>

#include "driver/jaguar2/firmware_8822b.h"
#include "sampler/chip_images.h"
#include "sim/standin/digests.h"

namespace {

// Checks that the firmware byte array agrees with the constants held elsewhere. Sizes read from
// the header locate DMEM and IMEM, and FNV-1a digests over those spans are compared with the ones
// the sampler and the emulated chip hold. Header fields are little-endian, so they all go through
// one four-byte reader: bytes 22 88 00 00 read as 0x8822. The tests share only constant data and
// depend on no order.
uint32_t word(uint32_t at) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(array_mp_8822b_fw_nic[at + i]) << (8 * i);
  return v;
}

TEST(StandinFirmware, HeaderDescribesTheImage) {
  EXPECT_EQ(array_mp_8822b_fw_nic_len, 161240u);
  EXPECT_EQ(std::size(array_mp_8822b_fw_nic), size_t{array_mp_8822b_fw_nic_len});
  EXPECT_EQ(word(0), 0x8822u);
  EXPECT_EQ(array_mp_8822b_fw_nic[24] & 0x10, 0) << "no EMEM section";
  EXPECT_EQ(word(8 * 4), 0x00200000u) << "DMEM destination";
  EXPECT_EQ(word(9 * 4), 32760u) << "DMEM size";
  EXPECT_EQ(word(12 * 4), 128400u) << "IMEM size";
  EXPECT_EQ(word(15 * 4), 0u) << "IMEM destination";
  // Without EMEM the length is DMEM size + IMEM size + 80: header 64, and
  // 8 bytes behind each section.
  EXPECT_EQ(uint64_t{word(9 * 4)} + word(12 * 4) + 80, uint64_t{array_mp_8822b_fw_nic_len});
}

TEST(StandinFirmware, SectionsAreWhatTheChipRecognises) {
  uint32_t const dmem = word(9 * 4), imem = word(12 * 4);
  uint8_t const* fw = array_mp_8822b_fw_nic;
  using sim::standin::fnv1a;
  // The download copies size + 8 bytes of each section: DMEM from byte 64,
  // IMEM right behind it (byte 72 + DMEM size, where the sampler looks too).
  EXPECT_EQ(72 + dmem, 32832u);
  // With their trailers, DMEM covers bytes 64 to 32831 and IMEM bytes 32832 to 161239, so the two
  // spans meet and end on the image's last byte.
  EXPECT_EQ(sim::standin::kFw8822bDmem.size, dmem + 8);
  EXPECT_EQ(sim::standin::kFw8822bDmem.fnv1a, fnv1a(fw + 64, dmem + 8));
  EXPECT_EQ(sim::standin::kFw8822bImem.size, imem + 8);
  EXPECT_EQ(sim::standin::kFw8822bImem.fnv1a, fnv1a(fw + 72 + dmem, imem + 8));
}

TEST(StandinFirmware, PrologueDigestIsTheStoredOne) {
  // Covers the first 560 bytes of IMEM. The offsets are literals, so they hold only while DMEM
  // stays 32760 bytes; another DMEM size moves IMEM and with it this span.
  uint64_t const d = sim::standin::fnv1a(array_mp_8822b_fw_nic + 32832, 33392 - 32832);
  EXPECT_EQ(d, wsdr::kPrologue8822bFnv1a) << "the sampler's stored digest";
  EXPECT_EQ(d, sim::standin::kFw8822bPrologue.fnv1a) << "the emulated chip's";
  EXPECT_EQ(sim::standin::kFw8822bPrologue.size, 560u);
}

TEST(StandinFirmware, ChipImagesHaveTheirSizesAndDigests) {
  using sim::standin::fnv1a;
  struct Image {
    char const* name;
    uint8_t const* bytes;
    // The array's real extent, kept apart from the stored length in len so that a length word out
    // of step with its array is caught.
    size_t bound;
    uint32_t len;
    uint32_t want;
    sim::standin::Blob const& blob;
  };
  Image const images[] = {
      {"stream8822b_bin", wsdr::stream8822b_bin, std::size(wsdr::stream8822b_bin), wsdr::stream8822b_bin_len, 512,
       sim::standin::kStream8822b},
      {"stream8822c_bin", wsdr::stream8822c_bin, std::size(wsdr::stream8822c_bin), wsdr::stream8822c_bin_len, 340,
       sim::standin::kStream8822c},
      {"8822C entry stub", wsdr::kStub8822c, std::size(wsdr::kStub8822c), 60, 60, sim::standin::kStub8822c},
  };
  for (auto const& im : images) {
    EXPECT_EQ(im.len, im.want) << im.name;
    EXPECT_EQ(im.bound, im.want) << im.name;
    EXPECT_EQ(im.blob.size, im.want) << im.name;
    EXPECT_EQ(im.blob.fnv1a, fnv1a(im.bytes, im.want)) << im.name;
  }
  // The sampler stores its own digest of the stub besides the emulated chip's blob, so a changed
  // stub means updating both.
  EXPECT_EQ(wsdr::kStub8822cFnv1a, fnv1a(wsdr::kStub8822c, 60));
}

TEST(StandinFirmware, EveryImageSaysItIsAStandIn) {
  struct Marked {
    char const* name;
    uint8_t const* at;
  };
  Marked const arrays[] = {
      {"firmware header", array_mp_8822b_fw_nic + 4},
      {"firmware DMEM", array_mp_8822b_fw_nic + 64},
      {"stream8822b_bin", wsdr::stream8822b_bin},
      {"stream8822c_bin", wsdr::stream8822c_bin},
      {"8822C entry stub", wsdr::kStub8822c},
  };
  for (auto const& a : arrays) {
    std::string_view const text(reinterpret_cast<char const*>(a.at), 7);
    EXPECT_EQ(text, "TOVARIN") << a.name;
  }
}

}  // namespace
