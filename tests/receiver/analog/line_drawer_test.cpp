/*
 * Draws single rows with LineDrawer from sample rings that the tests fill by hand, so no filter or
 * burst lock takes part. The fixture's fill() writes constant brightness and chroma, info()
 * describes the line, and the pixels are compared with bytes worked out from those values. Some
 * tests also read the drawer's state between draws, because PAL averaging and calm colour carry
 * over from row to row. The last test compares the two instruction-set copies on changing samples.
 */
#include "receiver/analog/line_drawer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace zk {
namespace {

constexpr double kRate = 20e6;
constexpr float kTip = -2.8f, kBlank = -1.2f;  // white is 4 MHz above blank

struct Rgba {
  int r, g, b, a;
  bool operator==(Rgba const&) const = default;
};
Rgba rgba(uint32_t px) {
  // Bytes are taken in memory order, red first and alpha last.
  uint8_t b[4];
  std::memcpy(b, &px, 4);
  return {b[0], b[1], b[2], b[3]};
}

class Drawer : public ::testing::Test {
 protected:
  // Must stay above drawer, which is constructed with it.
  FilterColour colour_filter{kRate};
  LineDrawer drawer{720, kRate, colour_filter};
  SampleRings rings;
  // A pixel left undrawn keeps this pattern, whose alpha is not 255, so it fails against any
  // expected colour.
  std::vector<uint32_t> row = std::vector<uint32_t>(720, 0x12345678u);
  DrawParams params{1, kTip, kBlank, 0.21e-6 * kRate};
  // White above blank: 100 IRE over 40 IRE of sync in NTSC; in PAL 700 mV
  // over 300 mV, 1.6 x 7 / 3 MHz.
  float white_mhz = 4.0f;

  void SetUp() override { drawer.set_std(kNtsc); }

  // Brightness y (0 blank, 1 white) and a constant chroma value over a line.
  void fill(int64_t start, float y, std::complex<float> chroma) {
    // 1300 samples cover a whole line at 20 MS/s: about 1271 in NTSC, 1280 in PAL.
    for (int64_t n = start; n < start + 1300; ++n) {
      rings.composite[SampleRings::index(n)] = kBlank + white_mhz * y;
      rings.chroma[SampleRings::index(n)] = chroma;
    }
    rings.now = start + 1300;
  }
  LineInfo info(int64_t start, int64_t row_no, bool on, Calm calm = {}) {
    LineInfo i;
    i.start = double(start);
    i.row = row_no;
    i.field = 0;
    i.colour.on = on;
    // With phase 0 the drawer's U and V are the chroma negated: a chroma of -0.1 gives U = 0.1.
    i.colour.phase = 0;
    i.colour.level = 0.215f;  // saturation 1
    i.colour.calm = calm;
    return i;
  }
};

// Bytes are truncated, not rounded: 0.5 * 255 = 127.5 gives 127. Values beyond black and white are
// held at 0 and 255.
TEST_F(Drawer, GreyLineAndClamping) {
  struct Case {
    float y;
    int byte;
  } const cases[] = {{0.5f, 127}, {1.0f, 255}, {1.4f, 255}, {-0.3f, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.y);
    fill(10000, c.y, 0);
    drawer.draw(row.data(), rings, info(10000, 5, false), params);
    for (uint32_t px : row) ASSERT_EQ(rgba(px), (Rgba{c.byte, c.byte, c.byte, 255}));
  }
}

TEST_F(Drawer, WhiteLiesWhereTheStandardPutsIt) {
  struct Case {
    VideoStd const* std;
    float white_mhz;  // above blank, with 1.6 MHz of sync
    float y;          // just under white: the byte is truncated
    int byte;
  } const cases[] = {{&kNtsc, 4.0f, 0.999f, 254}, {&kNtsc, 4.0f, 0.5f, 127},
                     {&kPal, 1.6f * 7 / 3, 0.999f, 254}, {&kPal, 1.6f * 7 / 3, 0.5f, 127}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.std->name) + " " + std::to_string(c.y));
    drawer.set_std(*c.std);
    // Set before fill(), which scales brightness by it. The tip and blank passed to the drawer
    // stay the same, so only the standard's ratio of white to sync can bring both signals to the
    // same byte.
    white_mhz = c.white_mhz;
    fill(10000, c.y, 0);
    drawer.draw(row.data(), rings, info(10000, 5, false), params);
    EXPECT_EQ(rgba(row[360]), (Rgba{c.byte, c.byte, c.byte, 255}));
  }
}

TEST_F(Drawer, UntrackedTailIsBlack) {
  fill(10000, 0.5f, 0);
  const double x0 = drawer.active_start + 10000;
  for (int64_t now : {int64_t(x0 + 300.25), int64_t(x0 + 700)}) {
    SCOPED_TRACE(now);
    rings.now = now;
    drawer.draw(row.data(), rings, info(10000, 5, false), params);
    for (int i = 0; i < 720; ++i) {
      // A pixel needs samples up to eight past its own whole position, all before now; otherwise
      // it is opaque black and not left as it was.
      const bool drawable = int64_t(x0 + drawer.positions[size_t(i)]) + 8 < now;
      ASSERT_EQ(rgba(row[size_t(i)]), drawable ? (Rgba{127, 127, 127, 255}) : (Rgba{0, 0, 0, 255})) << i;
    }
  }
}

TEST_F(Drawer, SamplesOlderThanTheRingsAreBlack) {
  fill(10000, 0.5f, 0);
  // Nothing has overwritten the ring; now alone makes samples too old. Pixel 0 lies about 100
  // samples beyond reach, while pixel 719, over a thousand samples later, is still held.
  rings.now = int64_t(drawer.active_start + 10000 + 8184 + 100.5);
  drawer.draw(row.data(), rings, info(10000, 5, false), params);
  EXPECT_EQ(rgba(row[0]), (Rgba{0, 0, 0, 255}));
  EXPECT_EQ(rgba(row[719]), (Rgba{127, 127, 127, 255}));
}

// A span of zero or less cannot scale brightness, and a start that is not finite cannot become a
// ring index. The row is still written in full, even with colour on.
TEST_F(Drawer, NoSyncAmplitudeOrNoPositionDrawsBlack) {
  fill(10000, 0.5f, 0);
  struct Case {
    char const* what;
    double start;
    float tip;
  } const cases[] = {
      {"span zero", 10000, kBlank},
      {"span negative", 10000, kBlank + 1},
      {"start not a number", std::numeric_limits<double>::quiet_NaN(), kTip},
      {"start infinite", std::numeric_limits<double>::infinity(), kTip},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LineInfo i = info(0, 5, true);
    i.start = c.start;
    DrawParams p = params;
    p.tip = c.tip;
    drawer.draw(row.data(), rings, i, p);
    for (uint32_t px : row) ASSERT_EQ(rgba(px), (Rgba{0, 0, 0, 255}));
  }
}

TEST_F(Drawer, PalColourAveragesWithTheLastColourLine) {
  drawer.set_std(kPal);
  white_mhz = 1.6f * 7 / 3;
  // chroma -0.1: U0 = 0.1, so U = 0.1 on every colour line.
  fill(10000, 0.5f, {-0.1f, 0});
  drawer.draw(row.data(), rings, info(10000, 5, true), params);
  EXPECT_EQ(row[360], yuv_pixel(0.5f, 0.05f, 0));  // averaged with zero after set_std
  // The grey row neither clears nor replaces the kept chroma, so row 7 still averages with row 5.
  // Unlike calm blending, this needs no adjacent rows.
  drawer.draw(row.data(), rings, info(10000, 6, false), params);  // a grey line between
  fill(10000, 0.5f, {-0.3f, 0});
  drawer.draw(row.data(), rings, info(10000, 7, true), params);
  EXPECT_EQ(row[360], yuv_pixel(0.5f, 0.2f, 0));  // (0.3 + 0.1) / 2
}

TEST_F(Drawer, CalmZeroGoesThroughThePlainColourDraw) {
  fill(10000, 0.5f, {-0.1f, 0.05f});
  drawer.draw(row.data(), rings, info(10000, 5, true, {0, 0}), params);
  // Still -2 after row 5 was drawn: the calm path, which tracks the last row, did not run.
  EXPECT_EQ(drawer.last_row, -2);
  EXPECT_EQ(row[100], yuv_pixel(0.5f, 0.1f, -0.05f));
}

TEST_F(Drawer, CalmColourBlendsOnlyFromTheRowJustAbove) {
  const Calm calm{0.5f, 1};
  fill(10000, 0.5f, {-0.1f, 0});
  drawer.draw(row.data(), rings, info(10000, 5, true, calm), params);
  EXPECT_NEAR(drawer.calm_u[90], 0.1f, 1e-6);  // the first calm row: the box alone
  fill(10000, 0.5f, {-0.3f, 0});
  drawer.draw(row.data(), rings, info(10000, 6, true, calm), params);
  // Half way from the row above: 0.1 + (0.3 - 0.1) * 0.5 = 0.2. Row 8 does not follow row 6, so it
  // starts afresh at 0.3.
  EXPECT_NEAR(drawer.calm_u[90], 0.2f, 1e-6);
  drawer.draw(row.data(), rings, info(10000, 8, true, calm), params);  // after a one-row gap
  EXPECT_NEAR(drawer.calm_u[90], 0.3f, 1e-6);
  EXPECT_EQ(row[362], yuv_pixel(0.5f, 0.3f, 0));
}

TEST_F(Drawer, WithoutTheFilterCorrectionColourFollowsTheBurstLevelOnly) {
  for (float y : {0.2f, 0.9f}) {
    SCOPED_TRACE(y);
    fill(10000, y, {-0.1f, 0});
    LineInfo i = info(10000, 5, true);
    drawer.draw(row.data(), rings, i, params);
    EXPECT_EQ(row[200], yuv_pixel(y, 0.1f, 0));
    // Twice the nominal burst level of 0.215 halves the colour, from 0.1 to 0.05, at either
    // brightness.
    i.colour.level = 0.43f;
    drawer.draw(row.data(), rings, i, params);
    EXPECT_EQ(row[200], yuv_pixel(y, 0.05f, 0));
  }
}

TEST_F(Drawer, WithTheFilterCorrectionColourDependsOnBrightness) {
  colour_filter.set_std(kNtsc);
  // Set after the drawer was built and given its standard; the drawer still has to pick the change
  // up.
  colour_filter.set_filter({8, 0});
  params.tip = -1.6f;
  params.blank = 0.0f;  // blanking at the filter centre; white 4 MHz above
  // Returns the colour gain that the draw used at one place, not a U value.
  auto u_at = [&](float y) {
    for (int64_t n = 10000; n < 11300; ++n) {
      rings.composite[SampleRings::index(n)] = 4.0f * y;
      rings.chroma[SampleRings::index(n)] = {-0.1f, 0};
    }
    rings.now = 11300;
    drawer.draw(row.data(), rings, info(10000, 5, true), params);
    return drawer.gains[50];
  };
  EXPECT_NEAR(u_at(0.0f), 1.0f, 1e-6);
  // The gain is relative to blanking, where the burst lies: brightness 0.8 is 3.2 MHz above it, so
  // the factor there is divided by the factor at 0.
  const float ratio = colour_filter.factor(3.2f) / colour_filter.factor(0);
  EXPECT_NEAR(u_at(0.8f), ratio, 1e-6);
  // Guards the test itself: with a ratio near 1, a drawer that ignored the filter would pass too.
  EXPECT_GT(std::fabs(ratio - 1), 0.05f);
}


// The avx2 copy of the colour drawing against the baseline's scalar loop,
// on rings that change from sample to sample and a line that starts between
// two samples far into the stream: the same bytes, pixel for pixel, also
// across the ring's end, with PAL's line averaging and the filter
// correction.
TEST(DrawerCopies, BothCopiesOfTheColourDrawPaintTheSameBytes) {
  if (!has_avx2()) GTEST_SKIP() << "no AVX2 on this processor: only the baseline copy runs";
  // The start of 5,000,000,016 does not fit 32 bits, and the line from 16,000 crosses 16,384, a
  // multiple of the ring's 8192 samples.
  const struct {
    bool pal, vswitch, correction;
    int64_t start;
  } cases[] = {
      {false, false, false, 123'456'789}, {true, false, false, 5'000'000'016},
      {true, true, true, 16'000},         {false, false, true, 77'777},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(testing::Message() << c.pal << c.vswitch << c.correction << " " << c.start);
    FilterColour colour_filter{kRate};
    colour_filter.set_std(c.pal ? kPal : kNtsc);
    if (c.correction) colour_filter.set_filter({8, 0});
    LineDrawer base{720, kRate, colour_filter}, fast{720, kRate, colour_filter};
    base.isa = Isa::baseline;
    fast.isa = Isa::avx2;
    base.set_std(c.pal ? kPal : kNtsc);
    fast.set_std(c.pal ? kPal : kNtsc);
    SampleRings rings;
    for (int64_t n = c.start - 100; n < c.start + 1400; ++n) {
      const double t = double(n % 1000);
      // Swings from blank to 5 MHz above it, past white at 4 MHz in NTSC, so clamping is compared
      // as well.
      rings.composite[SampleRings::index(n)] = kBlank + float(2.5 + 2.5 * std::sin(0.05 * t));
      rings.chroma[SampleRings::index(n)] = {float(0.3 * std::cos(0.11 * t)), float(0.2 * std::sin(0.07 * t))};
    }
    rings.now = c.start + 1400;
    const DrawParams params{1, kTip, kBlank, 0.21e-6 * kRate};
    // The same samples are drawn three times with other fractions and phases. Both drawers keep
    // their state between lines, so a difference in what PAL averaging stores would show on the
    // next line.
    for (int line = 0; line < 3; ++line) {
      LineInfo info;
      info.start = double(c.start) + 0.37 + 0.21 * line;
      info.row = 5 + line;
      info.field = 0;
      info.colour.on = true;
      info.colour.phase = 0.7 + 0.3 * line;
      info.colour.level = 0.3f;
      info.colour.vswitch = c.vswitch && line % 2 == 1;
      // The two rows start out different, so a pixel that neither copy writes fails the
      // comparison.
      std::vector<uint32_t> a(720, 1u), b(720, 2u);
      base.draw(a.data(), rings, info, params);
      fast.draw(b.data(), rings, info, params);
      for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << "line " << line << " pixel " << i;
    }
  }
}

}  // namespace
}  // namespace zk
