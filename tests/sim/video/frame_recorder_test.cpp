/*
 * Tests a recorder that is called with bands of picture rows and counts a picture once a band
 * reaches the bottom row. Most tests build a full picture in memory, hand it over in one or more
 * bands through a shared helper, then read the recorder's counters, last picture, PPM output,
 * rectangle means or colour bar report. Each test has its own recorder, so no state passes between
 * them. The last test shares one recorder among threads.
 */
#include "sim/air/frame_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace sim {
namespace {

// Copying bytes rather than shifting fixes the memory order as R, G, B, A on any byte order. Alpha
// is 255, so even black is non-zero, and a zero word can only mean a row that was not delivered.
uint32_t pixel(uint8_t r, uint8_t g, uint8_t b) {
  uint32_t px;
  const uint8_t bytes[4] = {r, g, b, 255};
  std::memcpy(&px, bytes, 4);
  return px;
}

// A picture whose every pixel tells its place.
std::vector<uint32_t> numbered(int w, int h) {
  std::vector<uint32_t> p(size_t(w) * size_t(h));
  for (int y = 0; y < h; ++y) {
    // The casts keep the low 8 bits, so in a 720-wide picture column 256 has the same red as
    // column 0.
    for (int x = 0; x < w; ++x) p[size_t(y) * w + x] = pixel(uint8_t(x), uint8_t(y), uint8_t(x ^ y));
  }
  return p;
}

// p is the whole picture, starting at row 0, whatever band is given; from is included and to is
// not. The frame only borrows p's memory.
void deliver(FrameRecorder& rec, const std::vector<uint32_t>& p, int w, int h, int from, int to,
             double t = 0) {
  zk::Frame f;
  f.rgba = p.data();
  f.width = w;
  f.height = h;
  f.row_from = from;
  f.row_to = to;
  f.t_first = t;
  f.t_last = t + 0.001;
  rec(f);
}

TEST(FrameRecorder, NinePartsOfSixtyFourRowsMakeOnePicture) {
  FrameRecorder rec;
  const std::vector<uint32_t> p = numbered(720, 576);
  for (int k = 0; k < 9; ++k) {
    // Checked before each band, so bands 0 to 7 must not complete the picture; only the ninth,
    // ending at 64 * 9 = 576, does.
    EXPECT_EQ(rec.pictures(), 0u);
    deliver(rec, p, 720, 576, 64 * k, 64 * (k + 1), 0.01 * k);
  }
  EXPECT_EQ(rec.calls(), 9u);
  EXPECT_EQ(rec.pictures(), 1u);
  EXPECT_EQ(rec.size_changes(), 0u);
  EXPECT_DOUBLE_EQ(rec.t_first(), 0.0);
  // The last band starts at 0.01 * 8 = 0.08 and ends 0.001 later.
  EXPECT_DOUBLE_EQ(rec.t_last(), 0.081);
  const Picture got = rec.last_picture();
  EXPECT_EQ(got.width, 720);
  EXPECT_EQ(got.height, 576);
  EXPECT_EQ(got.rgba, p);
}

TEST(FrameRecorder, ASizeChangeStartsAfresh) {
  FrameRecorder rec;
  const std::vector<uint32_t> pal = numbered(720, 576);
  deliver(rec, pal, 720, 576, 0, 300);
  const std::vector<uint32_t> ntsc(720 * 484, pixel(9, 9, 9));
  deliver(rec, ntsc, 720, 484, 100, 484);  // rows 0..99 never came
  EXPECT_EQ(rec.size_changes(), 1u);
  // The first picture stopped at row 300 and does not count; the second counts because its band
  // reaches row 484, despite the missing top.
  EXPECT_EQ(rec.pictures(), 1u);
  const Picture got = rec.last_picture();
  ASSERT_EQ(got.height, 484);
  EXPECT_EQ(got.rgba[0], 0u);                      // nothing of the PAL rows
  EXPECT_EQ(got.rgba[100 * 720], pixel(9, 9, 9));  // the rows that came
  // Back to the first size: another change, and it too starts empty.
  deliver(rec, pal, 720, 576, 500, 576);
  EXPECT_EQ(rec.size_changes(), 2u);
  EXPECT_EQ(rec.last_picture().rgba[0], 0u);
}

TEST(FrameRecorder, RowsOutsideThePictureAreIgnored) {
  FrameRecorder rec;
  const std::vector<uint32_t> p = numbered(16, 8);
  // Only rows 0 and 1 of this band lie in the picture.
  deliver(rec, p, 16, 8, -3, 2);
  deliver(rec, p, 16, 8, 2, 12);  // past the bottom: complete
  EXPECT_EQ(rec.pictures(), 1u);
  EXPECT_EQ(rec.last_picture().rgba, p);
  zk::Frame empty;
  rec(empty);
  EXPECT_EQ(rec.calls(), 3u);
  EXPECT_EQ(rec.pictures(), 1u);
}

TEST(FrameRecorder, WritesPpm) {
  FrameRecorder rec;
  const std::string path = testing::TempDir() + "frame_recorder_test.ppm";
  EXPECT_FALSE(rec.write_ppm(path));  // no picture yet
  const std::vector<uint32_t> p = numbered(720, 576);
  deliver(rec, p, 720, 576, 0, 576);
  ASSERT_TRUE(rec.write_ppm(path));
  std::ifstream in(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string header = "P6\n720 576\n255\n";
  ASSERT_EQ(bytes.size(), header.size() + 1'244'160u);
  EXPECT_EQ(bytes.substr(0, header.size()), header);
  // Row 1, column 2: R = x, G = y, B = x ^ y.
  const size_t at = header.size() + (720 + 2) * 3;
  EXPECT_EQ(uint8_t(bytes[at]), 2);
  EXPECT_EQ(uint8_t(bytes[at + 1]), 1);
  EXPECT_EQ(uint8_t(bytes[at + 2]), 3);
  std::remove(path.c_str());
  EXPECT_FALSE(rec.write_ppm("/nonexistent-folder/x.ppm"));
}

TEST(FrameRecorder, MeanOfARectangle) {
  FrameRecorder rec;
  EXPECT_THROW(rec.mean_rgb(0, 0, 1, 1), std::invalid_argument);
  std::vector<uint32_t> p(64 * 32, pixel(0, 0, 255));
  for (int y = 10; y < 20; ++y) {
    for (int x = 5; x < 25; ++x) p[y * 64 + x] = pixel(191, 191, 0);
  }
  deliver(rec, p, 64, 32, 0, 32);
  const auto m = rec.mean_rgb(5, 10, 25, 20);
  EXPECT_EQ(m, (std::array<double, 3>{191, 191, 0}));
  const auto half = rec.mean_rgb(5, 0, 25, 20);  // half of it blue
  // Rows 0 to 9 are blue and 10 to 19 yellow, so red is 191 / 2 and blue 255 / 2.
  EXPECT_DOUBLE_EQ(half[0], 95.5);
  EXPECT_DOUBLE_EQ(half[2], 127.5);
  // Right and bottom edges are excluded, so 30 to 30 is empty.
  EXPECT_THROW(rec.mean_rgb(30, 0, 30, 10), std::invalid_argument);
  EXPECT_THROW(rec.mean_rgb(100, 0, 120, 10), std::invalid_argument);
}

// The analog decoder's column of a time after the sync edge (PAL: its
// 720 columns span 9.2878 us + 54.1033 us).
double pal_column(double us) { return (us - 9.287777777777778) / 54.10333333333334 * 720; }

TEST(FrameRecorder, PictureDrawnFromTheContentTableChecksWithZeroError) {
  CompositeOptions o;
  o.standard = VideoStandard::pal;
  o.content = "bars75";
  const std::vector<ContentBar> table = content_table(o);
  std::vector<uint32_t> p(720 * 576, pixel(128, 128, 128));
  for (int x = 0; x < 720; ++x) {
    for (const ContentBar& b : table) {
      if (pal_column(b.start_us) <= x && x < pal_column(b.end_us)) {
        for (int y = 0; y < 576; ++y) {
          // The cast truncates: a level of 0.75 gives 191.25, stored as 191.
          p[y * 720 + x] = pixel(uint8_t(255 * b.rgb[0]), uint8_t(255 * b.rgb[1]),
                                 uint8_t(255 * b.rgb[2]));
        }
      }
    }
  }
  FrameRecorder rec;
  deliver(rec, p, 720, 576, 0, 576);
  BarReport r = rec.check_bars(table, pal_column);
  ASSERT_EQ(r.bars.size(), 8u);
  EXPECT_EQ(r.max_error, 0);
  EXPECT_EQ(r.bars[1].expected, (std::array<int, 3>{191, 191, 0}));  // yellow

  // A bar that is off by 7 in green on some rows of its middle half.
  const int x = int(pal_column((table[5].start_us + table[5].end_us) / 2));
  for (int y = 0; y < 288; ++y) p[y * 720 + x] = pixel(191, 7, 0);
  deliver(rec, p, 720, 576, 0, 576);
  r = rec.check_bars(table, pal_column, 0, 288);
  EXPECT_GT(r.bars[5].error, 0);
  EXPECT_EQ(r.max_error, r.bars[5].error);
  EXPECT_EQ(rec.check_bars(table, pal_column, 288, 576).max_error, 0);
}

TEST(FrameRecorder, TakesCallsFromManyThreads) {
  FrameRecorder rec;
  const std::vector<uint32_t> p = numbered(32, 16);
  std::vector<std::thread> threads;
  for (int k = 0; k < 4; ++k) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Threads may interleave as top, top, bottom, bottom. The second picture then completes
        // without new top rows, so the final comparison needs earlier rows to stay in place.
        deliver(rec, p, 32, 16, 0, 8);
        deliver(rec, p, 32, 16, 8, 16);
        rec.last_picture();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(rec.calls(), 1600u);
  // Each bottom half completes a picture in any interleaving: 4 threads * 200 rounds.
  EXPECT_EQ(rec.pictures(), 800u);
  EXPECT_EQ(rec.last_picture().rgba, p);
}

}  // namespace
}  // namespace sim
