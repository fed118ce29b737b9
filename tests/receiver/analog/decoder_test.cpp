#include "receiver/analog/decoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace zk {
namespace {

TEST(DecoderShell, ReportsSearchingAndTheStandardOfItsOptions) {
  struct Case {
    uint32_t standard;
    char const* name;
    double field_rate;
  } const cases[] = {{0, "NTSC", 59.94}, {1, "NTSC", 59.94}, {2, "PAL", 50.0}};
  std::atomic<PictureOpts> picture{0};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.standard);
    DecoderOpts opts;
    opts.standard = c.standard;
    Decoder d(20e6, nullptr, opts, picture);
    const std::vector<float> block(5000, -1.2f);
    d.push_block(block.data(), 0, 0);
    d.push_block(block.data(), block.size(), 1.5);
    const Decoder::Stats s = d.stats();
    EXPECT_TRUE(s.searching);
    EXPECT_STREQ(s.std, c.name);
    EXPECT_NEAR(s.field_rate, c.field_rate, 0.005);
    EXPECT_EQ(s.sync_snr, 0.0f);
    EXPECT_EQ(s.line_start, -1.0);
    EXPECT_EQ(s.field, -1);
    EXPECT_FALSE(s.colour);
  }
}

TEST(SyncNoise, MedianOfTheLastValues) {
  SyncNoise noise;
  EXPECT_EQ(noise.median(256), 0.0f);
  for (int v = 1; v <= 300; ++v) noise.record(float(v));
  EXPECT_EQ(noise.count, 256);
  EXPECT_EQ(noise.median(3), 299.0f);          // of 298, 299, 300
  EXPECT_EQ(noise.median(256), 45.0f + 128);   // of 45..300
}

}  // namespace
}  // namespace zk
