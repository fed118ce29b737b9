// Whatever the host sends stays inside the chip: random sequences of
// control transfers, bulk-OUT transfers and pulls against a fresh chip and
// a streaming one, and the stores that could grow without end.
#include "drive.h"
#include "host.h"

#include <random>

namespace sim::chip::testing {
namespace {

struct BadInputTest : ChipFixture {};

std::vector<uint8_t> noise(uint32_t seed, size_t n) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

TEST_F(BadInputTest, RandomSequencesAgainstAFreshAndAStreamingChip) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    for (bool streaming : {false, true}) {
      SCOPED_TRACE(seed);
      auto chip = make();
      if (streaming) {
        start_test_stream(*chip);
        ASSERT_TRUE(chip->stream().running);
      }
      const auto bytes = noise(seed, 400000);
      EXPECT_GT(drive(*chip, bytes.data(), bytes.size()), 300u);
      EXPECT_LE(chip->events().size(), 4096u);
      EXPECT_LE(chip->bulk_outs().size(), 4096u);
      // Still a chip: it answers and streams when asked again.
      Host h(*chip);
      EXPECT_EQ(h.rd(0x00F0), 0x08002000u);
    }
  }
}

TEST_F(BadInputTest, RandomBulkOutsToRunningFirmware) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    auto chip = make();
    chip->preset_brought_up(36, 20);
    const auto bytes = noise(seed, 60000);
    bulk_outs(*chip, bytes.data(), bytes.size());
    EXPECT_EQ(chip->firmware().program, Program::maker);
  }
}

TEST_F(BadInputTest, TheStoreAboveTheRegisterSpaceHasABound) {
  auto chip = make();
  Host h(*chip);
  for (uint32_t k = 0; k < 16385; ++k) h.wr(0x100000 + 4 * k, k);
  EXPECT_EQ(h.rd(0x100000 + 4 * 16383), 16383u);
  EXPECT_EQ(h.rd(0x100000 + 4 * 16384), 0u) << "the bytes past the bound are dropped";
  EXPECT_NE(chip->events().back().find("store above 0xffff is full"), std::string::npos);
}

}  // namespace
}  // namespace sim::chip::testing
