// The picture encoder: the code of a block bit for bit, and a test card
// that comes back in its own colours.
#include "sim/air/hdz_tx_picture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sim::hdz_tx {
namespace {

std::string as_text(const std::vector<uint8_t>& bits) {
  std::string s;
  for (uint8_t b : bits) s += char('0' + b);
  return s;
}

TEST(HdzTxPicture, WorkedLumaExampleCodesBitForBit) {
  int coef[64] = {-3072, 1536, 512, -1536, 2048, -2048, 0, 2048};
  const auto bits = code_luma(coef, 88);
  // Low class 9, w4 1, pair class 0, w12 = w16 = w24 = 0, signs 1 0 0 1, DC 11,
  // fields 1 0 1, group 4-7: signs 0 1 0 0, magnitudes 1 1 0 1.
  const std::string want = std::string("001001") + "001" + "0000" + "000" + "000" + "00" + "1001" +
                           "11" + "101" + "0100" + "1101";
  EXPECT_EQ(as_text(bits), want);
  const int back[8] = {-3072, 1536, 512, -1536, 2048, -2048, 0, 2048};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(coef[k], back[k]) << k;
}

TEST(HdzTxPicture, WorkedChromaExampleCodesBitForBit) {
  // 256, -240, -80, 240, then 4-7 = -640, 320, -960, 0: low class 1, w4 2;
  // no group 8-15 (w8 0).
  int coef[64] = {256, -240, -80, 240, -640, 320, -960, 0};
  const auto bits = code_chroma(coef, 36);
  const std::string want = std::string("00001") + "010" + "00" + "0110" + "1" + "101" + "1010" + "10011100";
  EXPECT_EQ(as_text(bits), want);
}

TEST(HdzTxPicture, CodesNeverOutgrowTheirCells) {
  // Large values everywhere: the highest groups give way first.
  for (int budget : {76, 80, 88, 92}) {
    int coef[64];
    for (int k = 0; k < 64; ++k) coef[k] = (k % 2 ? -1 : 1) * 300000;
    const auto bits = code_luma(coef, budget);
    EXPECT_LE(int(bits.size()), budget);
    EXPECT_EQ(coef[0], 255 * 1024);
  }
  for (int budget : {32, 36, 40}) {
    int coef[64];
    for (int k = 0; k < 64; ++k) coef[k] = (k % 3 ? -1 : 1) * 300000;
    EXPECT_LE(int(code_chroma(coef, budget).size()), budget);
  }
}

TEST(HdzTxPicture, BlockBitsSpreadOverCellsByTheStringRule) {
  std::vector<uint8_t> bits(88, 0);
  bits[0] = 1;       // cell 0 bit 0
  bits[2 * 22 + 2] = 1;  // cell 1 bit 2
  bits[2 * 22 + 2 * 21 + 1] = 1;  // cell 21 bit 3
  uint8_t cells[22];
  place_block(bits, 22, cells);
  EXPECT_EQ(cells[0], 1);
  EXPECT_EQ(cells[1], 4);
  EXPECT_EQ(cells[21], 8);
  for (int j = 2; j < 21; ++j) EXPECT_EQ(cells[j], 0) << j;
}

TEST(HdzTxPicture, TestCardBarsComeBackInTheirColours) {
  for (int m : {0, 2, 3, 4}) {
    const Mode& mode = kModes[m];
    SCOPED_TRACE(mode.name);
    const EncodedPicture e = encode_picture(mode, test_card(mode.width, mode.height));
    ASSERT_EQ(e.bytes.size(), size_t(mode.frame_bytes()));
    for (uint8_t b : e.bytes) ASSERT_LT(b, 16);
    const int bar = mode.width / 8;
    for (int k = 0; k < 8; ++k) {
      double sum[3] = {};
      int count = 0;
      for (int y = mode.height / 16; y < mode.height / 2 - mode.height / 16; ++y) {
        for (int x = k * bar + bar / 4; x < (k + 1) * bar - bar / 4; ++x) {
          const uint8_t* px = &e.reference.rgb[(size_t(y) * size_t(mode.width) + size_t(x)) * 3];
          for (int c = 0; c < 3; ++c) sum[c] += px[c];
          ++count;
        }
      }
      for (int c = 0; c < 3; ++c) EXPECT_NEAR(sum[c] / count, kBarColours[k][c], 3.0) << "bar " << k << " colour " << c;
    }
  }
}

}  // namespace
}  // namespace sim::hdz_tx
