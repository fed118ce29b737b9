/*
 * Pins the analog receiver's shared types to literal values: the timings of the two video
 * standards, the defaults of options and statistics, the mapping of sample counts onto the ring,
 * and the size of the picture options.
 */
#include "receiver/analog/decoder.h"
#include "receiver/analog/types.h"

#include <gtest/gtest.h>

#include <cstring>

namespace zk {
namespace {

// The stored constants must match exactly; only the computed field rate has a tolerance. It has to
// count the half line: 262.5 lines of 63.5556 us give 59.94 Hz, while 262 would give 60.05 and
// fail.
TEST(VideoStd, ConstantsAsTabled) {
  struct Case {
    VideoStd const& std;
    double line_us;
    int lines_per_field;
    double fsc_hz;
    double active_start_us;
    int first_visible;
    int visible;
    char const* name;
    double field_rate;
    int frame_rows;
  };
  const Case cases[] = {
      {kNtsc, 63.5556, 262, 3579545.4545454546, 8.547037037037036, 18, 242, "NTSC", 59.94, 484},
      {kPal, 64.0, 312, 4433618.75, 9.287777777777778, 22, 288, "PAL", 50.0, 576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.std.line_us, c.line_us);
    EXPECT_EQ(c.std.lines_per_field, c.lines_per_field);
    EXPECT_EQ(c.std.fsc_hz, c.fsc_hz);
    EXPECT_EQ(c.std.active_start_us, c.active_start_us);
    EXPECT_EQ(c.std.active_us, 54.10333333333334);
    EXPECT_EQ(c.std.first_visible, c.first_visible);
    EXPECT_EQ(c.std.visible, c.visible);
    EXPECT_STREQ(c.std.name, c.name);
    EXPECT_NEAR(c.std.field_rate_hz(), c.field_rate, 0.005);
    EXPECT_EQ(2 * c.std.visible, c.frame_rows);
  }
}

// channel_filter and channel_filter_option are separate flags with opposite defaults.
TEST(DecoderOpts, DefaultsAreTheControllersValues) {
  const DecoderOpts o;
  EXPECT_EQ(o.width, 720u);
  EXPECT_TRUE(o.per_field);
  EXPECT_EQ(o.standard, 0u);
  EXPECT_FALSE(o.fixed_polarity);
  EXPECT_TRUE(o.colour && o.watch_levels && o.field_rhythm && o.hold && o.hold_limit &&
              o.channel_filter && o.colour_follows_filter);
  EXPECT_EQ(o.hold_s, 5.0);
  EXPECT_FALSE(o.channel_filter_option);
}

TEST(DecoderStats, DefaultNamesNoStandard) {
  const Decoder::Stats s;
  ASSERT_NE(s.std, nullptr);
  EXPECT_STREQ(s.std, "?");
}

// Sample counts grow without wrapping and index() reduces them modulo 16384: 16383 + 7 * 16384
// lands on the last slot again.
TEST(SampleRings, CountsMapOntoTheRing) {
  SampleRings rings;
  EXPECT_EQ(rings.composite.size(), 16384u);
  EXPECT_EQ(rings.chroma.size(), 16384u);
  EXPECT_EQ(SampleRings::index(16384), 0u);
  EXPECT_EQ(SampleRings::index(16383 + 16384 * 7), 16383u);
}

// Being one byte, the whole set of options can be swapped or read in a single atomic step, without
// a lock.
TEST(PictureOpts, AtomicByteIsLockFree) {
  EXPECT_TRUE(std::atomic<PictureOpts>::is_always_lock_free);
  EXPECT_EQ(sizeof(PictureOpts), 1u);
}

}  // namespace
}  // namespace zk
